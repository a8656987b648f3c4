/*
 * Checks the two text-based judgements of the retry policy, the local endpoint and the refused
 * connection, on fixed strings, so nothing is resolved or connected.
 */
#include "provider/retry.h"

#include <gtest/gtest.h>

namespace lumect::provider {
namespace {

TEST(LocalEndpointTest, ThisMachineAndPrivateNetworksOnly) {
  struct Case {
    const char* url;
    bool local;
  };
  // 172.16 and 172.32 lie on either side of the private range's upper end, 172.31.
  // "LOCALHOST.:8000" needs lower-casing and the final dot removed, and the "user:pw@" row needs
  // the user part cut before the port is split off.
  const Case cases[] = {
      {"http://127.0.0.1:8000/v1", true},
      {"http://localhost:11434", true},
      {"http://LOCALHOST.:8000", true},
      {"http://gpu-box.local:8000/v1", true},
      {"http://10.1.2.3/v1", true},
      {"http://172.16.0.9:8080", true},
      {"http://172.32.0.9:8080", false},
      {"http://192.168.1.20:8000", true},
      {"http://169.254.1.1", true},
      {"http://[::1]:8000/v1", true},
      {"http://[fd00::5]:8000", true},
      {"http://[::ffff:192.168.0.2]:80", true},
      {"http://user:pw@127.0.0.1:9", true},
      {"https://api.openai.com/v1", false},
      {"https://8.8.8.8/v1", false},
      {"http://[2001:db8::1]/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocalEndpoint(c.url), c.local) << c.url;
}

TEST(LocalEndpointTest, RefusedConnectionsInBothClientsWords) {
  EXPECT_TRUE(IsConnectionRefused(base::Error(
      "POST http://127.0.0.1:9/v1: failed to connect to 127.0.0.1 port 9: connection refused")));
  EXPECT_TRUE(IsConnectionRefused(
      base::Error("failed to connect to 10.0.0.2 port 80 after 0 ms: Couldn't connect to server")));
  EXPECT_FALSE(IsConnectionRefused(base::Error("no data from 127.0.0.1:9 for 60s")));
  // A 503 is an answer, so something is listening and the connection was not refused.
  EXPECT_FALSE(IsConnectionRefused(base::Error::Http(503, "503 Service Unavailable")));
}

}  // namespace
}  // namespace lumect::provider
