// Money and time of model requests: prices, the cost of one inference, the turn and session
// totals, the cost breakdown report, and the response-metrics timer.
//
// The session keeps one CostTotals under its lock. The turn engine calls, under that lock,
//   EnsureInteraction at the start of a turn, BeginInteraction where a prompt starts one,
//   ApplyInferenceCost at every inference-end report (then, after the lock: context usage,
//   EventCost from the result when Priced, EventCacheMiss when CacheMissNotice is set),
//   ResponseMetricsFor when it appends the turn's final answer,
// and CostBreakdownReport for the report of the same name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "agent/turn_usage.h"
#include "base/clock.h"
#include "config/config.h"
#include "provider/message.h"
#include "provider/model_metadata.h"
#include "provider/stream.h"

namespace lumect::agent {

class CacheTracker;

// Prices in US dollars per million tokens of the profile resolved for the base URL and model id;
// all zero for a model whose price is not known (a local or unlisted model), so that no cost is
// made up for it.
provider::ModelPricing PricingForProvider(std::string_view baseURL, std::string_view modelID);
// Whether the price of the model is known (listed, or free by its service's rule).
bool PriceKnownFor(std::string_view baseURL, std::string_view modelID);
// The same with an empty base URL.
provider::ModelPricing PricingForModel(std::string_view modelID);
// True for models of the kelpmoor service whose four prices are all zero: they cost nothing
// whatever the service reports.
bool IsKelpmoorFreeModel(std::string_view baseURL, std::string_view modelID);
// Tokens times price per million, summed over the four kinds.
double CalculateCost(const provider::ModelPricing& pricing, uint64_t inputTokens,
                     uint64_t outputTokens, uint64_t cacheReadTokens, uint64_t cacheWriteTokens);
// "$0.00" below half a cent, else "$%.2f".
std::string FormatCost(double usd);

// The session's cost and token totals and its response-metrics timer; guarded by the session lock.
struct CostTotals {
  double turnCostUSD = 0;     // since the current turn began
  double sessionCostUSD = 0;  // the whole conversation
  // Token totals of the conversation; CostUSD is left as LoadAnalytics set it.
  TurnUsage sessionTokens;
  int64_t costTurns = 0;  // priced inferences
  std::string lastModelID;
  std::string lastProviderBaseURL;
  std::optional<base::TimePoint> interactionStarted;  // none before the first interaction
  uint64_t interactionOutput = 0;                     // output tokens since then
  int64_t noRealTokenCount = 0;  // inference reports in a row without token counts
};

// What one inference report did to the totals.
struct InferenceCost {
  // The report carried input tokens or a server cost: it was priced and a cost event follows.
  bool Priced = false;
  // The report carried input tokens: the context accounting takes input + output as the real
  // count (lastInputTokens, not estimated).
  bool RealTokenCounts = false;
  // Filled when Priced: the figures of the cost event.
  double TurnCostUSD = 0;
  double SessionCostUSD = 0;
  TurnUsage Usage;          // the report's five counts, CostUSD this request's cost
  TurnUsage SessionTokens;  // the session totals after the report
  int64_t SessionTurns = 0;
  // The prompt-cache notice to emit as EventCacheMiss, when the tracker found a miss worth it.
  std::optional<std::string> CacheMissNotice;
};

// The cost rule of one inference-end report, under the session lock. tracker may be null; the
// round it records is fingerprinted from the system prompt and the tool definitions last sent.
// Logs the warning about missing token counts at the third report in a row without them.
InferenceCost ApplyInferenceCost(CostTotals& totals, const provider::InferenceEvent& report,
                                 CacheTracker* tracker, std::string_view systemPrompt,
                                 const std::vector<provider::ToolDef>& toolDefs,
                                 const config::CacheMissConfig& cacheMissCfg);

// Starts an interaction: a prompt, or a message added from outside a turn.
void BeginInteraction(CostTotals& totals, base::TimePoint now);
// At the start of a turn: begins one when none has begun (a sub-agent's first turn, a Resume
// before any prompt).
void EnsureInteraction(CostTotals& totals, base::TimePoint now);
// The metrics of the turn's final answer: output tokens and whole milliseconds since the
// interaction began (0 when none has).
provider::ResponseMetrics ResponseMetricsFor(const CostTotals& totals, base::TimePoint now);

// Under the session lock; takes the tracker's lock inside it. tracker may be null.
CostBreakdown CostBreakdownReport(const CostTotals& totals, const CacheTracker* tracker);

}  // namespace lumect::agent
