/*
 * Runs a Connection over two real pipes while the test plays the other program by hand. Peer keeps
 * the far ends: Write and Send feed the connection's read task, and Next blocks until the
 * connection has written one whole message. Call blocks too, so where a call needs an answer, the
 * caller and the peer's part run on different threads. Handlers run on the read task, and the
 * locals they touch are declared before the Peer, whose destructor stops that task.
 */
#include "jsonrpc/conn.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"

namespace lumect::jsonrpc {
namespace {

using namespace std::chrono_literals;

// One write may take only part of the data, so the loop goes on with the rest. ASSERT_GT leaves
// only this function, so after a failed write the caller still continues.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    ASSERT_GT(n, 0);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The other side of a connection, driven by the test: what it writes is the connection's input,
// and it reads what the connection writes.
class Peer {
 public:
  // framing_ is copied before options is moved into Start. Index 0 of a pipe is its read end, so
  // the connection gets in[0] and out[1] and the peer keeps the opposite ends.
  explicit Peer(Options options) : framing_(options.framing) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    toConn_ = in[1];
    fromConn_ = out[0];
    auto conn = Connection::Start(base::PipeEnd(in[0]), base::PipeEnd(out[1]), std::move(options));
    EXPECT_TRUE(conn) << conn.error().Text();
    conn_ = *conn;
    reader_.emplace(fromConn_, framing_);
  }
  // Close comes first and waits for the read task, so no handler runs once the test's locals go
  // away. It may be called again after a test has already closed the connection.
  ~Peer() {
    conn_->Close();
    CloseInput();
    ::close(fromConn_);
  }

  Connection& Conn() { return *conn_; }
  void Write(std::string_view bytes) { WriteAll(toConn_, bytes); }
  // One message in this connection's framing.
  void Send(std::string_view body) { Write(EncodeFrame(framing_, body)); }
  // The next message the connection wrote, as compact JSON, or the read error's text.
  std::string Next() {
    // Parsing and writing the body again takes out differences in spacing. No JSON text starts
    // with a parenthesis, so "(EOF)" cannot be mistaken for a message.
    auto body = reader_->Read();
    if (!body) return "(" + body.error().Text() + ")";
    return base::Marshal(base::Parse(*body).value());
  }
  // The end of the connection's input.
  void CloseInput() {
    // A test may close the input before the destructor does it again; the -1 keeps a second close
    // from hitting a descriptor number that has been reused since.
    if (toConn_ >= 0) ::close(toConn_);
    toConn_ = -1;
  }

