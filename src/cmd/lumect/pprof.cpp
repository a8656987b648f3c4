/*
 * Serves a few statistics of the running process over HTTP on a loopback address, when an
 * environment variable asks for it. The value is turned into an address, checked, bound and then
 * handed to a thread that runs the server's io_context. On that thread each accepted connection
 * goes through one read, one response and one close, and closing it lets accepting go on if the
 * limit had paused it. Handlers hold the server and their connection by shared_ptr, so both
 * outlive the pending operations. At program end the registered stop function closes everything
 * and joins the threads.
 */
#include "cmd/lumect/pprof.h"

#include <dirent.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "base/process_threads.h"
#include "cmd/lumect/startup.h"
#include "platform/memory.h"

namespace lumect::cli {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kPprofEnv = "LUMECT_PPROF";
constexpr std::string_view kDefaultPprofAddr = "localhost:6969";
constexpr auto kConnectionTimeout = std::chrono::seconds(10);

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[v6-host]:port" the way network addresses are usually written; a host
// with colons must be bracketed.
base::Result<HostPort> splitHostPort(std::string_view hostport) {
  // The last colon starts the port, so "localhost:6969" splits into "localhost" and "6969".
  // Without brackets, "::1:80" would give the host "::1", which is refused below for its colons.
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos)
    return base::Failf("address {}: missing port in address", hostport);
  std::string_view host;
  size_t from = 0;
  size_t portFrom = 0;
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos)
      return base::Failf("address {}: missing ']' in address", hostport);
    if (close + 1 == hostport.size())
      return base::Failf("address {}: missing port in address", hostport);
    // The closing bracket must stand right before the last colon. In "[::1]:80" the bracket is at
    // 4 and the colon at 5, which fits; "[::1]:80:90" has its last colon at 8 and is refused.
    if (close + 1 != colon) {
      if (hostport[close + 1] == ':')
        return base::Failf("address {}: too many colons in address", hostport);
      return base::Failf("address {}: missing port in address", hostport);
    }
    host = hostport.substr(1, close - 1);
    from = 1;
    portFrom = close + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return base::Failf("address {}: too many colons in address", hostport);
    }
  }
  // For a bracketed host the two searches start past its own brackets, so only stray ones are
  // found.
  if (hostport.find('[', from) != std::string_view::npos) {
    return base::Failf("address {}: unexpected '[' in address", hostport);
  }
  if (hostport.find(']', portFrom) != std::string_view::npos) {
    return base::Failf("address {}: unexpected ']' in address", hostport);
  }
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

// ---- the statistics ----

struct ProcessStats {
  long pid = 0;
  std::uint64_t threads = 0;
  std::uint64_t residentBytes = 0;
  std::uint64_t peakResidentBytes = 0;
  std::uint64_t openFds = 0;
  double uptimeSeconds = 0;
  std::uint64_t memoryLimitBytes = 0;
  std::string memoryLimitSource;
};

// Text after the digits is ignored, so "\t 5120 kB" gives 5120. Without digits, or with a number
// too large for 64 bits, from_chars leaves v at 0.
std::uint64_t leadingNumber(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  std::uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// The value after "Key:" in /proc/self/status.
std::uint64_t statusField(std::string_view status, std::string_view key) {
  for (size_t at = 0; at < status.size();) {
    size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    // The colon right after the key keeps a longer field name that begins with the same letters
    // from matching.
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return leadingNumber(line.substr(key.size() + 1));
    }
    at = end + 1;
  }
  return 0;
}

std::uint64_t countOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  // Listing the folder opens a descriptor of its own, which is in the listing and would make the
  // count one too high.
  const int own = ::dirfd(dir);
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (std::string_view(entry->d_name) == std::to_string(own)) continue;  // our own listing
    ++count;
  }
  ::closedir(dir);
  return count;
}

