/*
 * Checks how the loader settles on a region and on credentials from options, environment
 * variables, shared files, an external process, a container endpoint, a single sign-on token and
 * the instance metadata service. In the fixture, Write lays out files under a throwaway HOME, env_
 * plays the process environment, Opts binds the loader to it, and Load runs loading and retrieval
 * in one go. Network sources are pointed at a local scripted server whose recorded requests are
 * then inspected. Files and env_ entries must be in place before the load that is meant to see
 * them.
 */
#include "aws/config.h"

#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "tests/support/http_server.h"

namespace lumect::aws {
namespace {

namespace fs = std::filesystem;
using testsupport::HttpServer;
using testsupport::ScriptedResponse;

// A temporary HOME and an environment of our own, so nothing real is read or reached.
class AwsConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/aws_config_test_XXXXXX";
    home_ = mkdtemp(tmpl);
    env_["HOME"] = home_;
    // Keeps a test without credentials from falling through to the metadata service; the metadata
    // test erases this entry first.
    env_["AWS_EC2_METADATA_DISABLED"] = "true";
  }
  void TearDown() override { fs::remove_all(home_); }

  LoadOptions Opts() {
    LoadOptions o;
    // The lookup reads env_ through this at call time, so later changes to env_ show up even in
    // options made earlier, and the options must not be used after the fixture is gone. A missing
    // name gives nullopt, which keeps "unset" apart from "set to empty".
    o.env = [this](std::string_view n) -> std::optional<std::string> {
      auto it = env_.find(std::string(n));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    return o;
  }
  // Takes a path relative to HOME and returns the absolute one, so that the result can go straight
  // into an environment variable or a config line. Scripts need mode 0755 to be executable.
  std::string Write(const std::string& rel, const std::string& text, mode_t mode = 0600) {
    std::string path = home_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_TRUE(base::WriteFile(path, text, mode));
    return path;
  }
  // Folds both stages into one result: an error may come from loading or from Retrieve. Tests that
  // care which stage failed call LoadDefaultConfig themselves.
  base::Result<Credentials> Load(LoadOptions o) {
    auto cfg = LoadDefaultConfig(base::Context::Background(), std::move(o));
    if (!cfg) return base::Fail(cfg.error());
    return cfg->credentials->Retrieve(base::Context::Background());
  }

  std::string home_;
  std::map<std::string, std::string> env_;
};

TEST_F(AwsConfigTest, RegionPrecedence) {
  Write(".aws/config", "[default]\nregion = eu-north-1\n[profile other]\nregion=ap-south-1\n");
  struct Case {
    const char* name;
    std::string explicitRegion;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // Each case takes away the strongest source of the one before, so the next in rank has to show.
  // The AWS_REGION case also sets AWS_DEFAULT_REGION to "x", which would surface if the two were
  // ranked the other way round.
  std::vector<Case> cases = {
      {"explicit wins", "us-west-2", {{"AWS_REGION", "eu-west-1"}}, "us-west-2"},
      {"AWS_REGION", "", {{"AWS_REGION", "eu-west-1"}, {"AWS_DEFAULT_REGION", "x"}}, "eu-west-1"},
      {"AWS_DEFAULT_REGION", "", {{"AWS_DEFAULT_REGION", "eu-west-3"}}, "eu-west-3"},
      {"default profile", "", {}, "eu-north-1"},
      {"named profile", "", {{"AWS_PROFILE", "other"}}, "ap-south-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the copy and its restore below, AWS_REGION from the first case would stay set and
    // decide the later ones.
    auto saved = env_;
    for (const auto& [k, v] : c.env) env_[k] = v;
    auto o = Opts();
    o.region = c.explicitRegion;
    auto cfg = LoadDefaultConfig(base::Context::Background(), o);
    // No credentials exist in this test, yet loading has to succeed: their absence is reported by
    // Retrieve, not here.
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(cfg->region, c.want);
    env_ = saved;
  }
  // With neither option, variable nor file left, the built-in region is what remains.
  fs::remove(home_ + "/.aws/config");
  auto cfg = LoadDefaultConfig(base::Context::Background(), Opts());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->region, "us-east-1");
}

TEST_F(AwsConfigTest, EnvironmentKeysComeFirst) {
  // A complete key pair in the file makes this a real contest; with no file the environment would
  // win by default.
  Write(".aws/credentials", "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = F\n");
  env_["AWS_ACCESS_KEY_ID"] = "ENVKEY";
  env_["AWS_SECRET_ACCESS_KEY"] = "ENVSECRET";
  env_["AWS_SESSION_TOKEN"] = "ENVTOKEN";
  auto c = Load(Opts());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->AccessKeyID, "ENVKEY");
  EXPECT_EQ(c->SecretAccessKey, "ENVSECRET");
  EXPECT_EQ(c->SessionToken, "ENVTOKEN");
  EXPECT_EQ(c->Source, "environment");
}

TEST_F(AwsConfigTest, NamedProfileFromSharedFiles) {
  // The same profile is headed [work] in the credentials file and [profile work] in the config
  // file, and the result has to join keys from one with the region from the other. The secret ends
  // in "=", so a line must be split at its first equals sign alone.
  std::string creds = Write("elsewhere/creds",
                            "# comment\n[default]\naws_access_key_id=DEF\naws_secret_access_key=D\n"
                            "[work]\naws_access_key_id = WORKKEY\n"
                            "aws_secret_access_key = WORK/SECRET+=\naws_session_token = WTOKEN\n");
  std::string config = Write("elsewhere/config",
                             "[profile work]\nregion = ca-central-1\ns3 =\n  max_concurrent = 2\n");
  env_["AWS_SHARED_CREDENTIALS_FILE"] = creds;
  env_["AWS_CONFIG_FILE"] = config;
  env_["AWS_PROFILE"] = "work";
  auto cfg = LoadDefaultConfig(base::Context::Background(), Opts());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->region, "ca-central-1");
  // The indented line belongs to the nested s3 block and must not leak out as a setting of the
  // profile itself.
  EXPECT_EQ(cfg->profileSettings.count("max_concurrent"), 0u);
  auto c = cfg->credentials->Retrieve(base::Context::Background());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->AccessKeyID, "WORKKEY");
  EXPECT_EQ(c->SecretAccessKey, "WORK/SECRET+=");
  EXPECT_EQ(c->SessionToken, "WTOKEN");

  // A profile asked for by name must exist. The [default] keys in the credentials file are no
  // fallback, and the error already comes from loading.
  env_["AWS_PROFILE"] = "missing";
  auto bad = LoadDefaultConfig(base::Context::Background(), Opts());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "failed to get shared config profile, missing");
}

