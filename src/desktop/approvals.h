// The user's side of an approval request: the file a file tool is about to read, write, edit or
// delete, as it is now and as the tool would leave it, so the user sees the change before
// answering.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agent/events.h"
#include "base/error.h"
#include "base/json.h"

namespace lumect::tools {
class LocalEnvironment;
}

namespace lumect::desktop {

// The largest file, before or after the change, that a preview shows.
inline constexpr size_t kMaxPreviewBytes = 131072;

inline constexpr std::string_view kApprovalChanged = "approval request has changed";
inline constexpr std::string_view kApprovalAlreadyChanged = "approval request has already changed";
inline constexpr std::string_view kPreviewUnavailable =
    "file snapshot unavailable for this connection or subagent; showing requested changes only";

struct FilePreview {
  std::string Path;    // the absolute path previewed
  std::string Before;  // the file's text now
  std::string After;   // the text the tool would leave
  std::string Kind;    // the tool's name
  std::string Note;    // a caption

  bool operator==(const FilePreview&) const = default;
};
void to_json(base::Json& j, const FilePreview& p);

// The preview of the call's file as the environment sees it (working folder, allowed paths,
// sandbox). Reads the file, never changes it.
base::Result<FilePreview> previewFileChange(const agent::ToolCallData& call,
                                            const tools::LocalEnvironment& env);

}  // namespace lumect::desktop
