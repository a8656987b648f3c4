// read_file: one file for the model. Text comes with line numbers in pages, images as image
// results, PDFs as the text of their pages, notebooks as their cells. Every successful read is
// noted in the environment's set of files read, which write_file asks for before it overwrites.
//
// Only regular files are read: a FIFO or a device would block the call or never end. Text is
// streamed: only the lines shown are kept, however large the file is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "tools/tool.h"

namespace lumect::tools {

// The file tools' path rule: an absolute path unchanged (not even cleaned), a relative one joined
// onto the working folder and cleaned. No "~" expansion.
std::string resolvePath(std::string_view path, std::string_view workingDir);

// Images larger than this are refused: no model service takes them, and the base64 copy would
// sit in every later request of the session.
inline constexpr std::size_t kMaxImageBytes = 20u << 20;

class ReadTool : public Tool {
 public:
  std::string Description() const override;
  std::string Name() const override { return "read_file"; }
  std::vector<Param> Params() const override;
  base::Result<ResultPtr> Run(const base::Context& ctx, Environment& env,
                              const Args& args) override;
};

// Whether the first 8000 bytes hold a zero byte.
bool isBinaryData(std::string_view data);

// The text of the PDF's pages in the range given by pages, at most pageBudget pages.
base::Result<ResultPtr> readPDF(const std::string& path, std::string_view pages, int pageBudget);
// The first and last page (counted from 1) of a pages text such as "3" or "2-5".
base::Result<std::pair<int, int>> parsePDFPageRange(std::string_view pages, int pageCount);

// The cells of a notebook as text, cut at byteBudget.
base::Result<ResultPtr> readNotebook(const std::string& path, std::size_t byteBudget);
// A notebook's source or text: the texts of a list, one text, or nothing.
std::vector<std::string> parseStringOrArray(const base::Json& value);

}  // namespace lumect::tools
