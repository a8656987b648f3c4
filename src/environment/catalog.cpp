/*
 * Downloads a JSON catalog of models, turns it into provider settings keyed by provider and model,
 * and keeps the last good copy in memory. Load asks whether a download is due, then fetch
 * validates the URL, reads the reply up to a size limit and decodes it. A success replaces the
 * stored copy, while a failure leaves it alone and starts a growing pause before the next try. Two
 * locks split the work: mu guards the stored state and is held briefly, and loadMu lets one
 * download run at a time. Where both are needed, loadMu is taken first.
 */
#include "environment/catalog.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/url.h"

namespace lumect::environment {

using base::Json;

namespace {

// The most that is read from the body of an error reply.
constexpr size_t kErrorBodyDrain = 4096;
constexpr std::chrono::seconds kMaxBackoff{60};

// The adapter of a provider key; empty for a key to leave out.
std::string providerType(const std::string& key, const std::string& npm) {
  // The key is looked at before the npm package, so a known key such as "groq" gets its adapter
  // even when npm is missing or unfamiliar. The package decides only for other keys.
  if (key == "anthropic") return "anthropic";
  if (key == "bedrock") return "bedrock";
  static constexpr std::array<std::string_view, 18> kOpenAI = {
      "glm",      "xai",      "qwen",      "vllm",       "groq",       "mimo",
      "doubao",   "openai",   "ollama",    "sglang",     "minimax",    "mistral",
      "cerebras", "deepseek", "fireworks", "openrouter", "perplexity", "togetherai"};
  for (auto k : kOpenAI) {
    if (key == k) return "openai";
  }
  if (npm == "@ai-sdk/openai" || npm == "@ai-sdk/openai-compatible") return "openai";
  if (npm == "@ai-sdk/anthropic") return "anthropic";
  return "";
}

base::Error decodeError(std::string what) {
  return base::Error(fmt::format("decode model catalog: {}", what), base::ErrorKind::Invalid);
}

// A member that must be a text when present; null reads as empty.
base::Status textMember(const Json& obj, std::string_view key, std::string_view where,
                        std::string& out) {
  auto it = obj.find(key);
  // An absent or null member leaves out untouched, so the caller's initial value acts as the
  // default.
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) {
    return base::Fail(decodeError(fmt::format("{}: {} must be a string", where, key)));
  }
  out = it->get<std::string>();
  return base::Ok();
}

// A member that must be an object when present; null counts as absent.
base::Result<const Json*> objectMember(const Json& obj, std::string_view key,
                                       std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) {
    return base::Fail(decodeError(fmt::format("{}: {} must be an object", where, key)));
  }
  // Points into the parsed document, so it may be used only while that document is alive and
  // unchanged.
  return &*it;
}

base::Status intMember(const Json& obj, std::string_view key, std::string_view where,
                       int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return base::Ok();
  }
  if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(INT64_MAX)) {
    out = static_cast<int64_t>(it->get<uint64_t>());
    return base::Ok();
  }
  // Text, booleans and fractions such as 1.5 end up here.
  return base::Fail(decodeError(fmt::format("{}: {} must be an integer", where, key)));
}

