/*
 * Resolves a model's context window and prices from built-in substring tables, then adjusts them
 * for hosted endpoints. ResolveModelProfile parses the base URL into scheme and host and runs the
 * two lookups, each of which lower-cases the model id first. The endpoint rules run after the
 * lookups, so they beat a table row. Source labels travel beside the values and are stored in the
 * profile last, when no rule can still change them. Nothing is cached between calls.
 */
#include "provider/model_metadata.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/strings.h"
#include "provider/endpoints.h"

namespace lumect::provider {
namespace {

bool Contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Characters a host may hold in a URL (RFC 3986 reg-name, IP literals and percent escapes).
bool ValidHostChars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(c)) !=
                                  std::string_view::npos;
  });
}

// Splits a URL the way a lenient URL parser does and returns scheme and host name; nullopt when
// the text is not a URL at all (control characters, a bad port, a colon in a scheme-less path).
std::optional<EndpointIdentity> ParseURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  // The fragment goes first, so a ":", "/" or "?" inside it cannot affect the scheme or host.
  if (auto hash = raw.find('#'); hash != std::string_view::npos) raw = raw.substr(0, hash);

  EndpointIdentity id;
  std::string_view rest = raw;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      id.Scheme = base::AsciiLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  if (id.Scheme.empty()) {
    // Without a scheme a colon in the first path segment is refused.
    auto slash = rest.find('/');
    auto colon = rest.find(':');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return std::nullopt;
    }
  } else if (!rest.starts_with("/")) {
    // "localhost:8000" ends here too: "localhost" reads as the scheme and Host stays empty.
    return id;  // opaque form ("mailto:x"), no host
  }
  if (!rest.starts_with("//")) return id;

  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  // The last "@" ends the user info, so a password that itself holds "@" does not leak into the
  // host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host;
  // A bracketed literal is handled apart because its own colons are not port separators. In
  // "[::1]:8000" the bracket closes at index 4, so the host is the 3 characters from index 1,
  // "::1".
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (!after.starts_with(":") || !AllDigits(after.substr(1)))) {
      return std::nullopt;
    }
    host = authority.substr(1, close - 1);
  } else {
    host = authority;
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      if (!AllDigits(authority.substr(colon + 1))) return std::nullopt;
      host = authority.substr(0, colon);
    }
  }
  if (!ValidHostChars(host)) return std::nullopt;
  // IsDomain lower-cases only its argument, so the host has to be stored in lower case.
  id.Host = base::AsciiLower(host);
  return id;
}

// One price rule. The needle must be lower case because it is sought in a lower-cased id; the
// prices stand in ModelPricing's order: input, output, cache read, cache write.
struct PriceRow {
  std::string_view needle;
  ModelPricing price;
};

// The first row whose text occurs in the model id wins, so specific rows precede the general
// rows whose text they contain.
constexpr std::array<PriceRow, 25> kStaticPriceTable = {{
    {"claude-opus-4", {15, 75, 1.5, 18.75}},
    {"claude-sonnet-4", {3, 15, 0.3, 3.75}},
    {"claude-3-5-sonnet", {3, 15, 0.3, 3.75}},
    {"claude-3-5-haiku", {0.8, 4, 0.08, 1}},
    {"claude-3-opus", {15, 75, 1.5, 18.75}},
    {"claude-3-sonnet", {3, 15, 0.3, 3.75}},
    {"claude-3-haiku", {0.25, 1.25, 0.03, 0.3}},
    {"claude", {3, 15, 0.3, 3.75}},
    {"o4-mini", {1.1, 4.4, 0.275, 0}},
    {"o3-mini", {1.1, 4.4, 0.275, 0}},
    {"o3", {2, 8, 0.5, 0}},
    {"o1-mini", {1.1, 4.4, 0.275, 0}},
    {"o1", {15, 60, 7.5, 0}},
    {"gpt-4.1-mini", {0.4, 1.6, 0.1, 0}},
    {"gpt-4.1-nano", {0.1, 0.4, 0.025, 0}},
    {"gpt-4.1", {2, 8, 0.5, 0}},
    {"gpt-4o-mini", {0.15, 0.6, 0.075, 0}},
    {"gpt-4o", {2.5, 10, 1.25, 0}},
    {"gpt-4-turbo", {10, 30, 0, 0}},
    {"deepseek-r1", {0.55, 2.19, 0.14, 0}},
    {"deepseek-v3", {0.27, 1.1, 0.07, 0}},
    {"deepseek", {0.27, 1.1, 0.07, 0}},
    {"qwen", {0.3, 0.6, 0, 0}},
    {"minimax", {0.5, 1.5, 0, 0}},
    {"glm", {0.3, 0.6, 0, 0}},
}};

constexpr ModelPricing kFallbackPricing{3, 15, 0, 0};

bool ContainsAny(std::string_view hay, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return Contains(hay, n); });
}