// Seconds since the process started: the system's uptime less the start time in /proc/self/stat.
double processUptime() {
  auto stat = base::ReadFileLimited("/proc/self/stat", 4096);
  auto uptime = base::ReadFileLimited("/proc/uptime", 256);
  if (!stat || !uptime) return 0;
  // Field 22 (starttime); the fields after the command name in parentheses start at field 3.
  std::string_view rest(*stat);
  // The command name may itself hold spaces and parentheses, so the fields are counted from the
  // last ")".
  const size_t paren = rest.rfind(')');
  if (paren == std::string_view::npos) return 0;
  rest.remove_prefix(paren + 1);
  std::string_view field;
  // Each turn takes one field: index 3 reads the one right after the name, and the turn with index
  // 22 leaves the start time in field. If the line is too short, field ends up empty and counts as
  // 0.
  for (int index = 3; index <= 22; ++index) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const size_t space = rest.find(' ');
    field = rest.substr(0, space);
    rest.remove_prefix(space == std::string_view::npos ? rest.size() : space);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  double bootSeconds = 0;
  std::from_chars(uptime->data(), uptime->data() + uptime->size(), bootSeconds);
  // The start time is in clock ticks since boot. At 100 ticks a second, 250000 ticks are 2500 s,
  // and with a system uptime of 2600.5 s the process has run for 100.5 s.
  const double started = static_cast<double>(leadingNumber(field)) / (ticks > 0 ? ticks : 100);
  return bootSeconds > started ? bootSeconds - started : 0;
}

// Gathered anew for each request. A source that cannot be read leaves its figures at 0 instead of
// failing the whole answer.
ProcessStats collectStats() {
  ProcessStats s;
  s.pid = static_cast<long>(::getpid());
  if (auto status = base::ReadFileLimited("/proc/self/status", 64 << 10)) {
    s.threads = statusField(*status, "Threads");
    s.peakResidentBytes = statusField(*status, "VmHWM") * 1024;  // written in kB
  }
  s.residentBytes = platform::ResidentBytes();
  s.openFds = countOpenFds();
  s.uptimeSeconds = processUptime();
  s.memoryLimitBytes = MemoryLimit();
  s.memoryLimitSource = MemoryLimitSource();
  return s;
}

std::string statsText(const ProcessStats& s) {
  return fmt::format(
      "pid: {}\nthreads: {}\nresident_bytes: {}\npeak_resident_bytes: {}\nopen_fds: {}\n"
      "uptime_seconds: {:.3f}\nmemory_limit_bytes: {}\nmemory_limit_source: {}\n",
      s.pid, s.threads, s.residentBytes, s.peakResidentBytes, s.openFds, s.uptimeSeconds,
      s.memoryLimitBytes, s.memoryLimitSource);
}

std::string statsJson(const ProcessStats& s) {
  nlohmann::ordered_json j;
  j["pid"] = s.pid;
  j["threads"] = s.threads;
  j["resident_bytes"] = s.residentBytes;
  j["peak_resident_bytes"] = s.peakResidentBytes;
  j["open_fds"] = s.openFds;
  j["uptime_seconds"] = s.uptimeSeconds;
  j["memory_limit_bytes"] = s.memoryLimitBytes;
  j["memory_limit_source"] = s.memoryLimitSource;
  return j.dump(2) + "\n";
}

// ---- the server: each connection served on its own and bounded in time ----

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Connections served at once; beyond it, accepting waits until one is done.
constexpr size_t kMaxConnections = 16;

// Answers say that the connection will close, which matches serve: it reads one request and then
// finishes.
Response respond(const Request& req) {
  Response res;
  res.version(req.version());
  res.keep_alive(false);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  std::string_view target = req.target();
  // Drops the query, so "/debug/pprof/?debug=1" is matched as "/debug/pprof/". Without a "?" the
  // whole target stays.
  target = target.substr(0, target.find('?'));
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD");
    res.body() = "method not allowed\n";
  } else if (target == "/" || target == "/debug/pprof" || target == "/debug/pprof/") {
    res.result(http::status::ok);
    res.body() = statsText(collectStats());
  } else if (target == "/debug/pprof/stats.json") {
    res.result(http::status::ok);
    res.set(http::field::content_type, "application/json");
    res.body() = statsJson(collectStats());
  } else {
    res.result(http::status::not_found);
    res.body() = "not found\n";
  }
  // The length header has to be set while the body is still there: a HEAD answer then states the
  // size that GET would send, but carries no body.
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();
  return res;
}

