/*
 * Forks child sessions off a parent, runs them in the background and brings their events and final
 * report back. executeDelegate checks the call, forks, settles the provider, registers a ChildInfo
 * record and passes a ChildRun to startChildRun; runChild then drives the child through RunSync,
 * and finishChildRun closes the record and emits the end event. Meanwhile SubAgentRelay rewrites
 * the child's events under its id path and emits them on the parent. Session fields are guarded by
 * mu_, which is let go before cancel functions and registry releases are called. An epoch counter
 * keeps the end of an older run from releasing a registry that a newer run holds.
 */
#include "agent/subagents/subagents.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "agent/context/context.h"
#include "agent/own_tools/tool_defs.h"
#include "agent/session/session.h"
#include "agent/subagents/messaging.h"
#include "agent/subagents/orchestration.h"
#include "agent/subagents/subagent_gate.h"
#include "agent/subagents/subagent_profiles.h"
#include "agent/subagents/subagent_run.h"
#include "agent/subagents/teams.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/load.h"
#include "provider/registry.h"
#include "session/trace.h"
#include "tools/environment.h"

namespace lumect::agent {

// --- records ----------------------------------------------------------------------------------

bool ChildInfo::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

std::string ChildInfo::Result() const {
  std::lock_guard lock(mu_);
  return result_;
}

std::shared_ptr<Mailbox> ChildInfo::Inbox() const {
  std::lock_guard lock(mu_);
  // A shared pointer is handed out, so a caller's mailbox stays alive even when reopen puts
  // another in its place.
  return inbox_;
}

base::CancelFunc ChildInfo::Cancel() const {
  std::lock_guard lock(mu_);
  return cancel_;
}

std::shared_ptr<WorkerBootMonitor> ChildInfo::BootMonitor() const {
  std::lock_guard lock(mu_);
  return monitor_;
}

std::vector<provider::Message> ChildInfo::Messages() const {
  // A record without a session has no history to show and gives an empty list.
  if (!Session) return {};
  return Session->Messages();
}

void ChildInfo::markDone(std::string result) {
  std::shared_ptr<Mailbox> inbox;
  {
    // Both flags and the result change in one locked step, so whoever sees the record done also
    // finds its result. The mailbox is copied out and closed after the lock is released.
    std::lock_guard lock(mu_);
    done_ = true;
    runEnded_ = true;
    result_ = std::move(result);
    inbox = inbox_;
    endedCv_.notify_all();
  }
  if (inbox) inbox->Close();
}

void ChildInfo::markKilled() {
  std::shared_ptr<Mailbox> inbox;
  {
    // Sets done_ but not runEnded_: the run's thread may still be winding down, and waitRunEnded
    // goes on waiting until markDone. That is also why nothing is notified here.
    std::lock_guard lock(mu_);
    done_ = true;
    inbox = inbox_;
  }
  if (inbox) inbox->Close();
}

void ChildInfo::reopen(std::shared_ptr<Mailbox> inbox, base::CancelFunc cancel,
                       std::shared_ptr<WorkerBootMonitor> monitor) {
  // Readies the record for another run under the same id. result_ is left alone, so Result() gives
  // the former report until the next markDone.
  std::lock_guard lock(mu_);
  done_ = false;
  runEnded_ = false;
  inbox_ = std::move(inbox);
  cancel_ = std::move(cancel);
  monitor_ = std::move(monitor);
}

bool ChildInfo::waitRunEnded(const base::Context& ctx) {
  // The callback takes mu_ before it notifies; without that, a cancel falling between the
  // predicate's check and the sleep would go unnoticed. wake is declared ahead of the lock, so it
  // is destroyed with mu_ free again, the mutex its callback needs.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    endedCv_.notify_all();
  });
  std::unique_lock lock(mu_);
  endedCv_.wait(lock, [&] { return runEnded_ || ctx.IsDone(); });
  // True when the run ended, even if the context ended as well; false means that the context gave
  // out first.
  return runEnded_;
}

// --- names and prompts ------------------------------------------------------------------------

namespace {

// A name of 80 runes stays whole. One of 81 becomes 77 runes and an ellipsis, 78 in all.
constexpr size_t kMaxNameRunes = 80;
constexpr size_t kCutNameRunes = 77;

std::string ShortenName(std::string_view text) {
  if (base::RuneCount(text) <= kMaxNameRunes) return std::string(text);
  size_t bytes = 0;
  // Adds up the byte size of each rune so that the cut never splits a character: 77 runes of three
  // bytes each end at byte 231. The text is known to hold more than 80 runes, so the loop does not
  // run off its end.
  for (size_t i = 0; i < kCutNameRunes; ++i) bytes += base::DecodeRune(text.substr(bytes)).size;
  return std::string(text.substr(0, bytes)) + "…";
}

}  // namespace

std::string delegateTitle(std::string_view task) {
  std::string_view line = task;
  // A newline at position 0 is not used as the cut, since that would leave an empty title.
  if (auto nl = task.find('\n'); nl != std::string_view::npos && nl > 0) line = task.substr(0, nl);
  return ShortenName(line);
}

std::string resolveDelegateName(std::string_view name, std::string_view task) {
  std::string_view trimmed = base::TrimSpace(name);
  // A name of nothing but white space counts as not given, and the task's first line stands in for
  // it.
  if (trimmed.empty()) return delegateTitle(task);
  return ShortenName(trimmed);
}

std::string delegateNestingSentence(bool explore, int childDepth, int maxDepth, bool web) {
  std::string out = fmt::format("\n\nYou are at nesting depth {} (max {}).", childDepth, maxDepth);
  // The same limit that executeDelegate enforces, seen from the child: with a maximum of 2, a
  // child at depth 1 may delegate and one at depth 2 may not. Both must change together, or the
  // prompt promises what the call refuses.
  const bool canDelegate = childDepth < maxDepth;
  if (explore) {
    const char* access =
        web ? "read-only tools plus shell and web access" : "read-only tools plus shell access";
    out += fmt::format(
        " You are in EXPLORE mode — you have {}. You CANNOT write, edit, or create "
        "files.",
        access);
    out += canDelegate ? " You can delegate explore sub-tasks — children inherit explore mode."
                       : " You CANNOT delegate further.";
  } else {
    out += canDelegate ? " You can delegate sub-tasks if needed."
                       : " You CANNOT delegate further — complete all work directly using "
                         "available tools.";
  }
  return out;
}

