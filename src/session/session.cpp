/*
 * Keeps session records as JSON files, one per ID and suffix, and offers the operations on them:
 * create, save, load, list, find by prefix, rename, archive, delete and clean up. Saving goes
 * through Store::save, metadata edits through UpdateMetadataWithSuffix, and both hold the same
 * lock for a given ID and suffix. They meet in MetadataUpdatedAt: a save takes over title and
 * archive mark from the file when those are newer than its own, so a running conversation does not
 * undo a rename. Session's own methods forward to the default store.
 */
#include "session/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "base/digest.h"
#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/space_rune.h"
#include "base/utf8.h"
#include "config/paths.h"

namespace lumect::session {

namespace fs = std::filesystem;

namespace {

// Locks are shared out by hash, so two different sessions can fall on the same mutex. Code that
// holds one stripe must therefore not ask for a second, even for another ID.
constexpr size_t kStripes = 32;

// The array is static, so stores made separately in this process still exclude one another. Other
// processes are not held back by it.
std::mutex& Stripe(std::string_view id, std::string_view suffix) {
  static std::array<std::mutex, kStripes> stripes;
  return stripes[detail::StripeIndex(id, suffix)];
}

using base::PutTime;

bool HasPrefix(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The entries of a folder that are not folders, by name (ascending). A missing folder gives
// NotFound.
base::Result<std::vector<std::string>> ReadFileNames(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "open", dir));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code typeEc;
    // A separate error code keeps a failed type check from disturbing ec, which is examined after
    // the loop.
    if (it->is_directory(typeEc)) continue;
    names.push_back(it->path().filename().string());
  }
  // A failing increment makes the iterator equal to the end, so the loop stops as if it were done;
  // without this check a partial listing would pass for a full one.
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "readdir", dir));
  std::sort(names.begin(), names.end());
  return names;
}

void SortNewestFirst(std::vector<Session>& sessions) {
  // Stable, so sessions with the same update time stay in the order of their file names.
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const Session& a, const Session& b) { return a.UpdatedAt > b.UpdatedAt; });
}

}  // namespace

// ---- JSON form ----

void to_json(base::Json& j, const WorktreeRef& w) {
  base::Put(j, "path", w.Path);
  base::Put(j, "branch", w.Branch);
  base::PutOmitEmpty(j, "base_branch", w.BaseBranch);
}

base::Status from_json(const base::Json& j, WorktreeRef& w) {
  base::Decoder d(j);
  d.Get("path", w.Path).Get("branch", w.Branch).Get("base_branch", w.BaseBranch);
  return d.Finish();
}

void to_json(base::Json& j, const SandboxRef& s) {
  base::Put(j, "root", s.Root);
  base::PutOmitEmpty(j, "max_memory", s.MaxMemory);
}

base::Status from_json(const base::Json& j, SandboxRef& s) {
  base::Decoder d(j);
  d.Get("root", s.Root).Get("max_memory", s.MaxMemory);
  return d.Finish();
}

void to_json(base::Json& j, const ToolExecution& t) {
  j = base::Json::object();
  PutTime(j, "ts", t.Timestamp);
  base::Put(j, "name", t.Name);
  base::Put(j, "duration_ms", t.DurationMs);
  base::PutOmitEmpty(j, "error", t.Error);
}

base::Status from_json(const base::Json& j, ToolExecution& t) {
  base::Decoder d(j);
  detail::GetTime(d, "ts", t.Timestamp);
  d.Get("name", t.Name).Get("duration_ms", t.DurationMs).Get("error", t.Error);
  return d.Finish();
}

