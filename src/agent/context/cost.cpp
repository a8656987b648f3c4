/*
 * Turns inference reports into money and keeps the running totals. ApplyInferenceCost picks the
 * cost of one report, adds it to the caller's CostTotals, feeds the cache tracker if there is one,
 * and returns a copy of the new figures. CostBreakdownReport later reads the same totals and
 * prices the summed tokens afresh. The interaction functions share the start time and output count
 * that ApplyInferenceCost advances. Nothing here takes the session lock, so the caller must hold
 * it.
 */
#include "agent/context/cost.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "agent/context/cache_tracker.h"
#include "base/log.h"
#include "provider/endpoints.h"

namespace lumect::agent {

namespace {

// Session totals are 32-bit in every stored and wire form; a very long session stops at the
// largest count instead of wrapping round to a small one.
uint32_t SaturatingAdd(uint32_t a, uint32_t b) {
  // Unsigned addition wraps on overflow, and a wrapped sum is smaller than either operand:
  // 4294967290 + 100 gives 94, which is below a, so the maximum is returned.
  uint32_t sum = a + b;
  return sum < a ? std::numeric_limits<uint32_t>::max() : sum;
}

double PerMillion(uint64_t tokens, double pricePerMTok) {
  return static_cast<double>(tokens) * pricePerMTok / 1000000.0;
}

}  // namespace

// The check comes first because a profile with fallback pricing may still carry prices, and those
// must not be charged.
provider::ModelPricing PricingForProvider(std::string_view baseURL, std::string_view modelID) {
  if (!PriceKnownFor(baseURL, modelID)) return {};
  return provider::ResolveModelProfile("", baseURL, modelID).Pricing;
}

bool PriceKnownFor(std::string_view baseURL, std::string_view modelID) {
  provider::ModelProfile profile = provider::ResolveModelProfile("", baseURL, modelID);
  // Only a pricing entry marked as fallback makes the price unknown; a profile with no entry for
  // the field counts as known.
  auto source = profile.Sources.find(std::string(provider::kFieldPricing));
  return source == profile.Sources.end() || source->second != provider::kSourceFallback;
}

provider::ModelPricing PricingForModel(std::string_view modelID) {
  return PricingForProvider("", modelID);
}

bool IsKelpmoorFreeModel(std::string_view baseURL, std::string_view modelID) {
  provider::ModelProfile profile = provider::ResolveModelProfile("", baseURL, modelID);
  // Reads the profile's prices directly. PricingForProvider returns zeros for an unknown price,
  // which would make an unlisted model of this service look free.
  const provider::ModelPricing& p = profile.Pricing;
  return profile.Endpoint.IsDomain(provider::endpoints::kKelpmoorDomain) && p.InputPerMTok == 0 &&
         p.OutputPerMTok == 0 && p.CacheReadPerMTok == 0 && p.CacheWritePerMTok == 0;
}

// The four counts are charged side by side and cached tokens are not taken out of the input. At
// prices of 3, 0.3 and 3.75, 1000 input tokens with a million read and a million written cost
// 0.003 + 0.3 + 3.75.
double CalculateCost(const provider::ModelPricing& pricing, uint64_t inputTokens,
                     uint64_t outputTokens, uint64_t cacheReadTokens, uint64_t cacheWriteTokens) {
  return PerMillion(inputTokens, pricing.InputPerMTok) +
         PerMillion(outputTokens, pricing.OutputPerMTok) +
         PerMillion(cacheReadTokens, pricing.CacheReadPerMTok) +
         PerMillion(cacheWriteTokens, pricing.CacheWritePerMTok);
}

std::string FormatCost(double usd) {
  // Also catches negative amounts, so -3 prints as "$0.00".
  if (usd < 0.005) return "$0.00";
  return fmt::format("${:.2f}", usd);
}

InferenceCost ApplyInferenceCost(CostTotals& totals, const provider::InferenceEvent& report,
                                 CacheTracker* tracker, std::string_view systemPrompt,
                                 const std::vector<provider::ToolDef>& toolDefs,
                                 const config::CacheMissConfig& cacheMissCfg) {
  InferenceCost out;
  // Added before the early return, so that replies without token counts still show in the response
  // metrics.
  totals.interactionOutput += report.OutputTokens;

  // Output tokens alone do not make a report priceable. The negated comparison also sends a
  // negative or NaN server cost down this path.
  if (report.InputTokens == 0 && !(report.ServerCostUSD > 0)) {
    ++totals.noRealTokenCount;
    // A report without a model id must not erase the last known one, which the warning and the
    // breakdown use.
    if (!report.ModelID.empty()) {
      totals.lastModelID = report.ModelID;
      totals.lastProviderBaseURL = report.ProviderBaseURL;
    }
    // Equality makes the warning appear once per run: the fourth report in a row is silent, and a
    // new run after a reset can warn again.
    if (totals.noRealTokenCount == 3) {
      base::LogWarn("provider not reporting token counts — using estimates for compaction",
                    {{"model", totals.lastModelID}});
    }
    return out;
  }

  out.Priced = true;
  // A report with just a server cost is priced but leaves the run of missing counts as it is.
  if (report.InputTokens > 0) {
    out.RealTokenCounts = true;
    totals.noRealTokenCount = 0;
  }
  totals.lastModelID = report.ModelID;
  totals.lastProviderBaseURL = report.ProviderBaseURL;

  double cost = 0;
  // The order decides the cost: a free model stays at 0 even if the service reports 0.5, then a
  // positive server cost wins, and the price table comes last.
  if (IsKelpmoorFreeModel(report.ProviderBaseURL, report.ModelID)) {
    cost = 0;
  } else if (report.ServerCostUSD > 0) {
    cost = report.ServerCostUSD;
  } else {
    cost = CalculateCost(PricingForProvider(report.ProviderBaseURL, report.ModelID),
                         report.InputTokens, report.OutputTokens, report.CacheReadTokens,
                         report.CacheWriteTokens);
  }

  totals.turnCostUSD += cost;
  totals.sessionCostUSD += cost;
  // Counts reports priced at zero too, which lets the breakdown tell them from a session with
  // nothing priced.
  totals.costTurns += 1;
  // The five counts are advanced below, but CostUSD in this record is left alone.
  TurnUsage& st = totals.sessionTokens;
  st.ReasoningTokens = SaturatingAdd(st.ReasoningTokens, report.ReasoningTokens);
  st.InputTokens = SaturatingAdd(st.InputTokens, report.InputTokens);
  st.OutputTokens = SaturatingAdd(st.OutputTokens, report.OutputTokens);
  st.CacheReadTokens = SaturatingAdd(st.CacheReadTokens, report.CacheReadTokens);
  st.CacheWriteTokens = SaturatingAdd(st.CacheWriteTokens, report.CacheWriteTokens);

  if (tracker != nullptr) {
    uint64_t fingerprint = FingerprintPrompt(systemPrompt, toolDefs);
    if (auto miss = tracker->Record(fingerprint, &report, cacheMissCfg)) {
      out.CacheMissNotice = miss->Notice();
    }
  }

  // Copied after the additions, so the returned totals include this report.
  out.TurnCostUSD = totals.turnCostUSD;
  out.SessionCostUSD = totals.sessionCostUSD;
  // Filled by position, so the values must follow the field order of TurnUsage.
  out.Usage = TurnUsage{report.ReasoningTokens, report.InputTokens,      report.OutputTokens,
                        report.CacheReadTokens, report.CacheWriteTokens, cost};
  out.SessionTokens = totals.sessionTokens;
  out.SessionTurns = totals.costTurns;
  return out;
}

// Resets just the timer and its output count; costs and session tokens carry on.
void BeginInteraction(CostTotals& totals, base::TimePoint now) {
  totals.interactionStarted = now;
  totals.interactionOutput = 0;
}

void EnsureInteraction(CostTotals& totals, base::TimePoint now) {
  if (!totals.interactionStarted) BeginInteraction(totals, now);
}

provider::ResponseMetrics ResponseMetricsFor(const CostTotals& totals, base::TimePoint now) {
  provider::ResponseMetrics m;
  m.Tokens = totals.interactionOutput;
  if (totals.interactionStarted) {
    // The cast drops the fraction: 1750.9 ms becomes 1750.
    m.DurationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *totals.interactionStarted)
            .count();
  }
  return m;
}