 private:
  Framing framing_;
  int toConn_ = -1;
  int fromConn_ = -1;
  std::shared_ptr<Connection> conn_;
  std::optional<FrameReader> reader_;
};

// A call's outcome as one line of text.
std::string Outcome(const base::Result<Response>& r) {
  if (!r) return "fail: " + r.error().Text();
  if (r->error) {
    std::string out = fmt::format("error {} {}", r->error->code, r->error->message);
    if (!r->error->data.empty()) out += " " + r->error->data;
    return out;
  }
  return r->result;
}

// Each case starts its calls one after another (so the first has id 1, the next id 2, ...), lets
// the peer write its script, closes the input and looks at what happened.
TEST(ConnectionTest, ScriptedPeers) {
  // A script holds one message per line, whatever the framing, unless it starts with
  // Content-Length, when its bytes go out unchanged. Wanted outcomes are listed by id, not by the
  // order of the answers: in the first case the peer answers 3, 1, 2, and the id 2.0 still finds
  // call 2.
  struct Case {
    const char* name;
    Framing framing;
    int calls;
    std::string script;                     // messages the peer writes once it has read every call
    std::vector<std::string> want;          // each call's outcome, by id
    std::vector<std::string> notes = {};    // notifications the handler saw
    std::vector<std::string> written = {};  // what the connection wrote besides the calls
    std::string reason = "";                // why the connection ended ("" at the end of the input)
    bool answerInvalid = false;             // answer unreadable messages instead of ending
    bool handler = false;                   // requests go to a handler that answers "echo"
  } cases[] = {
      {"answers out of order",
       Framing::ContentLength,
       3,
       R"({"jsonrpc":"2.0","id":3,"result":"three"})"
       "\n"
       R"({"jsonrpc":"2.0","id":1,"result":{"n":1}})"
       "\n"
       R"({"jsonrpc":"2.0","id":2.0,"result":null})",
       {R"({"n":1})", "null", R"("three")"}},
      {"an answer to an unknown id is dropped",
       Framing::Line,
       1,
       R"({"jsonrpc":"2.0","id":9999,"result":"stray"})"
       "\n"
       R"({"jsonrpc":"2.0","id":"1","result":"text id"})"
       "\n"
       R"({"jsonrpc":"2.0","id":1,"result":"mine"})",
       {R"("mine")"}},
      {"notifications go to the handler",
       Framing::Line,
       1,
       R"({"jsonrpc":"2.0","method":"note","params":{"a":1}})"
       "\n"
       R"({"jsonrpc":"2.0","method":"bare"})"
       "\n"
       R"({"jsonrpc":"2.0","id":null,"method":"nullId"})"
       "\nnull\n{}\n"
       R"({"jsonrpc":"2.0","id":1,"result":true})",
       {"true"},
       {R"(note {"a":1})", "bare null", "nullId null"}},
      {"requests of the peer are refused",
       Framing::ContentLength,
       1,
       R"({"jsonrpc":"2.0","id":7,"method":"workspace/configuration","params":{}})"
       "\n"
       R"({"jsonrpc":"2.0","id":"abc","method":"client/registerCapability"})"
       "\n"
       R"({"jsonrpc":"2.0","id":1,"result":0})",
       {"0"},
       {},
       {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})",
        R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"Method not found"}})"}},
      {"requests of the peer go to the handler",
       Framing::Line,
       1,
       R"({"jsonrpc":"2.0","id":0,"method":"echo","params":[1,"x"]})"
       "\n"
       R"({"jsonrpc":"2.0","id":"s","method":"other"})"
       "\n"
       R"({"jsonrpc":"2.0","id":2.5,"method":"echo"})"
       "\n"
       R"({"jsonrpc":"2.0","id":1,"result":0})",
       {"0"},
       {},
       {R"({"jsonrpc":"2.0","id":0,"result":[1,"x"]})",
        R"({"jsonrpc":"2.0","id":"s","error":{"code":-32601,"message":"unknown method: other"}})",
        R"({"jsonrpc":"2.0","id":2.5,"result":null})"},
       "",
       false,
       true},
      {"error answers",
       Framing::ContentLength,
       2,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"boom","data":{"x":[1]}}})"
       "\n"
       R"({"jsonrpc":"2.0","id":2})",
       {R"(error -32000 boom {"x":[1]})", "null"}},
      {"an oversized frame ends the connection",
       Framing::ContentLength,
       1,
       "Content-Length: 1001\r\n\r\n",
       {"fail: connection closed"},
       {},
       {},
       "Content-Length 1001 exceeds the limit of 1000 bytes"},
      {"an oversized line ends the connection",
       Framing::Line,
       1,
       std::string(1001, ' ') + "\n",
       {"fail: connection closed"},
       {},
       {},
       "line longer than 1000 bytes"},
      {"a stream cut inside a message",
       Framing::ContentLength,
       1,
       "Content-Length: 50\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":1,",
       {"fail: connection closed"}},
      {"an unreadable message ends the connection",
       Framing::ContentLength,
       1,
       "not json",
       {"fail: connection closed"},
       {},
       {},
       "unmarshal: "},
      {"a message of the wrong form ends the connection",
       Framing::Line,
       1,
       R"({"jsonrpc":"2.0","id":1,"error":"boom"})",
       {"fail: connection closed"},
       {},
       {},
       "unmarshal: error: expected object"},
      {"unreadable messages answered",
       Framing::Line,
       1,
       "not json\n[{\"jsonrpc\":\"2.0\",\"method\":\"batch\"}]\n"
       R"({"id":{},"method":"m"})"
       "\n"
       R"({"jsonrpc":"2.0","id":1,"result":1})",
       {"1"},
       {},
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})",
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})",
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
       "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::string> notes;
    Options options;
    options.framing = c.framing;
    options.maxMessageBytes = 1000;
    options.onNotification = [&](Connection&, const Request& n) {
      std::lock_guard lk(mu);
      notes.push_back(n.method + " " + base::Marshal(n.params));
    };
    if (c.handler) {
      options.onRequest = [](Connection& conn, const Request& r) {
        if (r.method == "echo") {
          ASSERT_TRUE(conn.Respond(r.id, r.params));
        } else {
          ASSERT_TRUE(conn.RespondError(r.id, {kMethodNotFound, "unknown method: " + r.method}));
        }
      };
    }
    if (c.answerInvalid) {
      // The status of the answer is passed on: once it is written, success keeps the connection
      // reading. An empty Id is written as null.
      options.onInvalid = [](Connection& conn, const base::Error&) {
        return conn.RespondError(Id(), {kParseError, "parse error"});
      };
    }
    Peer peer(std::move(options));

    // Sized before the threads start, so each caller writes its own element and the vector never
    // moves; no lock is needed.
    std::vector<std::string> got(c.calls);
    std::vector<std::thread> callers;
    for (int i = 0; i < c.calls; ++i) {
      callers.emplace_back([&, i] {
        got[i] = Outcome(peer.Conn().Call(base::Context::Background(), fmt::format("m{}", i + 1),
                                          base::Json{{"i", i + 1}}));
      });
      // Reading this request before the next thread starts fixes which caller gets which id. For i
      // = 0 the doubled braces come out as
      // {"jsonrpc":"2.0","id":1,"method":"m1","params":{"i":1}}.
      EXPECT_EQ(peer.Next(), fmt::format(R"({{"jsonrpc":"2.0","id":{0},"method":"m{0}",)"
                                         R"("params":{{"i":{0}}}}})",
                                         i + 1));
    }
    if (c.framing == Framing::Line) {
      peer.Write(c.script.ends_with('\n') ? c.script : c.script + "\n");
    } else if (c.script.starts_with("Content-Length")) {
      peer.Write(c.script);
    } else {
      // The same messages, one frame each.
      size_t from = 0;
      // With "ab\ncd" the first round finds nl = 2, sends "ab" and sets from to 3; the second
      // finds none, takes the end at 5, sends "cd" and sets from to 6, which ends the loop.
      while (from < c.script.size()) {
        size_t nl = c.script.find('\n', from);
        if (nl == std::string::npos) nl = c.script.size();
        peer.Send(c.script.substr(from, nl - from));
        from = nl + 1;
      }
    }
    // Must come before the joins: in the case of the cut message the call fails only when the read
    // task meets the end of the input. Bytes already in the pipe are still read first.
    peer.CloseInput();
    for (auto& t : callers) t.join();
    EXPECT_EQ(got, c.want);

    auto ended = peer.Conn().Wait(base::Context::Background());
    // A stream cut inside a message also belongs here, since the frame reader reports the same EOF
    // as at a message boundary.
    if (c.reason.empty()) {
      EXPECT_TRUE(ended) << ended.error().Text();
    } else {
      ASSERT_FALSE(ended);
      EXPECT_TRUE(ended.error().Text().starts_with(c.reason)) << ended.error().Text();
    }
    EXPECT_FALSE(peer.Conn().Alive());
    // Closes the output, without which the loop below would wait forever for "(EOF)", and waits
    // for the read task, after which notes can be read without the lock.
    peer.Conn().Close();
    std::vector<std::string> written;
    for (std::string m = peer.Next(); m != "(EOF)"; m = peer.Next()) written.push_back(m);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(notes, c.notes);
  }
}