std::string delegateSystemPrompt(bool explore, bool web, const std::string& dir,
                                 const std::string& nesting, const std::string& task) {
  // The nesting text brings its own blank line in front, so it is joined directly to the sentence
  // before it.
  if (!explore) {
    return fmt::format(
        "You are a sub-agent. Complete this task thoroughly.\n"
        "Working directory: {}\n\n"
        "You can reach the parent agent with the message_parent tool. Use it only for critical "
        "findings, blockers or information the parent genuinely needs to act on now — never for "
        "routine progress updates. Communication is async — continue working after sending.{}\n\n"
        "IMPORTANT: Your LAST message must be a complete, detailed summary of everything you "
        "found or did. This is the only thing the parent agent sees. Include all the data, "
        "findings and conclusions themselves; never answer with a placeholder such as \"I have "
        "the data\" or \"see above\". Organise it with headers, bullet points and tables.\n\n"
        "Task: {}",
        dir, nesting, task);
  }
  // The list informs the model and enforces nothing; executeDelegate restricts the child through
  // explore mode and the read-only permission mode.
  const char* tools = web ? "read_file, glob, grep, shell, web_search, web_fetch, delegate, think"
                          : "read_file, glob, grep, shell, delegate, think";
  return fmt::format(
      "You are an EXPLORE sub-agent. Your job is to thoroughly investigate and understand the "
      "codebase. You have read-only access plus shell commands and delegation.\n"
      "Working directory: {}\n\n"
      "Available tools: {}. You CANNOT write, edit, or create files. Delegates inherit explore "
      "mode (read-only).\n\n"
      "## Search strategy\n"
      "Search FAST and FOCUSED — don't waste turns on broad searches:\n"
      "1. You know the file: read_file it directly.\n"
      "2. You know a name: glob with a specific pattern.\n"
      "3. You know a symbol: grep with the pattern and a glob filter.\n"
      "4. Broad exploration: grep without a glob, or a glob of everything — last resort only.\n"
      "ALWAYS set the glob parameter on grep calls to filter by file type.\n"
      "Launch several independent searches in one turn.\n"
      "Truncated results (200+ lines) mean the pattern is too broad: narrow it.\n\n"
      "Focus on:\n"
      "- Reading and understanding code structure\n"
      "- Searching for patterns, definitions and usages\n"
      "- Running read-only shell commands (git log, git blame, git diff)\n"
      "{}{}\n\n"
      "IMPORTANT: Your LAST message must be a complete, detailed summary of everything you "
      "found. Include the data, findings, file paths and conclusions themselves, organised with "
      "headers, bullet points and code snippets.\n\n"
      "Task: {}",
      dir, tools, web ? "- Web searches for documentation or context\n" : "", nesting, task);
}

// --- the relay --------------------------------------------------------------------------------

namespace {

// Carries one child's events to its parent. Each level of nesting has its own relay, which puts
// its child's id in front of the path, so an event climbs the tree one parent at a time. The
// parent is held weakly: it owns the child through its records and the child owns the relay, so a
// strong pointer would close a cycle.
class SubAgentRelay {
 public:
  SubAgentRelay(std::weak_ptr<Session> parent, std::string id, std::shared_ptr<ChildCell> cell)
      : parent_(std::move(parent)), id_(std::move(id)), cell_(std::move(cell)) {}

  void operator()(const Event& in) {
    // Once the parent is gone the event has no reader and is dropped.
    auto parent = parent_.lock();
    if (!parent) return;
    Event ev = in;
    // An empty source means that the child itself speaks. Otherwise the event comes from further
    // down: relayed by child "a", source "b" without a parent becomes "a/b" with parent "a", and
    // "b/c" with parent "b" becomes "a/b/c" with parent "a/b".
    if (ev.Source.SessionID.empty()) {
      ev.Source = StreamSource{.SessionID = id_};
    } else {
      ev.Source.ParentID = ev.Source.ParentID.empty() ? id_ : id_ + "/" + ev.Source.ParentID;
      ev.Source.SessionID = id_ + "/" + ev.Source.SessionID;
    }
    const std::string path = ev.Source.SessionID;
    ev.Seq = next(path, in.Seq);

    // Builds a fresh event from type, data and source alone, so other fields of the child's event
    // are not passed on. It draws a second number, as 0 asks for the next one: if the incoming
    // event took 5 on this path, the rebuilt one gets 6.
    auto rebuilt = [&](EventType type, EventData data) {
      Event out{.Type = type, .Data = std::move(data), .Source = ev.Source};
      out.Seq = next(path, 0);
      parent->emit(std::move(out));
    };
    auto update = [&](SubAgentData d) { rebuilt(EventSubAgentUpdate, std::move(d)); };

    switch (ev.Type) {
      case EventThoughtStart:
      case EventThoughtDelta:
      case EventThoughtEnd:
      case EventMessageStart:
      case EventMessageDelta:
      case EventMessageEnd:
        parent->emit(std::move(ev));
        return;
      case EventToolCallStart:
      case EventToolCallPreview:
      case EventToolResult: {
        const auto* call = ev.As<ToolCallData>();
        if (!call) return;
        // The payload is reached through a const pointer, so the path is written into a copy that
        // then replaces it.
        ToolCallData marked = *call;
        marked.SubAgentID = path;
        // Worked out before marked is moved into the event, after which its name and error can no
        // longer be read.
        const bool worktree =
            ev.Type == EventToolResult && marked.Name == "enter_worktree" && marked.Error.empty();
        ev.Data = std::move(marked);
        parent->emit(std::move(ev));
        // The tool result goes out first, then an update with the branch that the child's session
        // now reports. The cell may still be empty, in which case there is no update.
        if (worktree) {
          if (auto child = cell_->Get()) {
            update(SubAgentData{.ID = id_, .Branch = child->WorktreeInfo().second});
          }
        }
        return;
      }
      case EventApprovalRequest: {
        const auto* req = ev.As<ApprovalRequest>();
        if (!req) return;
        ApprovalRequest copy = *req;  // the reply slot stays the child's own
        copy.ToolCall.SubAgentID = path;
        rebuilt(EventApprovalRequest, std::move(copy));
        return;
      }
      case EventSubAgentStart:
      case EventSubAgentEnd: {
        const auto* d = ev.As<SubAgentData>();
        if (!d) return;
        SubAgentData copy = *d;
        // A grandchild "b" that child "a" announces is known to this parent as "a/b", the same
        // path its other events carry.
        copy.ID = id_ + "/" + copy.ID;
        rebuilt(ev.Type, std::move(copy));
        return;
      }
      case EventSubAgentUpdate: {
        const auto* d = ev.As<SubAgentData>();
        if (!d) return;
        SubAgentData copy = *d;
        // An update without an id is about the child itself, so it gets the child's id with no
        // trailing slash.
        copy.ID = copy.ID.empty() ? id_ : id_ + "/" + copy.ID;
        update(std::move(copy));
        return;
      }
      case EventCost: {
        const auto* c = ev.As<CostData>();
        if (!c) return;
        // The first relay turns a cost event into an update. Relays higher up therefore see
        // EventSubAgentUpdate and just lengthen its id, which keeps a grandchild's cost apart from
        // the child's. Compaction events below work the same way.
        update(SubAgentData{.ID = id_, .CostUSD = c->SessionCostUSD});
        return;
      }
      case EventCompactionStart:
      case EventCompactionEnd: {
        const auto* c = ev.As<CompactData>();
        if (!c) return;
        update(SubAgentData{
            .ID = id_, .Compacting = ev.Type == EventCompactionStart, .CompactReason = c->Reason});
        return;
      }
      case EventUserQuestion: {
        const auto* q = ev.As<UserQuestionRequest>();
        if (!q) return;
        rebuilt(EventUserQuestion, *q);
        return;
      }
      default:
        // Errors, turn-done, usage, countdowns, mode, model and folder changes stay with the
        // child: its failure reaches the parent through the end event.
        return;
    }
  }