namespace {

// The record's JSON form; without its messages the list is written empty, to be filled in.
void PutSession(base::Json& j, const Session& s, bool withMessages) {
  // from_json below must read the same keys. A field added here but not there would be lost the
  // next time a session is loaded and saved.
  j = base::Json::object();
  base::Put(j, "id", s.ID);
  PutTime(j, "created_at", s.CreatedAt);
  PutTime(j, "updated_at", s.UpdatedAt);
  base::Put(j, "provider", s.Provider);
  base::Put(j, "model", s.Model);
  base::Put(j, "directory", s.Directory);
  if (withMessages) {
    base::Put(j, "messages", s.Messages);
  } else {
    // EncodeSessionTo searches the laid-out text for this empty list, so it has to be written even
    // though it holds nothing.
    j["messages"] = base::Json::array();
  }
  base::PutOmitEmpty(j, "summary", s.Summary);
  base::PutOmitEmpty(j, "title", s.Title);
  PutTime(j, "archived_at", s.ArchivedAt);
  PutTime(j, "metadata_updated_at", s.MetadataUpdatedAt);
  base::PutOmitEmpty(j, "worktree", s.Worktree);
  base::PutOmitEmpty(j, "sandbox", s.Sandbox);
  base::PutOmitEmpty(j, "original_dir", s.OriginalDir);
  base::PutOmitEmpty(j, "items", s.RawItems);
  base::PutOmitEmpty(j, "total_input_tokens", s.TotalInputTokens);
  base::PutOmitEmpty(j, "total_output_tokens", s.TotalOutputTokens);
  base::PutOmitEmpty(j, "total_reasoning_tokens", s.TotalReasoningTokens);
  base::PutOmitEmpty(j, "total_cache_read_tokens", s.TotalCacheReadTokens);
  base::PutOmitEmpty(j, "total_cache_write_tokens", s.TotalCacheWriteTokens);
  base::PutOmitEmpty(j, "total_cost_usd", s.TotalCostUSD);
  base::PutOmitEmpty(j, "total_turns", s.TotalTurns);
  base::PutOmitEmpty(j, "compaction_count", s.CompactionCount);
  base::PutOmitEmpty(j, "tool_log", s.ToolLog);
  base::PutOmitEmpty(j, "forked_from", s.ForkedFrom);
  base::PutOmitEmpty(j, "forked_through_turn", s.ForkedThroughTurn);
}

}  // namespace

void to_json(base::Json& j, const Session& s) {
  PutSession(j, s, true);
}

base::Status from_json(const base::Json& j, Session& s) {
  base::Decoder d(j);
  d.Get("id", s.ID);
  detail::GetTime(d, "created_at", s.CreatedAt);
  detail::GetTime(d, "updated_at", s.UpdatedAt);
  d.Get("provider", s.Provider).Get("model", s.Model).Get("directory", s.Directory);
  d.Get("messages", s.Messages).Get("summary", s.Summary).Get("title", s.Title);
  detail::GetTime(d, "archived_at", s.ArchivedAt);
  detail::GetTime(d, "metadata_updated_at", s.MetadataUpdatedAt);
  d.Get("worktree", s.Worktree).Get("sandbox", s.Sandbox).Get("original_dir", s.OriginalDir);
  d.Get("items", s.RawItems);
  d.Get("total_input_tokens", s.TotalInputTokens).Get("total_output_tokens", s.TotalOutputTokens);
  d.Get("total_reasoning_tokens", s.TotalReasoningTokens);
  d.Get("total_cache_read_tokens", s.TotalCacheReadTokens);
  d.Get("total_cache_write_tokens", s.TotalCacheWriteTokens);
  d.Get("total_cost_usd", s.TotalCostUSD).Get("total_turns", s.TotalTurns);
  d.Get("compaction_count", s.CompactionCount).Get("tool_log", s.ToolLog);
  d.Get("forked_from", s.ForkedFrom).Get("forked_through_turn", s.ForkedThroughTurn);
  return d.Finish();
}

base::Result<std::string> EncodeSession(const Session& s) {
  std::string out;
  // Pieces gathered before a failure are dropped, so the caller gets a whole record or an error.
  if (auto st = EncodeSessionTo(s, [&](std::string_view piece) { out += piece; }); !st) {
    return base::Fail(std::move(st.error()));
  }
  return out;
}

