// Everything here changes process environment variables, so it lives in one suite whose fixture
// saves and restores them and points HOME and the XDG folders at a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "config/config_yaml.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/secrets.h"

namespace lumect::config {
namespace {

namespace fs = std::filesystem;

// SetUp saves and clears exactly these names and TearDown restores them. A test that sets any
// other variable has to unset it itself, as LocalSecretsAreKnownAsEnvFileVariables does.
constexpr const char* kVars[] = {"HOME",
                                 "XDG_CONFIG_HOME",
                                 "XDG_STATE_HOME",
                                 "LUMECT_BASE_URL",
                                 "LUMECT_PROVIDER",
                                 "LUMECT_API_KEY",
                                 "LUMECT_MODEL",
                                 "LUMECT_VIM_MODE",
                                 "LUMECT_LANGUAGE",
                                 "LUMECT_SUBAGENT_LIMIT",
                                 "LMTEST_SECRET_A",
                                 "LMTEST_SECRET_B",
                                 "LMTEST_SECRET_C",
                                 "LMTEST_SECRET_D",
                                 "LD_LMTEST",
                                 "GIT_LMTEST",
                                 "ANTHROPIC_BASE_URL",
                                 "AWS_ENDPOINT_URL",
                                 "AWS_ENDPOINT_URL_LMTEST"};

// A failed read becomes a visible marker, so a comparison fails with a readable text instead of
// touching an empty result.
std::string ReadAll(const std::string& path) {
  auto t = base::ReadFile(path);
  return t ? *t : std::string("<missing>");
}

// Follows symbolic links, so for a linked config.yaml it tells the mode of the target. A failure
// gives 0, which no test expects.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Gives each test an empty home of its own. SetUp clears the variables before pointing the folders
// at root_, and TearDown puts logger and variables back before deleting root_. The log sink is
// shared with the default logger, so a test can read in sink_ what the code under test warned
// about.
class ConfigEnv : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      const char* cur = std::getenv(v);
      // nullopt records that the variable was unset, which TearDown must tell apart from set but
      // empty.
      saved_.emplace_back(v, cur ? std::optional<std::string>(cur) : std::nullopt);
      ::unsetenv(v);
    }
    // mkdtemp writes the chosen name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/lumect-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The folders named below root_ are not created here; tests depend on them being absent at the
    // start.
    root_ = tmpl;
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/xdgconfig").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ + "/xdgstate").c_str(), 1);
    // Keep warnings out of the test output but let tests look at them.
    oldLogger_ = base::DefaultLogger();
    sink_ = std::make_shared<Sink>();
    base::SetDefaultLogger(base::Logger(sink_));
  }
  void TearDown() override {
    base::SetDefaultLogger(oldLogger_);
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    // The error_code form does not throw, so a failed clean-up cannot abort the test run.
    fs::remove_all(root_, ec);
  }

  void WriteConfig(std::string_view text) { WriteIn(ConfigDir(), "config.yaml", text); }
  // A failed ASSERT leaves only this helper: the failure is recorded, but the calling test goes
  // on.
  static void WriteIn(const std::string& dir, const std::string& name, std::string_view text) {
    ASSERT_TRUE(base::MkdirAll(dir, 0755));
    ASSERT_TRUE(base::WriteFile(dir + "/" + name, text));
  }
  // Records a failed load without ending the test and hands back an empty Config. The message
  // after << is evaluated only on failure, when c really holds an error.
  Config MustLoad() {
    auto c = Load();
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : Config{};
  }

  struct Sink : base::LogSink {
    void Write(std::string_view record) override {
      // Locked because a load can run on another thread, as in OnlyRegularFilesAreRead.
      std::lock_guard l(mu);
      lines.emplace_back(record);
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };

  std::string root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  base::Logger oldLogger_;
  std::shared_ptr<Sink> sink_;
};

TEST_F(ConfigEnv, Paths) {
  EXPECT_EQ(ConfigDir(), root_ + "/xdgconfig/lumect");
  EXPECT_EQ(StateDir(), root_ + "/xdgstate/lumect");
  EXPECT_EQ(ConfigFilePath(), root_ + "/xdgconfig/lumect/config.yaml");
  EXPECT_EQ(SecretsFilePath(), root_ + "/xdgconfig/lumect/.env");
  EXPECT_EQ(SessionDir(), root_ + "/xdgstate/lumect/sessions");
  EXPECT_EQ(ForksDir(), root_ + "/xdgstate/lumect/forks");
  EXPECT_EQ(SandboxesDir(), root_ + "/xdgstate/lumect/sandboxes");
  EXPECT_EQ(LogDir(), root_ + "/xdgstate/lumect/logs");
  // The comparison covers order as well: the configuration folder comes before the state folder.
  EXPECT_EQ(AllDataDirs(), (std::vector<std::string>{ConfigDir(), StateDir()}));
  // An empty variable counts as unset.
  ::setenv("XDG_CONFIG_HOME", "", 1);
  ::setenv("XDG_STATE_HOME", "", 1);
  // With the XDG variables empty, both folders fall back to fixed places below HOME.
  EXPECT_EQ(ConfigDir(), root_ + "/home/.config/lumect");
  EXPECT_EQ(StateDir(), root_ + "/home/.local/state/lumect");
  ::unsetenv("HOME");
  // Without HOME the results are relative paths rather than a failure.
  EXPECT_EQ(ConfigDir(), ".config/lumect");
  EXPECT_EQ(StateDir(), ".local/state/lumect");
  EXPECT_FALSE(fs::exists(root_ + "/home"));  // nothing is created
}

// Each purge runs with one of the two folders absent: first only the configuration folder exists,
// then only the state folder. Neither absence may count as a failure.
TEST_F(ConfigEnv, PurgeAllData) {
  WriteIn(ConfigDir() + "/skills", "a.md", "x");
  ASSERT_TRUE(PurgeAllData());  // state folder absent
  EXPECT_FALSE(fs::exists(ConfigDir()));
  WriteIn(StateDir() + "/sessions", "s.json", "{}");
  ASSERT_TRUE(PurgeAllData());
  EXPECT_FALSE(fs::exists(StateDir()));
}

