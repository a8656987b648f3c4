// The one edit of config.yaml that keeps comments and layout: setting top-level scalar values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace lumect::config {

// Sets each top-level key of the YAML mapping document to the plain scalar given (already in its
// YAML form, such as "true"): an existing key's value is replaced on its own line (a comment after
// it stays, a block value below it goes), a missing key is appended at the end. Comments, blank
// lines and the order of all other keys are kept. The result is parsed again and checked (the set
// values read back, every other top-level value unchanged); a layout the line editor cannot
// handle (a flow mapping, an indented root) is instead written out from the parsed tree, which
// keeps keys, order and values but not comments.
//
// An empty document becomes a mapping; a root that is not a mapping fails with
// "config must be a mapping"; a document that does not parse fails with the parser's error.
base::Result<std::string> SetTopLevelScalars(
    std::string_view text, const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace lumect::config