// A call that gives up tells the peer through the hook, and the answer that comes late is dropped
// without harm.
TEST(ConnectionTest, CallEndsWithItsContext) {
  std::atomic<std::int64_t> cancelled{0};
  Options options;
  options.framing = Framing::Line;
  // Runs on the caller's thread inside Call, so by the time Call returns the id is stored and the
  // notification is in the pipe, after the request.
  options.onCallCancelled = [&](Connection& conn, std::int64_t id) {
    cancelled = id;
    ASSERT_TRUE(conn.Notify("$/cancelRequest", base::Json{{"id", id}}));
  };
  Peer peer(std::move(options));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto r = peer.Conn().Call(ctx, "slow");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrorKind::DeadlineExceeded));
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(peer.Next(), R"({"jsonrpc":"2.0","id":1,"method":"slow"})");
  EXPECT_EQ(peer.Next(), R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":1}})");

  // Written before the second answer and read in order, so once "next" has its result the late one
  // has already been handled.
  peer.Send(R"({"jsonrpc":"2.0","id":1,"result":"late"})");
  std::thread answer([&] {
    EXPECT_EQ(peer.Next(), R"({"jsonrpc":"2.0","id":2,"method":"next"})");
    peer.Send(R"({"jsonrpc":"2.0","id":2,"result":"on time"})");
  });
  EXPECT_EQ(Outcome(peer.Conn().Call(base::Context::Background(), "next")), R"("on time")");
  answer.join();
  EXPECT_TRUE(peer.Conn().Alive());
}