 private:
  // Numbers rise strictly per path, whatever the child's own numbering does.
  uint64_t next(const std::string& path, uint64_t n) {
    std::lock_guard lock(mu_);
    // A new path starts from 0, so its first number is at least 1. With 7 stored, an incoming 9
    // gives 9, and an incoming 3 after that gives 10.
    uint64_t& stored = seq_[path];
    if (stored < n) {
      stored = n;
    } else {
      stored += 1;
    }
    return stored;
  }

  std::weak_ptr<Session> parent_;
  const std::string id_;
  std::shared_ptr<ChildCell> cell_;
  std::mutex mu_;
  std::map<std::string, uint64_t> seq_;
};

}  // namespace

std::function<void(const Event&)> subAgentRelay(const std::shared_ptr<Session>& parent,
                                                std::string id, std::shared_ptr<ChildCell> cell) {
  // Kept behind a shared pointer because the relay holds a mutex and cannot be copied, while
  // std::function needs a callable that can. Copies of the function thus share one set of numbers.
  auto relay = std::make_shared<SubAgentRelay>(parent, std::move(id), std::move(cell));
  return [relay](const Event& ev) { (*relay)(ev); };
}

// --- the report -------------------------------------------------------------------------------

std::string buildSubAgentInjection(Session& parent, const std::string& id, const std::string& name,
                                   const std::string& summary, const std::string& error,
                                   int64_t toolCount, int64_t charCount) {
  const std::string status = error.empty() ? "completed" : "failed: " + error;
  const std::string trace =
      session::SubAgentTracePath(session::Store::Default(), parent.SessionID(), id);
  // Counts the children still at work, so the finished one must already be marked done; otherwise
  // the last child to finish would count itself and the closing line would never say that all are
  // finished.
  const int others = parent.runningChildren();
  const std::string closing =
      others == 0 ? std::string(
                        "All sub-agents have finished. Present a combined summary of ALL results "
                        "to the user.")
                  : fmt::format(
                        "This sub-agent finished. {} other sub-agent(s) still running — you will "
                        "be re-engaged when each completes. Present this result now.",
                        others);
  // A failed child may still have produced text. That text is then shown as the result and the
  // error stands in the status alone; the error fills the body just when there is no text.
  const std::string body =
      !error.empty() && base::TrimSpace(summary).empty() ? "Error: " + error : summary;
  return TruncateOversizedResult(fmt::format(
      "[Sub-agent {} {} ({} tool uses, {} chars). ID: {}]\nResult:\n{}\nFull trace: {}\n{}",
      base::Quote(name), status, toolCount, charCount, id, body, trace, closing));
}

void emitSubAgentCompletion(Session& parent, const std::string& id, const std::string& name,
                            const std::string& summary, const std::string& error,
                            const std::string& result, int64_t toolCount, int64_t charCount) {
  SubAgentData d{.ID = id,
                 .Task = name,
                 .ToolCount = toolCount,
                 .CharCount = charCount,
                 .Summary = summary,
                 .Result = result,
                 .Error = error};
  // Takes the parent's mu_ through runningChildren, so the caller must not hold it, and must have
  // marked the record done before.
  d.InjectionText = buildSubAgentInjection(parent, id, name, summary, error, toolCount, charCount);
  // The child's only report: the parent's emit never drops it (it waits for the reader until
  // the session closes).
  parent.emit(MakeEvent(EventSubAgentEnd, std::move(d)));
}

// --- the layer --------------------------------------------------------------------------------

std::optional<base::Result<tools::ResultPtr>> DelegationLayer::DispatchAgentTool(
    Session& session, const base::Context& ctx, const ToolCall& call) {
  // nullopt says that the tool is not this layer's, which differs from a result that holds an
  // error.
  if (call.Name != "delegate") return std::nullopt;
  return session.executeDelegate(ctx, call);
}

// Children need no call of their own: Fork hands them the parent's layers.
void EnableDelegation(Session& session) {
  session.AddTurnLayer(std::make_shared<DelegationLayer>());
  // What comes with children: their messages, their control and teams.
  session.AddTurnLayer(std::make_shared<MessagingLayer>());
  session.AddTurnLayer(std::make_shared<OrchestrationLayer>());
  session.AddTurnLayer(std::make_shared<TeamLayer>());
}

