/*
 * Finds the PDF module as a shared library and hands out its five entry points as function
 * pointers. The first call to LoadPdfModule runs load, which tries the program's own directory and
 * then the build's path; later calls get the stored outcome, failure included.
 */
#include "tools/pdf_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"

namespace lumect::tools {
namespace {

constexpr const char* kModuleName = "liblumect_pdf.so";

std::string programDir() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so the text is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return base::Dir(std::string(buf, static_cast<size_t>(n)));
}

base::Result<PdfModule> load() {
  std::vector<std::string> candidates;
  if (auto dir = programDir(); !dir.empty()) candidates.push_back(base::Join(dir, kModuleName));
#ifdef LUMECT_PDF_MODULE
  candidates.emplace_back(LUMECT_PDF_MODULE);
#endif
  std::string errors;
  for (const auto& path : candidates) {
    // A candidate that is absent or unreadable is passed over without a message; errors keeps the
    // last real load failure, and stays empty when nothing was found.
    if (::access(path.c_str(), R_OK) != 0) continue;
    // RTLD_NOW makes unresolved symbols fail here, where the next candidate can still be tried.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      errors = ::dlerror();
      continue;
    }
    PdfModule m{};
    m.open = reinterpret_cast<decltype(m.open)>(::dlsym(handle, "lumect_pdf_open"));
    m.pages = reinterpret_cast<decltype(m.pages)>(::dlsym(handle, "lumect_pdf_pages"));
    m.pageText = reinterpret_cast<decltype(m.pageText)>(::dlsym(handle, "lumect_pdf_page_text"));
    m.freeText = reinterpret_cast<decltype(m.freeText)>(::dlsym(handle, "lumect_pdf_free_text"));
    m.close = reinterpret_cast<decltype(m.close)>(::dlsym(handle, "lumect_pdf_close"));
    if (m.open && m.pages && m.pageText && m.freeText && m.close) return m;
    errors = path + ": missing entry points";
  }
  // Appended rather than concatenated: GCC 12 misreads the temporary's copy as out of bounds.
  if (errors.empty()) errors.append(kModuleName).append(" not found");
  return base::Failf("PDF support is not available: {}", errors);
}

}  // namespace

base::Result<const PdfModule*> LoadPdfModule() {
  // The module stays loaded for the life of the process.
  static const base::Result<PdfModule> module = load();
  if (!module) return base::Fail(module.error());
  return &*module;
}

}  // namespace lumect::tools
