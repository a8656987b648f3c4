// The session store: every conversation kept on disk as one indented JSON file in the sessions
// folder, with a companion folder (named by the identifier) for sub-agent traces and compaction
// snapshots, and fork files in the forks folder.
//
// The record in memory belongs to the front end that opened it; the store only reads and writes
// files. Writers of one session inside one process are serialised by 32 process-wide lock
// stripes; between processes the newer metadata edit (title, archive mark) survives a save from
// a holder of an older copy, and for every other field the last writer wins.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_time.h"
#include "base/timefmt.h"
#include "provider/message.h"

namespace lumect::session {

// The desktop program's extra modes keep their sessions under these file-name suffixes.
inline constexpr std::string_view kSuffixOffice = "-office";
inline constexpr std::string_view kSuffixClaw = "-claw";

inline constexpr size_t kSummaryMaxBytes = 80;
inline constexpr size_t kTitleMaxChars = 120;

struct WorktreeRef {
  std::string Path;
  std::string Branch;
  std::string BaseBranch;

  bool operator==(const WorktreeRef&) const = default;
};

struct SandboxRef {
  std::string Root;
  std::string MaxMemory;  // as the user gave it

  bool operator==(const SandboxRef&) const = default;
};

// One finished tool call, appended by the full-screen interface.
struct ToolExecution {
  base::Time Timestamp;
  std::string Name;
  int64_t DurationMs = 0;
  bool Error = false;

  bool operator==(const ToolExecution&) const = default;
};

class Store;

// One saved conversation. The fields are in the order of the file's keys.
struct Session {
  std::string ID;  // eight lower-case hexadecimal characters
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::string Provider;
  std::string Model;
  std::string Directory;
  std::vector<provider::Message> Messages;
  std::string Summary;
  std::string Title;
  std::optional<base::Time> ArchivedAt;
  std::optional<base::Time> MetadataUpdatedAt;
  std::optional<WorktreeRef> Worktree;
  std::optional<SandboxRef> Sandbox;
  std::string OriginalDir;
  base::RawJson RawItems;  // the full-screen interface's transcript items, opaque here
  uint32_t TotalInputTokens = 0;
  uint32_t TotalOutputTokens = 0;
  uint32_t TotalReasoningTokens = 0;
  uint32_t TotalCacheReadTokens = 0;
  uint32_t TotalCacheWriteTokens = 0;
  double TotalCostUSD = 0;
  int64_t TotalTurns = 0;
  int64_t CompactionCount = 0;
  std::vector<ToolExecution> ToolLog;
  std::string ForkedFrom;
  int64_t ForkedThroughTurn = 0;

  // Saves through the store of the state folder (see Store::SaveWithSuffix).
  base::Status Save();
  base::Status SaveWithSuffix(std::string_view suffix);
  // Writes the record as a fork file of the state folder (see Store::SaveFork).
  base::Status SaveFork();

  // Replaces Messages with a copy and removes the session-summary block from assistant texts.
  void SetMessages(const std::vector<provider::Message>& messages);
  // Title, else Summary, else "(empty session)".
  std::string DisplayName() const;
  // No message has the role "user".
  bool IsEmpty() const;

  bool operator==(const Session&) const = default;
};

void to_json(base::Json& j, const WorktreeRef& w);
base::Status from_json(const base::Json& j, WorktreeRef& w);
void to_json(base::Json& j, const SandboxRef& s);
base::Status from_json(const base::Json& j, SandboxRef& s);
void to_json(base::Json& j, const ToolExecution& t);
base::Status from_json(const base::Json& j, ToolExecution& t);
void to_json(base::Json& j, const Session& s);
base::Status from_json(const base::Json& j, Session& s);

// The file form: two-space indentation, no final newline. Fails only for invalid `items`.
base::Result<std::string> EncodeSession(const Session& s);
// The same text handed to put piece by piece, one message at a time, so that a long conversation
// is never held twice in memory to be written.
base::Status EncodeSessionTo(const Session& s, const std::function<void(std::string_view)>& put);
base::Status DecodeSession(std::string_view text, Session& out);

// Trims the title and checks it: not empty, valid UTF-8, no control characters, at most 120
// characters.
base::Result<std::string> NormalizeTitle(std::string_view title);

// A process's hold on one session: an advisory lock (flock) on a lock file beside the session
// file, with the holder's process id in it. Released by Release, by destruction, and by the kernel
// when the process dies, so no lock outlives its holder. Move-only.
class SessionLock {
 public:
  SessionLock() = default;
  ~SessionLock() { Release(); }
  SessionLock(SessionLock&& other) noexcept;
  SessionLock& operator=(SessionLock&& other) noexcept;
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