// --- the session's side -----------------------------------------------------------------------

void installTraceSaving(Session& child, const std::shared_ptr<SubAgentTraceCell>& trace) {
  // The callbacks share ownership of the cell, so it lives as long as the child can still call
  // them. Update stores the new history and returns a copy under the cell's lock, and the save
  // works on that copy with the lock free. The save at the end puts the trace in place before the
  // run begins.
  child.SetOnMessagesChanged([trace](const std::vector<provider::Message>& msgs) {
    auto copy = trace->Update([&](session::SubAgentTrace& t) { t.Messages = msgs; });
    session::SaveSubAgentTraceDebounced(trace->sessionID, copy);
  });
  child.SetOnCheckpoint([trace](const std::vector<provider::Message>& msgs) {
    auto copy = trace->Update([&](session::SubAgentTrace& t) { t.Messages = msgs; });
    // The result of the save goes back to the checkpoint's caller, while the debounced path has
    // none to give.
    return session::SaveSubAgentTrace(trace->sessionID, copy);
  });
  (void)session::SaveSubAgentTrace(trace->sessionID, trace->Update([](auto&) {}));
}

std::shared_ptr<Session> Session::Fork(const std::string& systemPrompt, const std::string& task,
                                       std::function<void(const Event&)> relay) {
  std::shared_ptr<provider::Provider> prov;
  provider::Config provConfig;
  std::shared_ptr<tools::Registry> registry;
  std::shared_ptr<tools::Environment> env;
  SessionSettings settings;
  PermissionMode perm;
  std::set<std::string> allowed, scoped;
  std::shared_ptr<std::atomic<bool>> override;
  std::string sessionID;
  std::shared_ptr<const TurnExtensions> ext;
  int depth = 0;
  {
    // Everything inherited is read in one locked step, so the child gets a consistent picture of
    // this session. Cloning, forking the registry and building the child follow with the lock
    // free.
    std::lock_guard lock(mu_);
    prov = prov_;
    // Through an empty profile: the child owns its stop list and extra request body.
    provConfig = config::SubagentProfile{}.Resolve(provConfig_);
    registry = registry_;
    env = env_;
    settings = settings_;
    perm = permMode_;
    allowed = sessionAllowedTools_;
    scoped = scopedAllowed_;
    // The pointer is copied, not the flag: parent and child share one atomic, so a later change
    // reaches a running child. The permission mode and the allowed tools are copies and go their
    // own way from here.
    override = approvalOverride_;
    sessionID = sessionID_;
    ext = ext_;
    depth = depth_;
  }
  // Not inherited: what belongs to the front end that drives this session.
  settings.AllowAtProfileMentions = false;
  settings.DisableRetries = false;
  settings.SteeringEvents = false;

  std::shared_ptr<tools::Environment> childEnv = env;
  // A local environment is cloned so that a child changing its folder does not move the parent.
  // The clone is set to the parent's present folder. An environment of another kind is shared as
  // it is.
  if (const auto* local = dynamic_cast<const tools::LocalEnvironment*>(env.get())) {
    auto clone = local->Clone();
    clone->SetWorkingDir(local->WorkingDir());
    childEnv = std::move(clone);
  }
  std::shared_ptr<tools::Registry> childRegistry = registry;
  std::function<void()> release;
  bool shared = false;
  if (registry && childEnv) {
    const std::string dir = childEnv->WorkingDir();
    // The live environment hands back its own registry for a child in its folder, and one
    // registry per other folder shared by the children there, so a child starts no MCP server
    // of its own.
    auto forked = registry->Fork(dir);
    // An error does not end the fork: it is logged, and a registry may have come back all the
    // same.
    if (forked.error) {
      base::LogWarn("sub-agent live environment reload failed; keeping available state",
                    {{"directory", dir}, {"error", *forked.error}});
    }
    if (forked.registry) {
      shared = true;
      childRegistry = std::move(forked.registry);
      release = std::move(forked.release);
    } else {
      // No live registry came back, so whatever the fork still holds is released and the child
      // gets a new registry built from the static tools.
      if (forked.release) forked.release();
      childRegistry = tools::NewRegistry(registry->StaticTools());
    }
  }

  // Needs this session to be owned by a shared pointer, as the child keeps a weak link to it. The
  // child sits one level deeper, the value that executeDelegate later checks against the limit.
  auto child = NewChildSession(
      std::move(prov), std::move(provConfig), std::move(childRegistry), std::move(childEnv),
      systemPrompt,
      ChildLink{.parent = weak_from_this(), .relay = std::move(relay), .depth = depth + 1});
  child->SetMaxDelegateDepth(EffectiveMaxDelegateDepth(MaxDelegateDepth()));
  {
    std::lock_guard lock(child->mu_);
    provider::Message user;
    user.Role = std::string(provider::kRoleUser);
    user.Content = task;
    // The task becomes the child's first user message, in addition to its place in the system
    // prompt.
    child->messages_.push_back(std::move(user));
    child->settings_ = std::move(settings);
    child->permMode_ = perm;
    child->sessionAllowedTools_ = std::move(allowed);
    child->scopedAllowed_ = std::move(scoped);
    child->approvalOverride_ = std::move(override);
    // The child takes the parent's session id, so a grandchild's trace is saved under that same
    // id.
    child->sessionID_ = std::move(sessionID);
    // From here the child owns the release function, and one of its closeLiveRegistry calls has to
    // run it.
    child->liveRegistryClose_ = std::move(release);
    child->registryShared_ = shared;
    // The same layers: the child runs the same engine, with the same coordination tools.
    child->ext_ = std::move(ext);
  }
  return child;
}

