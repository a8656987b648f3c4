// The session's side of compaction: the compactor the end-of-step check calls, the summary
// request, the archive of the replaced history and the recovery that keeps the newest messages.
#include "agent/context/compaction.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "agent/session/session.h"
#include "agent/subagents/subagents.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "config/paths.h"
#include "prompts/prompts.h"
#include "provider/stream.h"
#include "session/session.h"
#include "session/trace.h"

namespace lumect::agent {

namespace {

int64_t EstimateOne(const provider::Message& m) {
  return provider::EstimateTokens(std::vector<provider::Message>{m});
}

std::string ArchivePath(const std::string& sessionID, const std::string& ref) {
  auto dir = session::Store::Default().SubAgentDir(sessionID);
  return base::Join(base::Join(dir, "compactions"), ref + ".json");
}

bool StartsWith(const std::vector<provider::Message>& history,
                const std::vector<provider::Message>& prefix) {
  return history.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), history.begin());
}

}  // namespace

// --- the compactor ------------------------------------------------------------------------------

std::optional<base::Error> SessionCompactor::CompactWithEvents(Session& session,
                                                               const base::Context& ctx,
                                                               const std::string& reason,
                                                               bool emitUsage) {
  session.emit(MakeEvent(EventCompactionStart, CompactData{.Reason = reason}));
  compacting_.store(true);
  auto [detached, stop] = detachDeadline(ctx, kAutoCompactionLimit);
  std::string summary;
  auto err = session.compactReportingSummary(detached, {}, &summary);
  if (err) {
    session.emit(
        MakeEvent(EventCompactionEnd, CompactData{.Reason = reason, .Error = err->Text()}));
  } else {
    if (emitUsage) session.emitContextUsage();
    session.emit(MakeEvent(EventCompactionEnd, CompactData{.Reason = reason, .Summary = summary}));
  }
  compacting_.store(false);
  stop();
  return err;
}

std::optional<base::Error> SessionCompactor::RecoverContext(Session& session,
                                                            const base::Context& ctx) {
  return session.recoverContext(ctx);
}

std::shared_ptr<ContextCompactor> NewSessionCompactor() {
  return std::make_shared<SessionCompactor>();
}

// --- the turn seams -----------------------------------------------------------------------------

namespace {

class SessionContextHost final : public ContextSafetyHost {
 public:
  explicit SessionContextHost(Session& s) : s_(s), c_(s.Compactor()) {}
  ContextSafetyInputs ReadContextInputs() override {
    auto st = s_.Settings();
    return {.usage = s_.ContextUsage(),
            .cfg = st.CompactionCfg,
            .saveData = st.SaveData,
            .child = s_.Depth() > 0,
            .compacting = c_->Compacting()};
  }
  void EmitContextUsage() override { s_.emitContextUsage(); }
  void EmitEvent(Event e) override { s_.emit(std::move(e)); }
  std::optional<base::Error> CompactWithEvents(const base::Context& ctx, const std::string& reason,
                                               bool emitUsage) override {
    return c_->CompactWithEvents(s_, ctx, reason, emitUsage);
  }
  std::optional<base::Error> RecoverContext(const base::Context& ctx) override {
    return c_->RecoverContext(s_, ctx);
  }
  bool IsSummaryFailure(const base::Error& e) const override { return c_->IsSummaryFailure(e); }

 private:
  Session& s_;
  std::shared_ptr<ContextCompactor> c_;
};

}  // namespace

std::optional<base::Error> Session::checkContextSafety(const base::Context& ctx) {
  SessionContextHost host(*this);
  return agent::checkContextSafety(ctx, host);
}

// --- Session: compaction ------------------------------------------------------------------------

std::vector<Subsession> Session::Subsessions() const {
  std::lock_guard lock(mu_);
  return subsessions_;
}

std::string Session::traceFilePath() const {
  std::lock_guard lock(mu_);
  if (depth_ > 0 || sessionID_.empty()) return {};
  return base::Join(config::SessionDir(), sessionID_ + ".json");
}

