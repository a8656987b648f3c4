// The sub-agents of a conversation, read from the trace files its agent writes while they run:
// the list with display names and parents, one sub-agent's transcript, and the bounded cache of
// parsed traces that the journey map shares.
#include "desktop/subagents.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <utility>

#include "agent/local_controls.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "desktop/app.h"

namespace lumect::desktop {
namespace {

// Every `delegate` call of the messages labels the sub-agent it started.
void scanDelegateCalls(const std::vector<provider::Message>& messages, const std::string& parent,
                       std::map<std::string, subagentLabel>& labels) {
  // Labels are keyed by the call's id because a sub-agent carries the id of the call that started
  // it. A call `call_b` named "inner" in the messages of `call_a` gives labels["call_b"] =
  // {"inner", "call_a"}.
  for (const auto& m : messages) {
    if (!m.ToolCalls) continue;
    for (const auto& call : *m.ToolCalls) {
      if (call.Name != "delegate") continue;
      // With exceptions turned off, malformed arguments come back as a discarded value, so one bad
      // call is skipped and the rest are still scanned.
      base::Json args = base::Json::parse(call.Args, nullptr, false);
      if (args.is_discarded() || !args.is_object()) continue;
      std::string name;
      if (auto it = args.find("name"); it != args.end() && it->is_string()) {
        name = std::string(base::TrimSpace(it->get<std::string>()));
      }
      // A call without a string name still gets a label, since its parent is needed too. Scanning
      // the same call again replaces the earlier entry, which is how a changed file updates its
      // labels.
      labels[call.ID] = {.name = std::move(name), .parent = parent};
    }
  }
}

// Without a newline, find gives npos and the whole text is taken. "  First line \nsecond line"
// gives "First line"; a text that begins with a newline gives an empty string.
std::string firstLine(std::string_view text) {
  return std::string(base::TrimSpace(text.substr(0, text.find('\n'))));
}

}  // namespace

base::Result<fileState> statFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return base::Fail(base::Error::FromErrno(errno, "stat", path));
  return fileState{
      .device = static_cast<uint64_t>(st.st_dev),
      .inode = static_cast<uint64_t>(st.st_ino),
      .size = static_cast<int64_t>(st.st_size),
      .mtimeNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Two unset states do not match, so a file whose query failed counts as changed and is read again.
bool sameLabelSource(const std::optional<fileState>& a, const std::optional<fileState>& b) {
  return a && b && *a == *b;
}

// The id becomes part of a file path, so a separator or a dot name would lead out of the folder it
// belongs to. Call this before building a path from an id that a caller passed in.
bool validTraceID(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos;
}

std::string cutRunes(std::string_view text, size_t limit) {
  if (base::RuneCount(text) <= limit) return std::string(text);
  size_t bytes = 0;
  // Adds up the byte length of each code point so that the cut never splits one. For 61 times "é"
  // and a limit of 60 it stops at byte 120, and the added "…" makes the result 61 code points
  // long.
  for (size_t i = 0; i < limit; ++i) bytes += base::DecodeRune(text.substr(bytes)).size;
  return std::string(text.substr(0, bytes)) + "…";
}

// Both public methods below run this before they read traces. It makes a missing session file an
// error, whereas a missing trace folder later counts as having no sub-agents.
base::Status App::checkTraceParent(std::string_view conversationID) const {
  if (!validTraceID(conversationID)) return base::Failf("invalid conversation identifier");
  std::string suffix;
  {
    // Held just for the connection check and the suffix; the file query below runs without it.
    std::lock_guard lock(mu_);
    if (remoteConn_) {
      return base::Failf("subagent transcripts are currently available for local connections only");
    }
    suffix = sessionFileSuffixLocked();
  }
  const std::string file = store_.FilePathWithSuffix(conversationID, suffix);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0)
    return base::Fail(base::Error::FromErrno(errno, "stat", file));
  if (!S_ISREG(st.st_mode)) return base::Failf("conversation is not a regular file");
  return base::Ok();
}

base::Result<std::shared_ptr<const session::SubAgentTrace>> App::loadGUITrace(
    std::string_view conversationID, std::string_view subagentID) const {
  const std::string path = session::SubAgentTracePath(store_, conversationID, subagentID);
  // The state is taken before the file is parsed. If the file changes in between, the entry keeps
  // the older state, the next query does not match it and the file is parsed again.
  auto fresh = statFile(path);
  if (!fresh) return base::Fail(std::move(fresh.error()));
  const auto now = std::chrono::steady_clock::now();
  // Stays locked through the parse, so two requests for the same new file do not both parse it.
  std::lock_guard lock(traceMu_);
  if (auto it = traceCache_.find(path); it != traceCache_.end()) {
    if (sameLabelSource(it->second.info, *fresh)) {
      it->second.used = now;
      return it->second.trace;
    }
    traceCache_.erase(it);
  }
  auto parsed = session::LoadSubAgentTrace(store_, conversationID, subagentID);
  if (!parsed) return base::Fail(std::move(parsed.error()));
  auto trace = std::make_shared<const session::SubAgentTrace>(std::move(*parsed));
  // A trace larger than the whole budget is returned without being cached. This check also ends
  // the loop below: once the cache is empty, the total is just this size, which fits, so
  // min_element never sees an empty map.
  if (fresh->size <= kTraceCacheBytes) {
    for (;;) {
      int64_t total = fresh->size;
      for (const auto& [p, entry] : traceCache_) total += entry.info.size;
      if (traceCache_.size() < kTraceCacheEntries && total <= kTraceCacheBytes) break;
      auto oldest =
          std::ranges::min_element(traceCache_, {}, [](const auto& e) { return e.second.used; });
      // Callers that still hold the evicted trace keep it alive through their shared pointer.
      traceCache_.erase(oldest);
    }
    traceCache_[path] = {.info = *fresh, .trace = trace, .used = now};
  }
  return trace;
}

base::Result<std::vector<std::shared_ptr<const session::SubAgentTrace>>> App::loadGUITraces(
    std::string_view conversationID) const {
  std::vector<std::shared_ptr<const session::SubAgentTrace>> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(store_.SubAgentDir(conversationID), ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec)
    return base::Fail(
        base::Error::FromErrno(ec.value(), "open", store_.SubAgentDir(conversationID)));
  std::vector<std::string> ids;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec)
      return base::Fail(
          base::Error::FromErrno(ec.value(), "readdir", store_.SubAgentDir(conversationID)));
    std::error_code typeErr;
    if (it->is_directory(typeErr)) continue;
    const std::string name = it->path().filename().string();
    // A file called just ".json" would leave an empty id, so the name must be longer than the five
    // characters of the extension.
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    ids.push_back(name.substr(0, name.size() - 5));
  }
  std::ranges::sort(ids);  // a fixed order for equal start times
  for (const auto& id : ids) {
    // A trace that can't be read or parsed is left out, so that one broken file does not hide the
    // others.
    if (auto trace = loadGUITrace(conversationID, id)) out.push_back(std::move(*trace));
  }
  std::ranges::stable_sort(out, {}, [](const auto& t) { return t->StartedAt; });
  return out;
}