std::string TrimTrailingSlashes(std::string_view s) {
  while (s.ends_with("/")) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

bool EndpointIdentity::IsDomain(std::string_view domain) const {
  if (Host.empty()) return false;
  if (domain.ends_with(".")) domain.remove_suffix(1);
  std::string d = base::AsciiLower(domain);
  // Without this an empty domain would match any host that ends in ".".
  if (d.empty()) return false;
  if (Host == d) return true;
  // The character before the suffix must be a dot. For "api.kelpmoor.ai" (15) and "kelpmoor.ai"
  // (11) that is index 3. The size test comes first so that the index cannot wrap below zero.
  return Host.size() > d.size() && Host.ends_with(d) && Host[Host.size() - d.size() - 1] == '.';
}

EndpointIdentity NormalizeEndpoint(std::string_view url) {
  return ParseURL(base::TrimSpace(url)).value_or(EndpointIdentity{});
}

ModelProfile ModelProfile::WithContext(int64_t window, std::string_view source) const {
  ModelProfile out = *this;
  out.ContextWindow = window;
  out.Sources[std::string(kFieldContextWindow)] = std::string(source);
  return out;
}

// Tests run from specific to general, and the order decides: "claude-haiku-4-5" must be caught
// before the plain "claude" test, or it would get 200000. An unknown id gets 128000, the same
// number as "qwen", so only the source label tells a guess from a known window.
std::pair<int64_t, MetadataSource> staticContextWindow(std::string_view modelID) {
  std::string id = base::AsciiLower(modelID);
  auto hit = [](int64_t w) { return std::pair<int64_t, MetadataSource>{w, kSourceStatic}; };
  if (ContainsAny(id, {"claude-opus-4", "claude-sonnet-4", "claude-haiku-4-5"}))
    return hit(1000000);
  if (Contains(id, "claude")) return hit(200000);
  if (Contains(id, "gpt-4.1")) return hit(1000000);
  if (ContainsAny(id, {"gpt-4o", "gpt-4-turbo", "gpt-4-1"})) return hit(128000);
  if (ContainsAny(id, {"o1", "o3", "o4"})) return hit(200000);
  if (Contains(id, "deepseek")) return hit(64000);
  if (Contains(id, "qwen")) return hit(128000);
  if (Contains(id, "doubao")) return hit(256000);
  if (Contains(id, "mimo-v2-pro")) return hit(1000000);
  if (Contains(id, "mimo")) return hit(256000);
  return {128000, std::string(kSourceFallback)};
}

// Independent of the window lookup, so an id can be known to one and not the other: "glm-5" gets a
// static price but the fallback window.
std::pair<MetadataSource, ModelPricing> staticPricing(std::string_view modelID) {
  std::string id = base::AsciiLower(modelID);
  for (const auto& row : kStaticPriceTable) {
    if (Contains(id, row.needle)) return {std::string(kSourceStatic), row.price};
  }
  return {std::string(kSourceFallback), kFallbackPricing};
}

ModelProfile ResolveModelProfile(std::string_view providerID, std::string_view baseURL,
                                 std::string_view modelID) {
  ModelProfile p;
  p.ProviderID = std::string(providerID);
  p.ModelID = std::string(modelID);
  p.Endpoint = NormalizeEndpoint(baseURL);
  auto [window, windowSource] = staticContextWindow(modelID);
  auto [priceSource, price] = staticPricing(modelID);
  p.ContextWindow = window;
  p.Pricing = price;

  // Compares the text as given, not the parsed endpoint: letter case and path must match, and only
  // trailing slashes are ignored. The label tells this zero price from a table value.
  if (TrimTrailingSlashes(baseURL) == TrimTrailingSlashes(endpoints::kCodexBackend)) {
    p.Pricing = {};
    priceSource = kSourceHostedAgent;
  }
  if (p.Endpoint.IsDomain(endpoints::kKelpmoorDomain)) {
    std::string id = base::AsciiLower(modelID);
    // Claude models keep their table price on this host; the others become free.
    if (!Contains(id, "claude")) {
      p.Pricing = {};
      priceSource = kSourceHostedAgent;
    }
    for (auto longID : endpoints::kKelpmoorLongContextModels) {
      // An exact match, unlike the substring tables, and independent of the price rule above.
      if (id == longID) {
        p.ContextWindow = kKelpmoorLongContextWindow;
        windowSource = kSourceHostedAgent;
      }
    }
  }
  p.Sources[std::string(kFieldContextWindow)] = windowSource;
  p.Sources[std::string(kFieldPricing)] = priceSource;
  return p;
}

// With no URL the host is empty and no endpoint rule can change the window, so this equals the
// staticContextWindow value.
int64_t ContextWindowForModel(std::string_view modelID) {
  return ResolveModelProfile("", "", modelID).ContextWindow;
}

}  // namespace lumect::provider
