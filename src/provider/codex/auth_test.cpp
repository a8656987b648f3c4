/*
 * Runs the sign-in code against an auth.json in a fixture folder and a `codex` command whose
 * behaviour the tests choose. A renewal test writes the current file with WriteAuth and its
 * replacement with WriteNextAuth, calls auth(), then checks the credentials or the exact error
 * text, and often how many times app-server was started. Expiry and the renewal limit are judged
 * by clock_, which the tests move with Advance, so no test waits out real expiry times.
 */
#include "provider/codex/auth.h"

#include <gtest/gtest.h>

#include <thread>

#include "provider/codex/testing_fixture.h"

namespace lumect::provider::codex {
namespace {

using testing::CodexFixture;

class AuthTest : public CodexFixture {};

TEST_F(AuthTest, ExpiryUsesSixtySecondMargin) {
  EXPECT_TRUE(expired(Token(59), clock_));
  // The margin is inclusive: a token with exactly 60 seconds left is already expired, one with 61
  // is not.
  EXPECT_TRUE(expired(Token(60), clock_));
  EXPECT_TRUE(expired(Token(-5), clock_));
  EXPECT_FALSE(expired(Token(61), clock_));
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(expired(Token(59), clock_)) << "the margin follows the clock";
}

TEST_F(AuthTest, UnreadableTokensNeverCountAsExpired) {
  auto b64 = [](std::string_view s) { return base::Base64Encode(s, base::kBase64RawUrl); };
  // Each entry breaks one step of the decoding: the number of dot-separated parts, the base64url
  // text, the JSON, its object shape, or the type and value of `exp`. The numeric `exp` values are
  // tiny, so accepting a malformed token by mistake would make it count as expired and fail the
  // test. The padded case uses 10 because that payload is 10 bytes long and so needs padding,
  // while the 9 bytes with 1 need none.
  const std::string cases[] = {
      "",
      "opaque-token",
      "a.b",
      "h." + b64(R"({"exp":1})") + ".s.extra",
      "h.!!!.s",
      "h." + base::Base64Encode(R"({"exp":10})", base::kBase64Url) + ".s",  // padded
      "h." + b64("not json") + ".s",
      "h." + b64(R"([1,2])") + ".s",
      "h." + b64(R"({"exp":0})") + ".s",
      "h." + b64(R"({"exp":"1"})") + ".s",
      "h." + b64(R"({"exp":1.5})") + ".s",
      "h." + b64(R"({"iat":1})") + ".s",
  };
  for (const auto& token : cases) EXPECT_FALSE(expired(token, clock_)) << token;
  // The control case: the same helper and the same `exp` of 1 in a well-formed token do count as
  // expired, so the results above come from the malformed parts and not from the clock.
  EXPECT_TRUE(expired("h." + b64(R"({"exp":1})") + ".s", clock_));
}

TEST_F(AuthTest, ReadCredentialsFileErrors) {
  // A missing file has its own message; a file that exists but yields no usable access token gets
  // the sign-in message.
  const std::string unavailable =
      "Codex sign-in unavailable: run `codex login` with ChatGPT sign-in (file credential "
      "storage required)";
  const std::string signIn = "Codex requires ChatGPT sign-in; run `codex login`";
  struct Case {
    std::optional<std::string> file;
    std::string want;
  } cases[] = {
      {std::nullopt, unavailable},
      {"not json", signIn},
      {R"({"tokens":{}})", signIn},
      {R"({"tokens":{"access_token":""}})", signIn},
      {R"({"tokens":{"access_token":7}})", signIn},
      {R"({"OPENAI_API_KEY":"sk"})", signIn},
  };
  for (const auto& c : cases) {
    // Removing the file first keeps one case's content from reaching the next, and leaves the
    // nullopt case with no file.
    std::filesystem::remove(codexHome_ + "/auth.json");
    if (c.file) {
      ASSERT_TRUE(base::WriteFile(codexHome_ + "/auth.json", *c.file));
    }
    auto r = readCredentials();
    ASSERT_FALSE(r) << c.file.value_or("<none>");
    EXPECT_EQ(r.error().Text(), c.want) << c.file.value_or("<none>");
  }

  ASSERT_TRUE(base::WriteFile(codexHome_ + "/auth.json",
                              R"({"tokens":{"access_token":"tok","account_id":"acc"},"x":1})"));
  auto ok = readCredentials();
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->accessToken, "tok");
  EXPECT_EQ(ok->accountID, "acc");
}

TEST_F(AuthTest, EmptyCodexHomeFallsBackToHomeFolder) {
  // Set but empty must act like unset, so the file is looked for under the home folder.
  setenv("CODEX_HOME", "", 1);
  ASSERT_TRUE(base::MkdirAll(home_ + "/.codex"));
  ASSERT_TRUE(base::WriteFile(home_ + "/.codex/auth.json", AuthJson("home-token", "")));
  auto r = readCredentials();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->accessToken, "home-token");
  EXPECT_EQ(r->accountID, "");
}

