// The records that the events and the front-facing interfaces carry: approval scopes and
// answers, the task checklist, context and cost figures, the session's settings and its snapshot
// for remote clients, and the callbacks a front end installs. They sit beneath the rest of the
// agent so a front end reaches them without the session's internals.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "provider/message.h"

namespace lumect::agent {

class ChildInfo;

// The error events of entry points that cannot start a turn.
inline constexpr std::string_view kTurnAlreadyRunning =
    "a turn is already running; wait for it to end or cancel it";
inline constexpr std::string_view kSessionClosed = "the session is closed";

// Sub-agent profile name to its settings.
using SubagentProfileMap = std::map<std::string, config::SubagentProfile>;

// What an "always allow" answer covers (approval_scopes.h builds them).
struct ApprovalScope {
  std::string Key;
  std::string Label;

  bool operator==(const ApprovalScope&) const = default;
};
void to_json(base::Json& j, const ApprovalScope& s);
base::Status from_json(const base::Json& j, ApprovalScope& s);

// The front end's answer to an approval request.
struct ApprovalResponse {
  bool Approved = false;
  bool AlwaysAllow = false;
  bool AlwaysAllowScoped = false;
  std::string Message;

  bool operator==(const ApprovalResponse&) const = default;
};

// "pending", "in_progress", "completed", "stopped", or any other text the model sets.
using TaskStatus = std::string;

struct Task {
  int64_t ID = 0;
  std::string Description;
  TaskStatus Status;
  std::string Output;  // left out of the JSON when empty

  bool operator==(const Task&) const = default;
};
void to_json(base::Json& j, const Task& t);
base::Status from_json(const base::Json& j, Task& t);

// Used tokens, the provider's window and whether the figure is an estimate.
struct ContextUsageInfo {
  int64_t used = 0;
  int64_t window = 0;
  bool estimated = false;

  bool operator==(const ContextUsageInfo&) const = default;
};

// The session's totals by token kind with their costs at the last model's prices, and the
// prompt-cache figures.
struct CostBreakdown {
  uint32_t ReasoningTokens = 0;
  double TotalCostUSD = 0;
  uint32_t InputTokens = 0;
  uint32_t OutputTokens = 0;
  uint32_t CacheReadTokens = 0;
  uint32_t CacheWriteTokens = 0;
  double InputCostUSD = 0;
  double OutputCostUSD = 0;
  double CacheReadCost = 0;
  double CacheWriteCost = 0;
  int64_t Turns = 0;
  std::string ModelID;
  // False when the model's price is not known (no table entry and no cost from the server): the
  // costs above are then 0 rather than a guess.
  bool PriceKnown = true;
  int64_t CacheHits = 0;
  int64_t CacheMisses = 0;
  int64_t UnexpectedBreaks = 0;
  double CacheSavingsUSD = 0;

  bool operator==(const CostBreakdown&) const = default;
};

// A snapshot of the session for remote clients and the desktop program.
struct RemoteMetadata {
  std::string SessionID;  // left out when empty
  std::string ProviderName;
  std::string ModelID;  // left out when empty
  std::string WorkingDir;
  std::string State;
  bool PlanMode = false;
  bool ExploreMode = false;
  bool InWorktree = false;
  std::string WorktreePath;    // left out when empty
  std::string WorktreeBranch;  // left out when empty
  int64_t MessageCount = 0;

  bool operator==(const RemoteMetadata&) const = default;
};
void to_json(base::Json& j, const RemoteMetadata& m);
base::Status from_json(const base::Json& j, RemoteMetadata& m);

// The policy a front end sets (and the live configuration refreshes); read and written as a whole
// under the session lock.
struct SessionSettings {
  bool AutoApprove = false;
  config::ToolsConfig ToolsConfig;
  config::HooksConfig Hooks;
  std::map<std::string, config::SubagentProfile> SubagentProfiles;
  bool AllowAtProfileMentions = false;
  config::CompactionConfig CompactionCfg;
  config::CacheMissConfig CacheMissCfg;
  bool SaveData = false;
  bool NoIncludeThinking = false;
  int ThinkingStaleness = 0;
  int ThinkingRetentionTurns = 0;
  bool DisableRetries = false;
  // Steering through EventSteeringRequest at every steering point.
  bool SteeringEvents = false;
};

// A delegated child's id mapped to its record.
using ChildTable = std::map<std::string, std::shared_ptr<ChildInfo>>;

using MessagesChangedFunc = std::function<void(const std::vector<provider::Message>&)>;
using CheckpointFunc = std::function<base::Status(const std::vector<provider::Message>&)>;
using CompactedFunc = std::function<void(const std::string&)>;
using SteeringBoundaryFunc = std::function<bool()>;

}  // namespace lumect::agent