TEST_F(AwsConfigTest, CredentialProcess) {
  std::string script = Write("bin/creds.sh",
                             "#!/bin/sh\necho '{\"Version\": 1, \"AccessKeyId\": \"PROCKEY\", "
                             "\"SecretAccessKey\": \"PROCSECRET\", \"SessionToken\": \"PT\", "
                             "\"Expiration\": \"2099-01-01T00:00:00Z\"}'\n",
                             0755);
  // Writes to stderr as well as failing. The exact match on the error text further down proves
  // that this output is not copied into the message.
  std::string failing = Write("bin/fail.sh", "#!/bin/sh\necho SECRETISH >&2\nexit 3\n", 0755);
  std::string badVersion =
      Write("bin/v2.sh", "#!/bin/sh\necho '{\"Version\": 2, \"AccessKeyId\": \"A\"}'\n", 0755);
  // The first command carries an argument, so the setting has to be run as a command line and not
  // taken whole as a file name.
  Write(".aws/config", "[profile proc]\ncredential_process = " + script +
                           " --flag\n[profile fail]\ncredential_process = " + failing +
                           "\n[profile v2]\ncredential_process = " + badVersion + "\n");
  auto o = Opts();
  o.profile = "proc";
  auto c = Load(o);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->AccessKeyID, "PROCKEY");
  EXPECT_EQ(c->SecretAccessKey, "PROCSECRET");
  EXPECT_EQ(c->SessionToken, "PT");
  EXPECT_TRUE(c->CanExpire());
  EXPECT_EQ(c->Source, "process");

  o.profile = "fail";
  auto f = Load(o);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "credential_process: exit status 3");
  o.profile = "v2";
  auto v = Load(o);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Text().find("Version"), std::string::npos);
}

