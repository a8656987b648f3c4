/*
 * Reads a file for the tool and returns it as numbered text, an image, PDF page text or a rendered
 * notebook. ReadTool::Run resolves the path, asks the environment whether it is allowed, then
 * picks the reader by lower-cased extension, with plain text as the fallback. The readers open
 * files through OpenRegular, and how much they return is bounded by fixed limits and by
 * BudgetsFor. MarkRead notes the file in a local environment once its content has been produced.
 */
#include "tools/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "base/encoding.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "pdf/pdf_module.h"
#include "tools/environment.h"
#include "tools/file_access.h"
#include "tools/pdf_loader.h"

namespace lumect::tools {

namespace {

// Counted over the output, with line numbers, tabs and line feeds, not over the file.
constexpr size_t kTextByteBudget = 100000;
constexpr size_t kBinarySniffBytes = 8000;
constexpr int kDefaultPDFPages = 10;

// Keyed by lower-case extension with its dot. An .svg is listed, so it goes out as an image and
// not as numbered lines.
const std::map<std::string, std::string, std::less<>>& ImageTypes() {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".png", "image/png"},     {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},     {".webp", "image/webp"}, {".bmp", "image/bmp"},
      {".tiff", "image/tiff"},   {".tif", "image/tiff"},  {".heic", "image/heic"},
      {".svg", "image/svg+xml"},
  };
  return types;
}

struct Budgets {
  int64_t lines;
  int pdfPages;
  size_t notebookBytes;
};

Budgets BudgetsFor(const Environment& env) {
  const auto* local = dynamic_cast<const LocalEnvironment*>(&env);
  if (local != nullptr && local->SaveTokens) return {1000, 10, 50000};
  return {2000, 20, 100000};
}

void MarkRead(Environment& env, const std::string& path) {
  if (auto* local = dynamic_cast<LocalEnvironment*>(&env)) local->MarkFileRead(path);
}

// Opens a regular file for reading. The open does not block, so a FIFO cannot hang the call
// before the type check refuses it.
base::Result<UniqueFd> OpenRegular(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return base::Fail(base::Error::FromErrno(errno, "open", path));
  // The type is taken from the open descriptor, not from the path, so it describes the very file
  // that the callers go on to read.
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", path));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(
        base::Error(fmt::format("open {}: not a regular file", path), base::ErrorKind::Invalid));
  }
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Reads up to maxBytes + 1 bytes, so that a file over the limit shows.
base::Result<std::string> ReadBounded(int fd, const std::string& path, size_t maxBytes) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() <= maxBytes) {
    // want is at least 1 inside the loop, so a read of 0 can only mean the end of the file. With
    // maxBytes 10 the loop stops at 11 bytes at most, and the caller sees the excess by comparing
    // sizes.
    const size_t want = std::min(sizeof buf, maxBytes + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

base::Result<std::string> ReadWhole(const std::string& path) {
  auto fd = OpenRegular(path);
  if (!fd) return base::Fail(fd.error());
  // One below the maximum, because ReadBounded adds 1 to its limit and the sum would otherwise
  // wrap to 0.
  return ReadBounded(fd->Get(), path, std::numeric_limits<size_t>::max() - 1);
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// A decimal integer with an optional sign, as the whole text.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before multiplying, so v never overflows: at 922337203685477580 a next digit of 7
    // just fits and 8 is refused. The sign is applied last, so the lowest int64_t is refused too.
    if (v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// The outcome of a streamed text read.
struct TextPage {
  bool binary = false;
  int64_t totalLines = 0;
  uint64_t totalBytes = 0;
  // Number of the last line put into text; firstLine - 1 while there is none.
  int64_t lastWritten = 0;
  bool hitBudget = false;
  std::string text;
};

// One pass over the file: lines are counted throughout, but only those shown are kept, and each
// only up to the byte budget, so memory stays bounded by the budget whatever the file holds.
base::Result<TextPage> StreamText(int fd, const std::string& path, int64_t firstLine,
                                  int64_t maxLines) {
  TextPage page;
  const int64_t lastWanted = maxLines <= 0 ? firstLine - 1
                             : firstLine > std::numeric_limits<int64_t>::max() - maxLines
                                 ? std::numeric_limits<int64_t>::max()
                                 : firstLine + maxLines - 1;
  page.lastWritten = firstLine - 1;
  int64_t lineNo = 1;
  std::string line;
  size_t used = 0;
  auto inRange = [&] { return !page.hitBudget && lineNo >= firstLine && lineNo <= lastWanted; };
  // Adds a piece of the current line while it fits; a line that does not stops the page.
  auto take = [&](std::string_view piece) {
    if (!inRange()) return;
    const size_t prefix = fmt::formatted_size("{}\t", lineNo) + 1;
    if (used + prefix + line.size() + piece.size() > kTextByteBudget) {
      page.hitBudget = true;
      // The part already gathered is dropped, so a line is shown whole or not at all; inRange is
      // false from here on.
      line.clear();
      return;
    }
    line.append(piece);
  };
  auto finish = [&] {
    if (inRange()) {
      const size_t before = page.text.size();
      fmt::format_to(std::back_inserter(page.text), "{}\t{}\n", lineNo, line);
      used += page.text.size() - before;
      page.lastWritten = lineNo;
    }
    line.clear();
  };

  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "read", path));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    if (page.totalBytes < kBinarySniffBytes) {
      // The sniff covers the first 8000 bytes of the file, not of each read: if the first read
      // brought 5000, 3000 of the next are checked.
      const size_t sniff = std::min<uint64_t>(chunk.size(), kBinarySniffBytes - page.totalBytes);
      if (std::memchr(chunk.data(), '\0', sniff) != nullptr) {
        page.binary = true;
        return page;
      }
    }
    page.totalBytes += chunk.size();
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        take(chunk);
        break;
      }
      take(chunk.substr(0, nl));
      finish();
      ++lineNo;
      chunk.remove_prefix(nl + 1);
    }
  }
  finish();  // the last line, empty after a final line feed
  // One more than the number of line feeds: "a\nb" has 2 lines and "a\nb\n" has 3, the third
  // empty.
  page.totalLines = lineNo;
  return page;
}

