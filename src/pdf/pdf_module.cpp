// The PDF text extractor, built as a module that the read_file tool loads on its first PDF:
// the PDF library and its dependencies cost every start of the program a third of its
// start-up time, and most runs never read a PDF. Plain C entry points, so the loader needs
// no C++ symbol names.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "pdf/pdf_module.h"

namespace {

void ignorePopplerMessage(const std::string&, void*) {}

}  // namespace

extern "C" {

int lumect_pdf_open(const char* path, void** doc) {
  *doc = nullptr;
  // Poppler reports damaged input on standard error; the caller already says what went wrong.
  static const bool quiet = [] {
    poppler::set_debug_error_function(ignorePopplerMessage, nullptr);
    return true;
  }();
  (void)quiet;
  std::unique_ptr<poppler::document> d(poppler::document::load_from_file(path));
  if (!d) return LUMECT_PDF_UNREADABLE;
  if (d->is_locked()) return LUMECT_PDF_LOCKED;
  *doc = d.release();
  return LUMECT_PDF_OK;
}

int lumect_pdf_pages(void* doc) {
  return static_cast<poppler::document*>(doc)->pages();
}

int lumect_pdf_page_text(void* doc, int index, char** text, size_t* size) {
  *text = nullptr;
  *size = 0;
  std::unique_ptr<poppler::page> page(static_cast<poppler::document*>(doc)->create_page(index));
  if (!page) return LUMECT_PDF_UNREADABLE;
  const poppler::byte_array utf8 = page->text().to_utf8();
  *text = static_cast<char*>(std::malloc(utf8.size() + 1));
  if (*text == nullptr) return LUMECT_PDF_UNREADABLE;
  if (!utf8.empty()) std::memcpy(*text, utf8.data(), utf8.size());
  (*text)[utf8.size()] = '\0';
  *size = utf8.size();
  return LUMECT_PDF_OK;
}

void lumect_pdf_free_text(char* text) {
  std::free(text);
}

void lumect_pdf_close(void* doc) {
  delete static_cast<poppler::document*>(doc);
}

}  // extern "C"
