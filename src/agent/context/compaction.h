// Compaction: the history is replaced by the system prompt and one user message carrying a
// model-written summary, while the replaced history goes to an archive file the model can still
// read. When no summary can be made, recovery keeps the newest messages that fit behind a note
// pointing to the archive. The Session members live in turn/compaction_run.cpp; this header holds
// the pieces that work on plain inputs and the compactor the end-of-step check calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/context/context.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace lumect::agent {

class Session;

// The line range of one compaction segment in the session's trace file, and its title.
struct Subsession {
  int64_t StartLine = 0;
  int64_t EndLine = 0;
  std::string Title;

  bool operator==(const Subsession&) const = default;
};
void to_json(base::Json& j, const Subsession& s);
base::Status from_json(const base::Json& j, Subsession& s);

inline constexpr std::chrono::seconds kAutoCompactionLimit{480};
inline constexpr size_t kCompactionWholeToolResults = 5;
inline constexpr int64_t kRecoveryReserveTokens = 4000;
inline constexpr std::string_view kSummaryTitlePrefix = "SUBSESSION_TITLE:";
inline constexpr std::string_view kSummaryTruncatedNote =
    "\n\n[Summary truncated to fit context budget]";
// The failure of a compaction whose history was changed otherwise than by appending while the
// summary was made.
inline constexpr std::string_view kHistoryChangedDuringCompaction =
    "history changed during compaction; retry";

// The summary target in words for a window: window / 10 * 3 / 4, within 500 and 10000.
int64_t CompactionTargetWords(int64_t window);
// The fixed summary instruction with the target filled in.
std::string CompactionInstruction(int64_t targetWords);
// A copy for the summary request: the five newest tool results whole, older ones over 2000
// bytes cut with a note.
std::vector<provider::Message> TruncateForCompaction(std::vector<provider::Message> messages);
// At most 10 bytes a target word; cut at a line feed past half the limit when there is one.
std::string LimitSummary(std::string summary, int64_t targetWords);
// The title of a "SUBSESSION_TITLE: ..." first line, and the rest as the body. Without that
// line the title is empty and the body is the untouched summary.
std::pair<std::string, std::string> splitSubsessionTitle(std::string_view summary);
// Line count of a file (a last line without a line feed counts); 0 when it cannot be opened.
int64_t countFileLines(const std::string& path);
// A context with the parent's values but its own time limit, cancelled when the parent is
// explicitly cancelled (not when the parent's deadline passes). The stop function ends it.
std::pair<base::Context, base::CancelFunc> detachDeadline(const base::Context& parent,
                                                          std::chrono::nanoseconds limit);

// A summary failure: "compaction failed: <cause>", the cause kept in the chain.
base::Error compactionSummaryError(base::Error cause);
bool IsCompactionSummaryError(const base::Error& err);

// The sessions's compactor: automatic compaction with its events, and recovery.
class SessionCompactor final : public ContextCompactor {
 public:
  bool Compacting() const override { return compacting_.load(); }
  std::optional<base::Error> CompactWithEvents(Session& session, const base::Context& ctx,
                                               const std::string& reason, bool emitUsage) override;
  std::optional<base::Error> RecoverContext(Session& session, const base::Context& ctx) override;
  bool IsSummaryFailure(const base::Error& err) const override {
    return IsCompactionSummaryError(err);
  }

 private:
  std::atomic<bool> compacting_{false};
};
std::shared_ptr<ContextCompactor> NewSessionCompactor();

}  // namespace lumect::agent
