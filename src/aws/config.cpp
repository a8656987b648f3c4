/*
 * Builds the AWS settings and hands out credentials on demand. LoadDefaultConfig reads the two
 * shared files through ReadIni and ParseIni, merges the chosen profile, settles the region and
 * picks one credential source. That source becomes a provider wrapped in a CachingProvider;
 * loading itself runs no command and sends no request, which happens when Retrieve is called. Once
 * a source is picked, its failure is returned to the caller and the next source is not tried.
 * Environment values are read through Config::Env and expiry is judged by the clock in Config, so
 * a caller can replace both.
 */
#include "aws/config.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "aws/url.h"
#include "base/digest.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/http.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace lumect::aws {

namespace {

using SysTime = std::chrono::system_clock::time_point;

// Narrows the half-open range [b, e) from both ends; text of nothing but whitespace gives "". The
// cast to unsigned char is needed because isspace is undefined for negative char values, which
// bytes above 127 can be.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// A missing key and a value that is not a string both come back as "", so callers need one
// emptiness test to reject either. Callers check first that the document is an object.
std::string JsonString(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives a system_clock point, so that the result can be compared directly with WallNow and stored
// in Credentials::Expires.
base::Result<SysTime> ParseExpiry(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Fail(t.error());
  return t->Point();
}

// Reports the Source stored in the credentials themselves, so one class serves keys from the
// environment, the shared files and explicit options under different names.
class StaticCredentials final : public CredentialsProvider {
 public:
  explicit StaticCredentials(Credentials c) : creds_(std::move(c)) {}
  base::Result<Credentials> Retrieve(const base::Context&) override { return creds_; }
  std::string Source() const override { return creds_.Source; }

 private:
  Credentials creds_;
};

// Stands in when no source is configured: loading still succeeds, so the region and profile stay
// usable, and the error appears only when credentials are asked for.
class FailingProvider final : public CredentialsProvider {
 public:
  explicit FailingProvider(std::string text) : text_(std::move(text)) {}
  base::Result<Credentials> Retrieve(const base::Context&) override {
    return base::Fail(base::Error(text_));
  }
  std::string Source() const override { return "none"; }

 private:
  std::string text_;
};

// credential_process: the configured command is run through the shell, as the SDKs do; its
// standard output is a JSON document of version 1.
class ProcessProvider final : public CredentialsProvider {
 public:
  explicit ProcessProvider(std::string command) : command_(std::move(command)) {}
  base::Result<Credentials> Retrieve(const base::Context& ctx) override {
    base::Command cmd;
    cmd.argv = {"/bin/sh", "-c", command_};
    cmd.newProcessGroup = true;
    // Output is limited to 1 MiB (1 << 20 bytes). A failure to run the command is reported here;
    // the command's own result is checked separately below.
    auto out = base::Output(ctx, std::move(cmd), {.maxBytes = 1u << 20});
    if (!out) return base::Fail(base::Wrap(out.error(), "credential_process"));
    // The output is not quoted in errors: it may hold the keys.
    if (auto st = out->Check(); !st)
      return base::Fail(base::Wrap(st.error(), "credential_process"));
    auto doc = base::Parse(out->stdOut);
    if (!doc || !doc->is_object())
      return base::Failf("credential_process: output is not a JSON object");
    auto version = doc->find("Version");
    // Only the JSON integer 1 passes; a missing Version or the string "1" is refused before any
    // key is read.
    if (version == doc->end() || !version->is_number_integer() || version->get<int64_t>() != 1) {
      return base::Failf("credential_process: unsupported Version (want 1)");
    }
    Credentials c;
    c.AccessKeyID = JsonString(*doc, "AccessKeyId");
    c.SecretAccessKey = JsonString(*doc, "SecretAccessKey");
    c.SessionToken = JsonString(*doc, "SessionToken");
    c.Source = "process";
    if (!c.HasKeys())
      return base::Failf("credential_process: output lacks AccessKeyId or SecretAccessKey");
    // Expiration is optional: when it is absent, or not a string, Expires keeps its default. Text
    // that is present but cannot be parsed is an error, since ignoring it would hide that the keys
    // do expire.
    if (auto exp = JsonString(*doc, "Expiration"); !exp.empty()) {
      auto t = ParseExpiry(exp);
      if (!t) return base::Failf("credential_process: invalid Expiration");
      c.Expires = *t;
    }
    return c;
  }
  std::string Source() const override { return "process"; }

 private:
  std::string command_;
};

// The short limits make a machine where no such endpoint answers fail within seconds. Redirects
// are not followed, so the token headers go only to the configured host; a redirect answer then
// fails the callers' test for status 200.
base::HttpClient ShortClient() {
  base::HttpOptions o;
  o.timeout = std::chrono::seconds(5);
  o.connectTimeout = std::chrono::seconds(1);
  o.followRedirects = false;
  return base::HttpClient(o);
}

// The credential document of the container and instance metadata endpoints.
base::Result<Credentials> ParseMetadataCredentials(std::string_view body, const char* source) {
  auto doc = base::Parse(body);
  if (!doc || !doc->is_object()) return base::Failf("{}: answer is not a JSON object", source);
  // Code is optional: an answer without it goes on to the key check, while any value but "Success"
  // ends here and is named in the error.
  if (auto code = JsonString(*doc, "Code"); !code.empty() && code != "Success") {
    return base::Failf("{}: credentials not available ({})", source, code);
  }
  Credentials c;
  c.AccessKeyID = JsonString(*doc, "AccessKeyId");
  c.SecretAccessKey = JsonString(*doc, "SecretAccessKey");
  // The session token is called "Token" here, unlike the "SessionToken" of credential_process, so
  // the two parsers can't be merged without handling both names.
  c.SessionToken = JsonString(*doc, "Token");
  c.Source = source;
  if (!c.HasKeys()) return base::Failf("{}: answer lacks AccessKeyId or SecretAccessKey", source);
  if (auto exp = JsonString(*doc, "Expiration"); !exp.empty()) {
    auto t = ParseExpiry(exp);
    if (!t) return base::Failf("{}: invalid Expiration", source);
    c.Expires = *t;
  }
  return c;
}

// Fetches from one URL fixed at load time. LoadDefaultConfig does the check of a full URL, so a
// new caller of this class has to do it too.
class ContainerProvider final : public CredentialsProvider {
 public:
  ContainerProvider(std::string url, std::string token, std::string tokenFile)
      : url_(std::move(url)), token_(std::move(token)), tokenFile_(std::move(tokenFile)) {}
  base::Result<Credentials> Retrieve(const base::Context& ctx) override {
    base::Request req{.method = "GET", .url = url_};
    std::string token = token_;
    // The token file wins over the token given directly. It is read on every fetch, so a replaced
    // token is picked up without reloading the configuration. Trimming matters because a file
    // commonly ends in a newline, which the line break test below would refuse.
    if (!tokenFile_.empty()) {
      auto t = base::ReadFileLimited(tokenFile_, 16u << 10);
      if (!t) return base::Fail(base::Wrap(t.error(), "container credentials"));
      token = Trim(*t);
    }
    // A line break would end the Authorization header and let the rest be read as another one. The
    // directly given token is not trimmed, so even a trailing newline in it is an error.
    if (token.find_first_of("\r\n") != std::string::npos) {
      return base::Failf("container credentials: authorization token holds a line break");
    }
    // With neither a token nor a token file, the request goes out without an Authorization header.
    if (!token.empty()) req.headers.Set("Authorization", token);
    req.headers.Set("Accept", "application/json");
    auto resp = client_.Do(ctx, std::move(req));
    if (!resp) return base::Fail(base::Wrap(resp.error(), "container credentials"));
    if (resp->status != 200) {
      return base::Fail(
          base::Wrap(base::Error::Http(resp->status, resp->StatusText()), "container credentials"));
    }
    return ParseMetadataCredentials(resp->body, "container credentials");
  }
  std::string Source() const override { return "container"; }

 private:
  std::string url_, token_, tokenFile_;
  base::HttpClient client_ = ShortClient();
};

// The instance metadata service, version 2 (a session token first).
class ImdsProvider final : public CredentialsProvider {
 public:
  // Trailing slashes are dropped because the paths appended later start with one.
  explicit ImdsProvider(std::string endpoint) : endpoint_(std::move(endpoint)) {
    while (endpoint_.ends_with("/")) endpoint_.pop_back();
  }
  // Takes three requests in order: a PUT for a session token, a GET for the role name and a GET
  // for that role's keys. The session token is not kept between calls; each Retrieve asks for a
  // new one.
  base::Result<Credentials> Retrieve(const base::Context& ctx) override {
    base::Request tokenReq{.method = "PUT", .url = endpoint_ + "/latest/api/token"};
    // The lifetime is in seconds: 21600 is six hours, far longer than the two reads that follow
    // need.
    tokenReq.headers.Set("x-aws-ec2-metadata-token-ttl-seconds", "21600");
    auto tokenResp = client_.Do(ctx, std::move(tokenReq));
    if (!tokenResp) return base::Fail(base::Wrap(tokenResp.error(), "instance metadata"));
    if (tokenResp->status != 200) {
      return base::Fail(base::Wrap(base::Error::Http(tokenResp->status, tokenResp->StatusText()),
                                   "instance metadata token"));
    }
    std::string token = Trim(tokenResp->body);
    const std::string base = endpoint_ + "/latest/meta-data/iam/security-credentials/";
    // Both reads share this helper, which captures the session token by reference and sends it as
    // a header, so it must be called after the token has been set.
    auto get = [&](const std::string& url) -> base::Result<std::string> {
      base::Request req{.method = "GET", .url = url};
      req.headers.Set("x-aws-ec2-metadata-token", token);
      auto resp = client_.Do(ctx, std::move(req));
      if (!resp) return base::Fail(base::Wrap(resp.error(), "instance metadata"));
      if (resp->status != 200) {
        return base::Fail(
            base::Wrap(base::Error::Http(resp->status, resp->StatusText()), "instance metadata"));
      }
      return std::move(resp->body);
    };
    auto roles = get(base);
    if (!roles) return base::Fail(roles.error());
    // The answer lists role names one per line and the first is used: "app\nother" gives "app".
    // Without a newline, find returns npos and substr takes the whole text; Trim also removes a
    // carriage return.
    std::string role = Trim(roles->substr(0, roles->find('\n')));
    if (role.empty()) return base::Failf("instance metadata: no instance role");
    auto doc = get(base + UriEscape(role));
    if (!doc) return base::Fail(doc.error());
    return ParseMetadataCredentials(*doc, "instance metadata");
  }
  std::string Source() const override { return "imds"; }

 private:
  std::string endpoint_;
  base::HttpClient client_ = ShortClient();
};

// Single sign-on: the token that a sign-in left in the cache folder buys role credentials from
// the portal. The token itself is not refreshed here; an expired one asks for a new sign-in.
class SsoProvider final : public CredentialsProvider {
 public:
  SsoProvider(std::string cacheFile, std::string portal, std::string accountID,
              std::string roleName, base::Clock* clock)
      : cacheFile_(std::move(cacheFile)),
        portal_(std::move(portal)),
        accountID_(std::move(accountID)),
        roleName_(std::move(roleName)),
        clock_(clock) {
    while (portal_.ends_with("/")) portal_.pop_back();
  }
  base::Result<Credentials> Retrieve(const base::Context& ctx) override {
    // The cache file is read on every fetch, so a new sign-in takes effect without reloading the
    // configuration.
    auto text = base::ReadFileLimited(cacheFile_, 1u << 20);
    if (!text) {
      return base::Fail(base::Wrap(text.error(), "sso: no cached token; sign in again"));
    }
    auto doc = base::Parse(*text);
    if (!doc || !doc->is_object()) return base::Failf("sso: cached token is not a JSON object");
    std::string token = JsonString(*doc, "accessToken");
    if (token.empty()) return base::Failf("sso: cached token has no accessToken");
    auto expires = ParseExpiry(JsonString(*doc, "expiresAt"));
    // A missing or unreadable expiresAt counts as expired. No margin is applied: a token with one
    // second left is still tried.
    if (!expires || *expires <= clock_->WallNow()) {
      return base::Failf("sso: the cached token has expired; sign in again");
    }
    // Account and role come from the profile, so both are escaped to keep characters such as "&"
    // from changing the query.
    base::Request req{.method = "GET",
                      .url = portal_ + "/federation/credentials?account_id=" +
                             UriEscape(accountID_) + "&role_name=" + UriEscape(roleName_)};
    req.headers.Set("x-amz-sso_bearer_token", token);
    req.headers.Set("Accept", "application/json");
    auto resp = client_.Do(ctx, std::move(req));
    if (!resp) return base::Fail(base::Wrap(resp.error(), "sso"));
    if (resp->status != 200) {
      return base::Fail(base::Wrap(base::Error::Http(resp->status, resp->StatusText()), "sso"));
    }
    auto answer = base::Parse(resp->body);
    if (!answer || !answer->is_object() || !answer->contains("roleCredentials") ||
        !(*answer)["roleCredentials"].is_object()) {
      return base::Failf("sso: answer lacks roleCredentials");
    }
    const auto& rc = (*answer)["roleCredentials"];
    Credentials c;
    c.AccessKeyID = JsonString(rc, "accessKeyId");
    c.SecretAccessKey = JsonString(rc, "secretAccessKey");
    c.SessionToken = JsonString(rc, "sessionToken");
    c.Source = "sso";
    if (!c.HasKeys()) return base::Failf("sso: answer lacks the keys");
    // Here the expiry is a number of milliseconds since the epoch, not RFC 3339 text as elsewhere:
    // 60000 means one minute after the epoch. Reading it as seconds would put it far in the
    // future. Any other type leaves Expires at its default.
    if (auto exp = rc.find("expiration"); exp != rc.end() && exp->is_number_integer()) {
      c.Expires = SysTime(std::chrono::milliseconds(exp->get<int64_t>()));
    }
    return c;
  }
  std::string Source() const override { return "sso"; }

 private:
  std::string cacheFile_, portal_, accountID_, roleName_;
  base::Clock* clock_;
  base::HttpClient client_ = ShortClient();
};

base::Result<IniSections> ReadIni(const std::string& path, bool configFile) {
  auto text = base::ReadFileLimited(path, 4u << 20);
  if (!text) {
    // A file that does not exist counts as empty, so a machine configured only through the
    // environment still loads. Other failures, such as a denied read, are returned.
    if (base::Is(text.error(), base::ErrorKind::NotFound)) return IniSections{};
    return base::Fail(text.error());
  }
  return ParseIni(*text, configFile);
}

// Judges the text alone and resolves no names: apart from "localhost", spelled exactly so, a host
// name is never loopback.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  // The address arrives in network byte order; after ntohl the top byte is the first number of the
  // dotted form. 0x7F000001 >> 24 is 0x7F, or 127, so the whole 127 block passes, not just one
  // address.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
    // IPv6 has a single loopback address, so all 16 bytes must match.
    return memcmp(&v6, &loop, sizeof v6) == 0;
  }
  return false;
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy of
    // the name. The value is copied out too, because a later change to the environment may
    // invalidate the pointer.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::shared_ptr<CredentialsProvider> StaticProvider(Credentials creds) {
  return std::make_shared<StaticCredentials>(std::move(creds));
}

