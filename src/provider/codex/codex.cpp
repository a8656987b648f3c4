/*
 * Connects the provider registry to the Codex backend and finds out what the account's models can
 * do. Register installs a factory that goes through Codex::New and a lister that goes through
 * ListModels. ListModels asks the local command for its version and fetches the catalogue through
 * Backend::request, which adds the sign-in and handles one refused token. resolveConfig keeps the
 * first successful lookup in resolved_, and MaxContextTokens and ModelProfile read it through
 * snapshot, falling back to the built-in profile until then.
 */
#include "provider/codex/codex.h"

#include <fmt/format.h>

#include <cctype>

#include "base/process.h"
#include "base/quote.h"
#include "base/random.h"
#include "provider/codex/auth.h"
#include "provider/endpoints.h"
#include "provider/registry.h"

namespace lumect::provider::codex {
namespace {

// Used when the settings leave HTTPTimeout at zero.
constexpr std::chrono::seconds kDefaultTimeout{600};
constexpr std::chrono::seconds kCatalogTimeout{30};
// 8 MiB, the limit given to ReadAll for the catalogue, which is held in memory whole.
constexpr size_t kMaxCatalogBytes = 8u << 20;

// Lets a configured base URL that differs from the backend only by slashes at its end pass the
// check in New.
std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// "lumect-" and 26 characters of the RFC 4648 base32 alphabet from the kernel's random source.
std::string newCacheKey() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // One byte per character, each keeping 5 bits, so the key carries 130 random bits. A byte of 69,
  // for example, gives 69 % 32 = 5, the letter F.
  std::string bytes = base::RandomBytes(26);
  std::string key = "lumect-";
  // 256 is a multiple of 32, so taking the low five bits keeps every character equally likely.
  for (unsigned char b : bytes) key += kAlphabet[b % kAlphabet.size()];
  return key;
}

// With redirects off, a 3xx reply comes back as it is and request() reports it as an error, so the
// bearer token is not sent on to another address.
base::HttpClient newClient(std::chrono::milliseconds timeout) {
  base::HttpOptions o;
  o.timeout = timeout;
  o.followRedirects = false;
  return base::HttpClient(std::move(o));
}

struct CatalogReply {
  std::vector<Model> models;
};
base::Status from_json(const base::Json& j, CatalogReply& r) {
  base::Decoder d(j);
  d.Get("models", r.models);
  return d.Finish();
}

}  // namespace

std::string DefaultBackendURL() {
  return std::string(endpoints::kCodexBackend);
}

std::vector<std::string> Model::Levels() const {
  std::vector<std::string> out;
  out.reserve(supported_reasoning_levels.size());
  for (const auto& l : supported_reasoning_levels) out.push_back(l.effort);
  return out;
}

base::Status from_json(const base::Json& j, Model::Level& l) {
  base::Decoder d(j);
  d.Get("effort", l.effort);
  return d.Finish();
}

base::Status from_json(const base::Json& j, Model& m) {
  base::Decoder d(j);
  d.Get("slug", m.slug)
      .Get("visibility", m.visibility)
      .Get("context_window", m.context_window)
      .Get("default_reasoning_level", m.default_reasoning_level)
      .Get("supported_reasoning_levels", m.supported_reasoning_levels);
  return d.Finish();
}

void Register() {
  provider::Register("codex", [](const Config& cfg) -> base::Result<std::shared_ptr<Provider>> {
    auto p = Codex::New(cfg);
    if (!p) return base::Fail(std::move(p.error()));
    return std::shared_ptr<Provider>(std::move(*p));
  });
  // The lister ignores the settings and the flag it is given: the catalogue depends on the
  // signed-in account, not on a configured provider.
  provider::RegisterModelLister("codex",
                                [](const base::Context& ctx, const Config&,
                                   bool) -> base::Result<std::vector<provider::CatalogModel>> {
                                  auto models = ListModels(ctx);
                                  if (!models) return base::Fail(models.error());
                                  std::vector<provider::CatalogModel> out;
                                  for (const auto& cm : *models) {
                                    provider::CatalogModel m;
                                    m.ID = cm.slug;
                                    m.ReasoningLevels = cm.Levels();
                                    m.DefaultReasoning = cm.default_reasoning_level;
                                    m.ContextWindow = cm.context_window;
                                    m.CapabilityKnown = true;
                                    // Derived from the level list, so a model without levels is
                                    // reported as known not to reason.
                                    m.Reasoning = !m.ReasoningLevels.empty();
                                    out.push_back(std::move(m));
                                  }
                                  return out;
                                });
}

// ---- the authenticated exchange ----

Backend::Backend(std::string baseURL, base::HttpClient client, base::Clock& clock)
    : baseURL_(std::move(baseURL)), client_(std::move(client)), clock_(&clock) {}

