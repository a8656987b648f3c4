/*
 * Checks the webview layer without a window, from small parts up to a running bridge. The first
 * tests call the binding, menu, protocol, asset and event queue functions directly, and one drives
 * the script engine through its C interface. The bridge tests share a fixture that starts a real
 * server with stub hooks and talks to it as the page would, over HTTP and a WebSocket. There a
 * request goes out as JSON, a handler runs, and replies and events come back in array frames that
 * the fixture unpacks one message at a time. Tests that depend on timing wait on conditions or
 * retry with a limit, so most sleeps only create overlap.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include "base/json.h"
#include "base/process_threads.h"
#include "tests/support/ws_client.h"
#include "webview/app.h"
#include "webview/assets.h"
#include "webview/binding.h"
#include "webview/bridge.h"
#include "webview/event_queue.h"
#include "webview/menu.h"
#include "webview/protocol.h"

namespace lumect::webview {
namespace {

using base::Json;
using testsupport::HttpGet;
using testsupport::WsClient;

// Every way a call can fail comes back as an error value whose text names the method, even when
// the handler throws. Only registering under a name such as "a.b" throws, since that is a mistake
// in the program and not in a request.
TEST(Binding, CallsRegisteredMethodsAndNamesTheFailures) {
  Binding b;
  b.Register("Echo", [](const Json& args) -> base::Result<Json> { return args[0]; });
  b.Register("Fail", [](const Json&) -> base::Result<Json> {
    return base::Fail(base::Error("settings apply to local connections only"));
  });
  b.Register("Throw", [](const Json&) -> base::Result<Json> { throw std::runtime_error("boom"); });

  EXPECT_EQ(b.Call("Echo", Json::array({"hi"})).value(), "hi");
  // The page shows an error's text unchanged.
  EXPECT_EQ(b.Call("Fail", Json::array()).error().Text(),
            "settings apply to local connections only");
  EXPECT_EQ(b.Call("Nope", Json::array()).error().Text(), "unknown method \"Nope\"");
  // The arguments must be a list even for a method that exists; an object is refused before the
  // handler could index it with args[0].
  EXPECT_EQ(b.Call("Echo", Json::object()).error().Text(), "arguments of \"Echo\" must be a list");
  EXPECT_EQ(b.Call("Throw", Json::array()).error().Text(), "Throw failed: boom");
  EXPECT_THROW(b.Register("a.b", nullptr), std::invalid_argument);
}

TEST(Menu, ItemsRunTheLatestActionsOnTheirOwnThreads) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;
  auto action = [&](std::string name) {
    // The name is copied because it is a parameter of the outer lambda and gone by the time the
    // action runs; the mutex, condition and vector are locals of the test and outlive the wait.
    return [&, name] {
      std::lock_guard lock(mu);
      ran.push_back(name);
      // Notified with the mutex held, so the waiting test cannot go on before this call has
      // returned.
      cv.notify_all();
    };
  };
  // Nothing is installed yet and the id belongs to no item, so the answer is false.
  EXPECT_FALSE(RunMenuAction(kMenuSettings + 1));
  InstallMenuActions(action("old check"), action("old settings"));
  // A reloaded page installs again: the items run the newer actions.
  InstallMenuActions(action("check"), action("settings"));
  EXPECT_TRUE(RunMenuAction(kMenuCheckForUpdates));
  EXPECT_TRUE(RunMenuAction(kMenuSettings));
  EXPECT_FALSE(RunMenuAction(-1));
  // Actions run on other threads, so the vector is read under the lock from the wait until the
  // comparison is done.
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return ran.size() == 2; }));
  // The two actions may finish in either order; sorting makes the comparison independent of that.
  // An "old" name here would mean the first installation was still in use.
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"check", "settings"}));
  lock.unlock();
  // The installed actions refer to this test's locals, so they are taken out before those go. With
  // null actions the item reports false again.
  InstallMenuActions(nullptr, nullptr);
  EXPECT_FALSE(RunMenuAction(kMenuCheckForUpdates));
}

TEST(Protocol, ParsesRequestsAndRefusesMalformedOnes) {
  auto call = ParseRequest(R"({"id":3,"method":"Echo","args":["x",1]})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 3);
  EXPECT_EQ(call->method, "Echo");
  EXPECT_EQ(call->args, Json::array({"x", 1}));
  auto rt = ParseRequest(R"({"id":4,"runtime":"Quit"})");
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->runtime, "Quit");
  // A request without "args" gets an empty list, so handlers can index or measure it without first
  // checking its type.
  EXPECT_TRUE(rt->args.is_array());

  // In order: no JSON at all, not an object, no id, an id that is a string, neither a method nor a
  // runtime name, and arguments that are not a list.
  for (const char* bad : {"", "[]", R"({"method":"Echo"})", R"({"id":"1","method":"Echo"})",
                          R"({"id":1})", R"({"id":1,"method":"Echo","args":{}})"}) {
    EXPECT_FALSE(ParseRequest(bad)) << bad;
  }
  EXPECT_EQ(EncodeReply(1, base::Result<Json>(base::Failf("no <b>"))),
            R"({"id":1,"error":"no \u003cb\u003e"})");
}

TEST(Protocol, UriListGivesAbsoluteLocalPaths) {
  // Only two of the entries survive: %20 is decoded to a space and the host "localhost" is
  // dropped. The comment, the blank line, another host, another scheme, the broken escape %zz and
  // the encoded NUL are each skipped without spoiling the rest of the list.
  EXPECT_THAT(PathsFromUriList("# comment\r\nfile:///tmp/a%20b.txt\r\n\r\n"
                               "file://localhost/home/u/x\r\nfile://other/etc/passwd\r\n"
                               "https://example.com/\r\nfile:///bad%zz\r\nfile:///nul%00x\r\n"),
              testing::ElementsAre("/tmp/a b.txt", "/home/u/x"));
}

TEST(Protocol, OpenerTakesOnlyWebAndMailAddresses) {
  for (const char* ok : {"https://example.com/a?b", "http://x", "mailto:a@b.c", "HTTPS://X"}) {
    EXPECT_TRUE(CheckOpenableURL(ok)) << ok;
  }
  // A leading dash would be read as an option by the opener program. A line break inside the
  // address and a scheme with nothing after it are refused as well.
  for (const char* bad : {"", "-x", "--help", "file:///etc/passwd", "/tmp/x", "javascript:alert(1)",
                          "https://x\nrm", "https://"}) {
    EXPECT_FALSE(CheckOpenableURL(bad)) << bad;
  }
}

// The window's script engine shares the standard library's inline code with this program. Under
// the sanitizers the program's copies carry checks that the engine's objects (built without type
// information) cannot pass: an engine that a checked copy reached would end the test here, on the
// release of its contexts.
TEST(ScriptEngine, ContextsComeAndGoInsideASanitizedProgram) {
  // Several rounds are needed because the release of one engine and the start of the next are what
  // is being tried.
  for (int i = 0; i < 3; ++i) {
    JSCContext* context = jsc_context_new();
    ASSERT_NE(context, nullptr);
    // The length -1 says the script ends at its NUL. The script makes the engine do some work: 1,
    // 2, 3 doubled gives [2,4,6], and 'a' repeated three times gives "aaa".
    JSCValue* value = jsc_context_evaluate(
        context, "JSON.stringify({list: [1, 2, 3].map((n) => n * 2), text: 'a'.repeat(3)})", -1);
    ASSERT_NE(value, nullptr);
    gchar* text = jsc_value_to_string(value);
    EXPECT_STREQ(text, R"({"list":[2,4,6],"text":"aaa"})");
    // The string is a copy that belongs to the caller, so it is freed apart from the value it came
    // from.
    g_free(text);
    g_object_unref(value);
    g_object_unref(context);  // the last reference: the engine's machine goes with it
  }
}

TEST(Assets, NamesAndTypes) {
  EXPECT_EQ(AssetName("/"), "index.html");
  // The leading slash, the query and the fragment are cut off, leaving the plain name to look up.
  EXPECT_EQ(AssetName("/assets/index-1.js?v=2#x"), "assets/index-1.js");
  // Parent and current folder segments, an empty segment and a backslash each void the whole name;
  // nothing is normalised into a valid one.
  for (const char* bad : {"/../etc/passwd", "/assets/../../x", "/a//b", "/a\\b", "/./a"}) {
    EXPECT_EQ(AssetName(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(MimeType("assets/index-1.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(MimeType("a.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(MimeType("fonts/KaTeX_Main.woff2"), "font/woff2");
  EXPECT_EQ(MimeType("logo.svg"), "image/svg+xml");
  EXPECT_EQ(MimeType("icon.png"), "image/png");
  // Only the last path segment's extension counts: the ".js" here belongs to the folder, so the
  // type falls back to plain bytes.
  EXPECT_EQ(MimeType("dir.js/file"), "application/octet-stream");
}

TEST(EventQueue, KeepsPushOrderAcrossThreadsAndWakesOncePerDrain) {
  std::mutex mu;
  std::condition_variable cv;
  int wakes = 0;
  EventQueue queue([&] {
    std::lock_guard lock(mu);
    ++wakes;
    cv.notify_all();
  });
  // Each push takes its number under one lock with the push itself: the order numbers were
  // taken in is the order of pushing.
  std::mutex order;
  int next = 0;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Held over both the numbering and the push; otherwise a thread could take 7, lose the
        // processor, and push it after another thread's 8.
        std::lock_guard lock(order);
        queue.Push(std::to_string(next++));
      }
    });
  }
  std::vector<std::string> delivered;
  auto drain = [&] {
    queue.Drain([&](std::vector<PageMessage>& b) {
      delivered.insert(delivered.end(), b.begin(), b.end());
    });
  };
  while (true) {
    {
      std::unique_lock lock(mu);
      // The wait ends after 10 ms even without a wake. Once one wake has come the condition stays
      // true, and the loop then drains without pausing until all 4 x 500 = 2000 messages are
      // there.
      cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return wakes > 0; });
    }
    drain();
    if (delivered.size() == 2000) break;
  }
  for (auto& p : producers) p.join();
  // One more drain after the producers have ended would bring up any message delivered twice,
  // which the size check then catches.
  drain();
  ASSERT_EQ(delivered.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(delivered[i], std::to_string(i));

  // A push made while deliver runs wakes the loop again instead of being stranded.
  int before = wakes;
  queue.Push("a");
  queue.Drain([&](std::vector<PageMessage>&) { queue.Push("b"); });
  // Two wakes: one for "a" into an empty queue, one for "b" pushed from inside the delivery of
  // "a".
  EXPECT_EQ(wakes, before + 2);
  queue.Close();
  // A push after Close is dropped, so the drain that follows has nothing to hand over.
  queue.Push("c");
  std::vector<std::string> after;
  queue.Drain([&](std::vector<PageMessage>& b) { after = b; });
  EXPECT_TRUE(after.empty());
}

// --- the bridge ---------------------------------------------------------------------------

std::optional<std::string_view> TestAsset(std::string_view path) {
  // Literals live as long as the program, so returning views of them is sound; nullopt means there
  // is no such file.
  if (path == "index.html") return std::string_view("<!doctype html><title>t</title>");
  if (path == "assets/app.js") return std::string_view("export {};");
  return std::nullopt;
}

// Starts a bridge for each test and plays the page against it. The Gather handler and the tests
// meet through the mutex, the condition and the counter of calls inside, while received frames are
// flattened into one queue of messages.
struct BridgeFixture : testing::Test {
  void SetUp() override {
    auto binding = std::make_shared<Binding>();
    binding->Register("Echo", [](const Json& args) -> base::Result<Json> { return args[0]; });
    binding->Register("Fail", [](const Json&) -> base::Result<Json> {
      return base::Fail(base::Error("conversation is already running"));
    });
    // Returns once `want` calls are inside it at the same time, so it can only succeed when the
    // calls run side by side; a slow push meanwhile shows events are not held up by calls.
    binding->Register("Gather", [this](const Json& args) -> base::Result<Json> {
      int want = args[0].get<int>();
      std::unique_lock lock(mu_);
      // The count is never lowered, so a call that wakes late still finds the condition true.
      ++inside_;
      cv_.notify_all();
      if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return inside_ >= want; })) {
        return base::Failf("only {} calls ran at once", inside_);
      }
      int seen = inside_;
      // Released before the sleep so the sleeps overlap; 50 calls sleeping in turn under the lock
      // would need 10 seconds.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return Json(seen);
    });
    AppOptions options;
    options.assets = TestAsset;
    options.binding = binding;
    options.shutdown = [this](std::shared_ptr<Runtime>) { shutdowns_++; };
    auto started = Bridge::Start(std::move(options), {.dialogAnswer = "/tmp/chosen"});
    ASSERT_TRUE(started) << started.error().Text();
    bridge_ = std::move(*started);
  }
  void TearDown() override {
    // The handlers use the fixture's mutex and counters, so the bridge is ended here, while those
    // members still exist.
    bridge_.reset();
    base::StopProcessThreads();
  }

  std::string Origin() const { return fmt::format("http://127.0.0.1:{}", bridge_->Port()); }

  // A page client; its Status() is 101 when connected, else the refusal's HTTP status.
  std::unique_ptr<WsClient> Connect(const std::string& token, std::optional<std::string> origin) {
    return std::make_unique<WsClient>(
        bridge_->Port(),
        testsupport::WsClientOptions{.target = "/ws?token=" + token, .origin = std::move(origin)});
  }

  // The page's next message; a frame holds an array of them (null once nothing comes).
  Json Next(WsClient& ws) {
    // A loop and not a single read, because a frame may be an empty array and bring no message.
    while (unread_.empty()) {
      Json frame = ws.Next();
      if (!frame.is_array()) {
        ADD_FAILURE() << "a frame that is not an array: " << frame.dump();
        return nullptr;
      }
      for (Json& m : frame) unread_.push_back(std::move(m));
    }
    Json m = std::move(unread_.front());
    unread_.pop_front();
    return m;
  }

  // Reads until the reply with that id, keeping the events met on the way.
  Json ReadReply(WsClient& ws, int id, std::vector<Json>* events = nullptr) {
    while (true) {
      Json m = Next(ws);
      if (m.is_null()) {
        ADD_FAILURE() << "no reply " << id;
        return m;
      }
      // Events carry no id, so they fall through to the list, as would a reply to some other
      // request.
      if (m.contains("id") && m["id"] == id) return m;
      if (events) events->push_back(m);
    }
  }

  std::unique_ptr<Bridge> bridge_;
  std::deque<Json> unread_;  // of the one page a test reads
  std::mutex mu_;
  std::condition_variable cv_;
  // Calls that have entered Gather, guarded by mu_.
  int inside_ = 0;
  std::atomic<int> shutdowns_{0};
};

TEST_F(BridgeFixture, RefusesWrongTokenForeignOriginAndASecondPage) {
  EXPECT_EQ(Connect("wrong", Origin())->Status(), 403);
  EXPECT_EQ(Connect("", Origin())->Status(), 403);
  EXPECT_EQ(Connect(bridge_->Token(), std::nullopt)->Status(), 403);
  // The origin is compared as text: "localhost" with the right port is foreign too, although it
  // may reach the same server.
  for (std::string foreign :
       {std::string("http://evil.example"), "http://localhost:" + std::to_string(bridge_->Port()),
        std::string("http://127.0.0.1:1")}) {
    EXPECT_EQ(Connect(bridge_->Token(), foreign)->Status(), 403) << foreign;
  }
  auto first = Connect(bridge_->Token(), Origin());
  ASSERT_EQ(first->Status(), 101);
  EXPECT_EQ(Next(*first)["event"], "bridge:connected");
  // Token and origin are both right here, so the refusal is 409 for a place already taken and not
  // 403.
  EXPECT_EQ(Connect(bridge_->Token(), Origin())->Status(), 409);
  // Once the first page leaves, the page may come back (a reload).
  first->Close();
  // The server learns of the close on its own time, so the connection is tried up to about 100
  // times, 20 ms apart.
  for (int attempt = 0;; ++attempt) {
    int status = Connect(bridge_->Token(), Origin())->Status();
    if (status == 101) break;
    ASSERT_LT(attempt, 100) << status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(BridgeFixture, ServesAssetsWithTheirTypes) {
  struct Case {
    std::string target;
    int status;
    std::string type;
  };
  // The query plays no part in the lookup, so "/?token=x" yields index.html. The rows with 404
  // leave the type empty and it is not checked.
  for (const Case& c : {Case{"/?token=x", 200, "text/html; charset=utf-8"},
                        Case{"/assets/app.js", 200, "text/javascript; charset=utf-8"},
                        Case{"/missing.js", 404, ""}, Case{"/../secret", 404, ""}}) {
    auto res = HttpGet(bridge_->Port(), c.target, false);
    EXPECT_EQ(res.status, c.status) << c.target;
    if (!c.type.empty()) EXPECT_EQ(res.headers["content-type"], c.type) << c.target;
  }
}

TEST_F(BridgeFixture, CallsRunSideBySideAndEventsAreNotHeldUp) {
  auto ws = Connect(bridge_->Token(), Origin());
  ASSERT_EQ(ws->Status(), 101);
  Next(*ws);  // bridge:connected
  constexpr int kCalls = 50;
  auto started = std::chrono::steady_clock::now();
  for (int i = 1; i <= kCalls; ++i) {
    ws->SendJson(Json{{"id", i}, {"method", "Gather"}, {"args", {kCalls}}});
  }
  // While the calls wait for each other, an event pushed from outside arrives at once.
  {
    std::unique_lock lock(mu_);
    // Once all 50 calls are inside, each still sleeps 200 ms before it answers; that gap lets the
    // ping arrive ahead of every reply.
    cv_.wait(lock, [&] { return inside_ >= kCalls; });
  }
  bridge_->GetRuntime()->EventsEmit("demo:ping", Json{{"n", 1}});
  Json first = Next(*ws);
  EXPECT_EQ(first["event"], "demo:ping");
  // A set of ids, so a call answered twice does not hide one that was never answered.
  std::set<int> answered;
  while (answered.size() < kCalls) {
    Json m = Next(*ws);
    ASSERT_TRUE(m.contains("result")) << m.dump();
    answered.insert(m["id"].get<int>());
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  RecordProperty(
      "elapsed_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

TEST_F(BridgeFixture, ErrorsUnknownMethodsAndRuntimeDoubles) {
  auto client = Connect(bridge_->Token(), Origin());
  ASSERT_EQ(client->Status(), 101);
  WsClient& ws = *client;
  auto send = [&](Json m) { ws.SendJson(m); };
  send({{"id", 1}, {"method", "Fail"}, {"args", Json::array()}});
  EXPECT_EQ(ReadReply(ws, 1)["error"], "conversation is already running");
  send({{"id", 2}, {"method", "Missing"}, {"args", Json::array()}});
  EXPECT_EQ(ReadReply(ws, 2)["error"], "unknown method \"Missing\"");

  send({{"id", 3}, {"runtime", "BrowserOpenURL"}, {"args", {"-x"}}});
  EXPECT_TRUE(ReadReply(ws, 3).contains("error"));
  send({{"id", 4}, {"runtime", "BrowserOpenURL"}, {"args", {"https://example.com/"}}});
  EXPECT_EQ(ReadReply(ws, 4)["result"], nullptr);
  send({{"id", 5}, {"runtime", "ClipboardSetText"}, {"args", {"copied"}}});
  EXPECT_EQ(ReadReply(ws, 5)["result"], true);
  EXPECT_TRUE(RecordBridgeCall(*bridge_->GetRuntime(), "Export", Json{{"width", 320}}));
  EXPECT_TRUE(RecordBridgeCall(*bridge_->GetRuntime(), "Export", Json{{"width", 400}}));
  send({{"id", 6}, {"runtime", "TestRecorded"}, {"args", Json::array()}});
  Json rec = ReadReply(ws, 6)["result"];
  // The refused "-x" must not be recorded: the address is checked before the runtime double opens
  // anything.
  EXPECT_EQ(rec["openedURLs"], Json::array({"https://example.com/"}));
  EXPECT_EQ(rec["clipboard"], Json::array({"copied"}));
  EXPECT_EQ(rec["calls"]["Export"], (Json::array({Json{{"width", 320}}, Json{{"width", 400}}})));

  EXPECT_EQ(bridge_->GetRuntime()->OpenDirectoryDialog({}).value(), "/tmp/chosen");
  send({{"id", 7}, {"runtime", "TestSetDialogAnswer"}, {"args", {""}}});
  ReadReply(ws, 7);
  // An empty path is what a cancelled dialog returns, and it is a success, not an error.
  EXPECT_EQ(bridge_->GetRuntime()->SaveFileDialog({}).value(), "");

  std::vector<Json> events;
  send({{"id", 8}, {"runtime", "TestDrop"}, {"args", {5, 6, {"/tmp/a.png"}}}});
  ReadReply(ws, 8, &events);
  send({{"id", 9}, {"runtime", "Quit"}, {"args", Json::array()}});
  ReadReply(ws, 9, &events);
  Json drop;
  // The drop may come before or after the reply to its request, so it is looked for among
  // everything read up to the reply to Quit.
  for (auto& e : events) {
    if (e.contains("drop")) drop = e["drop"];
  }
  EXPECT_EQ(drop, (Json{{"x", 5}, {"y", 6}, {"paths", {"/tmp/a.png"}}}));
  // Returns once Quit has ended the bridge, so the count of shutdown hooks is final when it is
  // compared.
  bridge_->Wait();
  EXPECT_EQ(shutdowns_.load(), 1);
}

TEST_F(BridgeFixture, SendsABatchAsOneFrameInOrder) {
  auto ws = Connect(bridge_->Token(), Origin());
  ASSERT_EQ(ws->Status(), 101);
  // Read from the client directly and not through the fixture's Next, which would hide how
  // messages are grouped into frames.
  EXPECT_EQ(ws->Next(), Json::array({Json{{"event", "bridge:connected"}, {"data", nullptr}}}));
  // The drop and the call's answer are pushed by one handler on the network thread, so they
  // are one batch: one frame, the drop first.
  ws->SendJson({{"id", 1}, {"runtime", "TestDrop"}, {"args", {1, 2, {"/tmp/a"}}}});
  Json frame = ws->Next();
  ASSERT_TRUE(frame.is_array()) << frame.dump();
  ASSERT_EQ(frame.size(), 2u) << frame.dump();
  EXPECT_EQ(frame[0], (Json{{"drop", {{"x", 1}, {"y", 2}, {"paths", {"/tmp/a"}}}}}));
  EXPECT_EQ(frame[1], (Json{{"id", 1}, {"result", nullptr}}));

  // Events pushed from another thread arrive whole and in push order, however they are framed.
  constexpr int kEvents = 500;
  for (int i = 0; i < kEvents; ++i) bridge_->GetRuntime()->EventsEmit("demo:n", Json(i));
  for (int i = 0; i < kEvents; ++i) {
    Json m = Next(*ws);
    ASSERT_EQ(m, (Json{{"event", "demo:n"}, {"data", i}})) << i;
  }
}

}  // namespace
}  // namespace lumect::webview