std::string Session::compactionIdentity() const {
  int depth = 0;
  std::shared_ptr<Session> parent;
  std::string name;
  int direct = 0;
  {
    std::lock_guard lock(mu_);
    depth = depth_;
    parent = parent_.lock();
    name = childTaskName_;
    direct = static_cast<int>(children_.size());
  }
  if (name.empty()) name = "main";
  std::string parentName = "none (root session)";
  if (depth > 0 || parent) {
    parentName = parent ? parent->ChildTaskName() : std::string();
    if (parentName.empty()) parentName = "main";
  }
  // The whole tree below, one session's lock at a time.
  int total = 0, active = 0;
  std::set<const Session*> visited{this};
  std::vector<ChildTable> pending{Children()};
  while (!pending.empty()) {
    ChildTable table = std::move(pending.back());
    pending.pop_back();
    for (const auto& [id, record] : table) {
      ++total;
      if (!record->Done()) ++active;
      if (record->Session && visited.insert(record->Session.get()).second) {
        pending.push_back(record->Session->Children());
      }
    }
  }
  return fmt::format(
      "\n\n## Agent identity and coordination snapshot\nName: {}\nParent: {}\nNesting depth: "
      "{}\nDirect subagents: {}; total descendants: {}; active descendants: {}.\nPreserve your "
      "assigned task, role restrictions, reporting obligations, outstanding messages and child "
      "IDs in the summary. This snapshot may change; use list_subagents for current direct-child "
      "status.\n",
      name, parentName, depth, direct, total, active);
}

std::optional<base::Error> Session::Compact(const base::Context& ctx,
                                            const std::vector<std::string>& focus) {
  return compactReportingSummary(ctx, focus, nullptr);
}

