/*
 * Sends requests through a real client with the gzip hook installed and examines what a local
 * server recorded. The raw body shows the bytes as sent, so compression, pass-through and double
 * encoding can be told apart.
 */
#include "provider/gzip_transport.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "tests/support/http_server.h"

namespace lumect::provider {
namespace {

class GzipTransportTest : public ::testing::Test {
 protected:
  // The hook is added to the options before the client is built from them; the server answers
  // every request with 200, as only the request matters.
  void SetUp() override {
    server_.Fallback([](const testsupport::RecordedRequest&) {
      return testsupport::ScriptedResponse::Text(200, "ok");
    });
    server_.Start();
    Config cfg;
    cfg.GzipRequests = true;
    base::HttpOptions opts;
    InstallGzipTransport(opts, cfg);
    client_ = base::HttpClient(opts);
  }

  testsupport::RecordedRequest Send(std::string method, std::string body,
                                    base::Headers headers = {}) {
    base::Request req;
    req.method = std::move(method);
    req.url = server_.Url("/v1/chat/completions");
    req.headers = std::move(headers);
    req.body = std::move(body);
    auto resp = client_.Do(base::Context::Background(), std::move(req));
    // EXPECT is used because gtest's ASSERT cannot stand in a function that returns a value; the
    // last line therefore handles an empty list itself.
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().Text());
    auto reqs = server_.Requests();
    EXPECT_FALSE(reqs.empty());
    return reqs.empty() ? testsupport::RecordedRequest{} : reqs.back();
  }

  testsupport::HttpServer server_;
  base::HttpClient client_;
};

TEST_F(GzipTransportTest, CompressesPostAndPutBodies) {
  // The long run of one letter makes the compressed form certain to be shorter than the original.
  std::string body = R"({"model":"gpt-4o","messages":[)" + std::string(2000, 'x') + "]}";
  for (const char* method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    auto got = Send(method, body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(got.Header("Content-Encoding"), std::optional<std::string>("gzip"));
    EXPECT_EQ(got.Header("Content-Length"),
              std::optional<std::string>(std::to_string(got.rawBody.size())));
    EXPECT_LT(got.rawBody.size(), body.size());
    auto inflated = base::GzipDecompress(got.rawBody, 1 << 20);
    ASSERT_TRUE(inflated);
    EXPECT_EQ(*inflated, body);
    EXPECT_EQ(got.Header("Content-Type"), std::optional<std::string>("application/json"));
  }
}

TEST_F(GzipTransportTest, LeavesRequestsWithoutBodyOrOfOtherMethodsAlone) {
  // Both sends here stop at the empty-body check; the PATCH below has a body and so reaches the
  // method check. It calls the hook directly, without any network traffic.
  auto empty = Send("POST", "");
  EXPECT_FALSE(empty.Header("Content-Encoding").has_value());
  EXPECT_EQ(empty.rawBody, "");

  auto get = Send("GET", "");
  EXPECT_EQ(get.method, "GET");
  EXPECT_FALSE(get.Header("Content-Encoding").has_value());

  // Any other method keeps its body as it is, whatever it holds.
  base::Request patch{.method = "PATCH", .url = "http://x", .headers = {}, .body = "{}"};
  ASSERT_TRUE(GzipTransport(patch));
  EXPECT_EQ(patch.body, "{}");
  EXPECT_FALSE(patch.headers.Has("Content-Encoding"));
}

TEST_F(GzipTransportTest, LeavesAnAlreadyEncodedBodyAlone) {
  std::string body = R"({"input":"already packed"})";
  auto packed = base::GzipCompress(body);
  ASSERT_TRUE(packed);
  auto got = Send("POST", *packed, {{"Content-Encoding", "gzip"}});
  EXPECT_EQ(got.rawBody, *packed);  // compressed once, not twice
  EXPECT_EQ(got.body, body);
  EXPECT_EQ(got.Header("Content-Encoding"), std::optional<std::string>("gzip"));

  // The presence of the header decides, not its value, so even identity keeps the hook from
  // compressing.
  auto identity = Send("POST", body, {{"Content-Encoding", "identity"}});
  EXPECT_EQ(identity.rawBody, body);
  EXPECT_EQ(identity.Header("Content-Encoding"), std::optional<std::string>("identity"));
}

}  // namespace
}  // namespace lumect::provider