TEST_F(AwsConfigTest, CachedCredentialsAreRefreshedBeforeTheyExpire) {
  // Expiry is 08:00:00 that day, 53 minutes and 20 seconds after this start. The clock is declared
  // before the config that uses it through a pointer, so it is destroyed after it.
  base::FakeClock clock(std::chrono::system_clock::from_time_t(4000000000));  // 2096
  std::string counter = home_ + "/count";
  // Each run appends one x to the counter file, which turns the number of process starts into
  // something the test can read.
  std::string script =
      Write("bin/count.sh",
            "#!/bin/sh\necho x >> " + counter +
                "\necho '{\"Version\":1,\"AccessKeyId\":\"K\","
                "\"SecretAccessKey\":\"S\",\"Expiration\":\"2096-10-02T08:00:00Z\"}'\n",
            0755);
  Write(".aws/config", "[default]\ncredential_process = " + script + "\n");
  auto o = Opts();
  o.clock = &clock;
  auto cfg = LoadDefaultConfig(base::Context::Background(), o);
  ASSERT_TRUE(cfg);
  auto count = [&] {
    auto t = base::ReadFile(counter);
    // Before the first run there is no file, which counts as zero runs.
    return t ? std::count(t->begin(), t->end(), 'x') : 0;
  };
  ASSERT_TRUE(cfg->credentials->Retrieve(base::Context::Background()));
  ASSERT_TRUE(cfg->credentials->Retrieve(base::Context::Background()));
  EXPECT_EQ(count(), 1);
  // 4000000000 is 2096-10-02T07:06:40Z: 53 minutes before expiry. Within five minutes of it,
  // the process runs again.
  clock.Advance(std::chrono::minutes(49));
  // The clock now stands at 07:55:40, leaving 4 minutes 20 seconds, which is inside the
  // five-minute window.
  ASSERT_TRUE(cfg->credentials->Retrieve(base::Context::Background()));
  // The script hands out the same keys and expiry each time, so the run count is the one sign that
  // tells a refresh from a cache hit.
  EXPECT_EQ(count(), 2);
}

TEST_F(AwsConfigTest, ContainerCredentials) {
  HttpServer server;
  server.Start();
  server.Enqueue("GET", "/v2/credentials/abc",
                 ScriptedResponse::Json(200, R"({"AccessKeyId":"CKEY","SecretAccessKey":"CS",
                   "Token":"CT","Expiration":"2099-01-01T00:00:00Z"})"));
  env_["AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"] = "/v2/credentials/abc";
  env_["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "Basic abc";
  auto o = Opts();
  // The relative URI is just a path; this option supplies the host it is joined to.
  o.containerEndpoint = server.Url();
  auto c = Load(o);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->AccessKeyID, "CKEY");
  EXPECT_EQ(c->SessionToken, "CT");
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Authorization").value_or(""), "Basic abc");

  // The full URI form, with the token read from a file.
  env_.erase("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  env_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = server.Url("/v2/credentials/abc");
  // The file ends in a newline that must be trimmed before the header is built.
  // AWS_CONTAINER_AUTHORIZATION_TOKEN is still set to "Basic abc", so the check below also shows
  // that the file outranks the variable.
  env_["AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"] = Write("token", "from-file\n");
  auto full = Load(Opts());
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(server.Requests()[1].Header("Authorization").value_or(""), "from-file");

  env_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = "http://example.com/creds";
  // The host is refused while loading, before Retrieve could send the authorization token
  // anywhere.
  auto refused = LoadDefaultConfig(base::Context::Background(), Opts());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("loopback"), std::string::npos);
}

TEST(AwsContainerUrl, OnlyLoopbackAndContainerHosts) {
  struct Case {
    const char* url;
    bool ok;
  };
  // The refusals cover near misses: the instance metadata address, a public host even over https,
  // a private address, a name that merely begins with a loopback address, a URL with a user part,
  // and a scheme other than http. A prefix comparison on the URL text would let the lookalike name
  // through.
  for (const auto& c : std::vector<Case>{{"http://127.0.0.1:80/x", true},
                                         {"http://127.1.2.3/x", true},
                                         {"http://localhost/x", true},
                                         {"http://[::1]:9/x", true},
                                         {"http://169.254.170.2/v2", true},
                                         {"http://169.254.170.23/v1", true},
                                         {"http://[fd00:ec2::23]/v1", true},
                                         {"http://169.254.169.254/latest", false},
                                         {"https://example.com/creds", false},
                                         {"http://10.0.0.1/x", false},
                                         {"http://127.0.0.1.example.com/x", false},
                                         {"http://user@127.0.0.1/x", false},
                                         {"file:///etc/passwd", false}}) {
    EXPECT_EQ(AllowedContainerUrl(c.url), c.ok) << c.url;
  }
}