base::Status EncodeSessionTo(const Session& s, const std::function<void(std::string_view)>& put) {
  // The record is laid out without its messages; the list goes where its empty form stands, one
  // message at a time, each laid out on its own and moved two levels in (JSON text holds line
  // feeds only between tokens, so indenting after each one is exact).
  base::Json head;
  PutSession(head, s, false);
  auto text = base::TryMarshalIndent(head);
  if (!text) return base::Fail(std::move(text.error()));
  // The line feed and exactly two blanks tie the match to the top level of the record. A string
  // value cannot imitate it, because JSON writes a line feed inside a string as an escape.
  constexpr std::string_view marker = "\n  \"messages\": []";
  const size_t at = text->find(marker);
  // With no messages the text is already complete as it stands.
  if (at == std::string::npos || s.Messages.empty()) {
    put(*text);
    return base::Ok();
  }
  const size_t open = at + marker.size() - 2;  // the "[" of the empty list
  put(std::string_view(*text).substr(0, open));
  put("[");
  bool first = true;
  for (const auto& m : s.Messages) {
    auto one = base::TryMarshalIndent(base::ToJson(m));
    // Earlier pieces have been handed out by now, so on an error the receiver must discard what it
    // got.
    if (!one) return base::Fail(std::move(one.error()));
    put(first ? "\n    " : ",\n    ");
    first = false;
    std::string_view rest = *one;
    // Copies the message line by line and puts four blanks after each line feed. A key that stands
    // two blanks in when the message is laid out alone ends up six in.
    for (size_t nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
      put(rest.substr(0, nl));
      put("\n    ");
      rest.remove_prefix(nl + 1);
    }
    put(rest);
  }
  put("\n  ]");
  // Skips the two characters "[]" of the placeholder and goes on with whatever follows the list.
  put(std::string_view(*text).substr(open + 2));
  return base::Ok();
}

base::Status DecodeSession(std::string_view text, Session& out) {
  return base::Unmarshal(text, out);
}

// ---- helpers ----

namespace detail {

// Keeps the last path element, so an ID cannot lead out of the folder it is joined to: "../../x"
// becomes "x". Names that would still mean a folder are replaced by a fixed one.
std::string SanitizeID(std::string_view id) {
  std::string last = base::Base(id);
  if (last == "." || last == ".." || last == "/") return "_invalid";
  return last;
}

std::string SessionFilename(std::string_view id, std::string_view suffix) {
  return SanitizeID(id) + std::string(suffix) + ".json";
}

bool HasReservedSuffix(std::string_view stem) {
  return EndsWith(stem, kSuffixOffice) || EndsWith(stem, kSuffixClaw);
}

std::optional<std::string> SessionIDFromFilename(std::string_view name, std::string_view suffix) {
  // A bare ".json" has no ID and is refused by the length check.
  if (name.size() <= 5 || !EndsWith(name, ".json")) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - 5);
  if (suffix.empty()) {
    // The plain listing must leave out files of the suffixed kinds; otherwise the suffix would be
    // taken for a part of the ID.
    if (HasReservedSuffix(stem)) return std::nullopt;
    return std::string(stem);
  }
  if (!EndsWith(stem, suffix)) return std::nullopt;
  return std::string(stem.substr(0, stem.size() - suffix.size()));
}