std::optional<base::Error> Session::compactReportingSummary(const base::Context& ctx,
                                                            const std::vector<std::string>& focus,
                                                            std::string* summaryOut) {
  if (Closed()) return base::Error(std::string(kSessionClosed));
  if (auto saved = checkpoint(); !saved) return saved.error();

  const std::vector<provider::Message> old = Messages();
  const std::string identity = compactionIdentity();
  std::vector<provider::Message> request = TruncateForCompaction(old);

  std::vector<Subsession> subs;
  std::string dir;
  std::shared_ptr<provider::Provider> prov;
  std::shared_ptr<tools::Registry> registry;
  std::string sessionID;
  bool child = false;
  {
    std::lock_guard lock(mu_);
    subs = subsessions_;
    dir = env_ ? env_->WorkingDir() : "";
    prov = prov_;
    registry = registry_;
    sessionID = sessionID_;
    child = depth_ > 0;
  }
  if (!prov) return base::Error("compaction needs a provider");
  const int64_t words = CompactionTargetWords(prov->MaxContextTokens());

  std::string instruction = CompactionInstruction(words) + identity;
  if (auto extra = prompts::ParseCompactInstructions(prompts::LoadClaudeMD(dir)); !extra.empty()) {
    instruction += "\n\nADDITIONAL INSTRUCTIONS FROM THE USER:\n" + extra;
  }
  if (!focus.empty() && !focus.front().empty()) instruction += "\n\nFOCUS AREA: " + focus.front();

  provider::Message ask;
  ask.Role = std::string(provider::kRoleUser);
  ask.Content = std::move(instruction);
  request.push_back(std::move(ask));

  std::string summary;
  std::optional<base::Error> streamErr;
  // Like every model request of the session, the summary shares its prompt-cache key.
  base::Context requestCtx = provider::WithPromptCacheKey(ctx, promptCacheKey());
  prov->StreamInference(requestCtx, std::move(request), {}).Run([&](provider::StreamItem item) {
    if (!item) {
      streamErr = std::move(item.error());
      return false;
    }
    if (item->Type == provider::KindMessageDelta && item->Message && item->Message->Delta) {
      summary += *item->Message->Delta;
    }
    return true;
  });
  if (streamErr) return compactionSummaryError(std::move(*streamErr));
  if (summary.empty()) return compactionSummaryError(base::Error("model produced no summary"));
  summary = LimitSummary(std::move(summary), words);

  auto [title, body] = splitSubsessionTitle(summary);
  if (title.empty()) title = fmt::format("subsession #{}", subs.size() + 1);

  const std::string tracePath = traceFilePath();
  if (!tracePath.empty()) {
    int64_t lines = countFileLines(tracePath);
    int64_t start = subs.empty() ? 1 : subs.back().EndLine + 1;
    subs.push_back(
        Subsession{.StartLine = start, .EndLine = std::max(lines, start), .Title = title});
  }

  std::string systemText;
  if (child) {
    for (const auto& m : old) {
      if (m.Role == provider::kRoleSystem && !m.Content.empty()) {
        systemText = m.Content;
        break;
      }
    }
  }
  if (systemText.empty()) systemText = prompts::DefaultSystemForRegistry(dir, registry.get());

  std::string text = "Here is a summary of our conversation so far:\n\n" + body + identity;
  if (!tracePath.empty() && !subs.empty()) {
    text += "\n\n## Active conversation trace\n";
    text += fmt::format("The active context is persisted at:\n\n    {}\n\n", tracePath);
    text +=
        "It is pretty-printed JSON and can be VERY LONG (often thousands of lines). Do NOT read it "
        "in full. Use targeted access only — `grep`, `awk`, `sed`, or a line-ranged `read_file` "
        "(offset+limit).\n\n";
    text += "Subsessions in this trace (each spans from the previous compaction to the next):\n\n";
    for (size_t i = 0; i < subs.size(); ++i) {
      text += fmt::format("- lines {}–{}: {}", subs[i].StartLine, subs[i].EndLine, subs[i].Title);
      if (i + 1 == subs.size()) text += " (just compacted — this summary covers it)";
      text += "\n";
    }
  }
  std::string archiveID;
  if (!sessionID.empty()) {
    auto ref = session::SaveCompaction(sessionID, old);
    if (!ref) return base::Wrap(std::move(ref.error()), "preserving pre-compaction transcript");
    archiveID = *ref;
    text += fmt::format(
        "\n\nThe pre-compaction context is archived at {}. Earlier segments are linked by "
        "Compaction.ID in their summary messages, in the same directory. Use targeted reads only, "
        "not the whole archive.",
        ArchivePath(sessionID, archiveID));
  }
  if (child) {
    text +=
        "\n\nContinue working on your task from where you left off. Do NOT stop to acknowledge — "
        "immediately resume using tools and making progress.";
  } else {
    text +=
        "\n\nPlease continue from where we left off. Acknowledge briefly that you have the "
        "context.";
  }

  CompactedFunc onCompacted;
  {
    std::lock_guard lock(mu_);
    provider::Message sys;
    sys.Role = std::string(provider::kRoleSystem);
    sys.Content = systemText;
    provider::Message user;
    user.Role = std::string(provider::kRoleUser);
    user.Compaction = provider::Compaction{
        .ID = archiveID, .Summary = summary, .ContentLength = static_cast<int64_t>(text.size())};
    user.Content = std::move(text);
    // Messages appended while the summary was made (injected context, approval notes) are not
    // covered by it; they stay after the summary. Any other change (undo, clear, restore, an
    // insertion) makes the summary describe a history that no longer exists.
    if (!StartsWith(messages_, old)) {
      return base::Error(std::string(kHistoryChangedDuringCompaction));
    }
    std::vector<provider::Message> next;
    next.push_back(std::move(sys));
    next.push_back(std::move(user));
    next.insert(next.end(), std::make_move_iterator(messages_.begin() + old.size()),
                std::make_move_iterator(messages_.end()));
    messages_ = std::move(next);
    subsessions_ = std::move(subs);
    systemPrompt_ = std::move(systemText);
    if (cacheTracker_) cacheTracker_->ResetBaseline();
    NoteHistoryReplaced(context_, messages_);
    historyChangedLocked();
    onCompacted = onCompacted_;
  }
  deliverMessagesChanged();
  if (summaryOut) *summaryOut = summary;
  if (onCompacted) onCompacted(summary);
  if (auto saved = checkpoint(); !saved) return saved.error();
  return std::nullopt;
}