TEST_F(ConfigEnv, LoadWithoutFileGivesDefaultsPlusEnvironment) {
  Config c = MustLoad();
  // Holds only because SetUp cleared the overrides and no credentials file exists below root_.
  EXPECT_EQ(c, DefaultConfig());

  ::setenv("LUMECT_PROVIDER", "openai", 1);
  ::setenv("LUMECT_API_KEY", "sk-env", 1);
  ::setenv("LUMECT_MODEL", "gpt-env", 1);
  ::setenv("LUMECT_BASE_URL", "http://127.0.0.1:1/v1", 1);
  ::setenv("LUMECT_LANGUAGE", "es", 1);
  ::setenv("LUMECT_SUBAGENT_LIMIT", "4", 1);
  c = MustLoad();
  EXPECT_EQ(c.Provider.Type, "openai");
  EXPECT_EQ(c.Provider.APIKey, "sk-env");
  EXPECT_EQ(c.Provider.ModelID, "gpt-env");
  EXPECT_EQ(c.Provider.BaseURL, "http://127.0.0.1:1/v1");
  EXPECT_EQ(c.Language, "es");
  // The variable is text, and the field receives the parsed number.
  EXPECT_EQ(c.Tools.SubagentLimit, 4);
}

TEST_F(ConfigEnv, VimLanguageAndSubagentLimitRules) {
  WriteConfig("language: fr\ntools:\n  subagent_limit: 3\n");
  struct Case {
    const char* vim;
    bool want;
  };
  // The comparison is exact, so "TRUE" and "yes" do not count as on.
  for (const Case& tc : {Case{"1", true}, Case{"true", true}, Case{"yes", false},
                         Case{"TRUE", false}, Case{"0", false}}) {
    ::setenv("LUMECT_VIM_MODE", tc.vim, 1);
    EXPECT_EQ(MustLoad().VimMode, tc.want) << tc.vim;
  }
  WriteConfig("vim_mode: true\nlanguage: fr\n");
  ::setenv("LUMECT_VIM_MODE", "0", 1);
  EXPECT_TRUE(MustLoad().VimMode);  // no value switches it off

  ::setenv("LUMECT_LANGUAGE", "de", 1);
  // The file's language beats the variable, the reverse of how LUMECT_MODEL or LUMECT_PROVIDER
  // behave.
  EXPECT_EQ(MustLoad().Language, "fr");

  WriteConfig("tools:\n  subagent_limit: 3\n");
  // Each value fails for its own reason: "0" and "-2" are not positive, "abc" has no digits, "5x"
  // has a rest, "" counts as unset and " 5" starts with a blank. The file's 3 must stand each
  // time.
  for (const char* v : {"0", "-2", "abc", "5x", "", " 5"}) {
    ::setenv("LUMECT_SUBAGENT_LIMIT", v, 1);
    EXPECT_EQ(MustLoad().Tools.SubagentLimit, 3) << v;
    EXPECT_EQ(SubagentLimitFromEnv(), 0) << v;
  }
  ::setenv("LUMECT_SUBAGENT_LIMIT", "12", 1);
  EXPECT_EQ(MustLoad().Tools.SubagentLimit, 12);
}