TEST_F(AuthTest, TokenNearExpiryIsRenewedThroughAppServer) {
  std::string fresh = Token(3600, "fresh");
  WriteAuth(Token(59));
  WriteNextAuth(fresh, "acct-2");
  auto r = auth(base::Context::Background(), "", clock_);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->accessToken, fresh);
  EXPECT_EQ(r->accountID, "acct-2");
  EXPECT_EQ(Calls("app-server"), 1);
  // Compares the whole conversation byte for byte: one JSON message per line, with the
  // `initialized` notification, which has no id, between the two requests. The account/read
  // request asks for the renewal through refreshToken.
  EXPECT_EQ(
      BinFile("stdin.log"),
      R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"lumect","version":"1"}}})"
      "\n"
      R"({"method":"initialized"})"
      "\n"
      R"({"id":2,"method":"account/read","params":{"refreshToken":true}})"
      "\n");
}

TEST_F(AuthTest, TokenFarFromExpiryIsUsedUnchanged) {
  std::string token = Token(61);
  WriteAuth(token);
  auto r = auth(base::Context::Background(), "", clock_);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->accessToken, token);
  EXPECT_EQ(Calls("app-server"), 0);
}

TEST_F(AuthTest, RefusedTokenAlreadyReplacedInFileIsUsedWithoutRenewal) {
  std::string replaced = Token(3600, "other");
  WriteAuth(replaced);
  // The refused token differs from the one in the file, so the file was renewed since the caller
  // read it and its token is used as it stands.
  auto r = auth(base::Context::Background(), Token(3600, "refused"), clock_);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->accessToken, replaced);
  EXPECT_EQ(Calls("app-server"), 0);
}

TEST_F(AuthTest, RenewalFailures) {
  struct Case {
    std::string mode;
    std::string want;
  } cases[] = {
      {"error", "Codex credential refresh failed; run `codex login`"},
      {"noop", "Codex credential refresh did not produce a usable token; run `codex login`"},
      {"exit", "Codex credential refresh ended without a response; run `codex login`"},
  };
  for (const auto& c : cases) {
    // This token has an hour left, so expiry cannot start the renewal; only its match with the
    // rejected token does.
    std::string refused = Token(3600, "refused");
    WriteAuth(refused);
    WriteNextAuth(Token(3600, "fresh"));
    SetMode(c.mode);
    auto r = auth(base::Context::Background(), refused, clock_);
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().Text(), c.want) << c.mode;
    EXPECT_EQ(r.error().Text().find(refused), std::string::npos) << "the token leaked";
  }
}

TEST_F(AuthTest, RenewalThatLeavesAnExpiredTokenFails) {
  WriteAuth(Token(10));
  // The file does change here, but 30 seconds are still inside the 60 second margin, so the new
  // token must be refused too.
  WriteNextAuth(Token(30, "still-old"));
  auto r = auth(base::Context::Background(), "", clock_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "Codex credential refresh did not produce a usable token; run `codex login`");
}

