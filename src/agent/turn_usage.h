// Token counts and cost of one inference, or running totals of a conversation.
#pragma once

#include <cstdint>

#include "base/json.h"

namespace lumect::agent {

// Written to JSON with its field names as keys, in this order, every key always present; the
// cost events, the remote wire and saved analytics all read this shape.
struct TurnUsage {
  uint32_t ReasoningTokens = 0;
  uint32_t InputTokens = 0;
  uint32_t OutputTokens = 0;
  uint32_t CacheReadTokens = 0;
  uint32_t CacheWriteTokens = 0;
  double CostUSD = 0;

  bool operator==(const TurnUsage&) const = default;
};

inline void to_json(base::Json& j, const TurnUsage& u) {
  j = base::Json::object();
  base::Put(j, "ReasoningTokens", u.ReasoningTokens);
  base::Put(j, "InputTokens", u.InputTokens);
  base::Put(j, "OutputTokens", u.OutputTokens);
  base::Put(j, "CacheReadTokens", u.CacheReadTokens);
  base::Put(j, "CacheWriteTokens", u.CacheWriteTokens);
  base::Put(j, "CostUSD", u.CostUSD);
}

inline base::Status from_json(const base::Json& j, TurnUsage& u) {
  base::Decoder d(j);
  d.Get("ReasoningTokens", u.ReasoningTokens)
      .Get("InputTokens", u.InputTokens)
      .Get("OutputTokens", u.OutputTokens)
      .Get("CacheReadTokens", u.CacheReadTokens)
      .Get("CacheWriteTokens", u.CacheWriteTokens)
      .Get("CostUSD", u.CostUSD);
  return d.Finish();
}

}  // namespace lumect::agent
