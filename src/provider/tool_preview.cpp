/*
 * Scans streamed JSON arguments one character at a time and returns the first complete, non-empty
 * top-level path. All progress is kept in members, so a piece may end anywhere, even inside an
 * escape. Keys and path values share one buffer, which is decoded at the closing quote.
 */
#include "provider/tool_preview.h"

namespace lumect::provider {

std::optional<base::Json> ToolPathPreview::Feed(std::string_view piece) {
  for (char c : piece) {
    if (done_) return std::nullopt;
    if (quoted_) {
      if (capture_) {
        // Past the limit the text is dropped, but scanning goes on to the closing quote so that
        // the nesting depth stays right.
        if (buf_.size() >= kMaxCapture) {
          capture_ = false;
          buf_.clear();
        } else {
          buf_.push_back(c);
        }
      }
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        quoted_ = false;
        if (capture_) {
          auto decoded = base::Parse(buf_);
          if (decoded && decoded->is_string()) {
            std::string text = decoded->get<std::string>();
            if (readingKey_) {
              key_ = std::move(text);
            } else if (!text.empty()) {
              done_ = true;
              buf_.clear();
              base::Json out = base::Json::object();
              out[key_] = std::move(text);
              return out;
            }
          }
          buf_.clear();
        }
      }
      continue;
    }
    switch (c) {
      case '"':
        quoted_ = true;
        readingKey_ = depth_ == 1 && wantKey_;
        // Nested keys don't count: {"edits":[{"path":"a"}],"path":"b"} yields {"path":"b"},
        // because the inner key sits at depth 3.
        capture_ = readingKey_ || (depth_ == 1 && (key_ == "path" || key_ == "file_path"));
        if (capture_) buf_.assign(1, '"');
        break;
      case ',':
        if (depth_ == 1) {
          wantKey_ = true;
          key_.clear();
        }
        break;
      case ':':
        if (depth_ == 1) wantKey_ = false;
        break;
      case '{':
      case '[':
        if (depth_ == 0) wantKey_ = true;
        ++depth_;
        break;
      case '}':
      case ']':
        --depth_;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace lumect::provider
