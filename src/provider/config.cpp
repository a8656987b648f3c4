/*
 * Picks the name a provider goes by and compares two settings. Equality covers every field of
 * Config, SaveData included, so a new field must be added to operator== as well.
 */
#include "provider/config.h"

namespace lumect::provider {

std::string Config::EffectiveName() const {
  return DisplayName.empty() ? Type : DisplayName;
}

namespace {

bool SameExtraBody(const std::map<std::string, base::Json>& a,
                   const std::map<std::string, base::Json>& b) {
  // Equal sizes let the loop below test only ia for the end. Both maps are sorted by key, so equal
  // maps line up entry by entry.
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || base::SortKeys(ia->second) != base::SortKeys(ib->second)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// An unset optional differs from one set to false or 0, even where IsGzipEnabled() gives the same
// answer.
bool Config::operator==(const Config& o) const {
  return ReasoningLevels == o.ReasoningLevels && ModelContextWindow == o.ModelContextWindow &&
         Type == o.Type && DisplayName == o.DisplayName && BaseURL == o.BaseURL &&
         APIKey == o.APIKey && ModelID == o.ModelID && Region == o.Region &&
         MaxTokens == o.MaxTokens && Temperature == o.Temperature && TopP == o.TopP &&
         TopK == o.TopK && Stop == o.Stop && EnableThinking == o.EnableThinking &&
         EnableStreaming == o.EnableStreaming && EnableMultiTools == o.EnableMultiTools &&
         MaxRetries == o.MaxRetries && MaxRetriesTransient == o.MaxRetriesTransient &&
         HTTPTimeout == o.HTTPTimeout && GzipRequests == o.GzipRequests &&
         SameExtraBody(ExtraBody, o.ExtraBody) && SaveData == o.SaveData;
}

}  // namespace lumect::provider
