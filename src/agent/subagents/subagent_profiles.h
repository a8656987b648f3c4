// Which model connection a delegated child talks to: a named sub-agent profile (the delegate
// call's "profile" argument, or a "$name" mention in the user's latest message about delegating)
// and the call's own "provider", "model" and "effort" overrides.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "base/error.h"
#include "config/config.h"
#include "provider/config.h"
#include "tools/tool.h"

namespace lumect::agent {

// Connection name to provider settings, built for one delegate call.
using ConnectionTable = std::map<std::string, provider::Config>;

// The trimmed "profile" argument without its leading "$" and "@"; nullopt when it is absent,
// not a string or blank.
std::optional<std::string> ExplicitProfileArgument(const tools::Args& args);
// Whether "provider", "model" or "effort" is a string that is not blank: explicit overrides turn
// the mention scan off.
bool HasDelegateOverride(const tools::Args& args);
// The last mention in the text whose name is a profile, when the text speaks of delegating
// ("subagent", "sub-agent" or "delegate", in any case). With allowAt a mention may start with "@"
// too, but must then be followed by white space, one of ",;!?." or the end.
std::optional<std::string> FindProfileMention(std::string_view text,
                                              const SubagentProfileMap& profiles, bool allowAt);
// The error for a profile name that is not configured.
base::Error UnknownProfileError(std::string_view name, const SubagentProfileMap& profiles);

// The seven reasoning effort names.
bool IsReasoningEffortName(std::string_view effort);

struct DelegateConfig {
  provider::Config cfg;
  bool changed = false;
};
// The child's provider settings after the call's overrides; the base unchanged (changed false)
// when the call gives none. table may be null (no "provider" was given).
base::Result<DelegateConfig> resolveDelegateConfig(const tools::Args& args,
                                                   const ConnectionTable* table,
                                                   const provider::Config& base);
// The table of a delegate call's "provider" override: the saved connections and the active
// provider under its display name (or type).
ConnectionTable DelegateConnectionTable(const config::Config& cfg);

}  // namespace lumect::agent