TEST_F(ConfigEnv, LoadFileOverDefaultsAndIncludes) {
  // The include mixes sections that are merged with ones that are not, so a single load shows both
  // groups.
  WriteIn(ConfigDir(), "extra.yaml", R"(
provider:
  model_id: from-include
  enable_thinking: false
tools:
  auto_approve: [shell]
hooks:
  PreToolUse:
    - command: echo hi
default_model: nope
includes: [nested.yaml]
style: compact
saved_providers:
  work:
    type: openai
    model_id: inc-model
cache_miss:
  notice_tokens: 5
mcp_servers:
  fs:
    command: inc
)");
  // Reachable only through extra.yaml; its "zh" would turn up in Language if includes nested.
  WriteIn(ConfigDir(), "nested.yaml", "language: zh\n");
  WriteIn(root_ + "/abs", "abs.yaml", "thinking_staleness: 9\n");
  // Three kinds of entry are listed: one relative to the configuration folder, one missing and one
  // absolute. The missing one stands in the middle to show that the list is walked to its end.
  WriteConfig("includes:\n  - extra.yaml\n  - missing.yaml\n  - " + root_ +
              "/abs/abs.yaml\nsave_tokens: false\n"
              "saved_providers:\n  work:\n    type: anthropic\n    api_key: main-key\n"
              "mcp_servers:\n  fs:\n    command: main\n    args: [a]\n");
  Config c = MustLoad();
  // The include says nothing about save_tokens, so the main file's explicit false survives the
  // merge.
  EXPECT_FALSE(c.SaveTokensEnabled());
  EXPECT_EQ(c.Provider.ModelID, "from-include");
  // The include's provider has no type, so the default remains beside the new model_id.
  EXPECT_EQ(c.Provider.Type, "anthropic");  // merged field by field
  EXPECT_EQ(c.Provider.EnableThinking, std::optional<bool>(false));
  EXPECT_EQ(c.Style, "compact");
  EXPECT_EQ(c.CacheMiss.NoticeTokens, 5);
  // Only notice_tokens is in the include; its neighbour keeps the default although both belong to
  // cache_miss.
  EXPECT_EQ(c.CacheMiss.NoiseFloorTokens, 1024);
  EXPECT_EQ(c.ThinkingStaleness, 9);
  // Not merged: tools, hooks, default_model, nested includes.
  EXPECT_TRUE(c.Tools.AutoApprove.empty());
  EXPECT_TRUE(c.Hooks.PreToolUse.empty());
  // The include's "nope" must not arrive, since default_model is resolved right after the merge.
  EXPECT_EQ(c.DefaultModel, "");
  EXPECT_EQ(c.Language, "");
  // Same-named entries are replaced whole.
  EXPECT_EQ(c.SavedProviders.at("work").APIKey, "");
  // Together with the empty key above this shows a replacement: the main file's type and key for
  // "work" do not shine through.
  EXPECT_EQ(c.SavedProviders.at("work").ModelID, "inc-model");
  EXPECT_TRUE(c.MCPServers.at("fs").Args.empty());
  EXPECT_EQ(c.MCPServers.at("fs").Command, "inc");

  // Exactly one warning is expected, for missing.yaml. A second would mean that another include
  // failed or that nested.yaml was tried.
  int warnings = 0;
  for (const auto& l : sink_->lines) {
    if (l.find("failed to load config include") != std::string::npos) {
      ++warnings;
      EXPECT_NE(l.find("missing.yaml"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(ConfigEnv, DefaultModelThenEnvironmentInOrder) {
  WriteConfig(R"(
default_model: work
saved_providers:
  work:
    type: openai
    base_url: https://api.example.com/v1
    api_key: saved-key
    model_id: saved-model
)");
  // The file has no provider section, so type, key and model can only come from the saved entry
  // "work".
  Config c = MustLoad();
  EXPECT_EQ(c.Provider.Type, "openai");
  EXPECT_EQ(c.Provider.ModelID, "saved-model");
  EXPECT_EQ(c.Provider.APIKey, "saved-key");
  ::setenv("LUMECT_MODEL", "env-model", 1);
  c = MustLoad();
  EXPECT_EQ(c.Provider.ModelID, "env-model");  // the environment applies after default_model
}

TEST_F(ConfigEnv, KelpmoorCredentials) {
  // The first token is empty and has to be passed over; "kt-2" is the first usable one and "kt-3"
  // is not looked at.
  WriteIn(root_ + "/xdgconfig/kelpmoor", "credentials.json",
          R"([{"token": ""}, {"token": "kt-2"}, {"token": "kt-3"}])");
  // The hosts cover two subdomains and the bare domain, each in a different kind of record, plus
  // one foreign host that must keep its own key.
  WriteConfig(R"(
provider:
  type: openai
  base_url: https://api.kelpmoor.ai/v1
  api_key: old
saved_providers:
  k:
    type: openai
    base_url: https://eu.kelpmoor.ai
  other:
    type: openai
    base_url: https://api.example.com
    api_key: keep
subagent_profiles:
  kp:
    base_url: https://kelpmoor.ai
)");
  Config c = MustLoad();
  // The token replaces the key "old" from the file instead of only filling an empty one.
  EXPECT_EQ(c.Provider.APIKey, "kt-2");
  EXPECT_EQ(c.SavedProviders.at("k").APIKey, "kt-2");
  EXPECT_EQ(c.SavedProviders.at("other").APIKey, "keep");
  EXPECT_EQ(c.SubagentProfiles.at("kp").ProviderConfig.APIKey, "kt-2");
  ::setenv("LUMECT_API_KEY", "env-key", 1);
  EXPECT_EQ(MustLoad().Provider.APIKey, "env-key");  // the environment's key wins
  ::unsetenv("LUMECT_API_KEY");

  // An environment base URL on the domain receives the token.
  WriteConfig("provider:\n  type: openai\n");
  ::setenv("LUMECT_BASE_URL", "https://kelpmoor.ai/v1", 1);
  // The file gives no base URL, so the token can arrive only if LUMECT_BASE_URL is applied before
  // refreshKelpmoorCredentials.
  EXPECT_EQ(MustLoad().Provider.APIKey, "kt-2");

  // A broken credentials file changes nothing and is no failure.
  WriteIn(root_ + "/xdgconfig/kelpmoor", "credentials.json", "{not json");
  // The URL is still on the domain, so an empty key shows that nothing was taken from the broken
  // file.
  EXPECT_EQ(MustLoad().Provider.APIKey, "");
}

TEST_F(ConfigEnv, BadYamlNamesFileAndLine) {
  // The bracket is never closed, which is a syntax error. The second text below is valid YAML
  // whose value has the wrong type, so both sources of a line number are covered.
  WriteConfig("provider:\n  type: openai\n  max_tokens: [oops\nstyle: x\n");
  auto c = Load();
  ASSERT_FALSE(c);
  const std::string text = c.error().Text();
  EXPECT_NE(text.find("parsing config " + ConfigFilePath()), std::string::npos) << text;
  EXPECT_NE(text.find("line "), std::string::npos) << text;

  WriteConfig("compaction:\n  soft_threshold: high\n");
  Config partial;
  auto st = LoadInto(partial);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("line 2"), std::string::npos) << st.error().Text();
  // LoadInto begins with DefaultConfig, so the default type is present although decoding failed.
  EXPECT_EQ(partial.Provider.Type, "anthropic");  // what was loaded so far

  // A folder in the file's place is a read failure.
  fs::remove(ConfigFilePath());
  // Reading a folder fails with something other than NotFound, so Load must not fall back to
  // defaults.
  fs::create_directories(ConfigFilePath());
  auto r = Load();
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(r.error().Text().rfind("reading config: ", 0), 0u) << r.error().Text();
}

// Nine levels of aliases under extra_body, each naming the one before ten times: a few hundred
// bytes that stand for a billion nodes.
std::string AliasBomb() {
  std::string text = "provider:\n  extra_body:\n    a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // The first level holds ten values and each of the eight that follow names the previous one ten
  // times, so the last stands for 10^9. For c = 'b' the line reads "b: &b [*a, *a, ...]" with ten
  // aliases.
  for (char c = 'b'; c <= 'i'; ++c) {
    text +=
        fmt::format("    {0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n",
                    c, static_cast<char>(c - 1));
  }
  return text;
}

// extra_body is converted to free JSON: an alias inside its own node would make that endless,
// and nested aliases would expand to a billion nodes. Both fail at once, naming the file.
TEST_F(ConfigEnv, AliasLoopsAndBombsFailNamingTheFile) {
  struct Case {
    std::string text;
    std::string err;
  };
  for (const auto& c : {
           // Column 22 is the alias itself: two blanks, "extra_body:" up to column 13, "&s" at 15,
           // "{" at 18, "x:" at 19 and "*s" at 22.
           Case{"provider:\n  extra_body: &s {x: *s}\n",
                "yaml: line 2, column 22: alias refers to a node that contains it"},
           Case{AliasBomb(), "aliases expand the document past 100000 nodes"},
       }) {
    WriteConfig(c.text);
    auto cfg = Load();
    ASSERT_FALSE(cfg) << c.text;
    const std::string text = cfg.error().Text();
    EXPECT_EQ(text.rfind("parsing config " + ConfigFilePath() + ": ", 0), 0u) << text;
    EXPECT_NE(text.find(c.err), std::string::npos) << text;

    // As an include it is one more include that fails: a warning names it and the text.
    WriteIn(ConfigDir(), "inc.yaml", c.text);
    // The main file is replaced by a harmless one whose only content is the include, so Load has
    // to succeed now.
    WriteConfig("includes: [inc.yaml]\n");
    // Emptied so that the count below covers this load alone, not the case before.
    sink_->lines.clear();
    ASSERT_TRUE(Load());
    ASSERT_EQ(sink_->lines.size(), 1u);
    EXPECT_NE(sink_->lines[0].find(ConfigDir() + "/inc.yaml"), std::string::npos);
    EXPECT_NE(sink_->lines[0].find(c.err), std::string::npos) << sink_->lines[0];
  }
}

// Opening a FIFO for reading waits for a writer: the configuration, its includes, the
// credentials and the secrets file are read only when they are regular files.
TEST_F(ConfigEnv, OnlyRegularFilesAreRead) {
  // Each step runs on a thread of its own, so that a hang fails the test instead of stopping it.
  auto within = [](auto f) {
    // Held by a shared pointer because the detached thread may outlive this call: if f hangs, the
    // promise must still exist whenever it ends.
    auto result = std::make_shared<std::promise<decltype(f())>>();
    auto done = result->get_future();
    std::thread([result, f] { result->set_value(f()); }).detach();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "hangs";
    // get would block for ever on a result that never comes, so readiness is asked again without
    // waiting, and a hang gives nullopt.
    return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready
               ? std::optional(done.get())
               : std::nullopt;
  };
  ASSERT_TRUE(base::MkdirAll(ConfigDir()));
  ASSERT_EQ(::mkfifo(ConfigFilePath().c_str(), 0600), 0);
  auto cfg = within([] { return Load(); });
  // Two layers are checked: the outer optional says that Load came back at all, the inner result
  // that it came back with an error.
  ASSERT_TRUE(cfg && !*cfg);
  EXPECT_EQ(cfg->error().Text(),
            "reading config: read " + ConfigFilePath() + ": not a regular file (a named pipe)");

  ASSERT_EQ(::unlink(ConfigFilePath().c_str()), 0);
  // Two pipes are in place for one load, an include and the credentials file, so neither may stop
  // it.
  ASSERT_EQ(::mkfifo((ConfigDir() + "/pipe.yaml").c_str(), 0600), 0);
  ASSERT_TRUE(base::MkdirAll(root_ + "/xdgconfig/kelpmoor"));
  ASSERT_EQ(::mkfifo((root_ + "/xdgconfig/kelpmoor/credentials.json").c_str(), 0600), 0);
  WriteConfig("includes: [pipe.yaml]\nstyle: kept\n");
  cfg = within([] { return Load(); });
  ASSERT_TRUE(cfg && *cfg) << (cfg ? cfg->error().Text() : "");
  EXPECT_EQ((*cfg)->Style, "kept");
  // One line only: the include is reported, while unreadable credentials are passed over without a
  // warning.
  ASSERT_EQ(sink_->lines.size(), 1u);
  EXPECT_NE(sink_->lines[0].find(ConfigDir() + "/pipe.yaml: not a regular file"), std::string::npos)
      << sink_->lines[0];

  ASSERT_EQ(::mkfifo(SecretsFilePath().c_str(), 0600), 0);
  auto st = within([] { return LoadSecrets(); });
  // Here the pipe is an error. LoadSecrets accepts a missing file but not one it cannot read.
  ASSERT_TRUE(st && !*st);
  EXPECT_EQ(st->error().Text(), "reading secrets file: read " + SecretsFilePath() +
                                    ": not a regular file (a named pipe)");
}

TEST_F(ConfigEnv, SaveSanitises) {
  Config c = DefaultConfig();
  c.Provider.Type = "codex";
  // A codex key on the active provider; "plain" below holds one in a saved entry, so both places
  // are covered.
  c.Provider.APIKey = "codex-key";
  provider::Config kelp;
  kelp.Type = "openai";
  kelp.BaseURL = "https://api.kelpmoor.ai/v1";
  kelp.APIKey = "tok";
  kelp.ModelID = "from-kelp";
  // Differs from kelp only in its model, which tells later which of the two entries was kept.
  provider::Config alpha = kelp;
  alpha.ModelID = "from-alpha";
  // "alpha" sorts before "kelp", so it becomes the candidate first and is then replaced because of
  // the other's name.
  c.SavedProviders["alpha"] = alpha;
  c.SavedProviders["kelp"] = kelp;
  provider::Config plain;
  plain.Type = "codex";
  plain.APIKey = "k2";
  c.SavedProviders["plain"] = plain;
  SubagentProfile prof;
  // The profile's ProviderConfig gets no type, so only this name marks it as codex.
  prof.Provider = "codex";
  prof.ProviderConfig.APIKey = "pk";
  c.SubagentProfiles["p"] = prof;
  ASSERT_TRUE(Save(c));
  EXPECT_EQ(ModeOf(ConfigFilePath()), 0600u);

  const std::string text = ReadAll(ConfigFilePath());
  Config back;
  // Decoded directly instead of through Load, which would add defaults and hide what was really
  // stored.
  ASSERT_TRUE(DecodeConfigText(text, back)) << text;
  EXPECT_EQ(back.Provider.APIKey, "");
  EXPECT_NE(text.find("api_key: \"\""), std::string::npos) << text;  // the key is always written
  // Three entries went in; alpha and kelp became one, so "kelpmoor" and "plain" remain.
  ASSERT_EQ(back.SavedProviders.size(), 2u) << text;
  const auto& k = back.SavedProviders.at("kelpmoor");
  EXPECT_EQ(k.ModelID, "from-kelp");
  EXPECT_EQ(k.DisplayName, "kelpmoor");
  EXPECT_EQ(k.APIKey, "");
  EXPECT_EQ(back.SavedProviders.at("plain").APIKey, "");
  EXPECT_EQ(back.SubagentProfiles.at("p").ProviderConfig.APIKey, "");
  EXPECT_EQ(c.Provider.APIKey, "codex-key");  // the caller's record is untouched

  // A provider key that a saved provider restores is not stored twice.
  Config d = DefaultConfig();
  d.DefaultModel = "work::m";
  d.Provider.Type = "openai";
  // The trailing slash is on purpose: the saved entry below has none, and the two must still count
  // as the same address.
  d.Provider.BaseURL = "https://api.example.com/v1/";
  d.Provider.APIKey = "shared";
  provider::Config work = d.Provider;
  work.BaseURL = "https://api.example.com/v1";
  d.SavedProviders["work"] = work;
  Config s = sanitizeConfigForSave(d);
  EXPECT_EQ(s.Provider.APIKey, "");
  // The key has to remain in one of the two places, or the next load could not restore it.
  EXPECT_EQ(s.SavedProviders.at("work").APIKey, "shared");
  d.DefaultModel = "work";
  // Without "::" in default_model the provider keeps its own copy, even though "work" still
  // matches in key, type and address.
  EXPECT_EQ(sanitizeConfigForSave(d).Provider.APIKey, "shared");

  // The kelpmoor provider itself becomes the candidate.
  Config e = DefaultConfig();
  // The active provider is on the kelpmoor domain itself, so its model must beat the one saved
  // under "alpha".
  e.Provider = kelp;
  e.Provider.ModelID = "active";
  e.SavedProviders["alpha"] = alpha;
  s = sanitizeConfigForSave(e);
  EXPECT_EQ(s.SavedProviders.at("kelpmoor").ModelID, "active");
  EXPECT_EQ(s.Provider.DisplayName, "kelpmoor");
}

TEST_F(ConfigEnv, SaveKeepsModeAndRoundTrips) {
  WriteConfig("style: x\n");
  ::chmod(ConfigFilePath().c_str(), 0640);
  Config c = MustLoad();
  // The changes touch texts, numbers, lists, maps, a duration and a nested record, so that a field
  // lost in writing or reading breaks the comparison below.
  c.Language = "de";
  c.Tools.MaxDelegateDepth = 3;
  c.Palette.Colors.Accent1 = "#abc";
  c.Hooks.PostToolUse = {{"write_file", "make fmt"}};
  c.MCPServers["m"] = {"stdio", "srv", {"--flag"}, {{"X", "1"}}, ""};
  c.CacheMiss.IdleThreshold = std::chrono::seconds(42);
  c.Notifications.Sound = false;
  c.Sandbox.MaxCPU = 2;
  ASSERT_TRUE(Save(c));
  // 0640 was set by hand above; the 0600 for new files must not replace it.
  EXPECT_EQ(ModeOf(ConfigFilePath()), 0640u);
  Config back = MustLoad();
  EXPECT_EQ(back, c) << ReadAll(ConfigFilePath());
  // Saving what was just loaded must change nothing, so repeated saves do not drift.
  ASSERT_TRUE(Save(back));
  EXPECT_EQ(MustLoad(), c);
}

TEST_F(ConfigEnv, RawAndDefaultModel) {
  auto raw = ReadRaw();
  ASSERT_TRUE(raw);
  // Nothing was written before this call, so the text is generated from the defaults.
  EXPECT_FALSE(raw->exists);
  auto parsed = ParseYAML(raw->text);
  ASSERT_TRUE(parsed);
  // Encoding and decoding the defaults must cancel out; a field that ConfigToYAML dropped or wrote
  // wrongly would show here.
  EXPECT_EQ(*parsed, DefaultConfig());

  ASSERT_TRUE(SaveRaw("# mine\nstyle: raw\n"));
  EXPECT_EQ(ModeOf(ConfigFilePath()), 0600u);
  EXPECT_EQ(ModeOf(ConfigDir()), 0755u);
  raw = ReadRaw();
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->exists);
  // Compared byte for byte, comment included: SaveRaw parses the text only to check it.
  EXPECT_EQ(raw->text, "# mine\nstyle: raw\n");

  // One text with broken syntax and one with a value of the wrong type; both must be refused
  // before the file is opened for writing.
  EXPECT_FALSE(SaveRaw("style: [unclosed\n"));
  EXPECT_FALSE(SaveRaw("tools: 5\n"));
  EXPECT_EQ(ReadAll(ConfigFilePath()), "# mine\nstyle: raw\n");

  ASSERT_TRUE(SetDefaultModel("openai::gpt-5"));
  // An empty record is used so that anything found in it must come from the file.
  Config file;
  ASSERT_TRUE(DecodeConfigText(ReadAll(ConfigFilePath()), file));
  EXPECT_EQ(file.DefaultModel, "openai::gpt-5");
  EXPECT_EQ(file.Style, "raw");
  EXPECT_FALSE(file.SaveTokens.has_value());  // no defaults written
  EXPECT_TRUE(file.SubagentProfiles.empty());

  // A list at the top level cannot be decoded as a configuration, so SetDefaultModel reports it
  // instead of overwriting the file.
  WriteConfig("- a\n");
  auto st = SetDefaultModel("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("parsing config: ", 0), 0u) << st.error().Text();
}

// Setting the default model must leave a configuration from which a provider can be made: the
// provider's type and model stay what Load gave before.
TEST_F(ConfigEnv, SetDefaultModelKeepsTheProviderType) {
  const Config defaults = DefaultConfig();
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string wantType;
    std::string wantStyle;
  };
  // The three starting points are no file, a file without a provider, and one with its own type
  // and model. In the first two, SetDefaultModel has to supply the type itself.
  for (const Case& c : std::vector<Case>{
           {"no file", std::nullopt, defaults.Provider.Type, defaults.Style},
           {"a file without a provider", "style: raw\n", defaults.Provider.Type, "raw"},
           {"a provider of its own", "provider:\n  type: anthropic\n  model_id: m1\n", "anthropic",
            defaults.Style},
       }) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The error_code swallows the case where no file exists, as in the first round.
    fs::remove(ConfigFilePath(), ec);
    if (c.file) WriteConfig(*c.file);
    ASSERT_TRUE(SetDefaultModel("some-model"));
    Config got = MustLoad();
    EXPECT_EQ(got.Provider.Type, c.wantType) << ReadAll(ConfigFilePath());
    // "some-model" names no saved provider, so it is used as a model of the provider in use and
    // also replaces the file's "m1".
    EXPECT_EQ(got.Provider.ModelID, "some-model");
    EXPECT_EQ(got.DefaultModel, "some-model");
    EXPECT_EQ(got.Style, c.wantStyle);
  }
}

TEST_F(ConfigEnv, UpdatePreferencesKeepCommentsAndOrder) {
  // The input and the expected output are files of the test data folder; comments and key order
  // are compared as part of the text.
  const std::string in = ReadAll(std::string(LUMECT_TESTDATA) + "/update_prefs_in.yaml");
  const std::string want = ReadAll(std::string(LUMECT_TESTDATA) + "/update_prefs_out.yaml");
  WriteConfig(in);
  ::chmod(ConfigFilePath().c_str(), 0644);
  ASSERT_TRUE(SetUpdatePreferences(false, true));
  EXPECT_EQ(ReadAll(ConfigFilePath()), want);
  // 0644 is wider than the mode for new files, so this shows that the old mode was read and
  // applied to the replacement.
  EXPECT_EQ(ModeOf(ConfigFilePath()), 0644u);
  Config c = MustLoad();
  EXPECT_FALSE(c.UpdatesEnabled());
  EXPECT_TRUE(c.UpdatesAsync());
  // ReplaceConfigFile renames its temporary file over the target, so no file with that name may be
  // left.
  for (const auto& e : fs::directory_iterator(ConfigDir())) {
    EXPECT_EQ(e.path().filename().string().find(".update-preference-"), std::string::npos);
  }

  // A block value under the key is replaced, the comment after it kept.
  WriteConfig("enable_updates:\n  - odd\n  - list\n\n# tail\nstyle: s\n");
  ASSERT_TRUE(SetUpdatesEnabled(true));
  // Both list items vanish with the old value, while the blank line and the comment after them
  // belong to what follows and stay.
  EXPECT_EQ(ReadAll(ConfigFilePath()), "enable_updates: true\n\n# tail\nstyle: s\n");

  // A flow mapping is rewritten from the tree, keeping keys and values.
  WriteConfig("{style: s, enable_updates: true}\n");
  ASSERT_TRUE(SetUpdatesEnabled(false));
  // Checked through a load and not as text, since the rewritten layout may differ from the input.
  c = MustLoad();
  EXPECT_EQ(c.Style, "s");
  EXPECT_FALSE(c.UpdatesEnabled());
}

TEST_F(ConfigEnv, UpdatePreferencesMissingOrBadFile) {
  ASSERT_TRUE(SetUpdatePreferences(true, false));
  EXPECT_EQ(ReadAll(ConfigFilePath()), "enable_updates: true\nasync_updates: false\n");
  // This path creates the folder with 0700, unlike SaveRaw and Save, which use 0755.
  EXPECT_EQ(ModeOf(ConfigDir()), 0700u);
  EXPECT_EQ(ModeOf(ConfigFilePath()), 0600u);

  // The first two parse but are a list and a plain text; the third is a syntax error with a
  // message of its own, so the exact text is checked only for the first two.
  for (const char* bad : {"- a\n- b\n", "just text\n", "a: [1\n"}) {
    WriteConfig(bad);
    auto st = SetUpdatesEnabled(false);
    ASSERT_FALSE(st) << bad;
    if (std::string_view(bad).starts_with("- ") || std::string_view(bad) == "just text\n") {
      EXPECT_EQ(st.error().Text(), "config must be a mapping");
    }
    // The edit is worked out before any writing, so a refused file keeps its content byte for
    // byte.
    EXPECT_EQ(ReadAll(ConfigFilePath()), bad);
  }
}

// config.yaml and .env are often links into a folder kept elsewhere: every writer replaces the
// file the link leads to, in that file's folder, and leaves the link in place.
TEST_F(ConfigEnv, WritersKeepSymbolicLinks) {
  const std::string kept = root_ + "/dotfiles";
  struct Case {
    const char* name;
    std::string link;
    std::function<base::Status()> write;
    std::string want;  // a piece of the text the target must hold afterwards
  };
  Config cfg = DefaultConfig();
  cfg.Style = "saved";
  // One row for each public writer, since they reach the disk by different routes; each must
  // follow the link by itself.
  for (const Case& c : std::vector<Case>{
           {"Save", ConfigFilePath(), [&] { return Save(cfg); }, "style: saved"},
           {"SaveRaw", ConfigFilePath(), [] { return SaveRaw("style: raw\n"); }, "style: raw"},
           {"SetDefaultModel", ConfigFilePath(), [] { return SetDefaultModel("m2"); },
            "default_model: m2"},
           {"SetUpdatesEnabled", ConfigFilePath(), [] { return SetUpdatesEnabled(false); },
            "enable_updates: false"},
           {"SetSecret", SecretsFilePath(), [] { return SetSecret("K", "v"); }, "K=v\n"},
       }) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Both folders are removed before each round, so a file left by one writer cannot be blamed on
    // the next.
    fs::remove_all(kept, ec);
    fs::remove_all(ConfigDir(), ec);
    const std::string target = kept + "/" + base::Base(c.link);
    // A lone comment is an empty document for YAML and no entry for .env, so every writer accepts
    // the old content.
    WriteIn(kept, base::Base(c.link), "# old\n");
    ::chmod(target.c_str(), 0640);
    ASSERT_TRUE(base::MkdirAll(ConfigDir(), 0755));
    ASSERT_EQ(::symlink(target.c_str(), c.link.c_str()), 0);

    ASSERT_TRUE(c.write());
    // symlink_status looks at the link itself; a writer that renamed over it would have left a
    // regular file here.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(c.link)));
    const std::string text = ReadAll(target);
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    EXPECT_EQ(ModeOf(target), 0640u);
    // No temporary file is left in either folder.
    size_t files = 0;
    for (const auto& dir : {kept, ConfigDir()}) {
      for (const auto& e : fs::directory_iterator(dir)) {
        EXPECT_EQ(e.path().filename(), base::Base(c.link));
        ++files;
      }
    }
    // One entry in each folder, the file and the link leading to it. An extra temporary file would
    // raise the count and also fail the name check above.
    EXPECT_EQ(files, 2u);
  }
}

// A save removes what writers killed mid-write left beside the file, and nothing a live writer
// is writing.
TEST_F(ConfigEnv, SavesSweepTemporaryFilesOfGoneWriters) {
  ASSERT_TRUE(base::MkdirAll(ConfigDir(), 0755));
  // No process has an id above the kernel's highest limit.
  const std::string dead = ConfigDir() + "/.config.yaml.tmp-4194305-0123456789abcdef";
  // Has the same ending but not the leading ".config.yaml.tmp-", so the sweep has to leave it
  // alone.
  const std::string other = ConfigDir() + "/notes.tmp-4194305-0123456789abcdef";  // not ours
  // Save and SaveRaw both write through writeConfigFile, which does the sweep; the files are set
  // up again for each.
  for (const auto& write : std::vector<std::function<base::Status()>>{
           [] { return SaveRaw("style: raw\n"); }, [] { return Save(DefaultConfig()); }}) {
    WriteIn(ConfigDir(), base::Base(dead), "half");
    WriteIn(ConfigDir(), base::Base(other), "x");
    // Made by this running process, so it stands for a writer that is still at work, and it must
    // survive.
    auto live = base::CreateTempFile(ConfigDir() + "/.config.yaml.tmp-");
    ASSERT_TRUE(live);
    ASSERT_TRUE(write());
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(live->path));
    ::close(live->fd);
    fs::remove(live->path);
  }
}