base::Result<ResultPtr> ReadImage(Environment& env, const std::string& path,
                                  const std::string& mediaType) {
  auto wrap = [&](base::Error e) {
    return base::Fail(base::Wrapf(std::move(e), "reading image {}", path));
  };
  auto fd = OpenRegular(path);
  if (!fd) return wrap(fd.error());
  struct stat st {};
  // Refuses by the stated size before reading anything. The check after ReadBounded is still
  // needed, since the file can grow in between and a failed fstat is passed over.
  if (::fstat(fd->Get(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxImageBytes) {
    return wrap(base::Error(
        fmt::format("image is {} bytes, over the limit of {} bytes", st.st_size, kMaxImageBytes),
        base::ErrorKind::TooLarge));
  }
  auto data = ReadBounded(fd->Get(), path, kMaxImageBytes);
  if (!data) return wrap(data.error());
  if (data->size() > kMaxImageBytes) {
    return wrap(base::Error(fmt::format("image is over the limit of {} bytes", kMaxImageBytes),
                            base::ErrorKind::TooLarge));
  }
  MarkRead(env, path);
  return std::make_shared<ImageResult>(base::Base64Encode(*data), mediaType, path);
}

base::Result<ResultPtr> ReadText(Environment& env, const std::string& path, const Args& args,
                                 const Budgets& budgets) {
  auto wrap = [&](base::Error e) {
    return base::Fail(base::Wrapf(std::move(e), "reading {}", path));
  };
  auto fd = OpenRegular(path);
  if (!fd) return wrap(fd.error());

  int64_t firstLine = 1;
  if (auto offset = NumberArg(args, "offset"); offset && *offset > 0) {
    firstLine = std::max<int64_t>(1, IntArg(args, "offset").value_or(1));
  }
  int64_t maxLines = budgets.lines;
  bool explicitLimit = false;
  // A positive limit replaces the line budget, even with a larger number; the byte budget in
  // StreamText still applies.
  if (auto limit = NumberArg(args, "limit"); limit && *limit > 0) {
    maxLines = IntArg(args, "limit").value_or(0);
    explicitLimit = true;
  }

  auto page = StreamText(fd->Get(), path, firstLine, maxLines);
  if (!page) return wrap(page.error());
  if (page->binary) {
    return base::Failf("binary file detected: {}. Use a specific tool for this file type", path);
  }
  if (page->totalBytes == 0) {
    MarkRead(env, path);
    return TextOf("(empty file)");
  }
  // Returns before MarkRead, so a read past the end does not record the file as read.
  if (firstLine > page->totalLines) return TextOf("(offset beyond end of file)");

  std::string out = std::move(page->text);
  // The size note is given even with an explicit limit, because the caller may have got less than
  // it asked for. The line note below appears only when the default budget ended the page.
  if (page->hitBudget) {
    out += fmt::format(
        "\n({} lines total, {} bytes. Showing lines {}-{} — hit size limit. Use offset and limit "
        "to read specific sections.)\n",
        page->totalLines, page->totalBytes, firstLine, page->lastWritten);
  } else if (page->lastWritten < page->totalLines && !explicitLimit) {
    out += fmt::format("\n({} lines total. Showing {}-{}. Use offset and limit to read more.)\n",
                       page->totalLines, firstLine, page->lastWritten);
  }
  MarkRead(env, path);
  return TextOf(std::move(out));
}

// Poppler keeps process-wide state; one document at a time is the safe use.
std::mutex& PopplerMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// An absolute path comes back exactly as given; only a relative one is joined to workingDir and
// passed through Clean.
std::string resolvePath(std::string_view path, std::string_view workingDir) {
  if (path.starts_with('/')) return std::string(path);
  return base::Clean(base::Join(workingDir, path));
}

bool isBinaryData(std::string_view data) {
  return data.substr(0, std::min(data.size(), kBinarySniffBytes)).find('\0') !=
         std::string_view::npos;
}

// Returns the first and last page, 1-based and inclusive, both within 1 to pageCount. pageCount
// must be at least 1, which readPDF ensures by returning early.
base::Result<std::pair<int, int>> parsePDFPageRange(std::string_view pages, int pageCount) {
  if (pages.empty()) return std::pair{1, std::min(pageCount, kDefaultPDFPages)};
  const std::string_view trimmed = TrimSpace(pages);
  // Splits at the first dash, so "-3" and "3-" leave one side empty and are refused as a bad
  // format.
  if (const size_t dash = trimmed.find('-'); dash != std::string_view::npos) {
    auto start = ParseInt(TrimSpace(trimmed.substr(0, dash)));
    auto end = ParseInt(TrimSpace(trimmed.substr(dash + 1)));
    if (!start || !end) {
      return base::Failf("invalid page range {}: expected format like \"1-5\"", base::Quote(pages));
    }
    // The end is lowered to the page count and the start raised to 1: with 12 pages, "5-100" gives
    // 5 to 12 and "0-3" gives 1 to 3. A start past the last page, as in "20-30", fails the next
    // test.
    const int64_t last = std::min<int64_t>(*end, pageCount);
    const int64_t first = *start <= 0 ? 1 : *start;
    if (last < first) {
      return base::Failf("invalid page range {}: start page exceeds end page", base::Quote(pages));
    }
    return std::pair{static_cast<int>(first), static_cast<int>(last)};
  }
  auto single = ParseInt(trimmed);
  if (!single) {
    return base::Failf("invalid pages parameter {}: expected a number or range like \"1-5\"",
                       base::Quote(pages));
  }
  if (*single < 1 || *single > pageCount) {
    return base::Failf("page {} out of range (PDF has {} pages)", *single, pageCount);
  }
  return std::pair{static_cast<int>(*single), static_cast<int>(*single)};
}

base::Result<ResultPtr> readPDF(const std::string& path, std::string_view pages, int pageBudget) {
  auto wrap = [&](base::Error e) {
    return base::Fail(base::Wrapf(std::move(e), "opening PDF {}", path));
  };
  // Kept open for the whole function, since the module is given a name under /proc/self/fd that is
  // good only while the descriptor is.
  auto fd = OpenRegular(path);
  if (!fd) return wrap(fd.error());

  auto pdf = LoadPdfModule();
  if (!pdf) return wrap(pdf.error());
  const PdfModule& m = **pdf;
  std::lock_guard lock(PopplerMutex());
  // The descriptor's own name, so the file checked above is the file parsed.
  void* handle = nullptr;
  int opened = m.open(fmt::format("/proc/self/fd/{}", fd->Get()).c_str(), &handle);
  if (opened == LUMECT_PDF_LOCKED) {
    return wrap(base::Error("document is encrypted", base::ErrorKind::Invalid));
  }
  if (opened != LUMECT_PDF_OK || handle == nullptr) {
    return wrap(base::Error("not a readable PDF document", base::ErrorKind::Invalid));
  }
  // Declared after the lock and therefore destroyed before it, so m.close also runs with the mutex
  // held.
  std::unique_ptr<void, void (*)(void*)> doc(handle, m.close);

  const int count = m.pages(doc.get());
  if (count <= 0) return TextOf("(empty PDF)");
  auto range = parsePDFPageRange(pages, count);
  if (!range) return base::Fail(range.error());
  auto [first, last] = *range;
  bool capped = false;
  // A budget of zero or less means no cap. With a budget of 20, "1-50" ends at 1 + 20 - 1 = 20,
  // and capped selects the note that names the limit.
  if (pageBudget > 0 && static_cast<int64_t>(last) - first + 1 > pageBudget) {
    last = first + pageBudget - 1;
    capped = true;
  }

  std::string out;
  for (int p = first; p <= last && p <= count; ++p) {
    char* raw = nullptr;
    size_t size = 0;
    // The module counts pages from 0, hence p - 1. A page that fails gets a line in the output and
    // the loop goes on, so the other pages are still returned.
    if (m.pageText(doc.get(), p - 1, &raw, &size) != LUMECT_PDF_OK) {
      out += fmt::format("--- Page {} (error extracting text: {}) ---\n\n", p,
                         "page cannot be opened");
      continue;
    }
    // Released through the module's freeText at the end of the round; text is only a view of it
    // and must be used before that.
    std::unique_ptr<char, void (*)(char*)> owned(raw, m.freeText);
    std::string_view text(raw, size);
    // The extractor closes each page with a form feed, its page break, which is no page text.
    while (text.ends_with('\f')) text.remove_suffix(1);
    out += fmt::format("--- Page {} ---\n{}\n", p, text);
  }
  if (capped) {
    out += fmt::format(
        "\n({} pages total. Showing pages {}-{} — capped at {} pages per request. Use the pages "
        "parameter to read more.)\n",
        count, first, last, pageBudget);
  } else if (last < count) {
    out += fmt::format(
        "\n({} pages total. Showing pages {}-{}. Use the pages parameter to read more.)\n", count,
        first, last);
  } else {
    out += fmt::format("\n({} pages total.)\n", count);
  }
  return TextOf(std::move(out));
}

// A string gives one piece and a list of strings one piece each. A list holding anything else
// gives nothing at all, even if strings came first, as do other kinds of value.
std::vector<std::string> parseStringOrArray(const base::Json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& v : value) {
      if (!v.is_string()) return {};
      out.push_back(v.get<std::string>());
    }
  }
  return out;
}

