/*
 * Drives the server class against a scripted Python server that runs as a real child process.
 * StartFake launches it and completes the handshake, and the test/ methods make the script
 * misbehave or report what it has received, so both directions of the traffic can be checked.
 * Several tests also follow the child's pid to see that it has ended and been reaped. Connection
 * loss, an expired context, an ignored shutdown and failed starts each have a test.
 */
#include "lsp/server.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "lsp/test_env.h"
#include "lsp/uri.h"

namespace lumect::lsp {
namespace {

using testing::ChildEnded;
using testing::Reaped;

// Returns null after a failed start, so callers check it with ASSERT_TRUE before use. The
// environment is set first because the child inherits it.
std::shared_ptr<Server> StartFake(std::vector<std::string> extra = {}) {
  testing::IsolateEnvironment();
  std::vector<std::string> args{testing::FakeServerScript()};
  args.insert(args.end(), extra.begin(), extra.end());
  auto s = Server::Start(base::Context::Background(), testing::kPython, args, LUMECT_TESTDATA);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : nullptr;
}

// A failed call is reported and gives a null value, so that an absent result is not read.
base::Json CallJson(Server& s, const std::string& method) {
  auto r = s.Call(base::Context::Background(), method);
  EXPECT_TRUE(r) << method << ": " << r.error().Text();
  return r ? base::Parse(*r).value() : base::Json();
}

TEST(ServerTest, RequestsRepliesAndServerRequests) {
  auto s = StartFake();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Alive());
  EXPECT_EQ(s->RootURI(), FileToURI(LUMECT_TESTDATA));

  auto ctx = base::Context::Background();
  EXPECT_EQ(s->Call(ctx, "test/null").value(), "null");
  auto err = s->Call(ctx, "test/error");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "LSP error -32000: boom");
  // A stray reply and a notification come first; the reply's id is written as a float.
  EXPECT_EQ(s->Call(ctx, "test/floatId").value(), "\"matched\"");
  EXPECT_EQ(s->Call(ctx, "test/extraHeaders").value(), "\"ok\"");

  // The script sends two requests of its own and returns the answers it got. Ids 7 and abc show
  // that number and string ids come back in their own type.
  auto answers = CallJson(*s, "test/serverRequests");
  ASSERT_EQ(answers.size(), 2u);
  base::Json refusal = {{"code", -32601}, {"message", "Method not found"}};
  EXPECT_EQ(answers[0]["id"], 7);
  EXPECT_EQ(answers[0]["error"], refusal);
  EXPECT_EQ(answers[0]["jsonrpc"], "2.0");
  EXPECT_EQ(answers[1]["id"], "abc");
  EXPECT_EQ(answers[1]["error"], refusal);

  // The handshake came first, then the notification that it is done.
  auto methods = CallJson(*s, "test/methods");
  ASSERT_GE(methods.size(), 2u);
  EXPECT_EQ(methods[0], "initialize");
  EXPECT_EQ(methods[1], "initialized");

  pid_t pid = s->Pid();
  s->Shutdown();
  EXPECT_FALSE(s->Alive());
  EXPECT_TRUE(Reaped(pid));
  auto after = s->Call(ctx, "test/null");
  ASSERT_FALSE(after);
}

TEST(ServerTest, ConcurrentCallsGetTheirOwnReplies) {
  auto s = StartFake();
  ASSERT_TRUE(s);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Odd threads use floatId and even ones extraHeaders, four each, with different results, so a
  // reply handed to the wrong kind of caller lowers the count.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const char* method = i % 2 ? "test/floatId" : "test/extraHeaders";
      auto r = s->Call(base::Context::Background(), method);
      if (r && *r == (i % 2 ? "\"matched\"" : "\"ok\"")) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
}

TEST(ServerTest, DocumentsOpenThenChange) {
  auto s = StartFake();
  ASSERT_TRUE(s);
  auto ctx = base::Context::Background();
  ASSERT_TRUE(s->EnsureDocumentOpen(ctx, "/p/a.go", "go", "package a\n"));
  ASSERT_TRUE(s->EnsureDocumentOpen(ctx, "/p/a.go", "go", "package a // v2\n"));
  // Versions count per document: a.go has reached 2, while b.go starts at 1.
  ASSERT_TRUE(s->EnsureDocumentOpen(ctx, "/p/b.go", "go", "package b\n"));
  auto docs = CallJson(*s, "test/docs");
  base::Json want = base::Json::parse(R"([
    {"method": "textDocument/didOpen", "params": {"textDocument":
      {"uri": "file:///p/a.go", "languageId": "go", "version": 1, "text": "package a\n"}}},
    {"method": "textDocument/didChange", "params": {
      "textDocument": {"uri": "file:///p/a.go", "version": 2},
      "contentChanges": [{"text": "package a // v2\n"}]}},
    {"method": "textDocument/didOpen", "params": {"textDocument":
      {"uri": "file:///p/b.go", "languageId": "go", "version": 1, "text": "package b\n"}}}
  ])");
  EXPECT_EQ(docs, want);
}