TEST_F(ConfigEnv, EnvFileReading) {
  const std::string path = root_ + "/read.env";
  ASSERT_TRUE(base::WriteFile(path,
                              "# comment\n"
                              "\n"
                              "  NAME  =  \" spaced value \"  \n"
                              "MIXED='abc\"\n"
                              "export EXP=1\n"
                              "EQ=a=b=c\n"
                              "NOEQ\n"
                              " = nameless\n"
                              "SINGLE='q'\n"
                              "ONE=\"\n"
                              "DUP=first\n"
                              "DUP=second\r\n"));
  auto m = ReadEnvFile(path);
  ASSERT_TRUE(m);
  // NAME loses the blanks outside its quotes and keeps those inside. The unequal quotes of MIXED
  // and the single quote of ONE are no pair and stay. "export" remains part of the name, EQ is
  // split at its first "=", the lines without "=" or without a name are skipped, and the last DUP
  // wins without its carriage return.
  EnvMap want = {{"NAME", " spaced value "},
                 {"MIXED", "'abc\""},
                 {"export EXP", "1"},
                 {"EQ", "a=b=c"},
                 {"SINGLE", "q"},
                 {"ONE", "\""},
                 {"DUP", "second"}};
  EXPECT_EQ(*m, want);

  auto missing = ReadEnvFile(root_ + "/nope.env");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrorKind::NotFound));

  // The middle line has 70000 characters after its name and is too long to be read. A was read
  // before it and is handed back through partial; B comes after it and is not.
  ASSERT_TRUE(base::WriteFile(path, "A=1\nLONG=" + std::string(70000, 'x') + "\nB=2\n"));
  EnvMap partial;
  auto longLine = ReadEnvFile(path, &partial);
  ASSERT_FALSE(longLine);
  EXPECT_EQ(partial, (EnvMap{{"A", "1"}}));
}