// Takes the first line only, then cuts it so that the dots fit within the limit: for a limit of
// 10, at most 7 bytes of text and "...". Below 3 no text is kept and the dots alone remain. A text
// that starts with a line feed gives an empty result.
std::string Truncate(std::string_view text, size_t limit) {
  if (auto nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
  if (text.size() <= limit) return std::string(text);
  // Never split a character: a summary is shown and re-encoded as text.
  return std::string(base::TruncateUTF8(text, limit >= 3 ? limit - 3 : 0)) + "...";
}

// Removes the first tagged block together with the white space before it; "Done.", a blank line
// and the block become "Done.". Text behind the block is kept, and a block that is never closed
// leaves the text unchanged.
std::string StripSessionSummaryTag(std::string_view text) {
  constexpr std::string_view open = "<session_summary>";
  constexpr std::string_view close = "</session_summary>";
  size_t start = text.find(open);
  if (start == std::string_view::npos) return std::string(text);
  size_t end = text.find(close, start + open.size());
  if (end == std::string_view::npos) return std::string(text);
  std::string_view before = text.substr(0, start);
  while (!before.empty() && (before.back() == '\n' || before.back() == '\r' ||
                             before.back() == '\t' || before.back() == ' ')) {
    before.remove_suffix(1);
  }
  return std::string(before) + std::string(text.substr(end + close.size()));
}

bool IsTestArtifact(const Session& s) {
  // Both signs are needed, since CleanupEmpty deletes such a session even when it holds messages.
  return s.Provider == "stub" && (s.Directory.find("/T/Test") != std::string::npos ||
                                  s.Directory.find("/tmp/Test") != std::string::npos);
}

size_t StripeIndex(std::string_view id, std::string_view suffix) {
  // Save and metadata edit have to pass the same ID and suffix to arrive at the same lock.
  std::string key(id);
  key += suffix;
  return base::Fnv1a32(key) % kStripes;
}

}  // namespace detail

// ---- record operations ----

base::Status Session::Save() {
  return Store::Default().SaveWithSuffix(*this, "");
}

base::Status Session::SaveWithSuffix(std::string_view suffix) {
  return Store::Default().SaveWithSuffix(*this, suffix);
}

base::Status Session::SaveFork() {
  return Store::Default().SaveFork(*this);
}

void Session::SetMessages(const std::vector<provider::Message>& messages) {
  Messages = messages;
  for (auto& m : Messages) {
    // Applies to assistant messages alone; a user who types the tag keeps it. The caller's list is
    // untouched, as the copy is edited.
    if (m.Role == provider::kRoleAssistant) m.Content = detail::StripSessionSummaryTag(m.Content);
  }
}

std::string Session::DisplayName() const {
  if (!Title.empty()) return Title;
  if (!Summary.empty()) return Summary;
  return "(empty session)";
}

bool Session::IsEmpty() const {
  // A session counts as empty without a user message, even if it has system or assistant messages.
  return std::none_of(Messages.begin(), Messages.end(),
                      [](const provider::Message& m) { return m.Role == provider::kRoleUser; });
}

base::Result<std::string> NormalizeTitle(std::string_view title) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  // First pass, for ASCII white space. A title made of nothing else ends here.
  size_t b = title.find_first_not_of(ws);
  if (b == std::string_view::npos) return base::Fail(base::Error("title cannot be empty"));
  size_t e = title.find_last_not_of(ws);
  std::string_view t = title.substr(b, e - b + 1);
  // Unicode white space at the ends (no-break space, ideographic space, ...) is trimmed too.
  while (!t.empty()) {
    auto r = base::DecodeRune(t);
    // Looks at characters of more than one byte only; single-byte white space was dealt with
    // above.
    if (r.size > 1 && base::IsSpaceRune(r.rune)) {
      t.remove_prefix(r.size);
    } else {
      break;
    }
  }
  while (!t.empty()) {
    auto r = base::DecodeLastRune(t);
    if (r.size > 1 && base::IsSpaceRune(r.rune)) {
      t.remove_suffix(r.size);
    } else {
      break;
    }
  }
  // A title made only of Unicode spaces passes the first check and is used up by the loops.
  if (t.empty()) return base::Fail(base::Error("title cannot be empty"));
  if (!base::ValidUTF8(t)) return base::Fail(base::Error("title must be valid UTF-8"));
  size_t count = 0;
  for (std::string_view rest = t; !rest.empty();) {
    auto r = base::DecodeRune(rest);
    rest.remove_prefix(r.size);
    // Rejects the control characters below 0x20, DEL, and the range 0x80 to 0x9F. A line feed in
    // the middle of a title therefore fails, while those at the ends were trimmed.
    if (r.rune < 0x20 || r.rune == 0x7F || (r.rune >= 0x80 && r.rune <= 0x9F)) {
      return base::Fail(base::Error("title cannot contain control characters"));
    }
    ++count;
  }
  // The limit counts code points, not bytes, so a two-byte letter counts once.
  if (count > kTitleMaxChars) {
    return base::Failf("title cannot exceed {} characters", kTitleMaxChars);
  }
  return std::string(t);
}