// Holds what the asynchronous read and write refer to. These must stay in place until the handlers
// have run, which is why the handlers keep the connection alive and Server holds only weak
// pointers.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  Request req;
  Response res;
};

// Apart from the io_context and the address, touched on the server's thread only.
struct Server {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::string addr;
  bool stopping = false;
  bool accepting = false;
  // The connections being served; a silent client holds only its own, until its time-out.
  std::vector<std::weak_ptr<Connection>> open;
};

void acceptNext(const std::shared_ptr<Server>& server);

// Every connection ends here, after a failed read as well as after the write. Errors of the
// shutdown and the close are ignored, since the client may already be gone.
void finish(const std::shared_ptr<Server>& server, const std::shared_ptr<Connection>& conn) {
  beast::error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  conn->stream.socket().close(ignored);
  // The calling handler still holds conn, so its weak pointer has not expired and must be matched
  // by identity. The entry has to go before acceptNext, which counts the list: with 16 entries
  // left it would not accept.
  std::erase_if(server->open, [&](const std::weak_ptr<Connection>& w) {
    auto c = w.lock();
    return !c || c == conn;
  });
  acceptNext(server);
}

void serve(const std::shared_ptr<Server>& server, const std::shared_ptr<Connection>& conn) {
  conn->stream.expires_after(kConnectionTimeout);
  http::async_read(conn->stream, conn->buffer, conn->req,
                   [server, conn](beast::error_code readErr, std::size_t) {
                     if (readErr) {
                       finish(server, conn);
                       return;
                     }
                     conn->res = respond(conn->req);
                     // Sets a new limit for the write, so the time spent on reading is not taken
                     // from it.
                     conn->stream.expires_after(kConnectionTimeout);
                     http::async_write(
                         conn->stream, conn->res,
                         [server, conn](beast::error_code, std::size_t) { finish(server, conn); });
                   });
}

void acceptNext(const std::shared_ptr<Server>& server) {
  // Both a new connection and a finished one call this, so the accepting flag keeps a second
  // accept from being started beside a pending one. When the sixteenth connection is open no
  // accept is started, and the next finish starts it again.
  if (server->stopping || server->accepting || server->open.size() >= kMaxConnections) return;
  server->accepting = true;
  server->acceptor.async_accept([server](beast::error_code ec, tcp::socket socket) {
    server->accepting = false;
    if (ec) {
      // Closing the acceptor in stopServing also ends the pending accept with an error, which is
      // expected and not logged.
      if (!server->stopping) {
        base::LogWarn("pprof server failed", {{"addr", server->addr}, {"error", ec.message()}});
      }
      return;
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    server->open.push_back(conn);
    serve(server, conn);
    acceptNext(server);
  });
}

// Ends the server's work: its handlers complete (aborted) and hand back the server they hold.
// On the server's thread.
void stopServing(const std::shared_ptr<Server>& server) {
  // Set before anything is closed, so that the aborted handlers, which pass through finish and
  // acceptNext, do not start another accept.
  server->stopping = true;
  beast::error_code ignored;
  server->acceptor.close(ignored);
  for (const auto& w : server->open) {
    // The pending read or write completes with an error later, from the io_context, so finish does
    // not change the list during this loop.
    if (auto conn = w.lock()) conn->stream.close();
  }
}

// The endpoints of the process; they run until program end, which stops and joins them.
struct RunningServers {
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<Server>, std::thread>> servers;
};

RunningServers& runningServers() {
  static RunningServers* r = new RunningServers();  // never destroyed: stopped during exit
  return *r;
}

void stopServers() {
  std::vector<std::pair<std::shared_ptr<Server>, std::thread>> servers;
  {
    auto& r = runningServers();
    std::lock_guard lock(r.mu);
    // Taking the list out under the lock lets the joins below run without holding it, and a second
    // call finds nothing left to stop.
    servers.swap(r.servers);
  }
  for (auto& [server, thread] : servers) {
    // Posted rather than called, because the server's state belongs to its thread.
    asio::post(server->ioc, [server = server] { stopServing(server); });
    thread.join();
    // A thread that had already returned left the stop to run here.
    server->ioc.restart();
    server->ioc.run();
  }
}

// The statistics are for the user at this machine only: anything but loopback is refused.
base::Result<asio::ip::address> loopbackAddress(const std::string& host) {
  std::string lower = host;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") return asio::ip::make_address_v4("127.0.0.1");
  beast::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec || !address.is_loopback()) {
    return base::Failf("refusing non-loopback address {}",
                       host.empty() ? "(all interfaces)" : host);
  }
  return address;
}