// On success the response is returned with its stream still open, and the caller reads and
// releases it. Errors from auth() and from the transport are passed on without a retry.
base::Result<base::Response> Backend::request(const base::Context& ctx, std::string_view method,
                                              std::string_view path, std::string_view body) const {
  auto creds = auth(ctx, "", *clock_);
  if (!creds) return base::Fail(std::move(creds.error()));
  // Runs at most twice: only a 401 on attempt 0 continues, and every path on attempt 1 returns.
  for (int attempt = 0;; ++attempt) {
    // Built anew for each attempt, because DoStream takes the request by move and the retry needs
    // the renewed token and account id.
    base::Request req;
    req.method = std::string(method);
    req.url = baseURL_ + std::string(path);
    req.body = std::string(body);
    req.headers.Set("Authorization", "Bearer " + creds->accessToken);
    if (!creds->accountID.empty()) req.headers.Set("Chatgpt-Account-Id", creds->accountID);
    req.headers.Set("Originator", "lumect");
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "text/event-stream");
    auto resp = client_.DoStream(ctx, std::move(req));
    if (!resp) return base::Fail(std::move(resp.error()));
    if (resp->status == 401 && attempt == 0) {
      // Lets go of the refused response before the renewal, which may take a while.
      resp->stream.reset();
      // Taken out before creds is overwritten. auth() compares it with the file's token: if they
      // are equal it renews, otherwise it can use the newer token at once.
      std::string refused = std::move(creds->accessToken);
      creds = auth(ctx, refused, *clock_);
      if (!creds) return base::Fail(std::move(creds.error()));
      continue;
    }
    if (resp->status >= 200 && resp->status <= 299) return resp;
    // A second 401 ends here as well. The error carries the status and a fixed hint, not the body
    // the backend sent.
    resp->stream.reset();
    return base::Fail(base::Error::Http(
        resp->status, fmt::format("Codex API returned HTTP {} (check ChatGPT access, model "
                                  "availability and usage limits)",
                                  resp->status)));
  }
}

// ---- the catalogue ----

base::Result<std::vector<Model>> ListModels(const base::Context& ctx, const Options& opts) {
  // The command has to run first because the catalogue request must name its version.
  auto out = base::Output(ctx, cliCommand({"--version"}));
  if (!out) return base::Fail(base::Wrap(std::move(out.error()), "Codex CLI is required"));
  // Output can succeed although the command itself failed, so its outcome is checked separately.
  if (auto s = out->Check(); !s) {
    return base::Fail(base::Wrap(std::move(s.error()), "Codex CLI is required"));
  }
  // Splits the output on whitespace and takes the second word as the version: "codex 1.2.3"
  // followed by a newline gives "codex" and "1.2.3".
  std::vector<std::string> words;
  {
    std::string word;
    for (char c : out->stdOut) {
      // The cast is needed because isspace is undefined for negative char values, which bytes
      // outside ASCII can have.
      if (std::isspace(static_cast<unsigned char>(c))) {
        if (!word.empty()) words.push_back(std::move(word));
        // A moved-from string has an unspecified value, so it is cleared before the next word.
        word.clear();
      } else {
        word += c;
      }
    }
    if (!word.empty()) words.push_back(std::move(word));
  }
  if (words.size() < 2) return base::Failf("cannot determine Codex CLI version");

  base::Clock& clock = opts.clock ? *opts.clock : base::RealClock();
  Backend backend(opts.backendURL.empty() ? DefaultBackendURL() : opts.backendURL,
                  newClient(kCatalogTimeout), clock);
  auto resp = backend.request(ctx, "GET", "/models?client_version=" + words[1], "");
  if (!resp) return base::Fail(std::move(resp.error()));
  auto data = base::ReadAll(*resp->stream, kMaxCatalogBytes);
  // Released before the read result is checked, so both outcomes let go of the stream.
  resp->stream.reset();
  if (!data) return base::Fail(base::Wrap(std::move(data.error()), "decode Codex model catalog"));
  CatalogReply reply;
  if (auto s = base::Unmarshal(*data, reply); !s) {
    return base::Fail(base::Wrap(std::move(s.error()), "decode Codex model catalog"));
  }
  std::vector<Model> models;
  for (auto& m : reply.models) {
    // Entries without a slug or with another visibility are dropped; the rest keep the catalogue's
    // order.
    if (!m.slug.empty() && m.visibility == "list") models.push_back(std::move(m));
  }
  // An empty selection is an error, so a successful result holds at least one model.
  if (models.empty()) return base::Failf("Codex returned no selectable models for this account");
  return models;
}

// ---- the adapter ----

struct Codex::Resolution {
  // Shared by the thread doing a lookup and those waiting for it. mu guards done and result;
  // waiters hold the object through a shared_ptr, so it outlives the reset of resolving_.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<base::Result<Config>> result;
};