// ---- store ----

Store Store::Default() {
  // The folders are asked for again on every call, and the null clock selects the real one.
  return Store(config::SessionDir(), config::ForksDir(), nullptr);
}

Store::Store(std::string sessionsDir, std::string forksDir, base::Clock* clock)
    : dir_(std::move(sessionsDir)),
      forksDir_(std::move(forksDir)),
      clock_(clock != nullptr ? clock : &base::RealClock()) {
  // With no forks folder given, it becomes a sibling of the sessions folder: "/x/sessions" leads
  // to "/x/forks".
  if (forksDir_.empty()) forksDir_ = base::Join(base::Dir(dir_), "forks");
}

base::Time Store::Now() const {
  return base::Time::InLocal(clock_->WallNow());
}

std::string Store::FilePathWithSuffix(std::string_view id, std::string_view suffix) const {
  return base::Join(dir_, detail::SessionFilename(id, suffix));
}

std::string Store::SubAgentDir(std::string_view sessionId) const {
  // Named by the ID without a suffix, so the plain and suffixed sessions of one ID would share
  // this folder.
  return base::Join(dir_, detail::SanitizeID(sessionId));
}

size_t Store::RemoveAbandonedTempFiles() const {
  size_t removed = base::RemoveAbandonedTempFiles(dir_) + base::RemoveAbandonedTempFiles(forksDir_);
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    // Links are passed over, so the cleanup stays within folders that really lie in the store.
    if (!it->is_directory(typeEc) || it->is_symlink(typeEc)) continue;
    const std::string companion = it->path().string();
    removed += base::RemoveAbandonedTempFiles(companion);
    removed += base::RemoveAbandonedTempFiles(base::Join(companion, "compactions"));
  }
  return removed;
}

Session Store::New(std::string provider, std::string model, std::string directory) const {
  Session s;
  // 32 random bits clash now and then over years of sessions; a clash would let the new
  // conversation's first save replace an old one, so draw again.
  for (;;) {
    s.ID = base::NewUUID().substr(0, 8);
    bool taken = false;
    // An ID counts as taken if a file of any kind, a companion folder or a fork has it, because
    // these share names on disk. Nothing is reserved here: the ID shows up on disk with the first
    // save.
    for (std::string_view suffix : {std::string_view(), kSuffixOffice, kSuffixClaw}) {
      if (base::FileExists(FilePathWithSuffix(s.ID, suffix))) taken = true;
    }
    if (base::FileExists(SubAgentDir(s.ID))) taken = true;
    if (base::FileExists(base::Join(forksDir_, s.ID + ".json"))) taken = true;
    if (!taken) break;
  }
  s.CreatedAt = Now();
  s.UpdatedAt = s.CreatedAt;
  s.Provider = std::move(provider);
  s.Model = std::move(model);
  s.Directory = std::move(directory);
  return s;
}

Session New(std::string provider, std::string model, std::string directory) {
  return Store::Default().New(std::move(provider), std::move(model), std::move(directory));
}

base::Status Store::SaveWithSuffix(Session& s, std::string_view suffix) const {
  return save(s, suffix, true);
}

base::Status Store::SaveFirst(Session& s) const {
  // Same steps as an ordinary save, but a record that has no messages yet is written without
  // asking for durability.
  return save(s, "", !s.Messages.empty());
}