TEST_F(AwsConfigTest, InstanceMetadataVersion2) {
  HttpServer server;
  server.Start();
  // The exchange takes three steps: a PUT for a session token, a GET for the role name, and a GET
  // for that role's keys. The role name arrives with a newline, which has to go before it is
  // appended to the path, or the third request would miss its scripted answer.
  server.Enqueue("PUT", "/latest/api/token", ScriptedResponse::Text(200, "TOKEN123"));
  server.Enqueue("GET", "/latest/meta-data/iam/security-credentials/",
                 ScriptedResponse::Text(200, "my-role\n"));
  server.Enqueue("GET", "/latest/meta-data/iam/security-credentials/my-role",
                 ScriptedResponse::Json(200, R"({"Code":"Success","AccessKeyId":"IKEY",
                   "SecretAccessKey":"IS","Token":"IT","Expiration":"2099-01-01T00:00:00Z"})"));
  env_.erase("AWS_EC2_METADATA_DISABLED");
  env_["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = server.Url();
  auto c = Load(Opts());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->AccessKeyID, "IKEY");
  EXPECT_EQ(c->SessionToken, "IT");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // 21600 seconds is a token lifetime of six hours.
  EXPECT_EQ(reqs[0].Header("x-aws-ec2-metadata-token-ttl-seconds").value_or(""), "21600");
  EXPECT_EQ(reqs[2].Header("x-aws-ec2-metadata-token").value_or(""), "TOKEN123");

  // Disabled, the chain has no source left and says so.
  env_["AWS_EC2_METADATA_DISABLED"] = "TRUE";
  // SetUp spells the value in lower case and this step in upper case, so the switch has to be read
  // without regard to case.
  auto none = Load(Opts());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no valid AWS credential sources found");
  EXPECT_EQ(server.RequestCount(), 3u);
}

// Gives the 40 hex digits that name a cached sign-in token; the input is the session name from the
// profile, here "corp", not its start URL.
std::string Sha1Hex(const std::string& s) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

TEST_F(AwsConfigTest, SingleSignOnCachedToken) {
  HttpServer server;
  server.Start();
  // This answer gives its expiry as a number of milliseconds, not as text: 4102444800000 is the
  // start of 2100 in UTC.
  server.Enqueue("GET", "/federation/credentials",
                 ScriptedResponse::Json(200, R"({"roleCredentials":{"accessKeyId":"SKEY",
                   "secretAccessKey":"SS","sessionToken":"ST","expiration":4102444800000}})"));
  // The profile holds the account and role, and its sso_session points to the section with the
  // start URL and region, so both sections must be read to build the request.
  Write(".aws/config",
        "[profile dev]\nsso_session = corp\nsso_account_id = 123456789012\n"
        "sso_role_name = Dev\nregion = us-west-1\n"
        "[sso-session corp]\nsso_start_url = https://corp.example/start\nsso_region = us-east-2\n");
  Write(".aws/sso/cache/" + Sha1Hex("corp") + ".json",
        R"({"accessToken":"BEARER","expiresAt":"2099-01-01T00:00:00Z"})");
  auto o = Opts();
  o.profile = "dev";
  o.ssoEndpoint = server.Url();
  auto c = Load(o);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->AccessKeyID, "SKEY");
  EXPECT_EQ(c->SessionToken, "ST");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("x-amz-sso_bearer_token").value_or(""), "BEARER");
  EXPECT_EQ(reqs[0].query, "account_id=123456789012&role_name=Dev");

  // An expired token asks for a new sign-in and does not call the portal.
  Write(".aws/sso/cache/" + Sha1Hex("corp") + ".json",
        R"({"accessToken":"BEARER","expiresAt":"2001-01-01T00:00:00Z"})");
  auto expired = Load(o);
  ASSERT_FALSE(expired);
  EXPECT_NE(expired.error().Text().find("expired"), std::string::npos);
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(AwsIni, SectionsOfBothFiles) {
  // The flag selects config file rules: "profile x" is stored as "x", keys are lowercased, values
  // keep later equals signs, indented lines and the services section are dropped, and spacing in
  // the sso-session heading is normalized.
  auto config = ParseIni(
      "[default]\nregion=a\n[profile x]\n  indented = no\nKey = v = w\n; c\n[services s]\nq=1\n"
      "[sso-session  y ]\nsso_region=r\n",
      true);
  EXPECT_EQ(config["default"]["region"], "a");
  EXPECT_EQ(config["x"]["key"], "v = w");
  EXPECT_EQ(config["x"].count("indented"), 0u);
  EXPECT_EQ(config.count("services s"), 0u);
  EXPECT_EQ(config["sso-session y"]["sso_region"], "r");
  // Under credentials file rules the heading is taken literally, so "profile x" keeps its prefix.
  auto creds = ParseIni("[profile x]\na=1\n", false);
  EXPECT_EQ(creds["profile x"]["a"], "1");
}

}  // namespace
}  // namespace lumect::aws