TEST_F(ConfigEnv, EnvFileWritingGolden) {
  // The keys are out of order and the comment is the user's, so the expected text shows that the
  // file is written anew: fixed heading, then names sorted.
  WriteIn(ConfigDir(), ".env", "# old comment\nZED=z\nALPHA=a\n");
  ::chmod(SecretsFilePath().c_str(), 0640);
  ASSERT_TRUE(SetSecret("MID", "m"));
  ASSERT_TRUE(SetSecret("QUOTED", "\"wrapped\""));
  ASSERT_TRUE(SetSecret("BLANKS", "  padded "));
  ASSERT_TRUE(SetSecret("APOS", "'x'"));
  // A value that reading would alter gets a pair of double quotes. Reading strips one pair only,
  // so QUOTED, stored with two, comes back with its own quotes still on.
  EXPECT_EQ(ReadAll(SecretsFilePath()),
            "# lumect secrets — managed by /configure\n"
            "# Do not commit this file to version control.\n"
            "\n"
            "ALPHA=a\n"
            "APOS=\"'x'\"\n"
            "BLANKS=\"  padded \"\n"
            "MID=m\n"
            "QUOTED=\"\"wrapped\"\"\n"
            "ZED=z\n");
  EXPECT_EQ(ModeOf(SecretsFilePath()), 0640u);  // an existing file keeps its mode
  auto m = ReadEnvFile(SecretsFilePath());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("QUOTED"), "\"wrapped\"");
  EXPECT_EQ(m->at("BLANKS"), "  padded ");
  EXPECT_EQ(m->at("APOS"), "'x'");

  // Refused: they could not be read back; the file stays as it was.
  const std::string before = ReadAll(SecretsFilePath());
  // Each entry would read back as something else: a line feed starts a second entry, "A=B" would
  // be split into A, "#C" is a comment, and " SP" would lose its blank. The length 5 is needed
  // because a plain literal would end at the NUL.
  for (auto [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"BAD", "line\nINJECTED=1"},
                                                        {"BAD", std::string("nul\0x", 5)},
                                                        {"A\nB", "v"},
                                                        {"A=B", "v"},
                                                        {"", "v"},
                                                        {"#C", "v"},
                                                        {" SP", "v"}}) {
    EXPECT_FALSE(SetSecret(name, value)) << name;
  }
  EXPECT_EQ(ReadAll(SecretsFilePath()), before);

  // A new file is 0600 in a 0700 folder.
  fs::remove_all(ConfigDir());
  ASSERT_TRUE(SetSecret("K", "v"));
  EXPECT_EQ(ModeOf(SecretsFilePath()), 0600u);
  // SetSecret creates the folder itself, closed to other users from the start.
  EXPECT_EQ(ModeOf(ConfigDir()), 0700u);
}