base::Status Store::save(Session& s, std::string_view suffix, bool durable) const {
  if (auto st = base::MkdirAll(dir_, 0755); !st) {
    return base::Fail(base::Wrap(st.error(), "creating session dir"));
  }
  // Taken before the metadata is read and held until the file is written. Otherwise a rename that
  // falls between the two would be overwritten with the old title.
  std::lock_guard lock(Stripe(s.ID, suffix));
  const std::string path = FilePathWithSuffix(s.ID, suffix);
  // Only the metadata of the file on disk matters here, and it is remembered while the file is
  // the one this process last read or wrote.
  if (auto disk = detail::DiskMetadata(path); disk && disk->MetadataUpdatedAt) {
    // The newer metadata wins. If the file was renamed at 10:05 and this record still carries
    // metadata from 10:00 or none, title and archive mark come from the file; at equal times the
    // record keeps its own. Messages and totals always come from the record.
    if (!s.MetadataUpdatedAt || *disk->MetadataUpdatedAt > *s.MetadataUpdatedAt) {
      s.Title = disk->Title;
      s.ArchivedAt = disk->ArchivedAt;
      s.MetadataUpdatedAt = disk->MetadataUpdatedAt;
    }
  }
  s.UpdatedAt = Now();
  // Set once from the first user message and then left alone, so later messages do not change how
  // the session is listed.
  if (s.Summary.empty()) {
    for (const auto& m : s.Messages) {
      if (m.Role == provider::kRoleUser) {
        s.Summary = detail::Truncate(m.Content, kSummaryMaxBytes);
        break;
      }
    }
  }
  return detail::WriteSessionFile(path, s, durable);
}

base::Result<Session> Store::LoadWithSuffix(std::string_view id, std::string_view suffix) const {
  const std::string path = FilePathWithSuffix(id, suffix);
  // Tells a file that could not be read from one that was read but not understood; only the
  // wording of the error depends on it.
  bool parseError = false;
  auto s = detail::LoadPath(path, &parseError);
  if (!s) {
    if (parseError) return base::Fail(base::Wrapf(s.error(), "parsing session {}", id));
    return base::Fail(base::Wrapf(s.error(), "reading session {}", id));
  }
  return s;
}

base::Result<std::vector<Session>> Store::ListWithSuffix(std::string_view suffix) const {
  std::vector<Session> out;
  auto names = ReadFileNames(dir_);
  if (!names) {
    // No folder means that nothing has been saved yet, which is an empty list and not an error.
    if (base::Is(names.error(), base::ErrorKind::NotFound)) return out;
    return base::Fail(base::Wrap(names.error(), "reading session dir"));
  }
  for (const auto& name : *names) {
    auto id = detail::SessionIDFromFilename(name, suffix);
    if (!id) continue;
    // One damaged file is left out and does not spoil the listing.
    if (auto s = LoadWithSuffix(*id, suffix)) out.push_back(std::move(*s));
  }
  SortNewestFirst(out);
  return out;
}

base::Result<Session> Store::FindByPrefixWithSuffix(std::string_view prefix,
                                                    std::string_view suffix) const {
  std::vector<Session> candidates;
  auto names = ReadFileNames(dir_);
  if (!names && !base::Is(names.error(), base::ErrorKind::NotFound)) {
    return base::Fail(base::Wrap(names.error(), "reading session dir"));
  }
  if (names) {
    for (const auto& name : *names) {
      auto id = detail::SessionIDFromFilename(name, suffix);
      // The name is tested first, so files that cannot match are not loaded at all.
      if (!id || !HasPrefix(*id, prefix)) continue;
      auto s = LoadWithSuffix(*id, suffix);
      // The ID inside the record has to match as well, since a file may have been copied or
      // renamed by hand.
      if (!s || !HasPrefix(s->ID, prefix)) continue;
      candidates.push_back(std::move(*s));
    }
  }
  SortNewestFirst(candidates);
  // Success needs exactly one candidate. An empty prefix matches every session and so works only
  // when there is a single one.
  if (candidates.size() == 1) return std::move(candidates.front());
  if (candidates.empty()) return base::Failf("no session matching {}", base::Quote(prefix));
  std::string ids;
  for (const auto& c : candidates) {
    if (!ids.empty()) ids += ", ";
    ids += c.ID;
  }
  return base::Failf("ambiguous prefix {} matches: {}", base::Quote(prefix), ids);
}

