/*
 * Exercises the lookups, the endpoint rules, URL parsing and the profile copy through the public
 * functions, without any network. Two tests loop over case tables and name the failing input in
 * their messages. The hosted cases build their URLs and ids from the constants in the endpoints
 * header, so they follow the values that the resolver compares against.
 */
#include "provider/model_metadata.h"

#include <gtest/gtest.h>

#include "provider/endpoints.h"

namespace lumect::provider {
namespace {

TEST(ModelMetadata, StaticWindowsAndPrices) {
  // The two sources are separate columns because the lookups can disagree: "doubao-seed-2-0-pro"
  // has a known window but a fallback price.
  struct Case {
    const char* model;
    int64_t window;
    ModelPricing price;
    const char* windowSource;
    const char* priceSource;
  };
  const Case cases[] = {
      {"claude-3-5-sonnet-20241022", 200000, {3, 15, 0.3, 3.75}, "static", "static"},
      {"claude-opus-4-6-20250626", 1000000, {15, 75, 1.5, 18.75}, "static", "static"},
      {"claude-haiku-4-5", 1000000, {3, 15, 0.3, 3.75}, "static", "static"},
      {"claude-3-haiku-20240307", 200000, {0.25, 1.25, 0.03, 0.3}, "static", "static"},
      {"gpt-4o-mini", 128000, {0.15, 0.6, 0.075, 0}, "static", "static"},
      {"GPT-4o", 128000, {2.5, 10, 1.25, 0}, "static", "static"},
      {"o3-mini", 200000, {1.1, 4.4, 0.275, 0}, "static", "static"},
      {"o3", 200000, {2, 8, 0.5, 0}, "static", "static"},
      {"gpt-4.1-mini", 1000000, {0.4, 1.6, 0.1, 0}, "static", "static"},
      {"gpt-4.1-nano", 1000000, {0.1, 0.4, 0.025, 0}, "static", "static"},
      {"gpt-4-turbo", 128000, {10, 30, 0, 0}, "static", "static"},
      {"deepseek-r1", 64000, {0.55, 2.19, 0.14, 0}, "static", "static"},
      {"deepseek-chat", 64000, {0.27, 1.1, 0.07, 0}, "static", "static"},
      {"qwen-plus-latest", 128000, {0.3, 0.6, 0, 0}, "static", "static"},
      {"MiniMax-Text-01", 128000, {0.5, 1.5, 0, 0}, "fallback", "static"},
      {"glm-5", 128000, {0.3, 0.6, 0, 0}, "fallback", "static"},
      {"doubao-seed-2-0-pro", 256000, {3, 15, 0, 0}, "static", "fallback"},
      {"mimo-v2-pro", 1000000, {3, 15, 0, 0}, "static", "fallback"},
      {"mimo-v2-flash", 256000, {3, 15, 0, 0}, "static", "fallback"},
      // "o1", "o3" and "o4" match inside other words too.
      {"llama3-photo4", 200000, {3, 15, 0, 0}, "static", "fallback"},
      {"mystery-model", 128000, {3, 15, 0, 0}, "fallback", "fallback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    // This host falls under no hosted rule, so the expected values come from the tables alone.
    auto p = ResolveModelProfile("openai", "https://api.example.com/v1", c.model);
    EXPECT_EQ(p.ContextWindow, c.window);
    EXPECT_EQ(p.Pricing, c.price);
    EXPECT_EQ(p.Sources["context_window"], c.windowSource);
    EXPECT_EQ(p.Sources["pricing"], c.priceSource);
    EXPECT_EQ(p.ModelID, c.model);
    EXPECT_EQ(p.ProviderID, "openai");
    EXPECT_FALSE(p.OutputLimit.has_value());
    EXPECT_TRUE(p.Capabilities.empty());
    // The short form passes no provider or URL and still has to agree, since the host above
    // changes nothing.
    EXPECT_EQ(ContextWindowForModel(c.model), c.window);
  }
}

TEST(ModelMetadata, HostedAgentsCostNothing) {
  // The second form adds a slash to prove that trailing slashes do not hide the hosted backend.
  for (std::string url :
       {std::string(endpoints::kCodexBackend), std::string(endpoints::kCodexBackend) + "/"}) {
    auto p = ResolveModelProfile("codex", url, "gpt-5.6");
    EXPECT_EQ(p.Pricing, ModelPricing{});
    EXPECT_EQ(p.Sources["pricing"], "hosted-agent");
  }
  // The "api." prefix sends the check through the sub-domain branch of IsDomain, not the equality
  // test.
  std::string kelp = "https://api." + std::string(endpoints::kKelpmoorDomain) + "/v1";
  auto free = ResolveModelProfile("openai", kelp, "llama-70b");
  EXPECT_EQ(free.Pricing, ModelPricing{});
  EXPECT_EQ(free.Sources["pricing"], "hosted-agent");
  // The hosted rule replaced only the price; the window keeps its own label.
  EXPECT_EQ(free.Sources["context_window"], "fallback");

  // Mixed case shows that the id is lower-cased before the search for "claude"; otherwise the
  // price would be zeroed.
  auto claude = ResolveModelProfile("openai", kelp, "Claude-Sonnet-4");
  EXPECT_EQ(claude.Pricing, (ModelPricing{3, 15, 0.3, 3.75}));
  EXPECT_EQ(claude.Sources["pricing"], "static");

  std::string longID(endpoints::kKelpmoorLongContextModels[0]);
  // Upper-cased because the list is matched exactly: the match succeeds only if the resolver
  // lower-cases the id first.
  for (auto& c : longID) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto longCtx = ResolveModelProfile("openai", kelp, longID);
  EXPECT_EQ(longCtx.ContextWindow, 1048576);
  EXPECT_EQ(longCtx.Sources["context_window"], "hosted-agent");
  // The same id elsewhere keeps the static window.
  EXPECT_EQ(ResolveModelProfile("openai", "https://other.example", longID).ContextWindow, 128000);
}

TEST(ModelMetadata, NormalizeEndpoint) {
  struct Case {
    const char* url;
    EndpointIdentity want;
  };
  // A bad port or a space in the host empties the whole identity, scheme included.
  // "example.com/v1" has neither scheme nor "//", so it is read as a path and gives no host.
  const Case cases[] = {
      {"  HTTPS://API.Example.COM:8443/v1/ ", {"https", "api.example.com"}},
      {"http://user:pw@localhost:11434", {"http", "localhost"}},
      {"http://[::1]:8000/v1", {"http", "::1"}},
      {"https://example.com?x=1#f", {"https", "example.com"}},
      {"//example.com/x", {"", "example.com"}},
      {"example.com/v1", {"", ""}},
      {"localhost:8000", {"localhost", ""}},
      {"http://example.com:port", {"", ""}},
      {"http://exa mple.com", {"", ""}},
      {":8000", {"", ""}},
      {"", {"", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeEndpoint(c.url), c.want) << c.url;
  }
}

TEST(ModelMetadata, IsDomainMatchesTheDomainAndItsSubdomainsOnly) {
  EXPECT_TRUE(NormalizeEndpoint("https://kelpmoor.ai").IsDomain("KELPMOOR.AI."));
  EXPECT_TRUE(NormalizeEndpoint("https://api.eu.kelpmoor.ai/v1").IsDomain("Kelpmoor.ai."));
  // The text ends in the domain, but the character before it is "t" and not a dot.
  EXPECT_FALSE(NormalizeEndpoint("https://notkelpmoor.ai").IsDomain("kelpmoor.ai"));
  // Here the domain stands inside the host and not at its end.
  EXPECT_FALSE(NormalizeEndpoint("https://kelpmoor.ai.evil.com").IsDomain("kelpmoor.ai"));
  EXPECT_FALSE(EndpointIdentity{}.IsDomain("kelpmoor.ai"));
  EXPECT_FALSE(NormalizeEndpoint("https://kelpmoor.ai").IsDomain(""));
}

TEST(ModelMetadata, WithContextCopiesTheSourcesTable) {
  auto p = ResolveModelProfile("openai", "", "gpt-4o");
  // With the window entry gone, WithContext has to insert one. Had the copy shared its table with
  // p, p would grow to two entries as well and the size check below would fail.
  p.Sources.erase("context_window");
  ASSERT_EQ(p.Sources.size(), 1u);
  auto q = p.WithContext(32000, "server");
  EXPECT_EQ(q.ContextWindow, 32000);
  EXPECT_EQ(q.Sources.size(), 2u);
  EXPECT_EQ(q.Sources["context_window"], "server");
  EXPECT_EQ(q.Sources["pricing"], "static");
  EXPECT_EQ(p.Sources.size(), 1u);
  EXPECT_EQ(p.ContextWindow, 128000);
}

}  // namespace
}  // namespace lumect::provider