// The cost per kind applies the last model's table prices to all session tokens, while
// TotalCostUSD is what was charged. They need not add up after a model change or a server-reported
// cost.
CostBreakdown CostBreakdownReport(const CostTotals& totals, const CacheTracker* tracker) {
  provider::ModelPricing p = PricingForProvider(totals.lastProviderBaseURL, totals.lastModelID);
  const TurnUsage& st = totals.sessionTokens;
  CostBreakdown b;
  b.ReasoningTokens = st.ReasoningTokens;
  b.TotalCostUSD = totals.sessionCostUSD;
  b.InputTokens = st.InputTokens;
  b.OutputTokens = st.OutputTokens;
  b.CacheReadTokens = st.CacheReadTokens;
  b.CacheWriteTokens = st.CacheWriteTokens;
  b.InputCostUSD = PerMillion(st.InputTokens, p.InputPerMTok);
  b.OutputCostUSD = PerMillion(st.OutputTokens, p.OutputPerMTok);
  b.CacheReadCost = PerMillion(st.CacheReadTokens, p.CacheReadPerMTok);
  b.CacheWriteCost = PerMillion(st.CacheWriteTokens, p.CacheWritePerMTok);
  b.Turns = totals.costTurns;
  b.ModelID = totals.lastModelID;
  // A server's own cost is a known price whatever the table says.
  b.PriceKnown = totals.sessionCostUSD > 0 || totals.costTurns == 0 ||
                 PriceKnownFor(totals.lastProviderBaseURL, totals.lastModelID);
  if (tracker != nullptr) {
    // The cache figures are those of the last model, not of the whole session.
    CacheStats s = tracker->Stats(totals.lastModelID);
    b.CacheHits = s.CacheHits;
    b.CacheMisses = s.CacheMisses;
    b.UnexpectedBreaks = s.UnexpectedBreaks;
    b.CacheSavingsUSD = s.EstimatedSavings;
  }
  return b;
}

}  // namespace lumect::agent