// Sorting makes the order independent of the document's, so with several mistakes the same one is
// reported each time.
std::vector<std::string> sortedKeys(const Json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

base::Result<std::string> validateCatalogURL(std::string_view text) {
  auto bad = [&] { return base::Failf("invalid model catalog URL {}", base::Quote(text)); };
  base::Url u;
  // The flag makes the parser accept schemes it does not know; the check below then narrows them
  // to http and https.
  if (u.Set(std::string(text), CURLU_NON_SUPPORT_SCHEME)) return bad();
  std::string scheme = base::AsciiLower(u.Part(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return bad();
  if (u.Part(CURLUPART_HOST).empty()) return bad();
  // A URL that carries a user name or password is refused.
  if (u.Has(CURLUPART_USER) || u.Has(CURLUPART_PASSWORD)) return bad();
  // The lower-case scheme is written back before the whole URL is read, so the returned text has
  // it too.
  u.SetPart(CURLUPART_SCHEME, scheme, CURLU_NON_SUPPORT_SCHEME);
  std::string normalised = u.Part(CURLUPART_URL);
  if (normalised.empty()) return bad();
  return normalised;
}

base::Result<std::chrono::nanoseconds> parseCatalogInterval(std::string_view text) {
  // Blank text means the default, whereas an explicit zero or negative duration is an error.
  if (base::TrimSpace(text).empty()) return std::chrono::nanoseconds(kDefaultCatalogInterval);
  auto d = base::ParseDuration(text);
  if (!d || d->count() <= 0) {
    return base::Failf("invalid catalog refresh interval {}", base::Quote(text));
  }
  return *d;
}

// The document: an object from provider key to provider ({"id", "name", "api", "npm",
// "models"}), each model ({"id", "name", "limit": {"context", "output"}}) keyed by its id.
// Providers and models are visited in byte order of their keys; any failure gives no entries.
base::Result<CatalogEntries> decodeModelCatalog(std::string_view data) {
  auto doc = base::Parse(data);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "decode model catalog"));
  CatalogEntries out;
  // A document that is just null is an empty catalog, not an error.
  if (doc->is_null()) return out;
  if (!doc->is_object()) return base::Fail(decodeError("the catalog must be a JSON object"));
  for (const std::string& key : sortedKeys(*doc)) {
    const Json& p = (*doc)[key];
    if (p.is_null()) continue;
    std::string where = fmt::format("provider {}", base::Quote(key));
    if (!p.is_object()) return base::Fail(decodeError(where + " must be an object"));
    std::string id, name, api, npm;
    // These members are checked before the adapter is chosen, so a wrong type in a provider that
    // would be skipped still fails the whole catalog.
    LUMECT_TRY(textMember(p, "id", where, id));
    LUMECT_TRY(textMember(p, "name", where, name));
    LUMECT_TRY(textMember(p, "api", where, api));
    LUMECT_TRY(textMember(p, "npm", where, npm));
    LUMECT_TRY_ASSIGN(const Json* models, objectMember(p, "models", where));
    // The id may be missing, but when given it must repeat the key.
    if (!id.empty() && id != key) {
      return base::Failf("model catalog provider key {} disagrees with id {}", base::Quote(key),
                         base::Quote(id));
    }
    std::string type = providerType(key, npm);
    // A provider without an adapter is skipped before its models are looked at, so mistakes inside
    // them go unreported.
    if (type.empty() || !models) continue;
    for (const std::string& mkey : sortedKeys(*models)) {
      const Json& m = (*models)[mkey];
      std::string mwhere = fmt::format("model {}/{}", base::Quote(key), base::Quote(mkey));
      // A null model is still listed: its key serves as the id and its limits stay 0.
      if (!m.is_null() && !m.is_object()) {
        return base::Fail(decodeError(mwhere + " must be an object"));
      }
      std::string mid, mname;
      int64_t context = 0, output = 0;
      if (m.is_object()) {
        LUMECT_TRY(textMember(m, "id", mwhere, mid));
        LUMECT_TRY(textMember(m, "name", mwhere, mname));
        LUMECT_TRY_ASSIGN(const Json* limit, objectMember(m, "limit", mwhere));
        if (limit) {
          LUMECT_TRY(intMember(*limit, "context", mwhere, context));
          LUMECT_TRY(intMember(*limit, "output", mwhere, output));
        }
      }
      if (!mid.empty() && mid != mkey) {
        return base::Failf("model catalog model key {}/{} disagrees with id {}", base::Quote(key),
                           base::Quote(mkey), base::Quote(mid));
      }
      std::string modelID = mid.empty() ? mkey : mid;
      provider::Config c;
      c.Type = type;
      c.DisplayName = name.empty() ? key : name;
      c.BaseURL = api;
      c.ModelID = modelID;
      c.ModelContextWindow = context;
      // A missing, zero or negative output limit leaves MaxTokens at the default of
      // provider::Config.
      if (output > 0) c.MaxTokens = output;
      // Model "m1" of provider "groq" is stored under "groq::m1".
      out[key + "::" + modelID] = std::move(c);
    }
  }
  return out;
}

CatalogEntries cloneCatalog(const CatalogEntries& entries) {
  return entries;  // value types all the way down
}

CatalogLoader::CatalogLoader()
    : CatalogLoader(base::HttpClient(base::HttpOptions{.timeout = std::chrono::seconds(15)}),
                    base::RealClock()) {}

CatalogLoader::CatalogLoader(base::HttpClient c, base::Clock& clock)
    : client(std::move(c)), clock_(clock) {}

namespace {
std::chrono::nanoseconds effective(std::chrono::nanoseconds interval) {
  return interval.count() > 0 ? interval : std::chrono::nanoseconds(kDefaultCatalogInterval);
}
}  // namespace

// The caller must hold mu. The pause after a failure comes first and holds back even a URL with
// nothing stored; next, a URL other than the stored one is due at once; otherwise age decides.
// With an interval of 60 s and a fetch at 100 s, 159 s is not due and 160 s is.
bool CatalogLoader::dueLocked(const std::string& u, std::chrono::nanoseconds interval) const {
  base::TimePoint now = clock_.Now();
  if (u == retryURL && now < retryAt) return false;
  if (!cached_ || u != url) return true;
  return now - fetchedAt >= effective(interval);
}

bool CatalogLoader::Due(const std::string& u, std::chrono::nanoseconds interval) const {
  if (u.empty()) return false;
  std::lock_guard lock(mu);
  return dueLocked(u, interval);
}

// Follows the same order of cases as dueLocked, and the two must stay in step. An empty URL gives
// the zero time point, and the result may lie in the past when a refresh is overdue.
base::TimePoint CatalogLoader::nextAttempt(const std::string& u,
                                           std::chrono::nanoseconds interval) const {
  if (u.empty()) return base::TimePoint{};
  std::lock_guard lock(mu);
  base::TimePoint now = clock_.Now();
  if (u == retryURL && now < retryAt) return retryAt;
  if (!cached_ || u != url) return now;
  return fetchedAt + effective(interval);
}

CatalogEntries CatalogLoader::cachedFor(const std::string& u) const {
  std::lock_guard lock(mu);
  // Entries are handed out only for the URL they came from, and as a copy made under the lock, so
  // a later refresh cannot change what the caller holds.
  if (cached_ && u == url) return cloneCatalog(data);
  return {};
}

std::pair<CatalogEntries, std::optional<base::Error>> CatalogLoader::Load(
    const base::Context& ctx, const std::string& u, std::chrono::nanoseconds interval) {
  if (u.empty()) return {{}, std::nullopt};
  // This first check is made without loadMu, so callers with a fresh copy do not wait for someone
  // else's download.
  if (Due(u, interval)) {
    std::lock_guard fetching(loadMu);
    // Another caller may have fetched meanwhile, or failed and started a back-off.
    if (Due(u, interval)) {
      // mu is not held during the request, so cachedFor and Due still answer while a slow download
      // runs.
      auto entries = fetch(ctx, u);
      if (!entries) return cachedAfterError(u, std::move(entries.error()));
      std::lock_guard lock(mu);
      // The URL, entries and time change together under mu, so no reader sees one catalog's
      // entries under another's URL. Only one URL is kept at a time.
      url = u;
      data = std::move(*entries);
      cached_ = true;
      // Read after the download, so the interval counts from the moment the catalog arrived.
      fetchedAt = clock_.Now();
      retryURL.clear();
      retryAt = {};
      failures = 0;
      return {cloneCatalog(data), std::nullopt};
    }
  }
  // During a pause this returns the stored entries, or none, without an error; only the caller
  // whose attempt failed gets the error.
  return {cachedFor(u), std::nullopt};
}

base::Result<CatalogEntries> CatalogLoader::fetch(const base::Context& ctx, const std::string& u) {
  // A malformed URL fails here before any request, and like other failures it starts the pause.
  LUMECT_TRY_ASSIGN(std::string target, validateCatalogURL(u));
  base::Request req;
  req.method = "GET";
  req.url = target;
  LUMECT_TRY_ASSIGN(base::Response resp, client.DoStream(ctx, std::move(req)));
  if (resp.status < 200 || resp.status > 299) {
    // The outcome of this read is dropped on purpose, because the HTTP status is the error worth
    // reporting.
    if (resp.stream) (void)base::ReadAll(*resp.stream, kErrorBodyDrain);
    return base::Fail(base::Error::Http(
        resp.status, fmt::format("catalog request returned HTTP {}", resp.StatusText())));
  }
  std::string body;
  if (resp.stream) {
    auto read = base::ReadAll(*resp.stream, kMaxCatalogBytes);
    if (!read) {
      // The general size error is replaced by one that names the limit, and its kind is kept so
      // callers can still test for it.
      if (base::Is(read.error(), base::ErrorKind::TooLarge)) {
        return base::Fail(
            base::Error(fmt::format("model catalog exceeds {} bytes", kMaxCatalogBytes),
                        base::ErrorKind::TooLarge));
      }
      return base::Fail(base::Wrap(read.error(), "read model catalog"));
    }
    body = std::move(*read);
  }
  return decodeModelCatalog(body);
}

std::pair<CatalogEntries, std::optional<base::Error>> CatalogLoader::cachedAfterError(
    const std::string& u, base::Error err) {
  std::lock_guard lock(mu);
  // The failure count belongs to one URL, so switching to another starts again from the shortest
  // pause.
  if (u != retryURL) {
    retryURL = u;
    failures = 0;
  }
  // The pauses are 1, 2, 4, 8, 16 and 32 seconds, then 64 cut to 60. Capping the exponent at 6
  // keeps the shift valid however many failures pile up.
  auto backoff = std::min<std::chrono::seconds>(
      std::chrono::seconds(int64_t{1} << std::min<std::uint64_t>(failures, 6)), kMaxBackoff);
  retryAt = clock_.Now() + backoff;
  ++failures;
  // Older entries for the same URL are returned along with the error, so the caller can go on with
  // them.
  CatalogEntries entries = cached_ && u == url ? cloneCatalog(data) : CatalogEntries{};
  return {std::move(entries), std::move(err)};
}

}  // namespace lumect::environment