SyncRun Session::RunSync(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    state_ = State::Thinking;
  }
  RunStats stats;
  runEngine(ctx, &stats);
  SyncRun out{.summary = stats.summary, .toolCount = stats.toolCount, .charCount = stats.charCount};
  // The context's error goes first: a cancelled run is reported as cancelled whatever the engine
  // made of it. The engine's own error is next. The summary and the counts are handed back along
  // with an error.
  if (auto err = ctx.Err()) {
    out.err = std::move(*err);
  } else if (stats.err) {
    out.err = std::move(stats.err);
  } else if (base::TrimSpace(stats.summary).empty()) {
    // A blank answer counts as a failure, since the summary is what the parent gets to read.
    out.err = base::Error("sub-agent ended without a final response after a summary retry");
  }
  return out;
}

std::shared_ptr<GateSlot> Session::CurrentGateSlot() const {
  std::lock_guard lock(mu_);
  return gateSlot_;
}

std::shared_ptr<Mailbox> Session::Inbox() const {
  std::lock_guard lock(mu_);
  return inbox_;
}

std::string Session::ChildTaskName() const {
  std::lock_guard lock(mu_);
  return childTaskName_;
}

void Session::setChildTaskName(std::string name) {
  std::lock_guard lock(mu_);
  childTaskName_ = std::move(name);
}

ChildTable Session::Children() const {
  std::lock_guard lock(mu_);
  // Returns a copy of the table, so callers can walk it without mu_. The records themselves are
  // shared and show later changes.
  return children_;
}

namespace {

void collectEnvironments(const Session& s, std::set<const Session*>& seen,
                         std::vector<std::shared_ptr<tools::Environment>>& out) {
  // A session reached a second time is left out, which also ends the recursion should the tables
  // ever lead back to it.
  if (!seen.insert(&s).second) return;
  if (auto env = s.Environment()) out.push_back(std::move(env));
  // Both calls return copies, so no session's lock is held while the walk goes down into the next
  // one.
  for (const auto& table : {s.Children(), s.TeamMembers()}) {
    for (const auto& [id, record] : table) {
      if (record && record->Session) collectEnvironments(*record->Session, seen, out);
    }
  }
}

}  // namespace

void Session::closeChildSessions() {
  // Works on copies so that Close runs with mu_ free; a child's run that is ending needs this
  // session's lock to finish its report.
  for (const auto& table : {Children(), TeamMembers()}) {
    for (const auto& [id, record] : table) {
      if (record->Session) record->Session->Close();
    }
  }
}

std::vector<std::shared_ptr<tools::Environment>> Session::TreeEnvironments() const {
  // This session's environment comes first, then those below it, depth first. Sessions are told
  // apart here, not environments, so one that several sessions share is listed once for each of
  // them.
  std::set<const Session*> seen;
  std::vector<std::shared_ptr<tools::Environment>> out;
  collectEnvironments(*this, seen, out);
  return out;
}

int Session::runningChildren() const {
  // Counts delegated children and leaves team members out. Each record's lock is taken inside mu_,
  // so code that holds a record's lock must not reach for the session's.
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [id, rec] : children_) {
    if (!rec->Done()) ++n;
  }
  return n;
}

bool Session::HasActiveDelegates() const {
  return runningChildren() > 0;
}

void Session::KillAllChildren() {
  // Asks the children to stop and returns at once. It neither waits nor marks records done; each
  // run does that when it ends.
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    // Team members too: nothing else could stop them.
    for (const ChildTable* table : {&children_, &teamMembers_}) {
      for (const auto& [id, rec] : *table) {
        if (rec->Done()) continue;
        if (auto cancel = rec->Cancel()) cancels.push_back(std::move(cancel));
      }
    }
  }
  // Ending a context runs its callbacks; none of them may find this session's lock taken.
  for (auto& cancel : cancels) cancel();
}

bool Session::CancelDescendants() {
  bool any = false;
  std::vector<base::CancelFunc> cancels;
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mu_);
    for (const ChildTable* table : {&children_, &teamMembers_}) {
      for (const auto& [id, rec] : *table) {
        if (!rec->Done()) {
          any = true;
          if (auto cancel = rec->Cancel()) cancels.push_back(std::move(cancel));
        }
        // Finished children are gathered as well, because children of their own may still be at
        // work.
        if (rec->Session) sessions.push_back(rec->Session);
      }
    }
  }
  // These calls come after the lock is released, as in KillAllChildren. In the loop below, the
  // recursive call stands to the left of the "or" on purpose: with any in front, a true value
  // would skip the remaining sessions.
  for (auto& cancel : cancels) cancel();
  // One session's lock at a time: a finished child's own children are reached too.
  for (const auto& s : sessions) any = s->CancelDescendants() || any;
  return any;
}

void Session::SetSubagentProfiles(SubagentProfileMap profiles) {
  std::lock_guard lock(mu_);
  // Replaces the whole map. Children forked earlier keep the copy they got with their settings.
  settings_.SubagentProfiles = std::move(profiles);
}

SubagentProfileMap Session::subagentProfilesSnapshot() const {
  std::lock_guard lock(mu_);
  return settings_.SubagentProfiles;
}

std::vector<std::string> Session::SubagentProfileNames() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, p] : settings_.SubagentProfiles) names.push_back(name);
  return names;
}

std::optional<std::string> Session::requestedSubagentProfile(const ToolCall& call) const {
  // The order of precedence: the argument, then the overrides, which rule out a mention, then the
  // latest user message.
  if (auto named = ExplicitProfileArgument(call.Args)) return named;
  if (HasDelegateOverride(call.Args)) return std::nullopt;
  std::lock_guard lock(mu_);
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (it->Role != provider::kRoleUser) continue;
    // Returns at the first user message from the back, mention or not, so an older mention does
    // not carry over to a later request.
    return FindProfileMention(it->Content, settings_.SubagentProfiles,
                              settings_.AllowAtProfileMentions);
  }
  return std::nullopt;
}

// Has three outcomes: an empty optional when no profile was asked for, a copy of the profile with
// its name, or an error for a name that is not in the map.
base::Result<std::optional<std::pair<std::string, config::SubagentProfile>>>
Session::resolveSubagentProfile(const ToolCall& call) const {
  using Found = std::optional<std::pair<std::string, config::SubagentProfile>>;
  auto name = requestedSubagentProfile(call);
  if (!name) return Found{};
  // Taken after the name is settled, because requestedSubagentProfile locks mu_ itself. The map
  // may change in between, so even a name found by the scan is looked up again.
  std::lock_guard lock(mu_);
  auto it = settings_.SubagentProfiles.find(*name);
  if (it == settings_.SubagentProfiles.end()) {
    return base::Fail(UnknownProfileError(*name, settings_.SubagentProfiles));
  }
  return Found{std::pair{it->first, it->second}};
}

