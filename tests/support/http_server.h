// A scripted HTTP/1.1 server on 127.0.0.1 for tests: canned answers per method and path (a queue
// each, so retries can be scripted), streamed answers written part by part with pauses, redirects,
// slow and hung answers, and a record of every request (gzip bodies decompressed).
//
// One thread serves all connections; handlers run on it. Everything is bounded: connections,
// request sizes and the number of recorded requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http.h"

namespace lumect::testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;  // without the "?"
  base::Headers headers;
  std::string body;     // decompressed when the request says Content-Encoding: gzip
  std::string rawBody;  // as received
  std::optional<std::string> Header(std::string_view name) const { return headers.Get(name); }
};

// Lets a test hold a streamed answer at a given part until it opens the gate.
class Gate {
 public:
  void Open() { open_ = true; }
  bool IsOpen() const { return open_; }

 private:
  std::atomic<bool> open_{false};
};

struct StreamPart {
  std::string data;
  std::chrono::milliseconds pause{0};  // before this part is written
  // When set, the part waits for the gate (at most 10 s) after the pause.
  std::shared_ptr<Gate> gate;
};

struct ScriptedResponse {
  int status = 200;
  std::string reason;  // empty: the standard phrase of the status
  base::Headers headers;
  std::string body;
  // When not empty, the body is ignored and these are written one by one, flushed each.
  std::vector<StreamPart> stream;
  bool chunked = true;  // a streamed answer's framing: chunked, else ended by closing
  std::chrono::milliseconds delay{0};  // before the header is written
  bool hang = false;   // never answers; the connection stays open until the server stops
  bool close = false;  // closes the connection after the answer

  static ScriptedResponse Text(int status, std::string body,
                               std::string contentType = "text/plain; charset=utf-8");
  static ScriptedResponse Json(int status, std::string body);
  static ScriptedResponse Redirect(std::string location, int status = 302);
  // Server-sent events: each text is written as it stands, after the pause.
  static ScriptedResponse Sse(std::vector<std::string> events,
                              std::chrono::milliseconds pause = std::chrono::milliseconds(0));
  static ScriptedResponse Hang();
};

// "event: <type>\n" (when given), one "data: " line per line of data, and the blank line.
std::string SseText(std::string_view data, std::string_view type = {});

using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1 on a free port and starts serving; throws when that fails.
  void Start();
  // Closes every connection (hung answers included) and joins the thread. Idempotent.
  void Stop();

  int Port() const { return port_; }
  std::string Url() const;                       // "http://127.0.0.1:<port>"
  std::string Url(std::string_view path) const;  // Url() + path

  // Appends an answer for the method ("" or "*": any) and the path (without query). Answers are
  // used in order; the last one keeps answering. Unscripted paths get 404.
  void Enqueue(std::string method, std::string path, ScriptedResponse resp);
  // A callback that answers every request to the method and path (replaces queued answers).
  void On(std::string method, std::string path, Handler handler);
  // The answer to requests that nothing else matches (instead of 404).
  void Fallback(Handler handler);
  // A chain of n redirects from first: first -> first/1 -> ... -> first/(n-1) -> target.
  void RedirectChain(const std::string& first, int n, const std::string& target, int status = 302);

  std::vector<RecordedRequest> Requests() const;
  std::size_t RequestCount() const;
  // Waits until at least n requests have arrived.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  ScriptedResponse Answer(const RecordedRequest& req);
  void Record(RecordedRequest req);

  struct Route {
    std::vector<ScriptedResponse> queue;
    std::size_t next = 0;
    Handler handler;
  };
  static std::string Key(std::string_view method, std::string_view path);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Route> routes_;  // key: method + " " + path
  Handler fallback_;
  std::vector<RecordedRequest> requests_;
  std::size_t requestCount_ = 0;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace lumect::testsupport
