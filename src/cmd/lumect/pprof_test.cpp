#include "cmd/lumect/pprof.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/http.h"
#include "base/log.h"
#include "base/process_threads.h"
#include "tests/support/log_sink.h"
#include "tests/support/scoped_env.h"
#include "tests/support/thread_count.h"

namespace lumect::cli {
namespace {

TEST(PprofTest, ListenAddressForEnvironmentValue) {
  const struct {
    const char* value;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},         {"1", "localhost:6969"},          {"true", "localhost:6969"},
      {"7070", "localhost:7070"}, {"0.0.0.0:9000", "0.0.0.0:9000"}, {"127.0.0.1:0", "127.0.0.1:0"},
      {":9000", ":9000"},         {"[::1]:8080", "[::1]:8080"},     {"localhost:", "localhost:"},
      {"yes", "localhost:yes"},  // no port: taken as one
      {"::1", "localhost:::1"},  // an unbracketed IPv6 host does not split
      {"[::1", "localhost:[::1"}, {"TRUE", "localhost:TRUE"},
  };
  for (const auto& c : cases) EXPECT_EQ(pprofAddr(c.value), c.want) << c.value;
}

base::Response fetch(int port, const std::string& path) {
  base::HttpOptions opts;
  opts.timeout = std::chrono::seconds(10);
  base::HttpClient client(opts);
  base::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  auto resp = client.Do(base::Context::Background(), req);
  EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().Text());
  return resp ? std::move(*resp) : base::Response{};
}

TEST(PprofTest, ServesProcessStatisticsOnLoopback) {
  auto port = StartPprofServer("127.0.0.1:0");
  ASSERT_TRUE(port.has_value()) << port.error().Text();
  ASSERT_GT(*port, 0);

  const base::Response text = fetch(*port, "/debug/pprof/");
  EXPECT_EQ(text.status, 200);
  for (const char* key : {"pid: ", "threads: ", "resident_bytes: ", "peak_resident_bytes: ",
                          "open_fds: ", "uptime_seconds: ", "memory_limit_bytes: "}) {
    EXPECT_NE(("\n" + text.body).find(std::string("\n") + key), std::string::npos)
        << key << text.body;
  }

  // One connection at a time, but one after the other works.
  const base::Response json = fetch(*port, "/debug/pprof/stats.json");
  EXPECT_EQ(json.status, 200);
  auto stats = nlohmann::json::parse(json.body, nullptr, false);
  ASSERT_FALSE(stats.is_discarded()) << json.body;
  EXPECT_EQ(stats.value("pid", 0L), static_cast<long>(::getpid()));
  EXPECT_GE(stats.value("threads", 0), 2);  // this thread and the server's
  EXPECT_GT(stats.value("resident_bytes", 0ull), 0ull);
  EXPECT_GE(stats.value("peak_resident_bytes", 0ull), stats.value("resident_bytes", 0ull) / 2);
  EXPECT_GE(stats.value("open_fds", 0), 3);  // at least the listening and accepted sockets
  EXPECT_GE(stats.value("uptime_seconds", -1.0), 0.0);

  EXPECT_EQ(fetch(*port, "/nothing-here").status, 404);
}

// A connected socket to the port on loopback, or -1.
int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval wait{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

// At program end the endpoint stops, also while a client that sends nothing is connected, and
// its thread is joined: the port is closed and nothing of the server is left.
TEST(PprofTest, ProgramEndStopsTheEndpoint) {
  base::StopProcessThreads();
  std::thread([] {}).join();  // a sanitizer's runtime starts its thread with the first one
  const size_t before = testsupport::StableThreadCount();
  auto port = StartPprofServer("127.0.0.1:0");
  ASSERT_TRUE(port.has_value()) << port.error().Text();
  EXPECT_EQ(fetch(*port, "/debug/pprof/").status, 200);
  int idle = ConnectTo(*port);
  ASSERT_GE(idle, 0);

  base::StopProcessThreads();
  char byte = 0;
  EXPECT_LE(::read(idle, &byte, 1), 0);  // closed by the server (or refused while queued)
  ::close(idle);
  EXPECT_EQ(testsupport::SettledThreadCount(before), before);
  EXPECT_LT(ConnectTo(*port), 0);
}

// A client that connects and sends nothing holds only its own connection: others are served
// meanwhile, long before its time-out.
TEST(PprofTest, SilentClientDoesNotStallOthers) {
  auto port = StartPprofServer("127.0.0.1:0");
  ASSERT_TRUE(port.has_value()) << port.error().Text();
  int silent = ConnectTo(*port);
  ASSERT_GE(silent, 0);
  // Connections are accepted in the order they arrived: the silent one first.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch(*port, "/debug/pprof/").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
      << "served only after the silent client timed out";
  ::close(silent);
}

using MemorySink = testsupport::MemoryLogSink;

TEST(PprofTest, RefusesAddressesBeyondLoopback) {
  for (const char* addr : {"0.0.0.0:0", ":0", "[::]:0", "192.0.2.1:0", "example.com:0"}) {
    auto port = StartPprofServer(addr);
    ASSERT_FALSE(port.has_value()) << addr;
    EXPECT_NE(port.error().Text().find("refusing non-loopback address"), std::string::npos)
        << port.error().Text();
  }
  EXPECT_FALSE(StartPprofServer("127.0.0.1:notaport").has_value());

  // Through the environment: the refusal is logged and start-up carries on.
  auto sink = std::make_shared<MemorySink>();
  const base::Logger old = base::DefaultLogger();
  base::SetDefaultLogger(base::Logger(sink));
  {
    testsupport::ScopedEnv env("LUMECT_PPROF", "0.0.0.0:9000");
    startPprofIfEnabled();
  }
  base::SetDefaultLogger(old);
  const std::string log = sink->Text();
  EXPECT_NE(log.find("level=WARN msg=\"pprof server failed\" addr=0.0.0.0:9000 error="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("refusing non-loopback address"), std::string::npos) << log;
}

TEST(PprofTest, ListenFailureIsAnError) {
  auto first = StartPprofServer("localhost:0");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto second = StartPprofServer("127.0.0.1:" + std::to_string(*first));
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().Text().find("listen tcp"), std::string::npos) << second.error().Text();
}

}  // namespace
}  // namespace lumect::cli