// Close ends waiting calls at once; later calls fail without writing; a handler that closes the
// connection, or calls through it, does not wait for itself.
TEST(ConnectionTest, CloseAndHandlers) {
  // Written on the read task without a lock. The test reads it only after joining the waiting
  // caller, whose call fails only after the handler has returned and the read task has stopped.
  std::string fromHandler;
  Options options;
  options.onNotification = [&](Connection& conn, const Request&) {
    fromHandler = Outcome(conn.Call(base::Context::Background(), "inner"));
    conn.Close();
  };
  Peer peer(std::move(options));
  std::thread waiting([&] {
    EXPECT_EQ(Outcome(peer.Conn().Call(base::Context::Background(), "m")),
              "fail: connection closed");
  });
  EXPECT_EQ(peer.Next(), R"({"jsonrpc":"2.0","id":1,"method":"m"})");
  peer.Send(R"({"jsonrpc":"2.0","method":"stop"})");
  waiting.join();
  EXPECT_EQ(fromHandler, "fail: call from a handler on the read task would wait for itself");
  auto ended = peer.Conn().Wait(base::Context::Background());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Text(), "stopped");
  EXPECT_EQ(Outcome(peer.Conn().Call(base::Context::Background(), "after")),
            "fail: connection closed");
  EXPECT_FALSE(peer.Conn().Notify("after"));
  EXPECT_EQ(peer.Next(), "(EOF)");  // nothing else was written, and the output is closed
}