  bool Held() const { return fd_ >= 0; }
  void Release();

 private:
  friend class Store;
  int fd_ = -1;
  std::string path_;
};

// A metadata edit: may change the loaded record; an error stops the edit before anything is
// written.
using MetadataEdit = std::function<base::Status(Session&)>;

// The session store over one sessions folder and one forks folder. Cheap to copy; all locks,
// the delayed trace writes and the snapshot cache are process-wide, keyed by path.
class Store {
 public:
  // The sessions and forks folders of the state folder, as they are at the time of the call,
  // on the real clock.
  static Store Default();
  // clock (not owned; RealClock when null) gives "now" and runs the delayed trace writes.
  explicit Store(std::string sessionsDir, std::string forksDir = {}, base::Clock* clock = nullptr);

  const std::string& Dir() const { return dir_; }
  const std::string& ForksDir() const { return forksDir_; }
  base::Clock& Clock() const { return *clock_; }
  // The clock's wall time in the local zone.
  base::Time Now() const;

  // A new record with a fresh identifier that names no saved session of any suffix, no companion
  // folder and no fork file; nothing is written.
  Session New(std::string provider, std::string model, std::string directory) const;

  base::Status Save(Session& s) const { return SaveWithSuffix(s, ""); }
  // Creates the folder, takes the stripe, keeps a newer title and archive mark from disk,
  // stamps UpdatedAt, derives the summary and writes atomically. Changes s.
  base::Status SaveWithSuffix(Session& s, std::string_view suffix) const;
  // Save for the first write of a record: one without any message yet is written without
  // waiting for the disk (a crash loses nothing of worth, and the saves after it are synced),
  // so that a run's first request is not held back; one with messages is saved as by Save.
  base::Status SaveFirst(Session& s) const;

  base::Result<Session> Load(std::string_view id) const { return LoadWithSuffix(id, ""); }
  base::Result<Session> LoadWithSuffix(std::string_view id, std::string_view suffix) const;
  // Newest first; unreadable files are skipped.
  base::Result<std::vector<Session>> List() const { return ListWithSuffix(""); }
  base::Result<std::vector<Session>> ListWithSuffix(std::string_view suffix) const;
  base::Result<Session> FindByPrefix(std::string_view prefix) const {
    return FindByPrefixWithSuffix(prefix, "");
  }
  base::Result<Session> FindByPrefixWithSuffix(std::string_view prefix,
                                               std::string_view suffix) const;
  // Removes the file, then the companion folder with its traces and snapshots.
  base::Status Delete(std::string_view id) const { return DeleteWithSuffix(id, ""); }
  base::Status DeleteWithSuffix(std::string_view id, std::string_view suffix) const;
  std::string FilePathWithSuffix(std::string_view id, std::string_view suffix) const;

  // Takes the session's lock for this process at once, or fails with "session <id> is in use by
  // another lumect (pid N)" while another holder has it. Metadata edits do not need it.
  base::Result<SessionLock> Lock(std::string_view id, std::string_view suffix) const;
  std::string LockPathWithSuffix(std::string_view id, std::string_view suffix) const;

