// What is known about a model without asking its service: context window and prices, each with a
// note of where the value came from. Adapters start from this and replace what the service reports.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lumect::provider {

// The scheme and host name (no port, no brackets) of a base URL, both lower case.
struct EndpointIdentity {
  std::string Scheme;
  std::string Host;

  // True when the host is the domain or one of its sub-domains. One trailing "." of the domain
  // and letter case are ignored; an empty host matches nothing.
  bool IsDomain(std::string_view domain) const;

  bool operator==(const EndpointIdentity&) const = default;
};

// Trims white space and parses the text as a URL; an unparsable text gives an empty identity.
EndpointIdentity NormalizeEndpoint(std::string_view url);

// US dollars per million tokens.
struct ModelPricing {
  double InputPerMTok = 0;
  double OutputPerMTok = 0;
  double CacheReadPerMTok = 0;
  double CacheWritePerMTok = 0;

  bool operator==(const ModelPricing&) const = default;
};

using MetadataField = std::string;
using MetadataSource = std::string;

inline constexpr std::string_view kFieldContextWindow = "context_window";
inline constexpr std::string_view kFieldPricing = "pricing";

inline constexpr std::string_view kSourceStatic = "static";
inline constexpr std::string_view kSourceFallback = "fallback";
inline constexpr std::string_view kSourceHostedAgent = "hosted-agent";
inline constexpr std::string_view kSourceServer = "server";

using CapabilitySet = std::map<std::string, bool>;

struct ModelProfile {
  std::string ProviderID;
  std::string ModelID;
  EndpointIdentity Endpoint;
  int64_t ContextWindow = 0;
  ModelPricing Pricing;
  std::optional<int64_t> OutputLimit;
  CapabilitySet Capabilities;
  std::map<MetadataField, MetadataSource> Sources;

  // A copy with this window, whose own Sources table records the source for the window.
  ModelProfile WithContext(int64_t window, std::string_view source) const;
};

ModelProfile ResolveModelProfile(std::string_view providerID, std::string_view baseURL,
                                 std::string_view modelID);
// The window that ResolveModelProfile gives for the model with no provider or endpoint.
int64_t ContextWindowForModel(std::string_view modelID);

// The two table lookups behind ResolveModelProfile.
std::pair<int64_t, MetadataSource> staticContextWindow(std::string_view modelID);
std::pair<MetadataSource, ModelPricing> staticPricing(std::string_view modelID);

// The window of the kelpmoor long-context family.
inline constexpr int64_t kKelpmoorLongContextWindow = 1048576;

}  // namespace lumect::provider
