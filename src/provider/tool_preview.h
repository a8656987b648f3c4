// The live path preview of a file-changing tool call: an incremental scan over the streamed
// argument text that reports the top-level "path" or "file_path" value as soon as it is complete.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace lumect::provider {

// One per streaming tool call; a default value is ready for use. Used by one thread.
class ToolPathPreview {
 public:
  // Feeds the next piece of argument text. Returns the one-entry object {key: path} at the moment
  // the value of the top-level "path" or "file_path" key is complete and not empty; nothing
  // otherwise, and nothing on every call after that.
  std::optional<base::Json> Feed(std::string_view piece);

  // A captured string (quotes included) may grow to this many bytes; a longer one is dropped.
  static constexpr size_t kMaxCapture = 32768;

 private:
  int depth_ = 0;
  bool quoted_ = false;
  bool escaped_ = false;
  bool wantKey_ = false;
  bool readingKey_ = false;
  bool capture_ = false;
  bool done_ = false;
  std::string key_;
  std::string buf_;
};

}  // namespace lumect::provider