void Session::closeLiveRegistry() {
  std::function<void()> release;
  {
    std::lock_guard lock(mu_);
    release = std::move(liveRegistryClose_);
    // A moved-from std::function has no specified state, so it is emptied outright; a second call
    // then finds nothing to release. The raised epoch tells runs holding the old number that the
    // registry is no longer theirs.
    liveRegistryClose_ = nullptr;
    ++liveRegistryEpoch_;
  }
  if (release) release();
}

uint64_t Session::liveRegistryEpochSnapshot() const {
  std::lock_guard lock(mu_);
  return liveRegistryEpoch_;
}

void Session::closeLiveRegistryIfCurrent(uint64_t epoch) {
  std::function<void()> release;
  {
    std::lock_guard lock(mu_);
    // Releases just what the caller's own run held. With a snapshot of 4, the first call releases
    // and moves the epoch to 5, and a second call with 4 returns here. A reopen in between has the
    // same effect.
    if (liveRegistryEpoch_ != epoch) return;
    release = std::move(liveRegistryClose_);
    liveRegistryClose_ = nullptr;
    ++liveRegistryEpoch_;
  }
  if (release) release();
}

void Session::reopenLiveRegistry(Session& parent) {
  auto parentRegistry = parent.Registry();
  auto env = Environment();
  if (!parentRegistry || !env) return;
  {
    std::lock_guard lock(mu_);
    // The fork is still held, so it is kept for the new run. Raising the epoch passes it on: the
    // older run's closing call no longer matches and leaves it alone.
    if (liveRegistryClose_) {
      ++liveRegistryEpoch_;
      return;
    }
  }
  auto forked = parentRegistry->Fork(env->WorkingDir());
  if (forked.error) {
    const std::string text = "Live environment reload failed: " + forked.error->Text();
    base::LogWarn("live environment reload failed", {{"error", *forked.error}});
    // The failure is reported on the parent's stream and in the log, but it does not stop the
    // session from getting a registry.
    parent.emit(MakeEvent(EventLiveEnvironmentError, text));
  }
  std::shared_ptr<tools::Registry> registry = std::move(forked.registry);
  std::function<void()> release = std::move(forked.release);
  const bool shared = registry != nullptr;
  // Same fallback as in Fork: release what came back and use the static tools, which are not
  // marked as shared.
  if (!registry) {
    if (release) release();
    release = nullptr;
    registry = tools::NewRegistry(parentRegistry->StaticTools());
  }
  std::lock_guard lock(mu_);
  registry_ = std::move(registry);
  liveRegistryClose_ = std::move(release);
  registryShared_ = shared;
  // A new number for the new registry, so closing calls from before this point do not touch it.
  ++liveRegistryEpoch_;
}

bool Session::sharesRegistry() const {
  std::lock_guard lock(mu_);
  return registryShared_;
}

void Session::detachSharedRegistry(const std::string& dir) {
  std::shared_ptr<tools::Registry> shared;
  {
    std::lock_guard lock(mu_);
    // Nothing to do for a session whose registry is its own, or that has none.
    if (!registryShared_ || !registry_) return;
    shared = registry_;
  }
  auto forked = shared->Fork(dir);
  if (forked.error) {
    base::LogWarn("sub-agent live environment reload failed; keeping available state",
                  {{"directory", dir}, {"error", *forked.error}});
  }
  std::shared_ptr<tools::Registry> registry = std::move(forked.registry);
  std::function<void()> release = std::move(forked.release);
  // Getting the same registry back counts as no change; the extra hold that the fork took is then
  // given up again.
  if (!registry || registry == shared) {
    // No other registry to be had: the session keeps the one it has.
    if (release) release();
    return;
  }
  // The epoch stays: the run that holds it moved, and its end releases the new registry.
  std::function<void()> previous;
  {
    std::lock_guard lock(mu_);
    // The new registry and its release are put in place together. The former hold is released
    // after that and with the lock free, so the session is never left without a registry.
    registry_ = std::move(registry);
    previous = std::exchange(liveRegistryClose_, std::move(release));
  }
  if (previous) previous();
}

std::string Session::freeChildID(const std::string& callID) const {
  std::lock_guard lock(mu_);
  // Reads children_ without locking, so it may be called just while mu_ is held, as it is here.
  auto running = [this](const std::string& id) {
    auto it = children_.find(id);
    return it != children_.end() && !it->second->Done();
  };
  if (!running(callID)) return callID;
  for (int n = 2;; ++n) {
    // If "c1" is still running, the next child becomes "c1-2", or "c1-3" when that is in the
    // table. Suffixed ids must be wholly unused, whereas a plain id whose child is done is taken
    // again and its record replaced.
    std::string id = fmt::format("{}-{}", callID, n);
    if (!children_.contains(id)) return id;
  }
}