// A null clock means the real one. The inner provider must not be null, as Retrieve and Source use
// it unchecked.
CachingProvider::CachingProvider(std::shared_ptr<CredentialsProvider> inner, base::Clock* clock,
                                 std::chrono::seconds refreshWindow)
    : inner_(std::move(inner)),
      clock_(clock ? clock : &base::RealClock()),
      window_(refreshWindow) {}

// The lock is held during the fetch itself, so callers that arrive meanwhile wait and then find
// the new credentials in the cache instead of starting fetches of their own.
base::Result<Credentials> CachingProvider::Retrieve(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  // With the default window of five minutes, credentials that expire at 12:00 are served from the
  // cache until just before 11:55; from 11:55 on, a call fetches again.
  if (cached_ && (!cached_->CanExpire() || clock_->WallNow() + window_ < cached_->Expires)) {
    return *cached_;
  }
  auto fresh = inner_->Retrieve(ctx);
  // A failed fetch leaves cached_ as it was, and the next call that needs fresh credentials tries
  // again.
  if (!fresh) return base::Fail(fresh.error());
  // This test leaves out the window: credentials with three minutes left are accepted and
  // returned, but the next call fetches again because they already fall inside the window.
  if (fresh->CanExpire() && fresh->Expires <= clock_->WallNow()) {
    return base::Failf("{}: credentials have already expired", inner_->Source());
  }
  cached_ = *fresh;
  return *fresh;
}