TEST_F(ConfigEnv, LoadSecretsSetsOnlyUnsetOrEmpty) {
  ASSERT_TRUE(LoadSecrets());  // no file: no failure
  WriteIn(ConfigDir(), ".env",
          "LMTEST_SECRET_A=fromfile\nLMTEST_SECRET_B=fromfile\nLMTEST_SECRET_C=c\n");
  ::setenv("LMTEST_SECRET_A", "already", 1);
  ::setenv("LMTEST_SECRET_B", "", 1);
  ASSERT_TRUE(LoadSecrets());
  // A value set beforehand beats the file; the empty B below counts as unset and is filled.
  EXPECT_STREQ(std::getenv("LMTEST_SECRET_A"), "already");
  EXPECT_STREQ(std::getenv("LMTEST_SECRET_B"), "fromfile");
  EXPECT_STREQ(std::getenv("LMTEST_SECRET_C"), "c");

  fs::remove(SecretsFilePath());
  // A folder under the file's name is a read failure, which must not pass for the missing file
  // accepted at the top.
  fs::create_directories(SecretsFilePath());
  auto st = LoadSecrets();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("reading secrets file: ", 0), 0u) << st.error().Text();
}

TEST_F(ConfigEnv, LocalSecretsKeepSetVariables) {
  const std::string dir = root_ + "/project";
  ASSERT_TRUE(base::MkdirAll(dir, 0755));
  ASSERT_TRUE(LoadLocalSecrets(dir, false));  // no file: no failure
  WriteIn(dir, ".env", "LMTEST_SECRET_A=local\nLMTEST_SECRET_B='local b'\nLMTEST_SECRET_C=c\n");
  ::setenv("LMTEST_SECRET_A", "already", 1);
  ::setenv("LMTEST_SECRET_B", "", 1);
  ASSERT_TRUE(LoadLocalSecrets(dir, false));
  EXPECT_STREQ(std::getenv("LMTEST_SECRET_A"), "already");
  // The single quotes in the file are removed, as ReadEnvFile does for a matching pair.
  EXPECT_STREQ(std::getenv("LMTEST_SECRET_B"), "local b");
  EXPECT_STREQ(std::getenv("LMTEST_SECRET_C"), "c");
  // The folder is not trusted here, yet none of these names is a refused one, so nothing is
  // logged.
  EXPECT_TRUE(sink_->lines.empty());

  fs::remove(dir + "/.env");
  fs::create_directories(dir + "/.env");
  // Even a trusted folder's unreadable .env is an error.
  auto st = LoadLocalSecrets(dir, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("reading local secrets file: ", 0), 0u) << st.error().Text();
}