  base::Result<Session> UpdateMetadata(std::string_view id, const MetadataEdit& edit) const {
    return UpdateMetadataWithSuffix(id, "", edit);
  }
  base::Result<Session> UpdateMetadataWithSuffix(std::string_view id, std::string_view suffix,
                                                 const MetadataEdit& edit) const;
  base::Result<Session> Rename(std::string_view id, std::string_view title) const;
  base::Result<Session> Archive(std::string_view id) const;
  base::Result<Session> Unarchive(std::string_view id) const;
  // Deletes sessions of the empty suffix without a user message, title or archive mark, and
  // sessions left behind by automated tests.
  void CleanupEmpty() const;
  // The companion folder of a session.
  std::string SubAgentDir(std::string_view sessionId) const;
  // Removes the temporary files of saves that a kill cut short (see
  // base::RemoveAbandonedTempFiles) from the sessions folder, the companion folders with their
  // snapshots, and the forks folder. Returns how many were removed.
  size_t RemoveAbandonedTempFiles() const;

  // Forks: one file per record in the forks folder, named by its identifier.
  base::Status SaveFork(Session& s) const;
  base::Result<Session> LoadFork(std::string_view prefix) const;

 private:
  base::Status save(Session& s, std::string_view suffix, bool durable) const;

  std::string dir_;
  std::string forksDir_;
  base::Clock* clock_;
};

// Store::Default().New(...).
Session New(std::string provider, std::string model, std::string directory);

// A new record (not written) continuing parent with the given messages and transcript items,
// recording the origin. Title, summary, totals and tool log start empty.
Session NewConversationFork(const Store& store, const Session& parent,
                            const std::vector<provider::Message>& messages,
                            const base::RawJson& items, int64_t turn);
Session NewConversationFork(const Session& parent, const std::vector<provider::Message>& messages,
                            const base::RawJson& items, int64_t turn);

// Internal helpers, exposed for tests and the other files of the package.
namespace detail {
// The last path element of id; "." and ".." (and "") become "_invalid".
std::string SanitizeID(std::string_view id);
std::string SessionFilename(std::string_view id, std::string_view suffix);
std::optional<std::string> SessionIDFromFilename(std::string_view name, std::string_view suffix);
bool HasReservedSuffix(std::string_view stem);
// First line, cut to limit bytes with "..." on a character boundary.
std::string Truncate(std::string_view text, size_t limit);
std::string StripSessionSummaryTag(std::string_view text);
bool IsTestArtifact(const Session& s);
// Index 0..31 of the write stripe of id + suffix.
size_t StripeIndex(std::string_view id, std::string_view suffix);
// Reads and decodes a session file. The messages are decoded one by one as the parser reaches
// them, from the file itself, so neither the file's text nor a tree of the whole document is
// held; an unusual file (invalid UTF-8, odd keys) takes the whole-text path, whose result and
// errors are the same. Errors come unwrapped; *parseError tells a parse error from a read error.
base::Result<Session> LoadPath(const std::string& path, bool* parseError = nullptr);
// Writes the session file atomically (temporary file, fsync unless not durable, rename; mode
// 0600), streaming the encoded record into it.
base::Status WriteSessionFile(const std::string& path, const Session& s, bool durable = true);
// The title, archive mark and metadata stamp of the file at path, without decoding its messages
// (remembered from this process's own last read or write while the file is unchanged); nullopt
// when it cannot be read.
std::optional<Session> DiskMetadata(const std::string& path);
// Whether the file at path is still the one this process last read or wrote there.
bool FileUnchanged(const std::string& path);
// True when the file at path surely holds a session that the clean-up of empty sessions keeps:
// one of its messages is the user's and its provider is not the test stub. Read only as far as
// needed (both come early in a saved file) and without decoding it; false when unsure, and the
// caller then decodes the whole file.
bool SurelyKeptByCleanup(const std::string& path);
// Forgets what DiskMetadata remembers of path.
void ForgetFile(const std::string& path);
// Decodes a time field stored as RFC 3339 text.
using base::GetTime;
}  // namespace detail

}  // namespace lumect::session
