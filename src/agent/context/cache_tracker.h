// Prompt-cache tracking: a record of every priced request's cache figures, the decision that a
// request missed the cache for a reason worth telling the user (idle too long, model changed),
// the notice text, the sums for the cost report, and the prompt-cache key of a session.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "provider/message.h"
#include "provider/stream.h"

namespace lumect::agent {

// One priced request.
struct CacheRound {
  base::WallTime Timestamp;
  int64_t CacheReadTokens = 0;
  int64_t CacheWriteTokens = 0;
  int64_t InputTokens = 0;
  uint64_t PromptFingerprint = 0;
  std::string ModelID;
  std::string ProviderBaseURL;
  // Cache activity seen in this round or any earlier one since the baseline was last reset.
  bool ReportedCache = false;
  bool ExpectedHit = false;      // same fingerprint as the previous round
  bool ActualHit = false;        // the service read from its cache
  bool UnexpectedBreak = false;  // a hit was expected and none came

  bool operator==(const CacheRound&) const = default;
};

// A miss worth a notice.
struct CacheMiss {
  int64_t MissedTokens = 0;
  double EstimatedCostUSD = 0;
  std::chrono::nanoseconds Idle{0};           // since the previous round, never negative
  std::chrono::nanoseconds IdleThreshold{0};  // the effective threshold
  bool ModelChanged = false;

  // "Cache miss after 7m idle: 45.2k tokens re-processed as input (~$0.14)."
  std::string Notice() const;
};

struct CacheStats {
  int64_t TotalRounds = 0;
  int64_t CacheHits = 0;
  int64_t CacheMisses = 0;
  int64_t UnexpectedBreaks = 0;
  double EstimatedSavings = 0;  // US dollars

  bool operator==(const CacheStats&) const = default;
};

// FNV-1a (64-bit) over the system prompt, then each tool name in ascending byte order followed by
// a zero byte. Descriptions, schemas and the order the tools were sent in do not count.
uint64_t FingerprintPrompt(std::string_view systemPrompt,
                           const std::vector<provider::ToolDef>& toolDefs);

// "999", "1.5k", "2.5m".
std::string formatCacheMissTokens(int64_t tokens);

// The rounds of one session. Thread-safe; its lock is always taken after the session lock.
class CacheTracker {
 public:
  explicit CacheTracker(base::Clock& clock = base::RealClock());
  CacheTracker(const CacheTracker&) = delete;
  CacheTracker& operator=(const CacheTracker&) = delete;

  // Records a round at the current time; a miss worth a notice is returned. Without a report
  // nothing is recorded.
  std::optional<CacheMiss> Record(uint64_t fingerprint, const provider::InferenceEvent* report,
                                  const config::CacheMissConfig& cfg = {});
  // The next round has no predecessor (after the history was rewritten).
  void ResetBaseline();
  // Counts over every round, and the savings at the prices of this model.
  CacheStats Stats(std::string_view modelID) const;
  std::vector<CacheRound> Rounds() const;

 private:
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::vector<CacheRound> rounds_;
  std::optional<size_t> baseline_;  // index into rounds_
};

std::shared_ptr<CacheTracker> NewCacheTracker(base::Clock& clock = base::RealClock());

// The prompt-cache key of a root session: "lumect-" and the SHA-256 of the session id in hex;
// without a session id, a random fallback key made on first use and kept in fallbackKey. Call
// under the session lock; a sub-agent uses its root session's key instead.
std::string PromptCacheKeyFor(std::string_view sessionID, std::string& fallbackKey);

}  // namespace lumect::agent