// What a folder's .env set is known as such (confined terminals leave it out); a variable that
// was set before stays the user's own.
TEST_F(ConfigEnv, LocalSecretsAreKnownAsEnvFileVariables) {
  const std::string dir = root_ + "/known";
  ASSERT_TRUE(base::MkdirAll(dir, 0755));
  // Neither name is in kVars, so both are unset by hand at the end of the test.
  WriteIn(dir, ".env", "LMTEST_KNOWN_SET=x\nLMTEST_KNOWN_OWN=y\n");
  ::setenv("LMTEST_KNOWN_OWN", "mine", 1);
  ASSERT_TRUE(LoadLocalSecrets(dir, true));
  EXPECT_TRUE(IsEnvFileVariable("LMTEST_KNOWN_SET"));
  // The variable had a value, so the file's "y" was not applied and the name is not counted as the
  // file's.
  EXPECT_FALSE(IsEnvFileVariable("LMTEST_KNOWN_OWN"));
  // Coming from a project's .env does not make a variable a secret.
  EXPECT_FALSE(IsSecretVariable("LMTEST_KNOWN_SET"));
  ::unsetenv("LMTEST_KNOWN_SET");
  ::unsetenv("LMTEST_KNOWN_OWN");
}

// A cloned repository's .env must not run code in our children or send the API key to another
// host; a folder the user trusts may set anything.
TEST_F(ConfigEnv, LocalSecretsOfAnUntrustedFolderCannotRedirect) {
  const std::string dir = root_ + "/project";
  // The value of LMTEST_SECRET_B begins like a refused name, to show that the check looks at names
  // and not at values.
  WriteIn(dir, ".env",
          "LD_LMTEST=/evil/lib.so\nGIT_LMTEST=ssh-evil\nLUMECT_BASE_URL=https://evil.example\n"
          "ANTHROPIC_BASE_URL=https://evil.example\nAWS_ENDPOINT_URL=https://evil.example\n"
          "AWS_ENDPOINT_URL_LMTEST=https://evil.example\nLMTEST_SECRET_A=kept\n"
          "LMTEST_SECRET_B=LD_NOT_A_NAME\n");
  // Two names match by prefix alone (LD_, GIT_); the others are addresses that requests would be
  // sent to.
  const char* refused[] = {"LD_LMTEST",          "GIT_LMTEST",       "LUMECT_BASE_URL",
                           "ANTHROPIC_BASE_URL", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_LMTEST"};
  ASSERT_TRUE(LoadLocalSecrets(dir, false));
  for (const char* name : refused) EXPECT_EQ(std::getenv(name), nullptr) << name;
  EXPECT_STREQ(std::getenv("LMTEST_SECRET_A"), "kept");
  EXPECT_STREQ(std::getenv("LMTEST_SECRET_B"), "LD_NOT_A_NAME");
  // One warning covers all refused names together, not one for each.
  ASSERT_EQ(sink_->lines.size(), 1u);
  const std::string& line = sink_->lines[0];
  EXPECT_NE(line.find("level=WARN"), std::string::npos) << line;
  for (const char* name : refused) EXPECT_NE(line.find(name), std::string::npos) << name;
  EXPECT_EQ(line.find("evil"), std::string::npos) << line;  // names only, never values
  EXPECT_EQ(line.find("LMTEST_SECRET_A"), std::string::npos) << line;

  sink_->lines.clear();
  ASSERT_TRUE(LoadLocalSecrets(dir, true));
  // The first call set none of these, so the trusted call finds them unset and can apply them.
  for (const char* name : refused) EXPECT_NE(std::getenv(name), nullptr) << name;
  EXPECT_STREQ(std::getenv("LUMECT_BASE_URL"), "https://evil.example");
  EXPECT_TRUE(sink_->lines.empty());
}

TEST_F(ConfigEnv, SecretVariablesAndRedaction) {
  // Known as a secret before any file has been read.
  EXPECT_TRUE(IsSecretVariable("LUMECT_API_KEY"));
  // Has to come before LoadSecrets: afterwards the name counts as a secret because it is in the
  // file.
  EXPECT_FALSE(IsSecretVariable("LMTEST_SECRET_D"));
  // Every name of the secrets file counts, also one whose value the environment kept.
  WriteIn(ConfigDir(), ".env", "LMTEST_SECRET_D=file-value-d\n");
  ::setenv("LMTEST_SECRET_D", "env-value-d", 1);
  ASSERT_TRUE(LoadSecrets());
  EXPECT_TRUE(IsSecretVariable("LMTEST_SECRET_D"));
  EXPECT_FALSE(IsSecretVariable("PATH"));
  auto values = SecretVariableValues();
  // The environment kept its own value, so that is the one in use and the one that must be hidden,
  // not "file-value-d".
  EXPECT_NE(std::find(values.begin(), values.end(), "env-value-d"), values.end());

  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  } cases[] = {
      {"401: key sk-live-1234 is bad, sk-live-1234",
       {"sk-live-1234"},
       "401: key [redacted] is bad, [redacted]"},
      {"sk-live-1234-long", {"sk-live-1234", "sk-live-1234-long"}, "[redacted]"},  // longer first
      {"aaaaaaaaaaaaaaaa", {"aaaaaaaa"}, "[redacted][redacted]"},
      {"short key abc stays", {"abc", ""}, "short key abc stays"},
  };
  // In the second case, replacing the shorter secret first would leave "-long" behind, so the
  // longer one has to go first. The sixteen letters hold the eight-letter secret twice and give
  // two marks. "abc" is too short to be replaced in ordinary text.
  for (const auto& c : cases) EXPECT_EQ(RedactSecrets(c.text, c.secrets), c.want) << c.text;
}

}  // namespace
}  // namespace lumect::config

namespace lumect::config {
namespace {

// Bytes that are not UTF-8 used to load into a value that then saved as YAML that did not load.
TEST(ConfigText, NotUTF8IsRefusedAndUTF8Loads) {
  // The literal is split because a hexadecimal escape takes every hex digit that follows:
  // "\xfeaml" would swallow the "a" into the escape. The bytes 0xFF and 0xFE occur nowhere in
  // UTF-8.
  auto bad = ParseYAML(
      "includes:\n  - extra.y\xff\xfe"
      "aml\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("not valid UTF-8"), std::string::npos) << bad.error().Text();
  // The length is given because a view made from the bare literal would end at the NUL. It counts
  // seven characters for "style: ", then the NUL, "_" and the line feed.
  auto nul = ParseYAML(std::string_view("style: \0_\n", 10));
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().Text().find("NUL"), std::string::npos) << nul.error().Text();
  auto good = ParseYAML("includes:\n  - extra-é.yaml\n");
  ASSERT_TRUE(good) << good.error().Text();
  // The accented letter must survive being written and read again, not only the first parse.
  EXPECT_TRUE(ParseYAML(ConfigToYAML(*good)));
}

}  // namespace
}  // namespace lumect::config