std::optional<base::Error> Session::recoverContext(const base::Context& ctx) {
  if (auto err = ctx.Err()) return err;
  if (auto saved = checkpoint(); !saved) return saved.error();

  std::string sessionID;
  std::string systemPrompt;
  int64_t window = 0;
  {
    std::lock_guard lock(mu_);
    sessionID = sessionID_;
    systemPrompt = systemPrompt_;
    window = prov_ ? prov_->MaxContextTokens() : 0;
  }
  if (sessionID.empty()) {
    return base::Error("cannot safely recover context without a trajectory archive");
  }
  const std::vector<provider::Message> history = Messages();
  const size_t n = history.size();
  if (n < 2) return base::Error("not enough history to recover context");

  provider::Message system;
  if (history.front().Role == provider::kRoleSystem) {
    system = history.front();
  } else {
    system.Role = std::string(provider::kRoleSystem);
    system.Content = systemPrompt;
  }
  const int64_t budget = window / 3 - EstimateOne(system) - kRecoveryReserveTokens;
  if (budget <= 0) return base::Error("system prompt leaves no room for context recovery");

  // A cut may only fall where no tool call is waiting for its result.
  std::vector<bool> safeStart(n, false);
  std::set<std::string> open;
  for (size_t k = 0; k < n; ++k) {
    const auto& m = history[k];
    safeStart[k] =
        open.empty() && (m.Role == provider::kRoleUser || m.Role == provider::kRoleAssistant);
    if (m.ToolCalls) {
      for (const auto& call : *m.ToolCalls) open.insert(call.ID);
    }
    if (m.Role == provider::kRoleTool) open.erase(m.ToolCallID);
  }
  size_t cut = n;
  int64_t sum = 0;
  for (size_t k = n - 1; k >= 1; --k) {
    sum += EstimateOne(history[k]);
    if (sum > budget) break;
    if (safeStart[k]) cut = k;
  }
  // When everything after the first message fits, nothing is kept: the archive holds it all.
  if (cut == 1) cut = n;

  std::vector<provider::Message> archived(history.begin(),
                                          history.begin() + static_cast<std::ptrdiff_t>(cut));
  auto ref = session::SaveCompaction(sessionID, archived);
  if (!ref) return base::Wrap(std::move(ref.error()), "archiving context recovery");

  std::string note = fmt::format(
      "[Context recovery — no semantic summary was available.] Earlier messages are preserved at "
      "{}. Recent messages follow when they fit. Continue the user's unfinished task; this is NOT "
      "a request to wrap up or stop using tools. Read targeted portions of the archive when "
      "needed; do not read the entire file. Earlier archive segments are linked by "
      "Compaction.ID.\n",
      ArchivePath(sessionID, *ref));
  note += fmt::format(
      "Use read_session(id={}, archive={}, offset=0, limit=5) for targeted archive access, "
      "including inside a sandbox.\n",
      base::Quote(sessionID), base::Quote(*ref));
  for (const auto& m : history) {
    if (m.Role == provider::kRoleUser && !m.Compaction) {
      note += "\nOriginal user request (excerpt):\n" + truncateRuneSafe(m.Content, 2000);
      break;
    }
  }
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->Role == provider::kRoleUser) {
      note += "\nLatest user context (excerpt):\n" + truncateRuneSafe(it->Content, 4000);
      break;
    }
  }
  note += compactionIdentity();

  std::vector<provider::Message> next;
  next.push_back(std::move(system));
  provider::Message user;
  user.Role = std::string(provider::kRoleUser);
  user.Compaction = provider::Compaction{.ID = *ref,
                                         .Summary = std::string(kRecoveredSummary),
                                         .ContentLength = static_cast<int64_t>(note.size())};
  user.Content = std::move(note);
  next.push_back(std::move(user));
  next.insert(next.end(), history.begin() + static_cast<std::ptrdiff_t>(cut), history.end());

  if (auto err = ctx.Err()) return err;
  CompactedFunc onCompacted;
  {
    std::lock_guard lock(mu_);
    if (messages_.size() != n)
      return base::Error("history changed during recovery; retry compaction");
    messages_ = std::move(next);
    NoteHistoryReplaced(context_, messages_);
    if (cacheTracker_) cacheTracker_->ResetBaseline();
    historyChangedLocked();
    onCompacted = onCompacted_;
  }
  deliverMessagesChanged();
  if (auto saved = checkpoint(); !saved) return saved.error();
  if (onCompacted) onCompacted(std::string(kRecoveredSummary));
  emitContextUsage();
  return std::nullopt;
}

}  // namespace lumect::agent