base::Status Store::DeleteWithSuffix(std::string_view id, std::string_view suffix) const {
  const std::string path = FilePathWithSuffix(id, suffix);
  // The session file goes first; if that fails, the companion folder is left as it was.
  if (::unlink(path.c_str()) != 0) return base::Fail(base::Error::FromErrno(errno, "remove", path));
  // Drops what is remembered about this path, so a later save there does not take over the deleted
  // session's metadata.
  detail::ForgetFile(path);
  std::error_code ec;
  // An error here is ignored on purpose of the return value: the session itself is already gone.
  fs::remove_all(SubAgentDir(id), ec);
  return base::Ok();
}

base::Result<Session> Store::UpdateMetadataWithSuffix(std::string_view id, std::string_view suffix,
                                                      const MetadataEdit& edit) const {
  // Covers reading, editing and writing as one step. The edit runs under this lock, so it must not
  // save or edit a session through the store: the mutex is not recursive and the call would block
  // forever.
  std::lock_guard lock(Stripe(id, suffix));
  const std::string path = FilePathWithSuffix(id, suffix);
  auto s = detail::LoadPath(path);
  if (!s) return base::Fail(base::Wrapf(s.error(), "reading session {}", id));
  // A refused edit returns before anything is written.
  if (auto st = edit(*s); !st) return base::Fail(std::move(st.error()));
  // This stamp is what makes a later save from an older copy adopt the edit. UpdatedAt is not set
  // here, so a rename does not move the session up in a listing.
  s->MetadataUpdatedAt = Now();
  if (auto st = detail::WriteSessionFile(path, *s); !st) return base::Fail(std::move(st.error()));
  return s;
}

base::Result<Session> Store::Rename(std::string_view id, std::string_view title) const {
  // Checked before the store is touched, so a bad title fails without reading or locking anything.
  auto normalized = NormalizeTitle(title);
  if (!normalized) return base::Fail(std::move(normalized.error()));
  return UpdateMetadata(id, [&](Session& s) -> base::Status {
    s.Title = *normalized;
    return base::Ok();
  });
}

base::Result<Session> Store::Archive(std::string_view id) const {
  return UpdateMetadata(id, [&](Session& s) -> base::Status {
    // Archiving twice keeps the time of the first.
    if (!s.ArchivedAt) s.ArchivedAt = Now();
    return base::Ok();
  });
}

base::Result<Session> Store::Unarchive(std::string_view id) const {
  return UpdateMetadata(id, [](Session& s) -> base::Status {
    // The cleared mark still reaches other copies of the record, because a save takes over an
    // absent archive mark just like a present one.
    s.ArchivedAt.reset();
    return base::Ok();
  });
}

void Store::CleanupEmpty() const {
  auto names = ReadFileNames(dir_);
  if (!names) return;
  // Most files hold a conversation: they are told apart from their first lines, so a start-up
  // beside hundreds of long sessions does not decode every one of them.
  for (const auto& name : *names) {
    auto id = detail::SessionIDFromFilename(name, "");
    // Cheap test first: a file that is surely kept is not loaded. The others are decoded in full
    // and judged below.
    if (!id || detail::SurelyKeptByCleanup(FilePathWithSuffix(*id, ""))) continue;
    auto s = Load(*id);
    if (!s) continue;
    // A title or an archive mark shows that somebody cared about the session, so it stays even
    // without a user message.
    bool empty = s->IsEmpty() && s->Title.empty() && !s->ArchivedAt;
    // A failed deletion is ignored, and the loop goes on with the next file.
    if (empty || detail::IsTestArtifact(*s)) (void)Delete(s->ID);
  }
}

}  // namespace lumect::session
