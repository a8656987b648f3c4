/*
 * Answers the model's tools for managing sub-agents, working from two sources: the live child
 * table of the session, and the traces saved in the session store. OrchestrationLayer hands the
 * call to Session::executeOrchestrationTool, which picks a branch by tool name and builds text, or
 * returns nullopt for a name it does not own. Live branches read the table under mu_ and copy out
 * what they need, so that messages are sent and runs cancelled after the lock is released. Trace
 * branches load from the store and format what they find.
 */
#include "agent/subagents/orchestration.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "agent/subagents/subagents.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "session/trace.h"

namespace lumect::agent {

namespace {

constexpr std::string_view kStillRunningAgain =
    "STOP. Sub-agents are still running. You have already been told this. End your turn NOW. "
    "You will be notified when they complete. Do not make any more tool calls — just output a "
    "brief message to the user and stop.";
constexpr std::string_view kSummaryRequest =
    "[URGENT from parent: Stop what you're doing and provide a complete summary of your "
    "progress, findings, and any remaining work. This is your final message — be thorough.]";

// The first keep code points of text.
std::string_view RunePrefix(std::string_view text, size_t keep) {
  // Counts whole code points but adds up bytes, so the cut never splits a multi-byte character. A
  // text shorter than keep comes back whole.
  size_t bytes = 0;
  for (size_t i = 0; i < keep && bytes < text.size(); ++i) {
    bytes += base::DecodeRune(text.substr(bytes)).size;
  }
  return text.substr(0, bytes);
}

std::string_view FirstLine(std::string_view text) {
  // A line break at position 0 does not count, as it would give an empty line; such a text is
  // returned whole, later lines included.
  if (auto nl = text.find('\n'); nl != std::string_view::npos && nl > 0) return text.substr(0, nl);
  return text;
}

// max decides whether to cut and keep how much stays, both in code points. With 80, 77 and "...",
// a text of 80 is untouched and one of 81 becomes 77 + 3 = 80.
std::string Shorten(std::string_view text, size_t max, size_t keep, std::string_view ellipsis) {
  if (base::RuneCount(text) <= max) return std::string(text);
  return std::string(RunePrefix(text, keep)) + std::string(ellipsis);
}

// Rounded to a tenth of a second, halves away from zero, in the duration text.
std::string TenthsText(std::chrono::nanoseconds d) {
  constexpr int64_t q = std::chrono::nanoseconds(std::chrono::milliseconds(100)).count();
  int64_t n = d.count();
  // Integer division drops the remainder, so adding half a step first rounds to the nearest. 1250
  // ms gives (1250 + 50) / 100 * 100 = 1300 ms, and 1249 ms gives 1200 ms. Negative values are
  // negated, rounded and negated back, so -1250 ms gives -1300 ms.
  n = n < 0 ? -((-n + q / 2) / q * q) : (n + q / 2) / q * q;
  return base::FormatDuration(std::chrono::nanoseconds(n));
}

std::string TracePath(const std::string& sessionID, const std::string& childID) {
  return session::SubAgentTracePath(session::Store::Default(), sessionID, childID);
}

}  // namespace

std::string truncateTask(std::string_view task) {
  return Shorten(FirstLine(task), 80, 77, "...");
}

// Appends to out and calls itself for deeper levels. Trace paths depend on the owning session, so
// each level passes down the child session's own ID instead of the root's.
void writeSubagentTree(std::string& out, const ChildTable& children, const std::string& sessionID,
                       const std::string& indent) {
  for (const auto& [id, rec] : children) {
    const bool done = rec->Done();
    out += fmt::format("{}- {}: {} [{}]\n{}  trace: {}\n", indent, id, rec->Name,
                       done ? "done" : "running", indent, TracePath(sessionID, id));
    if (done) {
      // Read once into a local, so the emptiness check and the printed preview use the same text.
      const std::string result = rec->Result();
      if (!result.empty()) {
        out += fmt::format("{}  Result: {}\n", indent, Shorten(FirstLine(result), 100, 97, "…"));
        out += fmt::format("{}  Use get_subagent_result(child_id={}) for full result.\n", indent,
                           base::Quote(id));
      }
    }
    // Not tied to done: a finished child that still has its session lists its own children too.
    if (rec->Session) {
      // Parent first, then child: the caller's lock stays held while the child's is taken.
      ChildTable grandchildren = rec->Session->Children();
      if (!grandchildren.empty()) {
        writeSubagentTree(out, grandchildren, rec->Session->SessionID(), indent + "  ");
      }
    }
  }
}

std::optional<base::Result<tools::ResultPtr>> OrchestrationLayer::DispatchAgentTool(
    Session& session, const base::Context&, const ToolCall& call) {
  auto text = session.executeOrchestrationTool(call.Name, call.Args);
  if (!text) return std::nullopt;
  return base::Result<tools::ResultPtr>(tools::TextOf(std::move(*text)));
}

// Returns nullopt for a foreign tool name, so the caller can tell "not mine" from an answer. Bad
// arguments and failed loads are reported as text.
std::optional<std::string> Session::executeOrchestrationTool(std::string_view name,
                                                             const tools::Args& args) {
  static constexpr std::string_view kChildTools[] = {"interrupt_subagent", "kill_subagent",
                                                     "summarize_subagent", "get_subagent_result"};
  // The four child tools share the child_id check and the table lookup below, so they are
  // recognised together first.
  const bool childTool =
      std::find(std::begin(kChildTools), std::end(kChildTools), name) != std::end(kChildTools);

  if (name == "list_subagents") {
    // Held for the whole walk, because children_ is passed by reference and must not change while
    // it is iterated.
    std::lock_guard lock(mu_);
    if (children_.empty()) return "No sub-agents.";
    std::string out = "Sub-agents:\n";
    writeSubagentTree(out, children_, sessionID_, "  ");
    return out;
  }

  if (childTool) {
    const std::string id = tools::StringArg(args, "child_id").value_or("");
    if (id.empty()) return "Error: child_id is required.";
    std::shared_ptr<ChildInfo> rec;
    // Filled under the lock and used after it; either may be empty, which is why each is tested
    // before use.
    base::CancelFunc cancel;
    std::shared_ptr<Mailbox> inbox;
    {
      // get_subagent_result and the error cases return from inside this block; the other three
      // tools leave it with rec, cancel and inbox set.
      std::lock_guard lock(mu_);
      auto it = children_.find(id);
      if (it == children_.end()) return fmt::format("Sub-agent {} not found.", base::Quote(id));
      rec = it->second;
      const bool done = rec->Done();
      if (name == "get_subagent_result") {
        if (done) {
          const std::string result = rec->Result();
          if (result.empty()) {
            return fmt::format("Sub-agent {} completed but produced no result.", base::Quote(id));
          }
          return fmt::format("{}\n\nFull trace file: {}", result, TracePath(sessionID_, id));
        }
        // The counter belongs to the session and not to one child. The first poll of a running
        // child gets the polite text; the second, even for another child, gets the firm one.
        if (++pollAttempts_ == 1) {
          return fmt::format(
              "Sub-agent {} is still running. Do NOT call get_subagent_result again — you will "
              "be notified automatically when it completes. End your turn and wait.",
              base::Quote(id));
        }
        return std::string(kStillRunningAgain);
      }
      // Stops the remaining three tools here, so a finished child is neither marked killed nor
      // cancelled.
      if (done) return fmt::format("Sub-agent {} has already completed.", base::Quote(id));
      cancel = rec->Cancel();
      inbox = rec->Inbox();
      if (name == "kill_subagent") {
        // Marked before cancel is called further down, so the mark is in place before this
        // cancellation can reach the run.
        rec->markKilled();
        // Looks at the whole table after the mark: with two children, one killed and one still
        // running, the cached definitions stay.
        const bool running = std::any_of(children_.begin(), children_.end(),
                                         [](const auto& e) { return !e.second->Done(); });
        // The next step's tool list no longer offers the child tools.
        if (!running) cachedProviderDefs_.reset();
      }
    }
    // Mailboxes and cancel functions are touched without the session's lock.
    if (name == "interrupt_subagent") {
      auto message = tools::StringArg(args, "message");
      // The message is optional. Without one, or without a mailbox, the interrupt is just the
      // cancel.
      if (message && !message->empty() && inbox) {
        inbox->Send(InterAgentMessage{.SenderID = "parent", .Content = *message, .Final = true});
      }
      // Comes after the send, so the final message is already in the mailbox when the run's
      // context ends.
      if (cancel) cancel();
      return fmt::format("Sub-agent {} interrupted.", base::Quote(id));
    }
    if (name == "kill_subagent") {
      if (cancel) cancel();
      return fmt::format("Sub-agent {} killed.", base::Quote(id));
    }
    // summarize_subagent: a final-flagged instruction, without cancelling or closing.
    if (inbox) {
      inbox->Send(InterAgentMessage{
          .SenderID = "parent", .Content = std::string(kSummaryRequest), .Final = true});
    }
    return fmt::format(
        "Summary requested from sub-agent {}. Results will appear when the agent completes.",
        base::Quote(id));
  }

  if (name != "list_subagent_traces" && name != "read_subagent_trace") return std::nullopt;
  // An explicit session_id allows browsing another session's traces; without one the current
  // session is used.
  std::string sessionID = tools::StringArg(args, "session_id").value_or("");
  if (sessionID.empty()) sessionID = SessionID();
  if (sessionID.empty()) return "Error: no session_id provided and no current session.";
  const auto& store = session::Store::Default();

  if (name == "list_subagent_traces") {
    auto traces = session::LoadSubAgentTraces(store, sessionID);
    if (!traces) return fmt::format("Error loading traces: {}", traces.error().Text());
    // An empty list is a normal outcome and gets its own text, apart from the load error above.
    if (traces->empty()) return "No sub-agent traces found for this session.";
    std::string out = fmt::format("Sub-agent traces for session {}:\nTrace directory: {}\n\n",
                                  sessionID, store.SubAgentDir(sessionID));
    for (const auto& t : *traces) {
      out += fmt::format("  - {}: {} [{}] depth={} tools={} chars={}", t.ID, truncateTask(t.Task),
                         t.Status, t.Depth, t.ToolCount, t.CharCount);
      // The list leaves the duration out unless both times are set and the end is later than the
      // start, so it never shows zero or a negative value.
      if (!t.CompletedAt.IsZero() && !t.StartedAt.IsZero() && t.CompletedAt > t.StartedAt) {
        out += " duration=" + TenthsText(t.CompletedAt.Point() - t.StartedAt.Point());
      }
      // Four decimals: 0.01234 prints as $0.0123. A cost of zero is left out.
      if (t.CostUSD > 0) out += fmt::format(" cost=${:.4f}", t.CostUSD);
      out += fmt::format("\n    file: {}\n", TracePath(sessionID, t.ID));
    }
    out += "\nYou can read/grep trace files directly, or use read_subagent_trace(child_id=<id>).";
    return out;
  }

  const std::string id = tools::StringArg(args, "child_id").value_or("");
  if (id.empty()) return "Error: child_id is required.";
  auto t = session::LoadSubAgentTrace(store, sessionID, id);
  if (!t) return fmt::format("Error loading trace: {}", t.error().Text());
  std::string out = fmt::format("Sub-agent trace {} (session {})\nFile: {}\n", t->ID, sessionID,
                                TracePath(sessionID, id));
  out += fmt::format("Task: {}\nStatus: {}\nDepth: {}\nTools: {}\nChars: {}\n", t->Task, t->Status,
                     t->Depth, t->ToolCount, t->CharCount);
  if (!t->CompletedAt.IsZero()) {
    // Whatever its sign: a trace whose start is unset shows what it has.
    const auto start =
        t->StartedAt.IsZero() ? base::Time::Clock::time_point{} : t->StartedAt.Point();
    out += "Duration: " + TenthsText(t->CompletedAt.Point() - start) + "\n";
  }
  if (t->CostUSD > 0) out += fmt::format("Cost: ${:.4f}\n", t->CostUSD);
  out += fmt::format("\nConversation ({} messages):\n", t->Messages.size());
  for (size_t i = 0; i < t->Messages.size(); ++i) {
    const auto& m = t->Messages[i];
    // Each message is cut by itself: 500 code points pass whole, 501 become 497 plus the dots. The
    // header keeps the message's position, counted from 0.
    out += fmt::format("\n--- [{}] {} ---\n{}\n", i, m.Role, Shorten(m.Content, 500, 497, "..."));
  }
  return out;
}

}  // namespace lumect::agent