base::Result<unsigned short> parsePort(std::string_view port) {
  if (port.empty()) return 0;  // "host:" asks for any free port
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be a number: "80x" stops before its end and "65536" is above the highest
  // port, so both are refused.
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return base::Failf("invalid port {}", port);
  }
  return static_cast<unsigned short>(value);
}

}  // namespace

// An empty value means that no server is wanted. "1" and "true" choose the default address, so
// port 1 has to be written with its host. "7000" has no colon and becomes "localhost:7000".
std::optional<std::string> pprofAddr(std::string_view value) {
  if (value.empty()) return std::nullopt;
  if (value == "1" || value == "true") return std::string(kDefaultPprofAddr);
  if (splitHostPort(value)) return std::string(value);
  return fmt::format("localhost:{}", value);  // a bare port
}

// Returns the port actually bound, which differs from the requested one when that is 0. Address
// and bind errors reach the caller directly, because all of this happens before the thread starts.
base::Result<int> StartPprofServer(const std::string& addr) {
  auto parts = splitHostPort(addr);
  if (!parts) return std::unexpected(parts.error());
  auto address = loopbackAddress(parts->host);
  if (!address) return std::unexpected(address.error());
  auto port = parsePort(parts->port);
  if (!port) return std::unexpected(port.error());

  auto server = std::make_shared<Server>();
  server->addr = addr;
  const tcp::endpoint endpoint(*address, *port);
  beast::error_code ec;
  server->acceptor.open(endpoint.protocol(), ec);
  if (!ec) server->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) server->acceptor.bind(endpoint, ec);
  if (!ec) server->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Failf("listen tcp {}: {}", addr, ec.message());
  const int boundPort = server->acceptor.local_endpoint().port();

  try {
    // The endpoint lives until program end, which stops it and joins its thread.
    static std::once_flag registered;
    // Registered once, however many servers are started: stopServers handles the whole list.
    std::call_once(registered, [] { base::OnStopProcessThreads(stopServers); });
    auto& r = runningServers();
    std::lock_guard lock(r.mu);
    // The first accept is started on the new thread, before run, which would return at once if it
    // had no work.
    r.servers.emplace_back(server, std::thread([server] {
                             acceptNext(server);
                             server->ioc.run();
                           }));
  } catch (const std::system_error& e) {
    return base::Failf("starting server thread: {}", e.what());
  }
  return boundPort;
}

// An unset variable counts as empty and starts nothing. A failure is only logged, so the program
// goes on without the statistics.
void startPprofIfEnabled() {
  const char* value = std::getenv(std::string(kPprofEnv).c_str());
  const auto addr = pprofAddr(value != nullptr ? value : "");
  if (!addr) return;
  if (auto port = StartPprofServer(*addr); !port) {
    base::LogWarn("pprof server failed", {{"addr", *addr}, {"error", port.error()}});
  }
}

}  // namespace lumect::cli