TEST_F(AuthTest, MissingCommandFailsToStart) {
  std::filesystem::remove(bin_ + "/codex");
  setenv("PATH", bin_.c_str(), 1);
  WriteAuth(Token(10));
  auto r = auth(base::Context::Background(), "", clock_);
  ASSERT_FALSE(r);
  // Only the prefix is compared, because the rest describes why the command could not be started.
  EXPECT_TRUE(r.error().Text().starts_with("start Codex credential refresh: ")) << r.error().Text();
}

TEST_F(AuthTest, SilentAppServerIsKilledAfterThirtySeconds) {
  WriteAuth(Token(10));
  SetMode("hang");
  std::optional<base::Result<Credentials>> result;
  // auth() blocks until the clock moves, so it needs its own thread while this one advances time.
  std::thread t([&] { result = auth(base::Context::Background(), "", clock_); });
  ASSERT_TRUE(clock_.BlockUntil(1));
  // The renewal has to be waiting on the command before time moves.
  for (int i = 0; i < 500 && BinFile("stdin.log").find("account/read") == std::string::npos; ++i) {
    // Polls in real time, at most 500 times 10 ms, or about five seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  clock_.Advance(std::chrono::seconds(29));
  // A short real pause lets a renewal that gave up too early show itself; 29 seconds have passed
  // on the clock, and the next step brings it to 30.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(result.has_value()) << "gave up before 30 seconds";
  clock_.Advance(std::chrono::seconds(1));
  t.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().Text(),
            "Codex credential refresh ended without a response; run `codex login`");
}

TEST_F(AuthTest, ConcurrentCallersShareOneRenewal) {
  std::string fresh = Token(3600, "fresh");
  WriteAuth(Token(5));
  WriteNextAuth(fresh);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and nothing reallocates.
  std::vector<std::string> got(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto r = auth(base::Context::Background(), "", clock_);
      got[i] = r ? r->accessToken : r.error().Text();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, fresh);
  // The first caller to take the lock renews; the others then read the fresh token from the file.
  EXPECT_EQ(Calls("app-server"), 1);
}

TEST(CommandPathTest, ChildSearchPath) {
  auto extra = extraCommandDirs(std::string("/h"));
  EXPECT_EQ(extra, (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin", "/h/.local/bin",
                                             "/h/.npm-global/bin"}));
  EXPECT_EQ(extraCommandDirs(std::nullopt).size(), 2u);

  std::string p = childSearchPath("", "/usr/local/bin/codex", extra);
  // The executable's folder comes first, and an empty path variable adds no leading colon, which
  // would be an empty entry.
  EXPECT_TRUE(p.starts_with("/usr/local/bin:")) << p;
  EXPECT_EQ(p.find("::"), std::string::npos) << p;
  EXPECT_NE(p.back(), ':');
  EXPECT_EQ(childSearchPath("/usr/bin", "codex", {"/a", "/b"}), "/usr/bin:/a:/b");
  // The executable's folder is added even when the path variable already holds it, so /x appears
  // twice. The bare name in the check above adds no folder.
  EXPECT_EQ(childSearchPath("/x:/y", "/x/codex", {"/a"}), "/x:/y:/x:/a");
}

TEST_F(AuthTest, CliCommandFindsCodexOnPathAndExtendsChildPath) {
  base::Command cmd = cliCommand({"--version"});
  ASSERT_EQ(cmd.argv.size(), 2u);
  EXPECT_EQ(cmd.argv[0], bin_ + "/codex");
  EXPECT_EQ(cmd.argv[1], "--version");
  std::string childPath;
  for (const auto& e : base::ChildEnvironment(cmd)) {
    if (e.starts_with("PATH=")) childPath = e.substr(5);
  }
  // The parent's PATH stays in front, followed by the folder where the command was found and then
  // the extra folders.
  EXPECT_TRUE(childPath.starts_with(std::string(std::getenv("PATH")) + ":" + bin_ + ":"))
      << childPath;
  EXPECT_NE(childPath.find(home_ + "/.local/bin"), std::string::npos);
}

}  // namespace
}  // namespace lumect::provider::codex
