/*
 * Checks SignRequest against a reference signer run under node, then checks header replacement and
 * refusals on its own. Cases describes each request twice, as a URL for our signer and as separate
 * parts for the script. The first test sends all cases in one script run and compares the
 * resulting headers by position, so the order of input and output must match. The second test
 * needs no node.
 */
#include "aws/sigv4.h"

#include <gtest/gtest.h>

#include "aws/node_peer_test.h"
#include "base/json.h"

namespace lumect::aws {
namespace {

// The url and the split fields must describe the same request; when they drift apart, the two
// signers sign different things and the comparison fails.
struct SignCase {
  std::string name;
  std::string method;
  std::string url;  // what we send
  // What the reference signer gets: the same request in its own terms.
  std::string protocol, hostname, port, path;
  base::Json query;  // decoded keys and values
  std::vector<base::Headers::Field> headers;
  std::string body;
  std::string region = "us-east-1";
  std::string service = "bedrock";
  std::string sessionToken;
  // Seconds since the epoch; the default is 20231114T221320Z.
  int64_t time = 1700000000;
};

std::vector<SignCase> Cases() {
  std::vector<SignCase> cs;
  // The "%3A" in the model id is escaped again in the canonical path, giving "%253A".
  cs.push_back({.name = "converse stream with escaped model id",
                .method = "POST",
                .url = "https://bedrock-runtime.us-east-1.amazonaws.com/model/"
                       "anthropic.claude-opus-4-6-20250626-v1%3A0/converse-stream",
                .protocol = "https:",
                .hostname = "bedrock-runtime.us-east-1.amazonaws.com",
                .path = "/model/anthropic.claude-opus-4-6-20250626-v1%3A0/converse-stream",
                .query = base::Json::object(),
                .headers = {{"content-type", "application/json"},
                            {"accept", "application/vnd.amazon.eventstream"}},
                .body = R"({"messages":[{"role":"user","content":[{"text":"hi"}]}]})"});
  // The token adds x-amz-security-token to the signed headers. The time is 20241231T235959Z, the
  // last second of a year, so a slip in time zone or rounding would change the date in the scope
  // as well.
  cs.push_back({.name = "session token, other region and service",
                .method = "GET",
                .url = "https://sts.eu-west-2.amazonaws.com/",
                .protocol = "https:",
                .hostname = "sts.eu-west-2.amazonaws.com",
                .path = "/",
                .query = base::Json::object(),
                .region = "eu-west-2",
                .service = "sts",
                .sessionToken = "FwoGZXIvYXdzEJr//////////token+/=",
                .time = 1735689599});
  // The canonical query is "a=x&a=y%20z&b=2&c=%2Fslash%3D&empty=": the values of the repeated key
  // are sorted too, and the empty value keeps its "=".
  cs.push_back({.name = "query sorted and escaped, repeated keys",
                .method = "GET",
                .url = "https://example.amazonaws.com/a/b?b=2&a=y%20z&a=x&c=%2Fslash%3D&empty=",
                .protocol = "https:",
                .hostname = "example.amazonaws.com",
                .path = "/a/b",
                .query = {{"b", "2"}, {"a", {"y z", "x"}}, {"c", "/slash="}, {"empty", ""}},
                .service = "service"});
  // The note is signed as "several spaces and tabs", while User-Agent, Connection and Proxy-Thing
  // stay out of the signed list. Port 8080 is not the default for http, so it remains in the Host
  // header.
  cs.push_back({.name = "header values trimmed and collapsed, unsignable headers left out",
                .method = "PUT",
                .url = "http://127.0.0.1:8080/x",
                .protocol = "http:",
                .hostname = "127.0.0.1",
                .port = "8080",
                .path = "/x",
                .query = base::Json::object(),
                .headers = {{"X-Amz-Meta-Note", "  several   spaces\tand tabs  "},
                            {"User-Agent", "lumect"},
                            {"Connection", "keep-alive"},
                            {"Proxy-Thing", "p"},
                            {"X-Amz-Target", "Service.Op"}},
                .body = "payload"});
  // The dot segments resolve and the rest is escaped again, with the final slash kept:
  // "/b/%25E2%2582%25AC%2520x/c%252Bd/".
  cs.push_back({.name = "path with dot segments, unicode and reserved characters",
                .method = "POST",
                .url = "https://example.amazonaws.com/./a/../b/%E2%82%AC%20x/c%2Bd/",
                .protocol = "https:",
                .hostname = "example.amazonaws.com",
                .path = "/./a/../b/%E2%82%AC%20x/c%2Bd/",
                .query = base::Json::object(),
                .body = ""});
  return cs;
}

TEST(SigV4, MatchesReferenceSigner) {
  auto cases = Cases();
  base::Json input = base::Json::array();
  for (const auto& c : cases) {
    base::Json headers = base::Json::object();
    // Built the way ParseUrl forms the authority, so a case should give a port only when it is not
    // the scheme's default.
    std::string host = c.hostname + (c.port.empty() ? "" : ":" + c.port);
    headers["host"] = host;
    // Keyed by name, so a repeated header in a case would overwrite the earlier one here, while
    // our request below would carry both.
    for (const auto& h : c.headers) headers[h.name] = h.value;
    base::Json j = {{"accessKeyId", "AKIDEXAMPLE"},
                    {"secretAccessKey", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
                    {"sessionToken", c.sessionToken},
                    {"region", c.region},
                    {"service", c.service},
                    {"method", c.method},
                    {"protocol", c.protocol},
                    {"hostname", c.hostname},
                    {"port", c.port.empty() ? base::Json(nullptr) : base::Json(std::stoi(c.port))},
                    {"path", c.path},
                    {"query", c.query},
                    {"headers", headers},
                    {"body", c.body},
                    {"time", c.time}};
    input.push_back(j);
  }
  base::Json want = testing::RunNodeScript("sigv4.mjs", input);
  // RunNodeScript returns null after recording its own failure, and this stops the test before
  // want is indexed.
  ASSERT_TRUE(want.is_array());
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Names the case in any failure below, since all cases share these checks.
    SCOPED_TRACE(c.name);
    base::Request req{.method = c.method, .url = c.url, .body = c.body};
    for (const auto& h : c.headers) req.headers.Add(h.name, h.value);
    Credentials creds{.AccessKeyID = "AKIDEXAMPLE",
                      .SecretAccessKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                      .SessionToken = c.sessionToken};
    auto st = SignRequest(req, creds,
                          {.region = c.region,
                           .service = c.service,
                           .signingTime = std::chrono::system_clock::from_time_t(c.time)});
    ASSERT_TRUE(st) << st.error().Text();
    // This one value covers the scope, the list of signed headers and the signature, so a
    // difference in any canonical step shows up here.
    EXPECT_EQ(req.headers.Get("authorization").value_or(""), want[i].value("authorization", ""));
    EXPECT_EQ(req.headers.Get("x-amz-date").value_or(""), want[i].value("x-amz-date", ""));
    EXPECT_EQ(req.headers.Get("x-amz-content-sha256").value_or(""),
              want[i].value("x-amz-content-sha256", ""));
    if (!c.sessionToken.empty()) {
      EXPECT_EQ(req.headers.Get("x-amz-security-token").value_or(""), c.sessionToken);
    }
  }
}

TEST(SigV4, ReplacesEarlierSignatureAndRefusesMissingKeys) {
  base::Request req{.method = "GET", .url = "https://example.amazonaws.com/"};
  // Set with capitals and read back in lower case below, so the check also relies on header names
  // matching without regard to case.
  req.headers.Set("Authorization", "Bearer old");
  Credentials creds{.AccessKeyID = "AK", .SecretAccessKey = "SK"};
  // An empty signingTime is the epoch, which is enough here because no exact signature is
  // compared.
  SignOptions opts{.region = "us-east-1", .service = "s", .signingTime = {}};
  ASSERT_TRUE(SignRequest(req, creds, opts));
  EXPECT_EQ(req.headers.Values("authorization").size(), 1u);
  EXPECT_TRUE(req.headers.Get("authorization")->starts_with("AWS4-HMAC-SHA256 Credential=AK/"));

  base::Request other{.method = "GET", .url = "https://example.amazonaws.com/"};
  // Without a secret key HasKeys is false, and SignRequest returns before it changes any header.
  auto st = SignRequest(other, Credentials{.AccessKeyID = "AK"}, opts);
  ASSERT_FALSE(st);
  EXPECT_FALSE(other.headers.Has("authorization"));
  // The same request signs once the keys are complete, so the refusal left nothing behind that
  // gets in the way.
  EXPECT_TRUE(SignRequest(other, creds, opts));
  other.url = "not a url";
  // The text has no "://", so ParseUrl fails and SignRequest passes the error on.
  EXPECT_FALSE(SignRequest(other, creds, opts));
}

}  // namespace
}  // namespace lumect::aws