base::Result<tools::ResultPtr> Session::executeDelegate(const base::Context&,
                                                        const ToolCall& call) {
  const int depth = Depth();
  const int maxDepth = EffectiveMaxDelegateDepth(MaxDelegateDepth());
  // Refused before anything is created. With a maximum of 1, the top session at depth 0 may
  // delegate and its child at depth 1 may not.
  if (depth >= maxDepth) {
    return base::Failf(
        "delegate depth limit reached (depth {}, max {}) — complete this work directly instead "
        "of delegating",
        depth, maxDepth);
  }
  auto taskArg = tools::StringArg(call.Args, "task");
  if (!taskArg || taskArg->empty()) return base::Failf("delegate task is required");
  const std::string task = *taskArg;
  // Resolved before the fork, so an unknown profile fails without a registry fork to undo.
  auto profile = resolveSubagentProfile(call);
  if (!profile) return base::Fail(std::move(profile.error()));
  const std::string profileName = *profile ? (*profile)->first : std::string();

  const std::string name =
      resolveDelegateName(tools::StringArg(call.Args, "name").value_or(""), task);
  std::string delegateType = "general";
  // A session in explore mode makes explore children whatever the call says; otherwise a child
  // could write files that its parent may not.
  if (ExploreMode()) {
    delegateType = "explore";
  } else if (auto t = tools::StringArg(call.Args, "type"); t && !t->empty()) {
    delegateType = *t;
  }
  // Just this exact word restricts the child. Another type gets the general prompt and is passed
  // on as given in the start event.
  const bool explore = delegateType == "explore";
  const bool web = webToolsEnabled();
  const std::string nesting = delegateNestingSentence(explore, depth + 1, maxDepth, web);
  auto env = Environment();
  const std::string dir = env ? env->WorkingDir() : "";
  const std::string prompt = delegateSystemPrompt(explore, web, dir, nesting, task);

  // The child's id is the call's, unless a provider that numbers its calls per answer reused
  // the id of a child that still runs: that child must stay reachable, so this one is named
  // apart.
  const std::string id = freeChildID(call.ID);
  // The relay needs the child, yet must exist before the child is built. The cell closes the gap:
  // it goes into the relay empty and is filled after the fork.
  auto cell = std::make_shared<ChildCell>();
  auto child = Fork(prompt, task, subAgentRelay(shared_from_this(), id, cell));
  cell->Set(child);
  child->setChildTaskName(name);
  if (explore) {
    // Set after the fork because Fork copied the parent's permission mode, which may allow
    // writing.
    child->SetExploreMode(true);
    child->SetPermMode(PermissionMode::ReadOnly);
  }
  // Until the child is launched, a failure drops it and releases its registry fork.
  auto abandon = [&child](base::Error err) -> base::Result<tools::ResultPtr> {
    // At this stage there is no record, no start event and no thread, so the registry fork is the
    // one thing to give back.
    child->closeLiveRegistry();
    return base::Fail(std::move(err));
  };

  // Settings are layered: the parent's config as forked, the profile over it, then the call's
  // overrides, which therefore win over the profile.
  provider::Config settings = child->ProviderConfig();
  if (*profile) settings = (*profile)->second.Resolve(settings);
  ConnectionTable table;
  const ConnectionTable* tablePtr = nullptr;
  // The connection table is built just for a "provider" argument. The registry's running
  // configuration is preferred, and the saved one is loaded when there is none.
  if (auto p = tools::StringArg(call.Args, "provider"); p && !p->empty()) {
    auto registry = Registry();
    std::optional<config::Config> live = registry ? registry->RuntimeConfig() : std::nullopt;
    if (!live) {
      auto loaded = config::Load();
      if (!loaded) {
        return abandon(base::Wrap(loaded.error(), "loading delegate provider configuration"));
      }
      live = std::move(*loaded);
    }
    table = DelegateConnectionTable(*live);
    tablePtr = &table;
  }
  auto resolved = resolveDelegateConfig(call.Args, tablePtr, settings);
  if (!resolved) return abandon(std::move(resolved.error()));
  // Without a profile or an override the child goes on using the provider object it took over from
  // the parent.
  if (*profile || resolved->changed) {
    auto made = provider::New(resolved->cfg);
    if (!made) {
      return abandon(base::Wrapf(made.error(), "creating subagent provider {} for model {}",
                                 base::Quote(resolved->cfg.EffectiveName()),
                                 base::Quote(resolved->cfg.ModelID)));
    }
    child->ReconfigureProvider(*made, resolved->cfg);
  }

  const std::string sessionID = SessionID();
  std::shared_ptr<SubAgentTraceCell> trace;
  // Without a session id there is nowhere to file a trace. The pointer then stays null, and the
  // code that ends a run tests for that.
  if (!sessionID.empty()) {
    trace = std::make_shared<SubAgentTraceCell>();
    trace->sessionID = sessionID;
    trace->trace.ID = id;
    trace->trace.Name = name;
    trace->trace.ParentID = sessionID;
    trace->trace.Task = task;
    trace->trace.Depth = depth + 1;
    trace->trace.Status = "running";
    trace->trace.StartedAt = base::Time::InLocal(Clock().WallNow());
    installTraceSaving(*child, trace);
  }

  // Starts from the background context, not from the call's, so the child outlives the turn that
  // launched it. The cancel function kept in its record is the way to stop it.
  auto [childCtx, cancel] = base::WithCancel(base::Context::Background());
  auto monitor = NewWorkerBootMonitor(Clock(), kDefaultStuckTimeout);
  auto record = std::make_shared<ChildInfo>(id, name, task, child->Inbox(), child, cancel, monitor);
  {
    std::lock_guard lock(mu_);
    // Registered before the run starts, so a child that ends at once is already in the table when
    // finishChildRun looks through it.
    children_[id] = record;
    // The next request offers the child-messaging tool.
    cachedProviderDefs_.reset();
  }
  // Emitted before the run starts, so the front end learns of the child before its output arrives.
  emit(MakeEvent(
      EventSubAgentStart,
      SubAgentData{.ID = id, .Task = name, .DelegateType = delegateType, .Profile = profileName}));
  auto run = std::make_shared<ChildRun>(ChildRun{.child = child,
                                                 .cancel = cancel,
                                                 .monitor = monitor,
                                                 .id = id,
                                                 .ctx = childCtx,
                                                 .trace = trace,
                                                 .name = name,
                                                 .record = record});
  startChildRun(std::move(run));
  return tools::TextOf(fmt::format(
      "Sub-agent launched (ID: {}). Running in the background — you will be notified "
      "automatically when it completes. Continue with other work or stop and wait for results.",
      id));
}

