// The standard AWS configuration chain: region and credentials from explicit settings, the
// environment, the shared `config` and `credentials` files (profiles), `credential_process`,
// cached single sign-on tokens, container credentials and the instance metadata service.
//
// Which source supplies the credentials is decided when the configuration is loaded (the first
// source that is configured wins: environment keys, the profile's keys, its single sign-on, its
// credential_process, container variables, instance metadata); fetching happens on first use and
// again shortly before fetched credentials expire. Credentials are never logged, and no error text
// holds a secret key, a session token or a bearer token.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "aws/sigv4.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace lumect::aws {

// Looks up one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// The process environment.
EnvLookup ProcessEnv();

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Safe to call from several threads at once.
  virtual base::Result<Credentials> Retrieve(const base::Context& ctx) = 0;
  // A short name of the source, for diagnostics ("environment", "process", "imds", ...).
  virtual std::string Source() const = 0;
};

// Keeps fetched credentials until shortly before they expire; one fetch at a time.
class CachingProvider final : public CredentialsProvider {
 public:
  CachingProvider(std::shared_ptr<CredentialsProvider> inner, base::Clock* clock,
                  std::chrono::seconds refreshWindow = std::chrono::minutes(5));
  base::Result<Credentials> Retrieve(const base::Context& ctx) override;
  std::string Source() const override { return inner_->Source(); }

 private:
  std::shared_ptr<CredentialsProvider> inner_;
  base::Clock* clock_;
  std::chrono::seconds window_;
  std::mutex mu_;
  std::optional<Credentials> cached_;
};

// Fixed credentials.
std::shared_ptr<CredentialsProvider> StaticProvider(Credentials creds);

// The sections of one shared file: for the config file "profile x" is read as "x" and
// "sso-session y" is kept as it stands; keys are lower-cased, values trimmed.
using IniSections = std::map<std::string, std::map<std::string, std::string>>;
IniSections ParseIni(std::string_view text, bool configFile);

struct LoadOptions {
  // An explicit region wins over the environment and the profile; else AWS_REGION,
  // AWS_DEFAULT_REGION, the profile's region, and "us-east-1".
  std::string region;
  // An explicit profile; else AWS_PROFILE, else "default".
  std::string profile;
  // Credentials that skip the chain.
  std::optional<Credentials> credentials;
  // The environment; the process environment when null.
  EnvLookup env;
  // Expiry checks; the real clock when null.
  base::Clock* clock = nullptr;
  // Endpoints that tests replace. Empty: AWS_EC2_METADATA_SERVICE_ENDPOINT, else the instance
  // metadata address; the container credential host; the single sign-on portal of sso_region.
  std::string imdsEndpoint;
  std::string containerEndpoint;
  std::string ssoEndpoint;
};

struct Config {
  std::string region;
  std::string profile;
  // The settings of the profile (config file, with the credentials file's keys over them).
  std::map<std::string, std::string> profileSettings;
  std::shared_ptr<CredentialsProvider> credentials;
  EnvLookup env;
  base::Clock* clock = nullptr;

  // The value of an environment variable ("" when unset).
  std::string Env(std::string_view name) const;
};

base::Result<Config> LoadDefaultConfig(const base::Context& ctx, LoadOptions opts);

// Whether a container credentials URL may be used: loopback addresses, and the container hosts
// 169.254.170.2, 169.254.170.23 and fd00:ec2::23.
bool AllowedContainerUrl(std::string_view url);

}  // namespace lumect::aws
