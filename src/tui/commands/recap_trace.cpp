// "/recap" sums the conversation up for the user; "/trace" lists where its files are, for
// diagnosis. Both only read: the transcript on screen, the session record, the run ledger and the
// stored sub-agent traces.
#include "tui/commands/recap_trace.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/path.h"
#include "base/timefmt.h"
#include "runlog/runlog.h"
#include "session/session.h"
#include "session/trace.h"
#include "tui/model/model.h"
#include "tui/transcript/items_store.h"
#include "tui/transcript/toolfmt.h"

namespace lumect::tui {

namespace {

std::string recapMoney(double usd) {
  if (usd < 0.005) return "$0.00";
  return fmt::format("${:.2f}", usd);
}

// The formatter takes 32 bits, so the count is clamped before the cast: a negative one becomes 0
// and one too large stays at the maximum instead of wrapping round.
std::string recapTokens(int64_t n) {
  const int64_t top = std::numeric_limits<uint32_t>::max();
  return formatTokenCount(static_cast<uint32_t>(std::clamp<int64_t>(n, 0, top)));
}

// The start's wall-clock time in the local zone, as 14:05:09.
std::string recapClock(WallTime t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  // The reentrant form fills the caller's struct rather than a buffer shared by the whole process.
  localtime_r(&secs, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

// Rounded to the nearest second, halves away from zero.
std::chrono::nanoseconds recapRoundSecond(std::chrono::nanoseconds d) {
  using std::chrono::seconds;
  const auto half = std::chrono::nanoseconds(seconds(1)) / 2;
  // The cast drops the fraction toward zero, so rest has the sign of d and both directions need a
  // test. 44.6 s gives 44 and 0.6, which becomes 45; -1.5 s gives -1 and -0.5, which becomes -2.
  const auto whole = std::chrono::duration_cast<seconds>(d);  // toward zero
  const auto rest = d - whole;
  seconds out = whole;
  if (rest >= half) out += seconds(1);
  if (rest <= -half) out -= seconds(1);
  return out;
}

void trimTrailingNewlines(std::string& s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
}

}  // namespace

// Both reports use this, so their counts come from the same pass. Calls are tallied by name in a
// sorted map, which is then ranked by count and cut to five rows.
itemSummary summarizeItems(const std::vector<conversationItem>& items) {
  itemSummary out;
  std::map<std::string, int> counts;
  for (const auto& it : items) {
    switch (it.Kind) {
      case itemUser:
        ++out.user;
        break;
      case itemAssistant:
        ++out.assistant;
        break;
      case itemToolCall:
        ++out.toolCalls;
        // A call without a name counts in the total but gets no row in the ranking.
        if (!it.ToolName.empty()) ++counts[it.ToolName];
        break;
      case itemError:
        // An error item raises both counters, while a failed tool result raises only the wider
        // one. That is why "/recap" can show more errors than "/trace" for the same transcript.
        ++out.errors;
        ++out.errorItems;
        break;
      case itemToolResult:
        if (it.IsError) ++out.errors;
        break;
      default:
        break;
    }
  }
  for (const auto& [name, n] : counts) out.topTools.push_back({name, n});
  // The map gives name order; a stable sort by count keeps it among equal counts.
  std::stable_sort(
      out.topTools.begin(), out.topTools.end(),
      [](const recapToolCount& a, const recapToolCount& b) { return a.Count > b.Count; });
  if (out.topTools.size() > 5) out.topTools.resize(5);
  return out;
}

// Builds the text section by section from the items on screen, then from the agent session if
// there is one. The counts would be wrong before a resumed history has arrived, hence the early
// return.
ui::Cmd model::handleRecapCommand() {
  if (needsResumeLoad) {
    appendNotice(itemSystem, "Session history is still loading. Try /recap again in a moment.");
    return nullptr;
  }
  std::string text = "Session recap\n";

  std::optional<WallTime> start;
  // A default time point stands for a start that is not known.
  if (startedAt != WallTime{}) start = startedAt;
  if (sess) {
    // The record is read under the save state's mutex, so the state is created here if nothing has
    // needed it yet. clearConversation replaces the record under the same lock.
    if (!saveState) saveState = std::make_shared<sessionSaveState>();
    std::lock_guard lock(saveState->mu);
    // The record's own creation time replaces the interface's start, so a resumed session shows
    // its whole age.
    if (!sess->CreatedAt.IsZero()) start = sess->CreatedAt.Point();
  }
  if (start) {
    const auto elapsed = recapRoundSecond(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock->WallNow() - *start));
    text += fmt::format("  Duration:   {} (started {})\n", base::FormatDuration(elapsed),
                        recapClock(*start));
  } else {
    text += "  Duration:   unavailable\n";
  }

  const itemSummary sum = summarizeItems(items);
  text += fmt::format("  User msgs:  {}\n", sum.user);
  text += fmt::format("  Assistant:  {}\n", sum.assistant);
  text += fmt::format("  Tool calls: {}\n", sum.toolCalls);
  text += fmt::format("  Errors:     {}\n", sum.errors);
  if (!sum.topTools.empty()) {
    text += "\nTop tools:\n";
    for (const auto& row : sum.topTools) text += fmt::format("  {:3}  {}\n", row.Count, row.Name);
  }

  if (agentSession) {
    const agent::CostBreakdown c = agentSession->CostBreakdownReport();
    text += "\nCost & tokens:\n";
    text += "  Total: " + recapMoney(c.TotalCostUSD);
    if (c.Turns > 0) text += fmt::format("  ({} turns)", c.Turns);
    text += "\n";
    text += fmt::format("  Input:  {} tokens\n", formatTokenCount(c.InputTokens));
    text += fmt::format("  Output: {} tokens\n", formatTokenCount(c.OutputTokens));
    if (c.CacheReadTokens != 0) {
      text += fmt::format("  Cache read:  {} tokens\n", formatTokenCount(c.CacheReadTokens));
    }
    if (c.CacheWriteTokens != 0) {
      text += fmt::format("  Cache write: {} tokens\n", formatTokenCount(c.CacheWriteTokens));
    }
    const agent::ContextUsageInfo u = agentSession->ContextUsage();
    // This also guards the division below. With 50000 used of 200000 the line ends in "(25.0%)".
    if (u.window > 0) {
      text += fmt::format("  Context: {} / {} tokens ({:.1f}%)\n", recapTokens(u.used),
                          recapTokens(u.window),
                          static_cast<double>(u.used) * 100.0 / static_cast<double>(u.window));
    }
  }
  // Which section comes last depends on what is known, so the line feed is cut once at the end.
  trimTrailingNewlines(text);
  appendNotice(itemSystem, std::move(text));
  return nullptr;
}

// Reports ids and paths where "/recap" reports usage. Without a session record only the counts are
// shown, as runs and sub-agent traces are looked up by session id.
ui::Cmd model::handleTraceCommand() {
  std::string id;
  if (sess) {
    if (!saveState) saveState = std::make_shared<sessionSaveState>();
    std::lock_guard lock(saveState->mu);
    // The id is copied under the lock, so the disk reads further down run without holding it.
    id = sess->ID;
  }
  const session::Store store = session::Store::Default();
  std::string text = fmt::format("Session ID:   {}\n", sess ? id : "(none)");
  if (sess) text += fmt::format("Session file: {}\n", base::Join(store.Dir(), id + ".json"));

  const itemSummary sum = summarizeItems(items);
  text += fmt::format("Messages:     {}\n", sum.user + sum.assistant);
  text += fmt::format("Tool calls:   {}\n", sum.toolCalls);
  // Failed tool results are left out here; "/recap" includes them.
  text += fmt::format("Errors:       {}\n", sum.errorItems);

  if (sess) {
    // A ledger that cannot be read counts as having no runs, and the whole section is then
    // omitted.
    const runlog::Store ledger;
    // An empty id would list every session's runs.
    auto runs = id.empty() ? std::vector<runlog::Run>{}
                           : ledger.List(id).value_or(std::vector<runlog::Run>{});
    if (!runs.empty()) {
      text += fmt::format("\nRuns ({}):\n", runs.size());
      for (const auto& r : runs) {
        text += fmt::format("  {} [{}] seq={}{}\n", r.ID, r.Status, r.LastSequence,
                            r.Reason.empty() ? "" : " — " + r.Reason);
      }
    }
    auto traces = session::LoadSubAgentTraces(store, id);
    // A failed load and an empty list look the same to the user.
    if (!traces || traces->empty()) {
      text += "\nSub-agent traces: (none)\n";
    } else {
      text += fmt::format("\nSub-agent traces ({}):\n", traces->size());
      for (const auto& t : *traces) {
        text += fmt::format("  {} [{}] {}\n", t.ID, t.Status.empty() ? "unknown" : t.Status,
                            session::SubAgentTracePath(store, id, t.ID));
      }
    }
  }
  appendNotice(itemSystem, std::move(text));
  return nullptr;
}

}  // namespace lumect::tui