// Lenient by design of its loop: lines it can't use are skipped and no error is reported. A
// repeated section adds to the earlier one, and a repeated key takes the last value.
IniSections ParseIni(std::string_view text, bool configFile) {
  IniSections out;
  std::map<std::string, std::string>* current = nullptr;
  size_t pos = 0;
  // The bound is <= so that pos may equal the size, where substr still gives a valid empty line.
  // The last line sets pos to size + 1, which ends the loop even without a final newline.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view raw = text.substr(pos, nl - pos);
    pos = nl + 1;
    // Must be taken from the raw line, since Trim removes the indentation.
    bool indented = !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      // Cleared before the header is judged, so that the keys below a malformed or unread header
      // are dropped rather than added to the section before it.
      current = nullptr;
      if (line.back() != ']') continue;
      // The line is at least two characters long here, because a lone "[" fails the test for "]"
      // above; size() - 2 therefore can't wrap around.
      std::string name = Trim(std::string_view(line).substr(1, line.size() - 2));
      if (configFile) {
        // In the config file "[profile dev]" becomes "dev", while a bare "[dev]" is skipped. In
        // the credentials file names are taken as they stand, so both files end up with the same
        // key for a profile.
        if (name.starts_with("profile ")) {
          name = Trim(std::string_view(name).substr(8));
        } else if (name != "default" && !name.starts_with("sso-session ")) {
          continue;  // other section kinds are not read
        }
        // Spacing is reduced to one blank, so "sso-session   corp" is found under the "sso-session
        // corp" that LoadDefaultConfig looks up.
        if (name.starts_with("sso-session ")) {
          name = "sso-session " + Trim(std::string_view(name).substr(12));
        }
      }
      // Creates the section even if no keys follow, so an empty profile still counts as found. The
      // pointer stays valid because std::map does not move its elements on insertion.
      current = &out[name];
      continue;
    }
    // Indented lines belong to a nested setting (service-specific blocks); none are read.
    if (indented || !current) continue;
    // Splits at the first "=", so a value may hold more of them: "key = a=b" gives "a=b". A "#"
    // after the value is kept as part of it.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = base::AsciiLower(Trim(std::string_view(line).substr(0, eq)));
    std::string value = Trim(std::string_view(line).substr(eq + 1));
    if (!key.empty()) (*current)[key] = value;
  }
  return out;
}