// Frames the client cannot read end the connection: the waiting call fails, and the server is
// stopped (never left running, and after Kill never left as a zombie).
TEST(ServerTest, UnreadableFramesEndTheConnection) {
  struct Case {
    const char* method;
    const char* answers;  // canned answers of the fake, if any
  } cases[] = {
      {"test/lowercase", nullptr},
      {"test/badJson", nullptr},
      {"test/cutShort", nullptr},
      // A frame that announces more than the limit and never ends.
      {"textDocument/hover", "oversize.json"},
  };
  for (const auto& c : cases) {
    // The child gets its environment at its start, so the variable is set before StartFake and
    // removed right after it, which keeps it from later servers.
    if (c.answers) {
      ::setenv("FAKE_LSP_ANSWERS", (std::string(LUMECT_TESTDATA) + "/" + c.answers).c_str(), 1);
    }
    auto s = StartFake();
    ::unsetenv("FAKE_LSP_ANSWERS");
    ASSERT_TRUE(s);
    pid_t pid = s->Pid();
    auto r = s->Call(base::Context::Background(), c.method);
    ASSERT_FALSE(r) << c.method;
    EXPECT_EQ(r.error().Text(), "LSP server exited") << c.method;
    EXPECT_FALSE(s->Alive());
    // The failed call may return before the child is gone. ChildEnded polls without reaping, which
    // leaves the zombie for Kill.
    EXPECT_TRUE(ChildEnded(pid)) << c.method << ": the server was left running";
    s->Kill();
    EXPECT_TRUE(Reaped(pid)) << c.method;
  }
}

TEST(ServerTest, CallEndsWithItsContext) {
  auto s = StartFake();
  ASSERT_TRUE(s);
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto r = s->Call(ctx, "test/hang");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrorKind::DeadlineExceeded));
  // Only the one call gives up after 50 milliseconds; the connection stays up and serves the next
  // request.
  EXPECT_TRUE(s->Alive());
  EXPECT_EQ(s->Call(base::Context::Background(), "test/null").value(), "null");
}

// Wait in Shutdown returns here because the timer kills the child, not because the child obeys.
TEST(ServerTest, ShutdownKillsAServerThatIgnoresIt) {
  auto s = StartFake({"--ignore-shutdown"});
  ASSERT_TRUE(s);
  pid_t pid = s->Pid();
  s->Shutdown();  // returns once the 3-second grace has passed and the child is killed
  EXPECT_TRUE(Reaped(pid));
}

TEST(ServerTest, StartFailures) {
  testing::IsolateEnvironment();
  auto ctx = base::Context::Background();
  auto missing = Server::Start(ctx, "/nonexistent/server", {}, "/tmp");
  ASSERT_FALSE(missing);
  // The cause after the prefix comes from the failed process start, so just the prefix is
  // compared.
  EXPECT_TRUE(missing.error().Text().starts_with("start /nonexistent/server: "))
      << missing.error().Text();
  // A program that reads the first line of the handshake and exits, never answering it.
  auto quits = Server::Start(ctx, "/bin/sh", {"-c", "read line"}, "/tmp");
  ASSERT_FALSE(quits);
  EXPECT_EQ(quits.error().Text(), "LSP initialize: LSP server exited");
}

// Fractions are cut toward zero, so -2.5 gives -2 and not -3; 1e300 is beyond the range and gives
// the largest value; a quoted 3 is a string and gives 0.
TEST(JsonRPCIDTest, Conversion) {
  struct Case {
    const char* json;
    std::int64_t want;
  } cases[] = {{"3", 3},     {"3.0", 3}, {"3.9", 3},  {"-2.5", -2},
               {"\"3\"", 0}, {"{}", 0},  {"null", 0}, {"1e300", INT64_MAX}};
  for (const auto& c : cases) {
    EXPECT_EQ(JsonRPCIDToInt64(base::Parse(c.json).value()), c.want) << c.json;
  }
}

}  // namespace
}  // namespace lumect::lsp