// Traces are loaded first, then labels are refreshed if a trace has none, and last the summaries
// are built from both. The label cache is remembered per conversation.
base::Result<std::vector<SubagentSummary>> App::ListSubagents(
    std::string_view conversationID) const {
  if (auto st = checkTraceParent(conversationID); !st) return base::Fail(std::move(st.error()));
  auto traces = loadGUITraces(conversationID);
  if (!traces) return base::Fail(std::move(traces.error()));

  // Here labelMu_ is held while mu_ is taken further down, so no code may take labelMu_ while it
  // holds mu_.
  std::lock_guard labelLock(labelMu_);
  const std::string key(conversationID);
  auto found = subagentLabels_.find(key);
  if (found == subagentLabels_.end()) {
    // The cache is emptied as a whole when a new conversation finds it full. With 32 conversations
    // held, the 33rd clears them all and they are scanned again when next listed.
    if (subagentLabels_.size() >= kLabelCacheConversations) subagentLabels_.clear();
    found = subagentLabels_.emplace(key, subagentLabelCache{}).first;
  }
  subagentLabelCache& cache = found->second;

  // As long as every trace has a label, no file is scanned again. A trace that no call names keeps
  // this true on each listing, but the states below still spare unchanged files.
  const bool missing =
      std::ranges::any_of(*traces, [&](const auto& t) { return !cache.labels.contains(t->ID); });
  if (missing) {
    bool anyNew = false;
    for (const auto& t : *traces) {
      auto state = statFile(session::SubAgentTracePath(store_, conversationID, t->ID));
      if (!state) continue;
      auto seen = cache.scanned.find(t->ID);
      if (seen == cache.scanned.end()) {
        anyNew = true;
      } else if (sameLabelSource(seen->second, *state)) {
        continue;
      }
      scanDelegateCalls(t->Messages, t->ID, cache.labels);
      cache.scanned[t->ID] = *state;
    }
    std::string suffix;
    {
      std::lock_guard lock(mu_);
      suffix = sessionFileSuffixLocked();
    }
    std::optional<fileState> sessionState;
    // Taken before the messages are read, so a later write to the session file shows up as a
    // change next time.
    if (auto st = statFile(store_.FilePathWithSuffix(conversationID, suffix))) sessionState = *st;
    std::optional<fileState> seenSession;
    if (auto it = cache.scanned.find(""); it != cache.scanned.end()) seenSession = it->second;
    // A new trace forces a scan even if the session file looks unchanged, because the open
    // conversation is read from memory and its file's state says nothing about that.
    if (anyNew || !sameLabelSource(seenSession, sessionState)) {
      std::optional<std::vector<provider::Message>> own;
      {
        std::lock_guard lock(mu_);
        if (sess_ && sess_->ID == conversationID) {
          own = agentSession_ ? agentSession_->Messages() : sess_->Messages;
        }
      }
      if (!own) {
        auto record = store_.LoadWithSuffix(conversationID, suffix);
        if (!record) return base::Fail(std::move(record.error()));
        own = std::move(record->Messages);
      }
      scanDelegateCalls(*own, "", cache.labels);
      if (sessionState) {
        cache.scanned[""] = *sessionState;
      } else {
        // Without a known state nothing may be recorded, or an old entry could pass for the
        // current file.
        cache.scanned.erase("");
      }
    }
  }

  std::vector<SubagentSummary> out;
  std::set<std::string> listed;
  for (const auto& t : *traces) {
    // The ids come from the file's content, not its name, so a trace may belong to another
    // conversation or repeat an id. Of repeated ids the earliest started one is kept.
    if (t->ParentID != conversationID || !validTraceID(t->ID) || listed.contains(t->ID)) continue;
    listed.insert(t->ID);
    const subagentLabel* label = nullptr;
    if (auto it = cache.labels.find(t->ID); it != cache.labels.end()) label = &it->second;
    // The name is the first non-empty one of the trace's own name, the label, the first line of
    // the task and the id. A name of " " with no label and the task "  First line \nsecond line"
    // becomes "First line".
    std::string name(base::TrimSpace(t->Name));
    if (name.empty() && label) name = label->name;
    if (name.empty()) name = firstLine(t->Task);
    name = cutRunes(name, kSubagentNameLimit);
    if (name.empty()) name = t->ID;
    out.push_back({.ID = t->ID,
                   .Name = std::move(name),
                   .Task = t->Task,
                   .Status = t->Status,
                   .Depth = t->Depth,
                   .ParentAgentID = label ? label->parent : std::string()});
  }
  return out;
}

base::Result<std::vector<ConversationItem>> App::GetSubagentItems(
    std::string_view conversationID, std::string_view subagentID) const {
  // Must come before loadGUITrace, which builds the path from this id without checking it.
  if (!validTraceID(subagentID)) return base::Failf("invalid subagent identifier");
  if (auto st = checkTraceParent(conversationID); !st) return base::Fail(std::move(st.error()));
  auto trace = loadGUITrace(conversationID, subagentID);
  if (!trace) return base::Fail(std::move(trace.error()));
  const auto& t = **trace;
  // A trace can lie in this conversation's folder and still name another parent, so the fields
  // inside the file decide.
  if (t.ParentID != conversationID || t.ID != subagentID) {
    return base::Failf("subagent does not belong to this conversation");
  }
  auto items = messagesToItems(session::DisplayMessages(store_, conversationID, t.Messages));
  if (!t.Error.empty()) {
    items.push_back({.Kind = "error", .Text = t.Error, .Done = true, .Expanded = true});
  }
  return items;
}

}  // namespace lumect::desktop
