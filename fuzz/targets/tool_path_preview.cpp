// The live path preview of a streamed tool call: the argument text in pieces gives the same
// preview as the text at once, and at most one.
#include <optional>

#include "fuzz/fuzz.h"
#include "provider/tool_preview.h"

using namespace lumect;

namespace lumect::fuzz::tool_path_preview {

std::optional<base::Json> Preview(std::string_view text, size_t piece) {
  provider::ToolPathPreview preview;
  fuzz::Pieces pieces(text, piece);
  std::optional<base::Json> found;
  while (!pieces.Done()) {
    auto got = preview.Feed(pieces.Next());
    if (got && found) fuzz::Broken("a second preview");
    if (got) found = std::move(got);
  }
  return found;
}

LUMECT_FUZZ_TARGET(tool_path_preview) {
  auto [piece, text] = fuzz::SplitPieceSize(data, size);
  auto cut = Preview(text, piece);
  auto whole = Preview(text, text.size() + 1);
  if (cut != whole) fuzz::Broken("the preview depends on how the text was cut");
  if (cut) {
    if (!cut->is_object() || cut->size() != 1) fuzz::Broken("the preview is not one entry");
    const auto& value = cut->begin().value();
    if (!value.is_string() || value.get<std::string>().empty()) fuzz::Broken("empty preview");
  }
  return 0;
}

}  // namespace lumect::fuzz::tool_path_preview
