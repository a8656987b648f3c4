// Answers to approval requests by tool-call id, and the file preview shown with a request.
#include "desktop/approvals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "base/path.h"
#include "base/utf8.h"
#include "desktop/app.h"
#include "tools/environment.h"

namespace lumect::desktop {
namespace {

// A call is accepted by exact match with one of these names. The two delete names have no branch
// in previewFileChange, so their After stays empty, which is how a deletion is shown.
constexpr std::array<std::string_view, 5> kFileTools = {"read_file", "write_file", "edit_file",
                                                        "delete_file", "remove_file"};

const char* const kTooLargeOrSpecial =
    "preview unavailable: file is non-regular or larger than 128 KiB";

// A missing key and a value that is no string give the same empty text, so a caller cannot tell
// them from a real "". Testing the type first keeps get from throwing: content 5 reads as "".
std::string textArg(const base::Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The string "true" reads as false, so a mistyped replace_all falls back to the single-match rule
// of editedText.
bool boolArg(const base::Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

bool previewable(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kMaxPreviewBytes);
}

// The path with its symbolic links resolved; as given when a part of it does not exist yet.
base::Result<std::string> resolveLinks(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return std::string(buf);
  if (errno == ENOENT) return path;
  return base::Fail(base::Error::FromErrno(errno, "resolve " + path));
}

// The file's text, read only as far as one byte past the limit. nullopt: no such file.
base::Result<std::optional<std::string>> readSnapshot(const std::string& path) {
  // Non-blocking, so that a named pipe put in the file's place cannot stop the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail(base::Error::FromErrno(errno, "open " + path));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor, not the path, so the check holds for the very file read below even
  // if the path was given another one meanwhile.
  if (::fstat(fd, &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat " + path));
  if (!previewable(st)) return base::Failf("{}", kTooLargeOrSpecial);
  // The spare byte shows growth after fstat: a file that got longer fills 131073 bytes, and the
  // caller refuses it by size instead of showing a cut text.
  std::string data(kMaxPreviewBytes + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "read " + path));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return std::optional<std::string>(std::move(data));
}

// Counts matches that do not overlap: "aa" occurs once in "aaa". part must not be empty, or at
// would stop advancing and the loop would not end. editedText walks the text by the same steps, so
// it finds as many matches.
size_t countOccurrences(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

base::Result<std::string> editedText(const std::string& before, const base::Json& args) {
  const std::string oldText = textArg(args, "old_string");
  const std::string newText = textArg(args, "new_string");
  const bool all = boolArg(args, "replace_all");
  const size_t count = oldText.empty() ? 0 : countOccurrences(before, oldText);
  if (count == 0 || (count > 1 && !all)) {
    return base::Failf("edit does not uniquely match the current file");
  }
  const size_t replaced = all ? count : 1;
  // Sized before it is built: replacing every match of a short text by a long one could
  // otherwise ask for far more memory than any preview shows.
  const size_t size = before.size() - replaced * oldText.size();
  // Divides rather than multiplies, so huge lengths cannot overflow. With 131072 times "a"
  // replaced by "bb", size is 0 and 131072 / 2 = 65536 is less than the 131072 replacements, so
  // the edit is refused. An empty newText would divide by zero.
  if (size > kMaxPreviewBytes ||
      (!newText.empty() && (kMaxPreviewBytes - size) / newText.size() < replaced)) {
    return base::Failf("preview unavailable: proposed file exceeds 128 KiB");
  }
  std::string out;
  out.reserve(size + replaced * newText.size());
  size_t from = 0;
  // from moves past the match in the old text, so inserted text is not searched again. find cannot
  // fail here, as replaced is at most count.
  for (size_t i = 0; i < replaced; ++i) {
    const size_t at = before.find(oldText, from);
    out.append(before, from, at - from);
    out += newText;
    from = at + oldText.size();
  }
  out.append(before, from, std::string::npos);
  return out;
}

}  // namespace

void to_json(base::Json& j, const FilePreview& p) {
  j = base::Json{{"path", p.Path},
                 {"before", p.Before},
                 {"after", p.After},
                 {"kind", p.Kind},
                 {"note", p.Note}};
}

base::Result<FilePreview> previewFileChange(const agent::ToolCallData& call,
                                            const tools::LocalEnvironment& env) {
  const std::string& tool = call.Name;
  if (std::find(kFileTools.begin(), kFileTools.end(), tool) == kFileTools.end()) {
    return base::Failf("not a file operation");
  }
  std::string path = textArg(call.Args, "path");
  if (path.empty()) return base::Failf("file path missing");
  if (!path.starts_with('/')) path = base::Join(env.WorkingDir(), path);
  // Links are resolved before the scope check, so a link inside an allowed folder is judged by
  // where it leads. The resolved path is also the one opened and reported.
  auto resolved = resolveLinks(path);
  if (!resolved) return base::Fail(std::move(resolved.error()));
  path = std::move(*resolved);
  if (!env.IsPathAllowed(path)) return base::Failf("file is outside the allowed scope");

  FilePreview preview{.Path = path, .Kind = tool};
  struct stat st {};
  // Turns away folders and special files before they are opened. A failed stat is passed over,
  // since readSnapshot sorts a missing file from other errors.
  if (::stat(path.c_str(), &st) == 0 && !previewable(st)) {
    return base::Failf("{}", kTooLargeOrSpecial);
  }
  auto snapshot = readSnapshot(path);
  if (!snapshot) return base::Fail(std::move(snapshot.error()));
  if (!*snapshot) {
    if (tool != "write_file") {
      return base::Fail(base::Error::FromErrno(ENOENT, "open " + path));
    }
  } else {
    std::string& text = **snapshot;
    // A NUL byte is valid UTF-8, so it needs a test of its own.
    if (text.size() > kMaxPreviewBytes || !base::ValidUTF8(text) ||
        text.find('\0') != std::string::npos) {
      return base::Failf("preview unavailable: oversized or binary file");
    }
    preview.Before = std::move(text);
  }

  if (tool == "edit_file") {
    auto after = editedText(preview.Before, call.Args);
    if (!after) return base::Fail(std::move(after.error()));
    preview.After = std::move(*after);
  } else if (tool == "read_file") {
    preview.After = preview.Before;
  } else if (tool == "write_file") {
    preview.After = textArg(call.Args, "content");
  }
  // Matters for write_file, whose content has not been measured yet; editedText and the check on
  // Before bound the others.
  if (preview.After.size() > kMaxPreviewBytes) {
    return base::Failf("preview unavailable: proposed file exceeds 128 KiB");
  }
  preview.Note = tool == "read_file" ? "File preview · snapshot before approval"
                                     : "Proposed change · snapshot before approval";
  return preview;
}

// Every refusal returns before the two resets, so the request stays up and can be answered again.
// mu_ is held throughout, so two answers cannot both pass the id check for one request.
base::Status App::RespondApproval(std::string_view id, std::string_view decision) {
  std::lock_guard lock(mu_);
  if (!activeApproval_ || activeApproval_->ToolCall.ID != id) {
    return base::Failf("{}", kApprovalAlreadyChanged);
  }
  if (decision != "approve" && decision != "deny" && decision != "always") {
    return base::Failf("invalid approval decision");
  }
  const bool always = decision == "always";
  if (always) {
    if (activeApproval_->Scopes.empty()) {
      return base::Failf("this request cannot be permanently scoped");
    }
    if (remoteConn_)
      return base::Failf("scoped approvals are available for local connections only");
  }
  if (pendingApproval_) {
    const agent::ApprovalResponse answer{
        .Approved = decision != "deny", .AlwaysAllow = false, .AlwaysAllowScoped = always};
    if (!pendingApproval_->TrySend(answer)) return base::Failf("approval request already answered");
  }
  activeApproval_.reset();
  pendingApproval_.reset();
  // The closing event is sent just when no request waits; otherwise the next one takes the screen
  // through showApprovalLocked.
  if (approvalQueue_.empty()) emit("agent:approval-closed");
  showApprovalLocked();
  return base::Ok();
}

// Copies the call and the environment's settings under mu_ and reads the disk after releasing it,
// so a slow file does not hold up other users of the lock.
base::Result<FilePreview> App::GetApprovalFilePreview(std::string_view id) const {
  agent::ToolCallData call;
  tools::LocalEnvironment env;
  {
    std::lock_guard lock(mu_);
    if (!activeApproval_ || activeApproval_->ToolCall.ID != id) {
      return base::Failf("{}", kApprovalChanged);
    }
    if (remoteConn_ || !activeApproval_->ToolCall.SubAgentID.empty()) {
      return base::Failf("{}", kPreviewUnavailable);
    }
    call = activeApproval_->ToolCall;
    if (env_) {
      env.SetWorkingDir(env_->WorkingDir());
      env.AllowedPaths = env_->AllowedPaths;
      env.Sandbox = env_->Sandbox;
    }
  }
  return previewFileChange(call, env);
}

}  // namespace lumect::desktop