namespace {

// A text field of a notebook record: absent or null is empty, another kind is a decoding error.
base::Result<std::string> NotebookText(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Failf("{} is not a string", key);
  return it->get<std::string>();
}

// Tells three cases apart: an error for a wrong kind, a null pointer for an absent or null member,
// and otherwise a pointer into obj, which must outlive it.
base::Result<const base::Json*> NotebookList(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_array()) return base::Failf("{} is not a list", key);
  return &*it;
}

// Joins with nothing between, as notebook lines carry their own line feeds, and closes an
// unfinished last line: "a\n" and "b" give "a\nb\n".
void AppendPieces(std::string& out, const std::vector<std::string>& pieces) {
  for (const auto& p : pieces) out += p;
  if (!pieces.empty() && !pieces.back().ends_with('\n')) out += '\n';
}

}  // namespace

// Renders the whole notebook first and cuts afterwards, so the cell total in the note is complete,
// and a malformed late cell fails the read even if it would have been cut off.
base::Result<ResultPtr> readNotebook(const std::string& path, size_t byteBudget) {
  auto data = ReadWhole(path);
  if (!data) return base::Fail(base::Wrapf(data.error(), "reading notebook {}", path));
  if (data->empty()) return TextOf("(empty file)");
  auto parseFail = [&](base::Error e) {
    return base::Fail(base::Wrapf(std::move(e), "parsing notebook {}", path));
  };
  auto doc = base::Parse(*data);
  if (!doc) return parseFail(doc.error());
  if (!doc->is_object()) return parseFail(base::Error("notebook is not a JSON object"));
  auto cells = NotebookList(*doc, "cells");
  if (!cells) return parseFail(cells.error());
  if (*cells == nullptr || (*cells)->empty()) return TextOf("(empty notebook — no cells)");

  std::string out;
  size_t number = 0;
  for (const auto& cell : **cells) {
    if (!cell.is_object()) return parseFail(base::Error("cell is not a JSON object"));
    auto type = NotebookText(cell, "cell_type");
    if (!type) return parseFail(type.error());
    auto outputs = NotebookList(cell, "outputs");
    if (!outputs) return parseFail(outputs.error());
    ++number;
    if (number > 1) out += '\n';
    out += fmt::format("--- Cell {} [{}] ---\n", number, *type);
    if (auto it = cell.find("source"); it != cell.end()) AppendPieces(out, parseStringOrArray(*it));
    if (*outputs == nullptr) continue;
    for (const auto& output : **outputs) {
      if (!output.is_object()) return parseFail(base::Error("output is not a JSON object"));
      auto outputType = NotebookText(output, "output_type");
      if (!outputType) return parseFail(outputType.error());
      // Outputs are shown by their text member alone; one without it, or with text that yields no
      // pieces, is left out together with its heading.
      auto it = output.find("text");
      if (it == output.end()) continue;
      std::vector<std::string> pieces = parseStringOrArray(*it);
      if (pieces.empty()) continue;
      out += fmt::format("\n[Output: {}]\n", *outputType);
      AppendPieces(out, pieces);
    }
  }
  if (out.size() > byteBudget) {
    // A UTF-8 continuation byte at the cut means a character would be split, so the cut moves back
    // to its first byte: with a budget of 100000, a two-byte character at 99999 and 100000 is
    // dropped whole.
    size_t cut = byteBudget;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += fmt::format("\n\n({} cells total. Output truncated at {} bytes.)\n", number, byteBudget);
  } else {
    out += fmt::format("\n({} cells total.)\n", number);
  }
  return TextOf(std::move(out));
}