// Many callers and a peer that answers each batch in reverse order: every caller gets its own
// answer. Handlers answer from tasks of their own meanwhile.
TEST(ConnectionTest, ConcurrentCallsAndLateAnswers) {
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 25;
  std::vector<std::thread> answering;
  std::mutex answeringMu;
  Options options;
  options.framing = Framing::Line;
  // The request may be gone once the handler returns, so the task gets copies of the id and
  // params. The connection is captured by reference, which holds because every task is joined
  // before the peer is destroyed.
  options.onRequest = [&](Connection& conn, const Request& r) {
    std::lock_guard lk(answeringMu);
    answering.emplace_back([&conn, id = r.id, params = base::Json(r.params)] {
      EXPECT_TRUE(conn.Respond(id, params));
    });
  };
  Peer peer(std::move(options));

  // answered counts calls answered, asked the peer's own requests, echoed the answers to them, and
  // finished the callers whose last call has been answered.
  std::thread server([&] {
    int answered = 0, asked = 0, echoed = 0, finished = 0;
    std::vector<base::Json> batch;
    while (answered < kThreads * kCallsEach || echoed < asked) {
      auto m = base::Parse(peer.Next()).value();
      if (m.contains("method")) {
        batch.push_back(m);
        // One request of the peer's own per call, whose answer comes back on the same stream.
        peer.Send(base::Marshal(base::Json{{"jsonrpc", "2.0"},
                                           {"id", fmt::format("p{}", asked)},
                                           {"method", "echo"},
                                           {"params", asked}}));
        ++asked;
      } else {
        // Request p17 carries params 17, so its answer must hold 17; a mixed-up id would show
        // here.
        EXPECT_EQ(m["result"], std::stoi(m["id"].get<std::string>().substr(1)));
        ++echoed;
      }
      // Every caller still at work ends up waiting in the batch, so it always fills up.
      size_t batchSize = static_cast<size_t>(std::min(4, kThreads - finished));
      // Each caller has at most one call open. With 8 callers at work a batch takes 4; once 6 have
      // finished it takes 2, as waiting for 4 would never end. When all have finished the size is
      // 0, and the test for an empty batch keeps this from running.
      if (!batch.empty() && batch.size() >= batchSize) {
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
          if ((*it)["params"]["i"] == kCallsEach - 1) ++finished;
          peer.Send(base::Marshal(
              base::Json{{"jsonrpc", "2.0"}, {"id", (*it)["id"]}, {"result", (*it)["params"]}}));
        }
        answered += static_cast<int>(batch.size());
        batch.clear();
      }
    }
  });
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        base::Json params{{"t", t}, {"i", i}};
        auto r = peer.Conn().Call(base::Context::Background(), "work", params);
        // The pair t and i is different for every call, so an answer given to the wrong caller
        // fails the comparison.
        if (r && !r->error && r->result == base::Marshal(params)) ++ok;
      }
    });
  }
  for (auto& t : callers) t.join();
  server.join();
  EXPECT_EQ(ok, kThreads * kCallsEach);
  // All echoes have come, but the handler that started the last task may still hold the lock,
  // since the task can answer before the handler returns. The threads must be joined before the
  // vector is destroyed, or the program terminates.
  std::lock_guard lk(answeringMu);
  for (auto& t : answering) t.join();
}

// Numbers, text and null are ids; booleans, objects and arrays are not. Integer cuts a fraction
// toward zero, so 3.9 gives 3 and -2.5 gives -2, and the values above the range give INT64_MAX.
// The text form does not follow that cut: 3.9 is written back as 3.9.
TEST(IdTest, FromJson) {
  struct Case {
    const char* json;
    bool valid;
    std::optional<std::int64_t> integer;
    std::string text;  // written back
  } cases[] = {
      {"3", true, 3, "3"},
      {"3.0", true, 3, "3"},
      {"3.9", true, 3, "3.9"},
      {"-2.5", true, -2, "-2.5"},
      {"18446744073709551615", true, INT64_MAX, "18446744073709551615"},
      {"1e300", true, INT64_MAX, "1e+300"},
      {"\"3\"", true, std::nullopt, "\"3\""},
      {"null", true, std::nullopt, "null"},
      {"true", false, std::nullopt, ""},
      {"{}", false, std::nullopt, ""},
      {"[1]", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto id = IdFromJson(base::Parse(c.json).value());
    ASSERT_EQ(id.has_value(), c.valid) << c.json;
    if (!id) continue;
    EXPECT_EQ(id->Integer(), c.integer) << c.json;
    EXPECT_EQ(id->ToString(), c.text) << c.json;
  }
}

}  // namespace
}  // namespace lumect::jsonrpc
