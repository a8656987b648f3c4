// Context accounting: how much of the model's window the history fills, when the session must
// compact it, and the size guards on tool results. Everything here works on explicit inputs; the
// Session holds a ContextAccount under its lock and wires these functions into its turn engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.h"
#include "agent/records.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "provider/message.h"

namespace lumect::agent {

class Session;

// A tool result longer than this is cut before it enters the history.
inline constexpr size_t kMaxToolResultBytes = 50000;
// Older tool results are cut to this many bytes when the history is trimmed.
inline constexpr size_t kTrimmedToolResultBytes = 2000;
inline constexpr std::string_view kTrimmedForCompactionNote =
    "\n\n[... truncated for compaction ...]";

// The text cut to at most maxBytes bytes, never inside a character.
std::string truncateRuneSafe(std::string_view text, size_t maxBytes);
// At most 50000 bytes and the note "\n\n[... result truncated from %d to %d chars ...]".
std::string TruncateOversizedResult(std::string text);

// The used-token figure the session keeps (under the session lock).
struct ContextAccount {
  int64_t lastInputTokens = 0;  // 0: no figure is held, so the history is estimated on demand
  bool lastInputTokensEstimated = false;

  bool operator==(const ContextAccount&) const = default;
};

// An inference reported its token counts: the provider's own figure replaces any estimate.
void NoteInferenceTokens(ContextAccount& account, int64_t inputTokens, int64_t outputTokens);
// A tool result of resultBytes bytes joined the history; a third of a byte stands in for a
// token until the next real count. Nothing changes while no figure is held.
void NoteToolResultAppended(ContextAccount& account, size_t resultBytes);
// The history was replaced (compaction, recovery) or cleared: the figure becomes its estimate.
void NoteHistoryReplaced(ContextAccount& account, const std::vector<provider::Message>& history);

// The held figure, or the estimate of the whole history when none is held.
ContextUsageInfo ComputeContextUsage(const ContextAccount& account,
                                     const std::vector<provider::Message>& history, int64_t window);
// Whole percentage 0 to 100; 0 without a window.
int64_t ContextPercentOf(const ContextUsageInfo& usage);
// The payload of EventContextUsage. Its percentage is not capped, so an overfull window shows.
ContextData ContextUsageData(const ContextUsageInfo& usage);

// Compaction thresholds in percent. Configured values above 0 win; otherwise the defaults drop
// once more than 100000 tokens are in use (whatever the window) and again with save-data.
struct ContextThresholds {
  int soft = 0;
  int hard = 0;

  bool operator==(const ContextThresholds&) const = default;
};
ContextThresholds ThresholdsFor(const config::CompactionConfig& cfg, bool saveData,
                                int64_t usedTokens);

// Cuts every tool result but the keep newest to 2000 bytes and a note, and corrects the figure
// (a fresh estimate when the saving would not leave it above 0). The caller holds the session
// lock and tells OnMessagesChanged when trimmed is above 0.
struct TrimOutcome {
  int trimmed = 0;
  int64_t savedTokens = 0;

  bool operator==(const TrimOutcome&) const = default;
};
TrimOutcome trimToolResults(std::vector<provider::Message>& history, ContextAccount& account,
                            size_t keep);

// --- the end-of-step check --------------------------------------------------------------------

// What the check reads from the session in one go.
struct ContextSafetyInputs {
  ContextUsageInfo usage;
  config::CompactionConfig cfg;
  bool saveData = false;
  bool child = false;       // a sub-agent session
  bool compacting = false;  // an automatic compaction is already running
};

enum class ContextAction {
  None,       // nothing to do
  EmitUsage,  // a root session past its soft threshold: tell the front end, nothing more
  Compact,    // compact now (a child's soft compaction, or anyone past the hard threshold)
};

struct ContextDecision {
  ContextAction action = ContextAction::None;
  int64_t percent = 0;
  ContextThresholds thresholds;
  // Compact only: the reason the compaction events carry.
  std::string reason;
  // Compact only: a child's soft compaction, whose summary failure is only logged.
  bool childSoft = false;
};

// The decision alone, without side effects.
ContextDecision DecideContextAction(const ContextSafetyInputs& in);

// What the check needs from a session. The Session's implementation forwards compaction and
// recovery to its ContextCompactor.
class ContextSafetyHost {
 public:
  virtual ~ContextSafetyHost() = default;
  virtual ContextSafetyInputs ReadContextInputs() = 0;
  virtual void EmitContextUsage() = 0;
  virtual void EmitEvent(Event event) = 0;
  // Compaction with its start and end events.
  virtual std::optional<base::Error> CompactWithEvents(const base::Context& ctx,
                                                       const std::string& reason,
                                                       bool emitUsage) = 0;
  // Keeps the newest messages that fit behind a note pointing to the archive.
  virtual std::optional<base::Error> RecoverContext(const base::Context& ctx) = 0;
  // Whether a compaction failure means the model could not summarise (then recovery may help).
  virtual bool IsSummaryFailure(const base::Error& err) const = 0;
};

// The check the turn engine runs at the end of every step: compacts when a threshold is crossed,
// recovers from the archive when the summary fails, and returns only the errors that must end
// the turn.
std::optional<base::Error> checkContextSafety(const base::Context& ctx, ContextSafetyHost& host);

// Compaction and recovery as the session calls them. The default does nothing and succeeds, so a
// session without a compactor only reports its usage.
class ContextCompactor {
 public:
  virtual ~ContextCompactor() = default;
  // True while an automatic compaction of this session runs (turn task only).
  virtual bool Compacting() const { return false; }
  virtual std::optional<base::Error> CompactWithEvents(Session&, const base::Context&,
                                                       const std::string& /*reason*/,
                                                       bool /*emitUsage*/) {
    return std::nullopt;
  }
  virtual std::optional<base::Error> RecoverContext(Session&, const base::Context&) {
    return std::nullopt;
  }
  virtual bool IsSummaryFailure(const base::Error&) const { return false; }
};

// The recovery's events and messages.
inline constexpr std::string_view kRecoveryReasonSuffix = " — recovering from trajectory archive";
inline constexpr std::string_view kRecoveredSummary =
    "Context recovered from archive after summarization failed";

}  // namespace lumect::agent
