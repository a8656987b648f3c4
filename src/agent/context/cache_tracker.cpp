#include "agent/context/cache_tracker.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "agent/context/cost.h"
#include "base/digest.h"
#include "base/random.h"

namespace lumect::agent {

namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

void FnvAdd(uint64_t& h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnvPrime;
  }
}

// The cost of re-processing the missed tokens as fresh input rather than reading them from the
// cache, at the report's prices.
double cacheMissCost(const provider::InferenceEvent& report, int64_t missedTokens) {
  provider::ModelPricing p = PricingForProvider(report.ProviderBaseURL, report.ModelID);
  if (missedTokens < 1 || !(p.InputPerMTok > 0)) return 0;
  int64_t uncached = std::max<int64_t>(
      0, static_cast<int64_t>(report.InputTokens) - static_cast<int64_t>(report.CacheReadTokens));
  double rate = p.InputPerMTok;
  if (uncached > 0) {
    rate += p.CacheWritePerMTok * static_cast<double>(report.CacheWriteTokens) /
            static_cast<double>(uncached);
  }
  double perMTok = std::max(0.0, rate - p.CacheReadPerMTok);
  return perMTok * static_cast<double>(missedTokens) / 1000000.0;
}

bool Visible(const CacheMiss& m, const config::CacheMissConfig& cfg) {
  bool cause = m.ModelChanged || m.Idle >= m.IdleThreshold;
  bool size = m.MissedTokens >= cfg.EffectiveNoticeTokens() ||
              m.EstimatedCostUSD >= cfg.EffectiveNoticeCostUSD();
  return cause && size;
}

}  // namespace

uint64_t FingerprintPrompt(std::string_view systemPrompt,
                           const std::vector<provider::ToolDef>& toolDefs) {
  std::vector<std::string_view> names;
  names.reserve(toolDefs.size());
  for (const auto& def : toolDefs) names.push_back(def.Name);
  std::sort(names.begin(), names.end());
  uint64_t h = kFnvOffset;
  FnvAdd(h, systemPrompt);
  for (std::string_view name : names) {
    FnvAdd(h, name);
    FnvAdd(h, std::string_view("\0", 1));
  }
  return h;
}

std::string formatCacheMissTokens(int64_t tokens) {
  if (tokens < 1000) return fmt::format("{}", tokens);
  if (tokens >= 1000000) return fmt::format("{:.1f}m", static_cast<double>(tokens) / 1000000.0);
  return fmt::format("{:.1f}k", static_cast<double>(tokens) / 1000.0);
}

std::string CacheMiss::Notice() const {
  std::string cause;
  if (ModelChanged) {
    cause = "Cache miss after model switch";
  } else if (Idle <= std::chrono::hours(1)) {
    if (Idle >= IdleThreshold) {
      double minutes = std::chrono::duration<double, std::ratio<60>>(Idle).count();
      cause = fmt::format("Cache miss after {:.0f}m idle", minutes);
    } else {
      cause = "Cache miss";
    }
  } else {
    cause = "Cache miss after idle";
  }
  std::string suffix;
  if (EstimatedCostUSD >= 0.01) suffix = fmt::format(" (~${:.2f})", EstimatedCostUSD);
  return fmt::format("{}: {} tokens re-processed as input{}.", cause,
                     formatCacheMissTokens(MissedTokens), suffix);
}

CacheTracker::CacheTracker(base::Clock& clock) : clock_(clock) {}

std::shared_ptr<CacheTracker> NewCacheTracker(base::Clock& clock) {
  return std::make_shared<CacheTracker>(clock);
}

std::optional<CacheMiss> CacheTracker::Record(uint64_t fingerprint,
                                              const provider::InferenceEvent* report,
                                              const config::CacheMissConfig& cfg) {
  if (report == nullptr) return std::nullopt;
  base::WallTime now = clock_.WallNow();
  std::lock_guard lock(mu_);
  std::optional<CacheRound> prev;
  if (baseline_) prev = rounds_[*baseline_];

  CacheRound round;
  round.Timestamp = now;
  round.CacheReadTokens = report->CacheReadTokens;
  round.CacheWriteTokens = report->CacheWriteTokens;
  round.InputTokens = report->InputTokens;
  round.PromptFingerprint = fingerprint;
  round.ModelID = report->ModelID;
  round.ProviderBaseURL = report->ProviderBaseURL;
  round.ExpectedHit = prev && prev->PromptFingerprint == fingerprint;
  round.ActualHit = report->CacheReadTokens != 0;
  round.ReportedCache = report->CacheReadTokens != 0 || report->CacheWriteTokens != 0 ||
                        (prev && prev->ReportedCache);
  round.UnexpectedBreak = round.ExpectedHit && report->CacheReadTokens == 0;
  rounds_.push_back(round);
  baseline_ = rounds_.size() - 1;

  if (!prev || !round.ExpectedHit || report->InputTokens == 0) return std::nullopt;
  if (cfg.EffectiveRequireCacheActivity() && !prev->ReportedCache) return std::nullopt;
  // Signed: a report that read more from the cache than the smaller input has missed nothing.
  int64_t missed = std::min<int64_t>(report->InputTokens, prev->InputTokens) -
                   static_cast<int64_t>(report->CacheReadTokens);
  if (missed <= cfg.EffectiveNoiseFloorTokens()) return std::nullopt;

  CacheMiss miss;
  miss.MissedTokens = missed;
  miss.EstimatedCostUSD = cacheMissCost(*report, missed);
  auto idle = std::chrono::duration_cast<std::chrono::nanoseconds>(now - prev->Timestamp);
  miss.Idle = std::max(idle, std::chrono::nanoseconds::zero());
  miss.IdleThreshold = cfg.EffectiveIdleThreshold();
  miss.ModelChanged =
      cfg.EffectiveNotifyOnModelSwitch() &&
      (report->ModelID != prev->ModelID || report->ProviderBaseURL != prev->ProviderBaseURL);
  if (!Visible(miss, cfg)) return std::nullopt;
  return miss;
}

void CacheTracker::ResetBaseline() {
  std::lock_guard lock(mu_);
  baseline_.reset();
}

CacheStats CacheTracker::Stats(std::string_view modelID) const {
  provider::ModelPricing p = PricingForModel(modelID);
  std::lock_guard lock(mu_);
  CacheStats s;
  s.TotalRounds = static_cast<int64_t>(rounds_.size());
  bool priced = p.InputPerMTok > 0 && p.CacheReadPerMTok >= 0;
  for (const auto& r : rounds_) {
    if (r.ActualHit) {
      ++s.CacheHits;
      if (priced) {
        s.EstimatedSavings += static_cast<double>(r.CacheReadTokens) *
                              (p.InputPerMTok - p.CacheReadPerMTok) / 1000000.0;
      }
    } else {
      ++s.CacheMisses;
    }
    if (r.UnexpectedBreak) ++s.UnexpectedBreaks;
  }
  return s;
}

std::vector<CacheRound> CacheTracker::Rounds() const {
  std::lock_guard lock(mu_);
  return rounds_;
}

std::string PromptCacheKeyFor(std::string_view sessionID, std::string& fallbackKey) {
  if (!sessionID.empty()) return "lumect-" + base::Sha256Hex(sessionID);
  if (fallbackKey.empty()) {
    static constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    // 256 is a multiple of 32, so the low five bits of a random byte are uniform.
    std::string bytes = base::RandomBytes(26);
    std::string key = "lumect-";
    for (unsigned char b : bytes) key.push_back(kBase32[b & 31]);
    fallbackKey = std::move(key);
  }
  return fallbackKey;
}

}  // namespace lumect::agent
