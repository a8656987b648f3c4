// Context-window discovery and the model listings of OpenAI-compatible services and of the
// kelpmoor hosting service.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/url.h"
#include "provider/endpoints.h"
#include "provider/kelpmoor.h"
#include "provider/openai/internal.h"

namespace lumect::provider::openai {
namespace {

// Asks model services over HTTP for two things: the context window of one model, and the list of
// models on offer. Discovery tries its sources in turn, treats every failure as "not found" and
// returns the first positive window, or 0. The listings instead return an error when a request or
// its decoding fails. Both decode bodies through the from_json functions below into small records,
// which the callers then filter. Kelpmoor addresses take their own path: an agent's configuration
// for the window, and a catalogue checked against runtime state for the list.
constexpr std::size_t kMaxModelsBody = 4u << 20;

// ---- URLs (curl's parser, kept out of the headers) ----

struct ParsedURL {
  std::string scheme, user, password, host, port, path;
};

std::optional<ParsedURL> ParseURL(std::string_view text) {
  base::Url u;
  // A non-zero curl code means the text does not parse. The flag admits schemes that curl cannot
  // transfer, so a parsed URL is not yet one that can be fetched.
  if (u.Set(std::string(text), CURLU_NON_SUPPORT_SCHEME)) return std::nullopt;
  ParsedURL p;
  p.scheme = u.Part(CURLUPART_SCHEME);
  p.user = u.Part(CURLUPART_USER);
  p.password = u.Part(CURLUPART_PASSWORD);
  p.host = u.Part(CURLUPART_HOST);
  p.port = u.Part(CURLUPART_PORT);
  p.path = u.Part(CURLUPART_PATH);
  return p;
}

std::string HostWithPort(const ParsedURL& p) {
  return p.port.empty() ? p.host : p.host + ":" + p.port;
}

std::string TrimSpace(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

// ---- records read from services ----

// A price: a JSON number or a text holding one, kept as text and parsed later.
struct PriceText {
  // Unset for a missing or null price, which keeps "not stated" apart from a price of "0".
  std::optional<std::string> text;
};

base::Status from_json(const base::Json& j, PriceText& p) {
  if (j.is_string()) {
    p.text = j.get<std::string>();
  } else if (j.is_number()) {
    // A number is turned into its JSON text so that ParsePrice handles both forms in one way.
    p.text = j.dump();
  } else if (!j.is_null()) {
    // A boolean, array or object is an error here, unlike text that holds no number: that passes
    // and is turned down later by ParsePrice.
    return base::Fail(base::Error("price: expected number or string"));
  }
  return base::Ok();
}

struct Pricing {
  PriceText prompt, completion;
};
base::Status from_json(const base::Json& j, Pricing& p) {
  base::Decoder d(j);
  d.Get("prompt", p.prompt).Get("completion", p.completion);
  return d.Finish();
}

struct Architecture {
  // Whether the list is set matters: ListModelsDetailed takes an unset list as text output, while
  // a set one must name "text".
  std::optional<std::vector<std::string>> output_modalities;
};
base::Status from_json(const base::Json& j, Architecture& a) {
  base::Decoder d(j);
  d.Get("output_modalities", a.output_modalities);
  return d.Finish();
}

struct ModelCard {
  std::string id;
  int64_t context_length = 0, max_model_len = 0, max_input_tokens = 0, max_tokens = 0;
  Pricing pricing;
  std::optional<Architecture> architecture;
  std::optional<std::vector<std::string>> supported_parameters;

  // Services state the window under different names, so the first positive field in this order
  // wins. With context_length 0, max_model_len 32768 and max_tokens 4096 the result is 32768; 0
  // means that none was stated.
  int64_t contextWindow() const {
    for (int64_t v : {context_length, max_model_len, max_input_tokens, max_tokens}) {
      if (v > 0) return v;
    }
    return 0;
  }
};
base::Status from_json(const base::Json& j, ModelCard& c) {
  base::Decoder d(j);
  d.Get("id", c.id).Get("context_length", c.context_length).Get("max_model_len", c.max_model_len);
  d.Get("max_input_tokens", c.max_input_tokens).Get("max_tokens", c.max_tokens);
  d.Get("pricing", c.pricing).Get("architecture", c.architecture);
  d.Get("supported_parameters", c.supported_parameters);
  return d.Finish();
}

struct ModelsResponse {
  std::vector<ModelCard> data;
};
base::Status from_json(const base::Json& j, ModelsResponse& r) {
  base::Decoder d(j);
  d.Get("data", r.data);
  return d.Finish();
}

// Some services wrap a single card in a "data" object; fetchModelCard tries this shape before the
// bare card.
struct CardEnvelope {
  ModelCard data;
};
base::Status from_json(const base::Json& j, CardEnvelope& r) {
  base::Decoder d(j);
  d.Get("data", r.data);
  return d.Finish();
}

struct AgentEntry {
  std::string id;
};
base::Status from_json(const base::Json& j, AgentEntry& a) {
  base::Decoder d(j);
  d.Get("id", a.id);
  return d.Finish();
}

struct CatalogModel {
  std::string name, type, status, url;
};
base::Status from_json(const base::Json& j, CatalogModel& m) {
  base::Decoder d(j);
  d.Get("name", m.name).Get("type", m.type).Get("status", m.status).Get("url", m.url);
  return d.Finish();
}
struct CatalogResponse {
  std::vector<CatalogModel> models;
};
base::Status from_json(const base::Json& j, CatalogResponse& r) {
  base::Decoder d(j);
  d.Get("models", r.models);
  return d.Finish();
}

struct InferenceStatus {
  int64_t available = 0, ready = 0, replicas = 0;
};
base::Status from_json(const base::Json& j, InferenceStatus& s) {
  base::Decoder d(j);
  d.Get("available", s.available).Get("ready", s.ready).Get("replicas", s.replicas);
  return d.Finish();
}
struct RuntimeModelRecord {
  std::string id, status;
  InferenceStatus inference_status;
};
base::Status from_json(const base::Json& j, RuntimeModelRecord& m) {
  base::Decoder d(j);
  d.Get("id", m.id).Get("status", m.status).Get("inference_status", m.inference_status);
  return d.Finish();
}
struct RuntimeResponse {
  std::vector<RuntimeModelRecord> models;
};
base::Status from_json(const base::Json& j, RuntimeResponse& r) {
  base::Decoder d(j);
  d.Get("models", r.models);
  return d.Finish();
}

// Like Go's strconv.ParseFloat: the whole text must be a number.
std::optional<double> ParsePrice(const PriceText& p) {
  if (!p.text || p.text->empty()) return std::nullopt;
  const std::string& s = *p.text;
  std::string_view v(s);
  // std::from_chars does not accept a leading plus sign, so "+0.5" would fail without this.
  if (v.front() == '+') v.remove_prefix(1);
  std::string lower = base::AsciiLower(v);
  // Infinities and NaN count as parsed prices here. ListModelsDetailed then reports such a price
  // as not known, through its range and isfinite checks.
  if (lower == "inf" || lower == "infinity") return s.front() == '-' ? -INFINITY : INFINITY;
  if (lower == "-inf" || lower == "-infinity") return -INFINITY;
  if (lower == "nan") return NAN;
  double out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // from_chars stops at the first character that does not fit: "1.5x" gives 1.5 with ptr at the x,
  // so the end has to be compared too.
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return out;
}

// An unset list contains nothing; callers that treat "unset" differently must test for it first.
bool Contains(const std::optional<std::vector<std::string>>& list, std::string_view want) {
  return list && std::find(list->begin(), list->end(), want) != list->end();
}

// Orders by byte value, so upper-case ids come before lower-case ones. std::sort may swap equal
// elements, which does not matter here because both callers have removed duplicate ids.
void SortByID(std::vector<ListedModel>& models) {
  std::sort(models.begin(), models.end(),
            [](const ListedModel& a, const ListedModel& b) { return a.ID < b.ID; });
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  return base::PercentEncode(s, "-_.~", /*spaceAsPlus=*/true);
}

std::string PathEscape(std::string_view s) {
  // The slash is not among the characters passed as plain, so an id that holds one stays a single
  // path segment.
  return base::PercentEncode(s, "-_.~$&+,;=:@");
}

// ---- context discovery ----

std::optional<std::string> getJSON(const base::Context& ctx, const DiscoveryTarget& t,
                                   const std::string& url) {
  base::Request req;
  req.url = url;
  // Services that need no key get no Authorization header at all, rather than an empty bearer
  // value.
  if (!t.apiKey.empty()) req.headers.Set("Authorization", "Bearer " + t.apiKey);
  req.headers.Set("Accept", "application/json");
  base::HttpClient http = t.http;
  auto resp = http.DoStream(ctx, std::move(req));
  if (!resp) {
    base::LogDebug("models endpoint request failed", {{"url", url}, {"err", resp.error()}});
    return std::nullopt;
  }
  // Any other status, 404 included, counts as no answer, and discovery moves on to its next
  // source.
  if (resp->status != 200 || !resp->stream) return std::nullopt;
  // A longer body would be cut and then fail to decode: it counts as no answer.
  auto body = base::ReadAll(*resp->stream, kMaxModelsBody);
  if (!body) return std::nullopt;
  return std::move(*body);
}

int64_t kelpmoorContextFromAgent(const base::Json& agent) {
  if (!agent.is_object()) return 0;
  const base::Json* cur = &agent;
  // Walks down one key at a time. A missing key or a value that is not an object on the way ends
  // the walk with 0.
  for (std::string_view key : {"config", "memory", "compact", "TriggerCompressionTokenCount"}) {
    if (!cur->is_object()) return 0;
    base::Decoder d(*cur);
    cur = d.Find(key);
    if (cur == nullptr) return 0;
  }
  int64_t count = 0;
  if (cur->is_number_integer()) {
    count = cur->get<int64_t>();
  } else if (cur->is_number_unsigned()) {
    count = static_cast<int64_t>(std::min<uint64_t>(cur->get<uint64_t>(), INT64_MAX));
  }
  if (count <= 0) return 0;
  // The configured count is taken as the point where 80% of the window is full, so dividing by 0.8
  // gives back the whole: 80000 becomes 100000.
  return std::llround(static_cast<double>(count) / 0.8);
}

std::string kelpmoorBackendURL(std::string_view baseURL) {
  auto p = ParseURL(baseURL);
  if (!p || p->scheme.empty() || p->host.empty()) return {};
  // User name, password and path of the base URL are left out, while the port is kept; the agent
  // paths are appended to this.
  return p->scheme + "://" + HostWithPort(*p);
}

int64_t fetchKelpmoorAgentContext(const base::Context& ctx, const DiscoveryTarget& t,
                                  const std::string& backend) {
  // Takes two requests: the first looks the agent up by name to get its id, the second reads that
  // agent's full record, which holds the configuration.
  auto list = getJSON(ctx, t, backend + "/v0/agents?name=" + QueryEscape(t.modelID));
  if (!list) return 0;
  std::vector<AgentEntry> agents;
  // The answer is decoded as a bare JSON array. When several agents come back, the first one is
  // used.
  if (!base::Unmarshal(*list, agents) || agents.empty() || agents[0].id.empty()) return 0;
  auto agent = getJSON(ctx, t, backend + "/v0/agents/" + PathEscape(agents[0].id));
  if (!agent) return 0;
  auto parsed = base::Parse(*agent);
  if (!parsed) return 0;
  return kelpmoorContextFromAgent(*parsed);
}

int64_t fetchModelCard(const base::Context& ctx, const DiscoveryTarget& t) {
  auto body = getJSON(ctx, t, t.baseURL + "/models/" + t.modelID);
  if (!body) return 0;
  CardEnvelope env;
  // The envelope counts only if it gives a positive window. A bare card has its fields at the top
  // level, so it yields none here and the same body is decoded again below.
  if (base::Unmarshal(*body, env) && env.data.contextWindow() > 0) return env.data.contextWindow();
  ModelCard bare;
  if (!base::Unmarshal(*body, bare)) return 0;
  return bare.contextWindow();
}

int64_t fetchModelList(const base::Context& ctx, const DiscoveryTarget& t) {
  auto body = getJSON(ctx, t, t.baseURL + "/models");
  if (!body) return 0;
  ModelsResponse list;
  if (!base::Unmarshal(*body, list)) return 0;
  for (const auto& card : list.data) {
    // The match ends the search even when its card states no window, in which case the result is
    // 0.
    if (card.id == t.modelID) return card.contextWindow();  // the first match decides
  }
  return 0;
}

// Goes from the most specific source to the broadest: agent configuration, the model's own card,
// then the full list. Each step sends its requests only if the ones before found nothing, and a
// Kelpmoor address falls through to the general endpoints as well. source is written only along
// with a positive result, so a caller must not read it after 0.
int64_t discoverContextWindow(const base::Context& ctx, const DiscoveryTarget& t,
                              std::string& source) {
  if (IsKelpmoorURL(t.baseURL)) {
    std::string backend = kelpmoorBackendURL(t.baseURL);
    if (!backend.empty()) {
      if (int64_t w = fetchKelpmoorAgentContext(ctx, t, backend); w > 0) {
        base::LogDebug("discovered context window from Kelpmoor agent config",
                       {{"model", t.modelID}, {"context_window", w}});
        source = std::string(kSourceHostedAgent);
        return w;
      }
    }
  }
  if (int64_t w = fetchModelCard(ctx, t); w > 0) {
    base::LogDebug("discovered context window from models endpoint",
                   {{"model", t.modelID}, {"context_window", w}});
    source = std::string(kSourceServer);
    return w;
  }
  if (int64_t w = fetchModelList(ctx, t); w > 0) {
    base::LogDebug("discovered context window from models list",
                   {{"model", t.modelID}, {"context_window", w}});
    source = std::string(kSourceServer);
    return w;
  }
  return 0;
}

// ---- listings ----

namespace {

base::Result<std::vector<ModelCard>> listModelCards(const base::Context& ctx, const Config& cfg) {
  std::string base = normalizeURL(cfg.BaseURL);
  if (base.empty()) base = PublicBaseURL();
  std::string url = base + "/models";
  // Checked before any request is made, so a malformed base URL is reported as ErrorKind::Invalid
  // and not as a failed transfer.
  if (auto p = ParseURL(url); !p || p->scheme.empty() || p->host.empty()) {
    return base::Fail(
        base::Wrap(base::Error("invalid URL " + base::Quote(url), base::ErrorKind::Invalid),
                   "create models request"));
  }
  base::HttpOptions opts;
  // This client is built here with its own limit of ten seconds; discovery uses the one in its
  // DiscoveryTarget.
  opts.timeout = std::chrono::seconds(10);
  base::HttpClient http(std::move(opts));
  base::Request req;
  req.url = url;
  if (!cfg.APIKey.empty()) req.headers.Set("Authorization", "Bearer " + cfg.APIKey);
  req.headers.Set("Accept", "application/json");
  auto resp = http.DoStream(ctx, std::move(req));
  if (!resp) return base::Fail(base::Wrap(std::move(resp.error()), "list models"));
  if (resp->status != 200) {
    return base::Fail(base::Error::Http(
        resp->status, fmt::format("list models: unexpected HTTP status {}", resp->status)));
  }
  base::Result<std::string> body = resp->body;
  // The body comes from the stream when there is one, up to 4 MiB; otherwise the text already held
  // in the response is used.
  if (resp->stream) body = base::ReadAll(*resp->stream, kMaxModelsBody);
  if (!body) return base::Fail(base::Wrap(std::move(body.error()), "decode models response"));
  ModelsResponse list;
  if (auto st = base::Unmarshal(*body, list); !st) {
    return base::Fail(base::Wrap(std::move(st.error()), "decode models response"));
  }
  // A member of a local is not moved implicitly on return; without std::move the whole vector
  // would be copied.
  return std::move(list.data);
}

// target may be any type that base::Unmarshal can fill, here the catalogue or the runtime
// response. It holds usable data only when the status is ok. Bodies of up to 64 MiB are read, more
// than the 4 MiB for the other listings.
base::Status getModelCatalog(const base::Context& ctx, const std::string& url,
                             const std::string& token, auto& target) {
  base::HttpClient http;  // no time limit of its own: the context bounds it
  base::Request req;
  req.url = url;
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
  req.headers.Set("Accept", "application/json");
  auto resp = http.DoStream(ctx, std::move(req));
  if (!resp) return base::Fail(std::move(resp.error()));
  if (resp->status != 200) {
    return base::Fail(
        base::Error::Http(resp->status, fmt::format("{} returned {}", url, resp->StatusText())));
  }
  base::Result<std::string> body = resp->body;
  if (resp->stream) body = base::ReadAll(*resp->stream, 64u << 20);
  if (!body) return base::Fail(base::Wrapf(std::move(body.error()), "decode {}", url));
  if (auto st = base::Unmarshal(*body, target); !st) {
    return base::Fail(base::Wrapf(std::move(st.error()), "decode {}", url));
  }
  return base::Ok();
}

base::Result<std::vector<ListedModel>> listKelpmoorModelsDetailed(const base::Context& ctx,
                                                                  const Config& cfg) {
  auto catalog = kelpmoorCatalogURL(cfg.BaseURL);
  if (!catalog) return base::Fail(std::move(catalog.error()));
  std::string runtime =
      std::string(endpoints::kKelpmoorAdminBase) + "/v0/admin/models?max_results=1000";
  return listKelpmoorModelsFromURLs(ctx, cfg.APIKey, *catalog, runtime);
}

}  // namespace

base::Result<std::string> kelpmoorCatalogURL(std::string_view baseURL) {
  auto invalid = [&] {
    return base::Fail(
        base::Error("invalid Kelpmoor base URL " + base::Quote(baseURL), base::ErrorKind::Invalid));
  };
  auto p = ParseURL(baseURL);
  if (!p || p->scheme.empty() || p->host.empty()) return invalid();
  std::string out = p->scheme + "://";
  // Credentials written into the base URL are carried over, unlike in kelpmoorBackendURL. The path
  // of the base URL is replaced by the catalogue path below.
  if (!p->user.empty() || !p->password.empty()) {
    out += p->user;
    if (!p->password.empty()) out += ":" + p->password;
    out += "@";
  }
  out += HostWithPort(*p);
  out += "/v0/models?max_results=500&type=chat";
  return out;
}

std::optional<std::string> kelpmoorNativeTargetID(std::string_view url) {
  auto p = ParseURL(url);
  // No value means that the URL does not name a model hosted by the service itself, and the
  // listing then skips the runtime check for it.
  if (!p) return std::nullopt;
  std::string host = base::AsciiLower(p->host);
  // The leading dot makes only subdomains match: neither the bare domain nor a longer name that
  // merely ends in the same letters passes.
  std::string suffix = ".";
  suffix += endpoints::kKelpmoorDomain;
  if (!host.ends_with(suffix)) return std::nullopt;
  std::string_view path = p->path;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string_view> parts;
  // Splits at each slash, and the last piece has no slash after it. An empty path gives one empty
  // part, which the search below does not match.
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      break;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  // Writing i + 2 < size avoids the unsigned underflow that size - 2 would have for short paths.
  // The parts v0, models, abc, run give "abc", and the sequence may start at any depth.
  for (size_t i = 0; i + 2 < parts.size(); ++i) {
    // The parts are views into p->path, so the result has to be copied into a string before p goes
    // away.
    if (parts[i] == "v0" && parts[i + 1] == "models" && !parts[i + 2].empty()) {
      return std::string(parts[i + 2]);
    }
  }
  return std::nullopt;
}

bool kelpmoorRuntimeReady(const KelpmoorRuntimeModel& m) {
  if (!base::AsciiEqualFold(m.status, "ready")) return false;
  // With replicas reported, at least one must be ready and one available: replicas 2, ready 1,
  // available 0 is not ready. With a replica count of 0 the status alone decides.
  if (m.replicas > 0) return m.ready > 0 && m.available > 0;
  return true;
}

base::Result<std::vector<ListedModel>> listKelpmoorModelsFromURLs(const base::Context& ctx,
                                                                  const std::string& token,
                                                                  const std::string& catalogURL,
                                                                  const std::string& runtimeURL) {
  CatalogResponse catalog;
  if (auto st = getModelCatalog(ctx, catalogURL, token, catalog); !st) {
    return base::Fail(base::Wrap(std::move(st.error()), "list Kelpmoor catalog"));
  }
  RuntimeResponse runtime;
  // The runtime request goes out without the caller's token. If it fails the whole listing fails,
  // so models whose state could not be checked are not offered.
  if (auto st = getModelCatalog(ctx, runtimeURL, "", runtime); !st) {
    return base::Fail(base::Wrap(std::move(st.error()), "verify Kelpmoor runtime availability"));
  }
  std::map<std::string, KelpmoorRuntimeModel> byID;
  for (const auto& r : runtime.models) {
    // If the runtime answer repeats an id, its last record wins.
    byID[r.id] = KelpmoorRuntimeModel{r.id, r.status, r.inference_status.available,
                                      r.inference_status.ready, r.inference_status.replicas};
  }
  std::vector<ListedModel> out;
  std::set<std::string> seen;
  for (const auto& m : catalog.models) {
    std::string name = TrimSpace(m.name);
    if (name.empty() || !base::AsciiEqualFold(m.type, "chat") ||
        !base::AsciiEqualFold(m.status, "ready"))
      continue;
    // A model hosted by the service must also be present and ready in the runtime answer. For any
    // other URL the catalogue's own status is enough.
    if (auto target = kelpmoorNativeTargetID(m.url)) {
      auto it = byID.find(*target);
      if (it == byID.end() || !kelpmoorRuntimeReady(it->second)) continue;
    }
    // The name is recorded only after the checks above, so an entry that was turned down does not
    // block a later usable one of the same name.
    if (!seen.insert(name).second) continue;
    ListedModel lm;
    lm.ID = name;
    lm.TextGeneration = true;
    out.push_back(std::move(lm));
  }
  SortByID(out);
  return out;
}

base::Result<std::vector<ListedModel>> ListModelsDetailed(const base::Context& ctx, bool freeOnly,
                                                          const Config& cfg) {
  if (IsKelpmoorURL(cfg.BaseURL)) {
    // An empty list without any request: no Kelpmoor model counts as free here.
    if (freeOnly) return std::vector<ListedModel>{};
    return listKelpmoorModelsDetailed(ctx, cfg);
  }
  auto cards = listModelCards(ctx, cfg);
  if (!cards) return base::Fail(std::move(cards.error()));
  std::vector<ListedModel> out;
  std::set<std::string> seen;
  for (const auto& card : *cards) {
    std::string id = TrimSpace(card.id);
    auto prompt = ParsePrice(card.pricing.prompt);
    auto completion = ParsePrice(card.pricing.completion);
    // Both prices must be present and zero. A missing or unreadable price means not free, even if
    // the other one is 0.
    bool free = prompt && completion && *prompt == 0 && *completion == 0;
    // The two branches differ in type, so the result is a temporary copy, whose life the const
    // reference extends to the end of the loop body.
    const auto& modalities =
        card.architecture ? card.architecture->output_modalities : std::nullopt;
    bool text = !modalities || Contains(modalities, "text");
    if (id.empty() || !text || seen.contains(id)) continue;
    if (freeOnly && (id == "openrouter/free" || !free)) continue;
    // Recorded after the filters, so with freeOnly a priced card does not hide a later free card
    // of the same id.
    seen.insert(id);
    ListedModel lm;
    // An unknown price is stored as 0, so readers need PricingKnown to tell it from a real zero. A
    // price of -1 is stored as it is but leaves PricingKnown false.
    lm.PromptPrice = prompt.value_or(0);
    lm.CompletionPrice = completion.value_or(0);
    lm.PricingKnown = prompt && completion && *prompt >= 0 && *completion >= 0 &&
                      std::isfinite(*prompt) && std::isfinite(*completion);
    lm.ID = id;
    lm.Free = free;
    lm.TextGeneration = true;
    lm.Reasoning = Contains(card.supported_parameters, "reasoning") ||
                   Contains(card.supported_parameters, "reasoning_effort");
    // Tells "no reasoning support listed" apart from "the service said nothing about parameters";
    // Reasoning is false in both cases.
    lm.CapabilityKnown = card.supported_parameters.has_value();
    out.push_back(std::move(lm));
  }
  SortByID(out);
  return out;
}

// Keeps only the ids of the free listing, in its sorted order, and passes its errors on unchanged.
base::Result<std::vector<std::string>> ListFreeModels(const base::Context& ctx, const Config& cfg) {
  auto models = ListModelsDetailed(ctx, true, cfg);
  if (!models) return base::Fail(std::move(models.error()));
  std::vector<std::string> out;
  for (auto& m : *models) out.push_back(std::move(m.ID));
  return out;
}

}  // namespace lumect::provider::openai