std::string Config::Env(std::string_view name) const {
  // Calling an empty std::function would throw, so a Config without a lookup acts as if no
  // variable were set.
  if (!env) return {};
  return env(name).value_or("");
}

// Compares the parsed host, not the URL text, so an allowed address elsewhere in the URL does not
// count. A URL that can't be parsed is refused.
bool AllowedContainerUrl(std::string_view url) {
  auto parts = ParseUrl(url);
  if (!parts) return false;
  const std::string& h = parts->host;
  return IsLoopbackHost(h) || h == "169.254.170.2" || h == "169.254.170.23" || h == "fd00:ec2::23";
}

base::Result<Config> LoadDefaultConfig(const base::Context& ctx, LoadOptions opts) {
  (void)ctx;
  Config cfg;
  cfg.env = opts.env ? opts.env : ProcessEnv();
  cfg.clock = opts.clock ? opts.clock : &base::RealClock();
  auto env = [&](std::string_view name) { return cfg.Env(name); };

  std::string home = env("HOME");
  // Expands only "~" and a leading "~/"; substr(1) keeps the slash, so "~/x" with home "/home/u"
  // gives "/home/u/x". A form such as "~name/x" is left alone.
  auto expand = [&](std::string path) {
    if (path == "~") return home;
    if (path.starts_with("~/") && !home.empty()) return home + path.substr(1);
    return path;
  };
  std::string credsFile = env("AWS_SHARED_CREDENTIALS_FILE");
  std::string configFile = env("AWS_CONFIG_FILE");
  // With neither the variable nor HOME set, the path stays empty and the file is skipped below.
  if (credsFile.empty()) credsFile = home.empty() ? "" : home + "/.aws/credentials";
  if (configFile.empty()) configFile = home.empty() ? "" : home + "/.aws/config";
  credsFile = expand(credsFile);
  configFile = expand(configFile);

  IniSections configSections, credSections;
  if (!configFile.empty()) {
    auto r = ReadIni(configFile, true);
    if (!r) return base::Fail(base::Wrap(r.error(), "reading AWS config file"));
    configSections = std::move(*r);
  }
  if (!credsFile.empty()) {
    auto r = ReadIni(credsFile, false);
    if (!r) return base::Fail(base::Wrap(r.error(), "reading AWS credentials file"));
    credSections = std::move(*r);
  }

  // Tells a requested profile from the fallback: a named profile found in neither file is an
  // error, even if the name is "default", while the fallback may be missing.
  bool profileNamed = true;
  cfg.profile = opts.profile;
  if (cfg.profile.empty()) cfg.profile = env("AWS_PROFILE");
  if (cfg.profile.empty()) {
    cfg.profile = "default";
    profileNamed = false;
  }
  bool found = false;
  if (auto it = configSections.find(cfg.profile); it != configSections.end()) {
    cfg.profileSettings = it->second;
    found = true;
  }
  if (auto it = credSections.find(cfg.profile); it != credSections.end()) {
    // Merged key by key, so a region from the config file survives when the credentials file holds
    // only keys.
    for (const auto& [k, v] : it->second) cfg.profileSettings[k] = v;
    found = true;
  }
  if (profileNamed && !found) {
    return base::Failf("failed to get shared config profile, {}", cfg.profile);
  }
  auto setting = [&](const char* key) {
    auto it = cfg.profileSettings.find(key);
    return it == cfg.profileSettings.end() ? std::string() : it->second;
  };

  cfg.region = opts.region;
  if (cfg.region.empty()) cfg.region = env("AWS_REGION");
  if (cfg.region.empty()) cfg.region = env("AWS_DEFAULT_REGION");
  if (cfg.region.empty()) cfg.region = setting("region");
  if (cfg.region.empty()) cfg.region = "us-east-1";

  std::shared_ptr<CredentialsProvider> provider;
  // The order of the branches is the order of precedence. Key pairs need both halves: with only
  // AWS_ACCESS_KEY_ID set, the environment is passed over and the profile is looked at next.
  if (opts.credentials) {
    provider = StaticProvider(*opts.credentials);
  } else if (!env("AWS_ACCESS_KEY_ID").empty() && !env("AWS_SECRET_ACCESS_KEY").empty()) {
    provider = StaticProvider({.AccessKeyID = env("AWS_ACCESS_KEY_ID"),
                               .SecretAccessKey = env("AWS_SECRET_ACCESS_KEY"),
                               .SessionToken = env("AWS_SESSION_TOKEN"),
                               .Source = "environment"});
  } else if (!setting("aws_access_key_id").empty() && !setting("aws_secret_access_key").empty()) {
    provider = StaticProvider({.AccessKeyID = setting("aws_access_key_id"),
                               .SecretAccessKey = setting("aws_secret_access_key"),
                               .SessionToken = setting("aws_session_token"),
                               .Source = "shared-credentials"});
  } else if (!setting("sso_session").empty() || !setting("sso_start_url").empty()) {
    std::string startURL = setting("sso_start_url");
    std::string ssoRegion = setting("sso_region");
    // The cached token is filed under the session name when the profile names an sso_session,
    // otherwise under the start URL.
    std::string cacheKey = startURL;
    if (std::string session = setting("sso_session"); !session.empty()) {
      auto it = configSections.find("sso-session " + session);
      if (it == configSections.end()) {
        return base::Failf("profile {}: sso-session {} is not configured", cfg.profile, session);
      }
      // The session section's region replaces the profile's own, which remains the fallback when
      // the section has none.
      if (auto r = it->second.find("sso_region"); r != it->second.end()) ssoRegion = r->second;
      cacheKey = session;
    }
    std::string account = setting("sso_account_id"), role = setting("sso_role_name");
    if (account.empty() || role.empty() || ssoRegion.empty()) {
      return base::Failf("profile {}: sso_account_id, sso_role_name and sso_region are required",
                         cfg.profile);
    }
    std::string portal = !opts.ssoEndpoint.empty()
                             ? opts.ssoEndpoint
                             : "https://portal.sso." + ssoRegion + ".amazonaws.com";
    // The file name is the SHA-1 of cacheKey in hex and has to match the one the sign-in wrote;
    // with a different key the token would not be found.
    provider =
        std::make_shared<SsoProvider>(home + "/.aws/sso/cache/" + base::Sha1Hex(cacheKey) + ".json",
                                      portal, account, role, cfg.clock);
  } else if (!setting("credential_process").empty()) {
    provider = std::make_shared<ProcessProvider>(setting("credential_process"));
  } else if (!setting("role_arn").empty() || !setting("web_identity_token_file").empty()) {
    // Stops the load instead of going on to the container or instance sources, which could supply
    // keys of another identity than the profile asks for.
    return base::Failf("profile {}: role assumption is not supported; use credential_process",
                       cfg.profile);
  } else if (!env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI").empty() ||
             !env("AWS_CONTAINER_CREDENTIALS_FULL_URI").empty()) {
    std::string url;
    // The relative form wins when both are set. It is joined to a host chosen here, so it needs no
    // host check; a missing slash is added, turning "creds" into "/creds".
    if (std::string rel = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
      std::string host =
          opts.containerEndpoint.empty() ? "http://169.254.170.2" : opts.containerEndpoint;
      if (!rel.starts_with("/")) rel = "/" + rel;
      url = host + rel;
    } else {
      url = env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
      // Checked before the provider is built because the authorization token is sent to this URL.
      if (!AllowedContainerUrl(url)) {
        return base::Failf(
            "AWS_CONTAINER_CREDENTIALS_FULL_URI must name a loopback address or a container "
            "credentials host");
      }
    }
    provider = std::make_shared<ContainerProvider>(url, env("AWS_CONTAINER_AUTHORIZATION_TOKEN"),
                                                   env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"));
  } else if (base::AsciiLower(env("AWS_EC2_METADATA_DISABLED")) != "true") {
    // Picked without probing: on a machine with no metadata service, loading succeeds and the
    // first Retrieve reports the failure.
    std::string endpoint = opts.imdsEndpoint;
    if (endpoint.empty()) endpoint = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (endpoint.empty()) endpoint = "http://169.254.169.254";
    provider = std::make_shared<ImdsProvider>(endpoint);
  } else {
    provider = std::make_shared<FailingProvider>("no valid AWS credential sources found");
  }
  // Every source gets the cache, including fixed keys, and it shares cfg.clock with the single
  // sign-on check so both judge expiry by the same time.
  cfg.credentials = std::make_shared<CachingProvider>(std::move(provider), cfg.clock);
  return cfg;
}

}  // namespace lumect::aws