std::string ReadTool::Description() const {
  return "Read the contents of a file. Returns the file content with line numbers. Reads up to "
         "2000 lines by default — use offset and limit for large files. For image files (png, "
         "jpg, gif, webp, etc.), returns the image for native vision processing. For PDF files, "
         "extracts text from pages — use the pages parameter (e.g. \"1-5\", \"3\", \"10-20\") to "
         "select specific pages.";
}

std::vector<Param> ReadTool::Params() const {
  return {
      {.Name = "path",
       .Type = ParamType::String,
       .Description = "Path to the file to read",
       .Required = true},
      {.Name = "offset",
       .Type = ParamType::Number,
       .Description = "Line number to start reading from (1-based)"},
      {.Name = "limit",
       .Type = ParamType::Number,
       .Description = "Maximum number of lines to read"},
      {.Name = "pages",
       .Type = ParamType::String,
       .Description = "Page range for PDF files (e.g. \"1-5\", \"3\", \"10-20\"). Only used for "
                      ".pdf files. Defaults to first 10 pages for large PDFs."},
  };
}

base::Result<ResultPtr> ReadTool::Run(const base::Context&, Environment& env, const Args& args) {
  const std::string raw = StringArg(args, "path").value_or("");
  if (raw.empty()) return base::Failf("path is required");
  const std::string path = resolvePath(raw, env.WorkingDir());
  if (!env.IsPathAllowed(path)) return base::Failf("path not allowed: {}", path);

  const Budgets budgets = BudgetsFor(env);
  const std::string ext = base::AsciiLower(base::Ext(path));
  if (auto it = ImageTypes().find(ext); it != ImageTypes().end()) {
    return ReadImage(env, path, it->second);
  }
  if (ext == ".pdf") {
    auto result = readPDF(path, StringArg(args, "pages").value_or(""), budgets.pdfPages);
    // readPDF and readNotebook get no environment, so their reads are recorded here, on success
    // only; ReadImage and ReadText do it themselves.
    if (result) MarkRead(env, path);
    return result;
  }
  if (ext == ".ipynb") {
    auto result = readNotebook(path, budgets.notebookBytes);
    if (result) MarkRead(env, path);
    return result;
  }
  return ReadText(env, path, args, budgets);
}

}  // namespace lumect::tools