base::Result<std::shared_ptr<Codex>> Codex::New(const Config& cfg, Options opts) {
  if (opts.backendURL.empty()) opts.backendURL = DefaultBackendURL();
  if (!cfg.BaseURL.empty() && trimTrailingSlashes(cfg.BaseURL) != opts.backendURL) {
    return base::Failf("codex uses {}; remove the incompatible base_url", opts.backendURL);
  }
  if (cfg.ModelID.empty()) return base::Failf("select a Codex model using /models first");
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<Codex>(new Codex(cfg, std::move(opts)));
}

Codex::Codex(Config cfg, Options opts)
    : cfg_(std::move(cfg)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : &base::RealClock()),
      backend_(
          opts_.backendURL,
          newClient(cfg_.HTTPTimeout != std::chrono::nanoseconds::zero()
                        ? std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.HTTPTimeout)
                        : std::chrono::milliseconds(kDefaultTimeout)),
          *clock_),
      cacheKey_(newCacheKey()) {
  // Later profile lookups see the backend's exact URL, and the API key is dropped because requests
  // use the sign-in's token.
  cfg_.BaseURL = opts_.backendURL;
  cfg_.APIKey.clear();
}

Config Codex::snapshot() const {
  // The atomic pointer is read without resolveMu_. It points to a const Config that is replaced
  // rather than changed, so the copy is consistent even during a lookup.
  if (auto r = resolved_.load()) return *r;
  return cfg_;
}

int64_t Codex::MaxContextTokens() const {
  Config s = snapshot();
  // The catalogue's window wins when positive; zero, as before a lookup, falls through to the
  // built-in profile.
  if (s.ModelContextWindow > 0) return s.ModelContextWindow;
  return ResolveModelProfile("codex", cfg_.BaseURL, cfg_.ModelID).ContextWindow;
}

provider::ModelProfile Codex::ModelProfile() const {
  provider::ModelProfile p = ResolveModelProfile("codex", cfg_.BaseURL, cfg_.ModelID);
  Config s = snapshot();
  if (s.ModelContextWindow > 0) p = p.WithContext(s.ModelContextWindow, kSourceServer);
  // The backend is paid for by the subscription, not per token.
  p.Pricing = ModelPricing{};
  return p;
}

base::Result<Config> Codex::discoverConfig(const base::Context& ctx) const {
  auto models = opts_.listModels ? opts_.listModels(ctx) : ListModels(ctx, opts_);
  if (!models) return base::Fail(std::move(models.error()));
  for (const auto& m : *models) {
    if (m.slug != cfg_.ModelID) continue;
    // Starts from the configured settings and replaces only the levels and the context window.
    Config out = cfg_;
    out.ReasoningLevels = m.Levels();
    out.ModelContextWindow = m.context_window;
    return out;
  }
  return base::Failf("model {} is not in your Codex catalog; select a model with /models",
                     base::Quote(cfg_.ModelID));
}

base::Result<Config> Codex::resolveConfig(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(std::move(*err));
  if (auto r = resolved_.load()) return *r;

  std::unique_lock lock(resolveMu_);
  // Checked again under the lock, since a lookup may have finished after the check above.
  if (auto r = resolved_.load()) return *r;
  if (auto res = resolving_) {
    // The looking-up thread needs resolveMu_ to publish its result, so waiting with it held would
    // deadlock.
    lock.unlock();
    auto reg = ctx.OnCancel([res] {
      // Taking mu before notifying closes the gap between a waiter's test of the condition and its
      // sleep; without it a cancellation could be missed.
      std::lock_guard l(res->mu);
      res->cv.notify_all();
    });
    std::unique_lock l(res->mu);
    res->cv.wait(l, [&] { return res->done || ctx.IsDone(); });
    // A finished result is returned even when the context was cancelled at the same time.
    if (res->done) return *res->result;
    l.unlock();
    return base::Fail(*ctx.Err());
  }
  auto res = std::make_shared<Resolution>();
  resolving_ = res;
  // The lookup runs a command and a network request, so it runs unlocked; later callers find
  // resolving_ set and wait for it.
  lock.unlock();

  auto result = discoverConfig(ctx);

  lock.lock();
  // Stored before resolving_ is cleared, both under resolveMu_, so no caller can find neither and
  // start a second lookup after a success. A failure stores nothing: current waiters receive it,
  // and the next caller tries again.
  if (result) resolved_.store(std::make_shared<const Config>(*result));
  resolving_.reset();
  {
    std::lock_guard l(res->mu);
    res->result = result;
    res->done = true;
  }
  res->cv.notify_all();
  lock.unlock();
  return result;
}

}  // namespace lumect::provider::codex