void Session::startChildRun(std::shared_ptr<ChildRun> run) {
  // The thread and the panic handler both hold the parent, which therefore lives at least until
  // the child's report is out.
  auto self = shared_from_this();
  // A run that throws still ends its record, its trace and the front end's wait for its report.
  auto onPanic = [self, run](const crash::PanicValue& p) {
    const std::string error = "panic: " + p.text;
    const std::string result = TruncateOversizedResult("Error: " + error);
    if (run->trace) {
      auto copy = run->trace->Update([&](session::SubAgentTrace& t) {
        t.CompletedAt = base::Time::InLocal(self->Clock().WallNow());
        t.Error = error;
        t.Status = "failed";
        if (run->reengaged && !t.Interactions.empty()) {
          // A re-engaged run opened the last interaction, so that entry is closed with the same
          // time and status as the trace.
          t.Interactions.back().CompletedAt = t.CompletedAt;
          t.Interactions.back().Status = t.Status;
        }
      });
      (void)session::SaveSubAgentTrace(run->trace->sessionID, copy);
    }
    // The counts of a broken run are unknown here and go out as 0. With the empty summary, the
    // report's body becomes the error text.
    self->finishChildRun(*run, "", error, result, 0, 0);
  };
  if (!threads_.Go([self, run] { self->runChild(run); }, onPanic)) {
    // The session closed meanwhile: the child never runs.
    run->cancel();
    run->monitor->Close();
    run->child->closeLiveRegistry();
    const std::string error = std::string(kSessionClosed);
    run->record->markDone("Error: " + error);
  }
}

void Session::runChild(const std::shared_ptr<ChildRun>& run) {
  Session& child = *run->child;
  // Read at the start, so the closing calls below release the registry of this run and not one
  // that a later run has reopened.
  const uint64_t epoch = child.liveRegistryEpochSnapshot();
  std::shared_ptr<GateHandle> handle;
  // On every way out, a panic included.
  struct Leave {
    const std::shared_ptr<ChildRun>& run;
    // A reference, because the gate handle is assigned after the guard is built; the destructor
    // must see the later value. The handle is declared first and so outlives the guard.
    std::shared_ptr<GateHandle>& handle;
    uint64_t epoch;
    ~Leave() {
      if (handle) handle->close();
      run->monitor->Close();
      run->cancel();
      run->child->closeLiveRegistryIfCurrent(epoch);
    }
  } leave{run, handle, epoch};

  for (auto [state, what] :
       {std::pair{WorkerState::Initializing, "initializing"},
        std::pair{WorkerState::Ready, "ready"}, std::pair{WorkerState::Running, "running"}}) {
    // The monitor's states are for observation: a refused change is logged and the run goes on.
    if (auto st = run->monitor->SetState(state); !st) {
      base::LogWarn(fmt::format("boot monitor: failed to set {}", what),
                    {{"child", run->id}, {"err", st.error()}});
    }
  }
  std::weak_ptr<Session> weak = weak_from_this();
  // Holds the parent weakly, so a sink that the gate keeps does not keep the session alive.
  NoticeSink sink = [weak](Event e) {
    if (auto parent = weak.lock()) parent->emit(std::move(e));
  };
  handle = CurrentSubAgentGate()->gate(run->ctx, run->id, sink);
  // The slot has to be in place before RunSync, as the child's engine runs inside that call.
  child.SetGateSlot(handle);

  // Blocks this thread for the whole of the child's work.
  SyncRun r = child.RunSync(run->ctx);

  const double cost = child.SessionCostUSD();
  const std::string branch = child.WorktreeInfo().second;
  // Sent before the end event and skipped when there is neither a cost nor a branch to tell.
  if (cost > 0 || !branch.empty()) {
    emit(MakeEvent(EventSubAgentUpdate,
                   SubAgentData{.ID = run->id, .Branch = branch, .CostUSD = cost}));
  }
  const std::string error = r.err ? r.err->Text() : std::string();
  if (run->trace) {
    auto copy = run->trace->Update([&](session::SubAgentTrace& t) {
      t.CompletedAt = base::Time::InLocal(Clock().WallNow());
      // After a first run with 5 tool uses, a re-engagement with 3 brings the trace to 8, while
      // its own interaction below records 3.
      if (run->reengaged) {
        t.ToolCount += r.toolCount;
        t.CharCount += r.charCount;
      } else {
        t.ToolCount = r.toolCount;
        t.CharCount = r.charCount;
      }
      t.CostUSD = cost;
      t.Error = error;
      // The context is asked just when there was an error, so a child that finished its answer is
      // "completed" even if a cancel arrives now.
      t.Status = !r.err ? "completed" : run->ctx.IsDone() ? "interrupted" : "failed";
      if (run->reengaged && !t.Interactions.empty()) {
        auto& last = t.Interactions.back();
        last.CompletedAt = t.CompletedAt;
        last.ToolCount = r.toolCount;
        last.CharCount = r.charCount;
        last.Status = t.Status;
      }
    });
    (void)session::SaveSubAgentTrace(run->trace->sessionID, copy);
  }
  // The final state must be set before the guard closes the monitor on the way out.
  if (auto st = run->monitor->SetState(r.err ? WorkerState::Failed : WorkerState::Completed); !st) {
    base::LogWarn("boot monitor: failed to set terminal state",
                  {{"child", run->id}, {"err", st.error()}});
  }
  std::string result =
      r.err ? "Error: " + error
            : fmt::format("Sub-agent completed ({} tool uses, {} chars processed).\n\n{}",
                          r.toolCount, r.charCount, r.summary);
  result = TruncateOversizedResult(std::move(result));
  // Released before the record is marked done, since from then on a new run may reopen this
  // session's registry. The guard repeats the call later, finds the epoch moved on and does
  // nothing.
  child.closeLiveRegistryIfCurrent(epoch);
  finishChildRun(*run, r.summary, error, result, r.toolCount, r.charCount);
}

void Session::finishChildRun(const ChildRun& run, const std::string& summary,
                             const std::string& error, const std::string& result, int64_t toolCount,
                             int64_t charCount) {
  // The record this run registered: a later record under the same id belongs to another run.
  run.record->markDone(result);
  {
    std::lock_guard lock(mu_);
    bool running = false;
    // Looks at the table as a whole, as other children may have started or ended meanwhile. When
    // none is running, the cached tool definitions are dropped so that the next request builds
    // them anew.
    for (const auto& [id, rec] : children_) running = running || !rec->Done();
    if (!running) cachedProviderDefs_.reset();
  }
  // Comes last: the report counts the children still running, which is right just after markDone,
  // and it takes mu_, which the block above has released.
  emitSubAgentCompletion(*this, run.id, run.name, summary, error, result, toolCount, charCount);
}

}  // namespace lumect::agent
