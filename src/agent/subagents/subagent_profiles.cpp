/*
 * Works out which profile a delegate call asks for and lays the call's "provider", "model" and
 * "effort" strings over a base config. A profile comes from the argument or, failing that, from a
 * scan of user text for mentions. The functions keep no state and take no lock, so a caller that
 * passes in a session's own map or messages holds that session's lock meanwhile. Bad input comes
 * back as an error value that quotes it.
 */
#include "agent/subagents/subagent_profiles.h"

#include <array>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "provider/registry.h"

namespace lumect::agent {

namespace {

constexpr std::array<std::string_view, 7> kEfforts = {"none", "minimal", "low", "medium",
                                                      "high", "xhigh",   "max"};

// White space as the mention patterns see it: tab, line feed, form feed, carriage return, space.
bool MentionSpace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
bool Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool NameChar(char c) {
  return Letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool Terminator(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case ',':
    case ';':
    case '!':
    case '?':
    case '.':
      return true;
    default:
      return false;
  }
}

// Every mention in the text, in order: a sigil at the start or after white space, a letter, then
// letters, digits, "_" and "-". A "$" mention ends on a word boundary (so trailing dashes are not
// part of it); with allowAt an "@" mention counts as well, but only before a terminator.
std::vector<std::string> Mentions(std::string_view text, bool allowAt) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char sigil = text[i];
    if (sigil != '$' && !(allowAt && sigil == '@')) continue;
    // In "x$luna" a letter stands before the sigil, so nothing is taken. "$$luna" gives nothing
    // either: the first "$" has no letter after it, the second no white space before it.
    if (i > 0 && !MentionSpace(text[i - 1])) continue;
    size_t start = i + 1;
    if (start >= text.size() || !Letter(text[start])) continue;
    size_t end = start;
    while (end < text.size() && NameChar(text[end])) ++end;
    // With allowAt the terminator rule holds for "$" mentions too: "$luna's" yields "luna" without
    // it and nothing with it.
    if (allowAt) {
      if (end < text.size() && !Terminator(text[end])) {
        i = end - 1;
        continue;
      }
    } else {
      // The greedy name is followed by a non-word byte; the boundary falls after its last word
      // character.
      while (text[end - 1] == '-') --end;
    }
    // Trimming cannot eat the whole name, which begins with a letter: "$luna--" gives "luna".
    out.emplace_back(text.substr(start, end - start));
    i = end - 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> ExplicitProfileArgument(const tools::Args& args) {
  auto profile = tools::StringArg(args, "profile");
  if (!profile) return std::nullopt;
  std::string_view name = base::TrimSpace(*profile);
  if (name.empty()) return std::nullopt;
  while (!name.empty() && (name.front() == '$' || name.front() == '@')) name.remove_prefix(1);
  // An argument made up of sigils alone gives an empty name, not nullopt, so it still counts as an
  // explicit request.
  return std::string(name);
}

bool HasDelegateOverride(const tools::Args& args) {
  for (const char* key : {"provider", "model", "effort"}) {
    auto value = tools::StringArg(args, key);
    if (value && !base::TrimSpace(*value).empty()) return true;
  }
  return false;
}

std::optional<std::string> FindProfileMention(std::string_view text,
                                              const SubagentProfileMap& profiles, bool allowAt) {
  // The lowered copy serves this keyword test alone. Mentions are read from the original text,
  // since profile names match by case.
  const std::string lower = base::AsciiLower(text);
  if (lower.find("subagent") == std::string::npos && lower.find("sub-agent") == std::string::npos &&
      lower.find("delegate") == std::string::npos) {
    return std::nullopt;
  }
  auto mentions = Mentions(text, allowAt);
  // Walks from the back and passes over unknown names: in "$luna and $mars" with just luna
  // configured, the result is luna.
  for (auto it = mentions.rbegin(); it != mentions.rend(); ++it) {
    if (profiles.contains(*it)) return *it;
  }
  return std::nullopt;
}

base::Error UnknownProfileError(std::string_view name, const SubagentProfileMap& profiles) {
  if (profiles.empty()) {
    return base::Errorf("unknown subagent profile {} (no profiles are configured)",
                        base::Quote(name));
  }
  std::string names;
  for (const auto& [n, p] : profiles) {
    if (!names.empty()) names += ", ";
    names += n;
  }
  return base::Errorf("unknown subagent profile {} (available: {})", base::Quote(name), names);
}

bool IsReasoningEffortName(std::string_view effort) {
  for (auto e : kEfforts) {
    if (e == effort) return true;
  }
  return false;
}

ConnectionTable DelegateConnectionTable(const config::Config& cfg) {
  ConnectionTable table = cfg.SavedProviders;
  // Written last, so the active provider replaces a saved connection of the same name.
  table[cfg.Provider.EffectiveName()] = cfg.Provider;
  return table;
}

base::Result<DelegateConfig> resolveDelegateConfig(const tools::Args& args,
                                                   const ConnectionTable* table,
                                                   const provider::Config& base) {
  std::optional<std::string> overrides[3];
  const char* keys[3] = {"provider", "model", "effort"};
  bool any = false;
  for (int i = 0; i < 3; ++i) {
    // Looks at the raw value so that a null, a number or a blank is refused here instead of being
    // taken for an absent argument.
    auto it = args.find(keys[i]);
    if (it == args.end()) continue;
    if (!it->second.is_string() || base::TrimSpace(it->second.get<std::string>()).empty()) {
      return base::Failf("delegate {} must be a non-empty string", keys[i]);
    }
    overrides[i] = std::string(base::TrimSpace(it->second.get<std::string>()));
    any = true;
  }
  if (!any) return DelegateConfig{.cfg = base, .changed = false};

  const config::SubagentProfile none;
  provider::Config working = none.Resolve(base);
  // Naming the base's own connection skips the lookup and keeps its key and model, yet the result
  // still counts as changed.
  if (const auto& prov = overrides[0]; prov && *prov != base.EffectiveName()) {
    // The exact name is tried first in the table, then this fallback name, then the preset of the
    // fallback name.
    const std::string lookup = *prov == "openrouter(free)" ? "openrouter" : *prov;
    std::optional<provider::Config> found;
    if (table) {
      if (auto it = table->find(*prov); it != table->end()) {
        found = it->second;
      } else if (auto it2 = table->find(lookup); it2 != table->end()) {
        found = it2->second;
      }
    }
    if (!found) found = provider::Preset(lookup);
    if (!found) {
      return base::Failf(
          "unknown delegate provider {}: use a configured connection or provider "
          "preset",
          base::Quote(*prov));
    }
    working = none.Resolve(*found);
    // Keeps the name as the call gave it, because the free-model check below goes by it even when
    // the "openrouter" entry was used.
    working.DisplayName = *prov;
  }
  if (const auto& model = overrides[1]) {
    working.ModelID = *model;
    // Window size and reasoning levels describe the former model and must not be applied to the
    // new one.
    working.ModelContextWindow = 0;
    working.ReasoningLevels.clear();
  }
  if (const auto& effort = overrides[2]) {
    if (!IsReasoningEffortName(*effort)) {
      return base::Failf("unsupported reasoning effort {}", base::Quote(*effort));
    }
    config::SubagentProfile onlyEffort;
    onlyEffort.ReasoningEffort = *effort;
    working = onlyEffort.Resolve(working);
  }
  // Checked last, once the model is final: "openrouter(free)" on a connection with "vendor/model"
  // fails, and passes when the call also gives "x/y:free".
  if (working.DisplayName == "openrouter(free)") {
    const std::string& id = working.ModelID;
    const bool free = (id.size() >= 5 && id.ends_with(":free")) || id == "openrouter/free";
    if (!free) {
      return base::Failf("openrouter(free) requires a free model endpoint, got {}",
                         base::Quote(id));
    }
  }
  return DelegateConfig{.cfg = std::move(working), .changed = true};
}

}  // namespace lumect::agent
