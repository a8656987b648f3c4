/*
 * Drives the web fetch tool against a scripted HTTP server on loopback and checks the text or
 * error that comes back, and often how many requests reached the server. One fixture uses real
 * addresses and the system's resolver; the other puts a stub name server under the tool, so that a
 * test can decide what a name resolves to at each lookup. The address classifier, the text
 * extraction and the tag stripper are also called directly, without a server. GoogleTest builds a
 * fresh fixture for each test, so request and lookup counts start at zero in each of them.
 */
#include "tools/web_fetch.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "tests/support/http_server.h"
#include "tools/environment.h"

namespace lumect::tools {
namespace {

using testsupport::HttpServer;
using testsupport::ScriptedResponse;

// Compares with testdata/<name>; UPDATE_GOLDEN=1 rewrites the file.
void ExpectGolden(const std::string& name, const std::string& got) {
  // With UPDATE_GOLDEN set, the file is written first and then read back and compared like any
  // other, so an updating run also proves that the file can be read. The ASSERT macros return from
  // this helper only; the calling test goes on and is still marked as failed.
  std::string path = std::string(LUMECT_TESTDATA) + "/" + name;
  if (std::getenv("UPDATE_GOLDEN")) {
    ASSERT_TRUE(base::WriteFile(path, got));
  }
  auto want = base::ReadFile(path);
  ASSERT_TRUE(want) << "missing golden file " << path;
  EXPECT_EQ(got, *want) << name;
}

// Fixture for fetches by real address. SetUp has to start the server before a test asks it for a
// URL. The helpers split the two outcomes: FetchText expects a result and FetchError expects a
// failure, and each reports the opposite outcome as a test failure instead of reading the wrong
// side of the Result.
class WebFetchTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.Start(); }

  // The test server listens on loopback: the calls run approved.
  base::Result<std::string> Fetch(const std::string& url) {
    Args args;
    args["url"] = url;
    // Without the approval in the context, each fetch from the loopback server would be refused
    // before a connection is made.
    auto r = tool_.Run(WithCallApproved(base::Context::Background()), env_, args);
    if (!r) return base::Fail(r.error());
    return (*r)->String();
  }
  std::string FetchText(const std::string& url) {
    auto r = Fetch(url);
    // The streamed part is evaluated only when the expectation fails, so error() is not touched on
    // a successful result. FetchError relies on the same rule for *r.
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or("");
  }
  std::string FetchError(const std::string& url) {
    auto r = Fetch(url);
    EXPECT_FALSE(r) << *r;
    return r ? "" : r.error().Text();
  }

  HttpServer server_;
  WebFetchTool tool_;
  LocalEnvironment env_;
};

TEST_F(WebFetchTest, Redirects) {
  // Nine redirects plus the final page make 10 requests, the longest chain that still succeeds.
  // The chain of ten below also makes 10 requests, and its last answer is one more redirect, which
  // is where the tool gives up.
  server_.RedirectChain("/nine", 9, "/done");
  server_.Enqueue("GET", "/done", ScriptedResponse::Text(200, "arrived"));
  EXPECT_EQ(FetchText(server_.Url("/nine")), "arrived");
  EXPECT_EQ(server_.RequestCount(), 10u);
  // The last request is the one after nine redirects, so this also shows that the headers are sent
  // again on a later hop and not just on the first.
  auto reqs = server_.Requests();
  EXPECT_EQ(reqs.back().Header("User-Agent"), "lumect/1.0 (AI coding assistant)");
  EXPECT_EQ(reqs.back().Header("Accept"), "text/html, text/plain, application/json, */*");

  server_.RedirectChain("/ten", 10, "/done");
  std::string err = FetchError(server_.Url("/ten"));
  EXPECT_TRUE(err.starts_with("fetching URL: ")) << err;
  EXPECT_TRUE(err.ends_with("too many redirects")) << err;
  EXPECT_EQ(server_.RequestCount(), 20u);  // the 11th request is never made
}

TEST_F(WebFetchTest, MetadataAndLinkLocalTargetsAreRefused) {
  // A page on an allowed host that redirects to the metadata service: the hop is never made.
  server_.Enqueue("GET", "/meta",
                  ScriptedResponse::Redirect("http://169.254.169.254/latest/meta-data/"));
  // The call runs approved, so this shows that approval opens local addresses but not the metadata
  // address.
  std::string err = FetchError(server_.Url("/meta"));
  EXPECT_TRUE(err.starts_with("fetching URL: refusing to fetch 169.254.169.254")) << err;
  // Only the request for /meta arrived, so the refusal came after the redirect was read.
  EXPECT_EQ(server_.RequestCount(), 1u);

  err = FetchError("http://[fe80::1]/");
  EXPECT_NE(err.find("link-local or metadata address"), std::string::npos) << err;
  err = FetchError("http://[fd00:ec2::254]/latest");
  EXPECT_NE(err.find("link-local or metadata address"), std::string::npos) << err;

  struct Case {
    const char* addr;
    bool forbidden;
  } cases[] = {
      {"169.254.169.254", true}, {"169.254.0.1", true},   {"fe80::1", true},
      {"febf::1", true},         {"fd00:ec2::254", true}, {"::ffff:169.254.169.254", true},
      {"169.253.1.1", false},    {"127.0.0.1", false},    {"fec0::1", false},
      {"fd00:ec2::253", false},  {"::1", false},          {"93.184.216.34", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsForbiddenFetchAddress(c.addr), c.forbidden) << c.addr;
}

TEST(FetchTargetTest, AddressClasses) {
  using enum FetchTarget;
  struct Case {
    const char* addr;
    FetchTarget want;
  } cases[] = {
      // Link-local and metadata, also written as IPv6 forms that lead to the IPv4 host.
      {"169.254.169.254", Forbidden},
      {"::ffff:169.254.169.254", Forbidden},
      {"::ffff:a9fe:a9fe", Forbidden},
      {"64:ff9b::169.254.169.254", Forbidden},
      {"64:ff9b::a9fe:a9fe", Forbidden},
      {"::169.254.169.254", Forbidden},
      {"fe80::1%eth0", Forbidden},
      {"fd00:ec2::254", Forbidden},
      {"not an address", Forbidden},
      // The same through the other forms that carry an IPv4 address, by the address they carry.
      {"64:ff9b:1::a9fe:a9fe", Forbidden},      // local-use NAT64, /96
      {"64:ff9b:1:a9fe:a9:fe00::", Forbidden},  // local-use NAT64, /48
      {"64:ff9b:1::7f00:1", Local},
      {"::ffff:0:a9fe:a9fe", Forbidden},  // IPv4-translated
      {"::ffff:0:169.254.169.254", Forbidden},
      {"::ffff:0:10.0.0.1", Local},
      {"2002:a9fe:a9fe::1", Forbidden},  // 6to4
      {"2002:7f00:1::", Local},
      {"2001:0:a9fe:a9fe::1", Forbidden},                   // Teredo server
      {"2001:0:4136:e378:8000:63bf:5601:5601", Forbidden},  // Teredo client ~a9fe:a9fe
      // The metadata services of other clouds, however approved.
      {"192.0.0.192", Forbidden},
      {"100.100.100.200", Forbidden},
      {"168.63.129.16", Forbidden},
      {"::ffff:100.100.100.200", Forbidden},
      {"2002:c000:00c0::", Forbidden},
      // This machine and private networks.
      {"127.0.0.1", Local},
      {"127.8.9.10", Local},
      {"0.0.0.0", Local},
      {"10.1.2.3", Local},
      {"172.16.0.1", Local},
      {"172.31.255.254", Local},
      {"192.168.1.1", Local},
      {"100.64.0.1", Local},
      {"::1", Local},
      {"::", Local},
      {"::ffff:127.0.0.1", Local},
      {"::ffff:7f00:1", Local},
      {"64:ff9b::7f00:1", Local},
      {"64:ff9b::10.0.0.1", Local},
      {"::127.0.0.1", Local},
      {"::192.168.0.1", Local},
      {"fc00::1", Local},
      {"fd12:3456::1", Local},
      {"fec0::1", Local},
      {"fd00:ec2::253", Local},
      // Elsewhere.
      {"93.184.216.34", Public},
      {"172.32.0.1", Public},
      {"100.128.0.1", Public},
      {"169.253.1.1", Public},
      {"::ffff:93.184.216.34", Public},
      {"64:ff9b::93.184.216.34", Public},
      {"::8.8.8.8", Public},
      {"2002:5db8:d822::1", Public},  // 6to4 of 93.184.216.34
      {"64:ff9b:1::5db8:d822", Public},
      {"192.0.0.193", Public},
      {"2606:2800:220:1::1", Public},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyFetchAddress(c.addr), c.want) << c.addr;
}

// A name server that answers each name from a list, one answer per lookup (the last repeats),
// as a rebinding server does.
class StubResolver {
 public:
  // Each host needs at least one answer, because the lookup index is clamped to size() - 1. A
  // second call for the same host replaces its list but keeps its lookup count, so a host that was
  // already looked up does not start again at the first entry.
  void Answer(std::string host, std::vector<std::vector<std::string>> answers) {
    std::lock_guard lock(mu_);
    answers_[std::move(host)] = std::move(answers);
  }
  int Lookups(const std::string& host) {
    std::lock_guard lock(mu_);
    return lookups_[host];
  }
  // The returned function holds a pointer to this stub, so the stub must outlive each tool that
  // was given it.
  HostResolver Resolver() {
    return [this](const std::string& host) -> base::Result<std::vector<std::string>> {
      std::lock_guard lock(mu_);
      // The count goes up before the host is searched for, so lookups of unknown names are counted
      // as well. With two answers, lookup 0 gets the first, and lookup 1 and later ones get the
      // second.
      int n = lookups_[host]++;
      auto it = answers_.find(host);
      if (it == answers_.end()) return base::Failf("unknown host");
      const auto& list = it->second;
      return list[std::min<std::size_t>(static_cast<std::size_t>(n), list.size() - 1)];
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::vector<std::string>>> answers_;
  std::map<std::string, int> lookups_;
};

// Fixture for fetches by name. The names exist only in the stub, while the port is the loopback
// server's, so a request arrives there only if the tool connects to the address the stub gave.
// Unlike the other fixture, Fetch takes the approval as a parameter.
class FetchTargetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Start();
    // Answers each request that no test has scripted, so a test can ask for any path and recognise
    // "local page" as proof that the server was reached.
    server_.Fallback([](const testsupport::RecordedRequest&) {
      return ScriptedResponse::Text(200, "local page");
    });
  }
  std::string At(const std::string& host, const std::string& path = "/") {
    return "http://" + host + ":" + std::to_string(server_.Port()) + path;
  }
  base::Result<std::string> Fetch(const std::string& url, bool approved) {
    Args args;
    args["url"] = url;
    base::Context ctx = base::Context::Background();
    auto r = tool_.Run(approved ? WithCallApproved(ctx) : ctx, env_, args);
    if (!r) return base::Fail(r.error());
    return (*r)->String();
  }
  bool NeedsApproval(const std::string& url) {
    Args args;
    args["url"] = url;
    return tool_.NeedsApproval(args);
  }

  HttpServer server_;
  // Must stay above tool_: members are built in order of declaration and destroyed in reverse, and
  // tool_ takes a resolver that points into this object.
  StubResolver dns_;
  WebFetchTool tool_{nullptr, dns_.Resolver()};
  LocalEnvironment env_;
};

TEST_F(FetchTargetsTest, RebindingNameReachesOnlyTheCheckedAddress) {
  // Public when approval is decided, loopback or metadata when the call runs: the run looks
  // again, and refuses.
  dns_.Answer("rebind.test", {{"203.0.113.7"}, {"127.0.0.1"}});
  // This uses up the first answer, so the run that follows sees the second one. The same order
  // matters for meta.test below.
  EXPECT_FALSE(NeedsApproval(At("rebind.test")));
  auto r = Fetch(At("rebind.test"), false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("127.0.0.1 is a local or private address"));
  dns_.Answer("meta.test", {{"203.0.113.7"}, {"169.254.169.254"}});
  EXPECT_FALSE(NeedsApproval(At("meta.test")));
  r = Fetch(At("meta.test"), true);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("link-local or metadata address"));
  // Both refusals came before any connection was made.
  EXPECT_EQ(server_.RequestCount(), 0u);

  // Checked once and connected there, however the name answers afterwards: the name exists
  // nowhere but in the stub, so only the pinned address leads to the server.
  dns_.Answer("pinned.test", {{"127.0.0.1"}, {"169.254.169.254"}});
  r = Fetch(At("pinned.test", "/page"), true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "local page");
  // A second lookup would have returned the metadata address, so the count of one and the page
  // itself both show that a single answer was used for the check and for the connection.
  EXPECT_EQ(dns_.Lookups("pinned.test"), 1);
  ASSERT_EQ(server_.RequestCount(), 1u);
  // The Host header keeps the name and port from the URL, although the connection goes to the
  // address.
  EXPECT_EQ(server_.Requests()[0].Header("Host"), "pinned.test:" + std::to_string(server_.Port()));

  // Every address of the answer is checked, not only the first.
  dns_.Answer("mixed.test", {{"93.184.216.34", "::ffff:169.254.169.254"}});
  r = Fetch(At("mixed.test"), true);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("link-local or metadata address"));
}

TEST_F(FetchTargetsTest, RedirectsAreCheckedAndPinnedHopByHop) {
  dns_.Answer("start.test", {{"127.0.0.1"}});
  dns_.Answer("next.test", {{"127.0.0.1"}, {"169.254.169.254"}});
  dns_.Answer("meta.test", {{"169.254.169.254"}});
  // The two redirects differ only in where the second name leads: next.test is on loopback at its
  // first lookup, while meta.test is a metadata address from the start.
  server_.Enqueue("GET", "/to-next", ScriptedResponse::Redirect(At("next.test", "/end")));
  server_.Enqueue("GET", "/to-meta", ScriptedResponse::Redirect(At("meta.test", "/latest")));

  auto r = Fetch(At("start.test", "/to-next"), true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "local page");
  // One request for /to-next and one for /end. The second fetch below adds only /to-meta, which
  // makes three.
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(server_.Requests()[1].Header("Host"), "next.test:" + std::to_string(server_.Port()));
  EXPECT_EQ(dns_.Lookups("next.test"), 1);

  r = Fetch(At("start.test", "/to-meta"), true);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("refusing to fetch meta.test"));
  EXPECT_EQ(server_.RequestCount(), 3u);  // the metadata hop is never made
}

TEST_F(FetchTargetsTest, LocalTargetsNeedApproval) {
  dns_.Answer("intranet.test", {{"10.0.0.8"}});
  // One local address among public ones is enough to ask for approval.
  dns_.Answer("dual.test", {{"93.184.216.34", "fd00::5"}});
  dns_.Answer("example.test", {{"93.184.216.34"}});
  for (const std::string host :
       {"127.0.0.1", "[::ffff:127.0.0.1]", "[::1]", "intranet.test", "dual.test", "0.0.0.0"}) {
    EXPECT_TRUE(NeedsApproval(At(host))) << host;
  }
  for (const std::string host : {"example.test", "169.254.169.254", "unknown.test"}) {
    EXPECT_FALSE(NeedsApproval(At(host))) << host;  // refused or reported by the run
  }

  for (const std::string host : {"127.0.0.1", "[::ffff:127.0.0.1]"}) {
    auto denied = Fetch(At(host, "/secret"), false);
    ASSERT_FALSE(denied) << host;
    EXPECT_THAT(denied.error().Text(), ::testing::StartsWith("fetching URL: refusing to fetch "));
    EXPECT_THAT(denied.error().Text(), ::testing::HasSubstr("needs the user's approval"));
  }
  // The unapproved attempts never reached the server, so the body of /secret could not have been
  // read and then withheld.
  EXPECT_EQ(server_.RequestCount(), 0u);
  auto allowed = Fetch(At("127.0.0.1", "/secret"), true);
  ASSERT_TRUE(allowed) << allowed.error().Text();
  EXPECT_EQ(*allowed, "local page");

  // The stub's own message stands at the end, behind the step that failed and the host it failed
  // for.
  auto unknown = Fetch(At("unknown.test"), true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "fetching URL: resolving host unknown.test: unknown host");
}

TEST_F(WebFetchTest, ContentTypes) {
  const std::string html = "<html><body><p>a</p><p>b</p></body></html>";
  // contentType is optional because a missing header and an empty one are separate cases. HTML is
  // reduced only when the type says so, and other text passes through unchanged, with its leading
  // and trailing blanks. A body of nothing but white space gives the "no readable text" message.
  // Binary types also come back as a result and not as an error, which is why FetchText can be
  // used for all rows.
  struct Case {
    std::optional<std::string> contentType;
    std::string body;
    std::string want;
  } cases[] = {
      {"text/html; charset=utf-8", html, "a \n\nb"},
      {"application/xhtml+xml", html, "a \n\nb"},
      {"TEXT/HTML", html, html},  // a text type, but the html test is case-sensitive
      {std::nullopt, html, html},
      {"", "plain", "plain"},
      {"application/json", "{\"a\":1}", "{\"a\":1}"},
      {"application/xml", "<a/>", "<a/>"},
      {"text/plain", "  keep  spaces \n", "  keep  spaces \n"},
      {"image/png", "\x89PNG", "Cannot fetch binary content (Content-Type: image/png)"},
      {"application/pdf", "%PDF", "Cannot fetch binary content (Content-Type: application/pdf)"},
      {"text/html", "<script>var x = 1;</script>", "(page returned no readable text content)"},
      {"text/plain", " \n\t ", "(page returned no readable text content)"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own path, /ct0, /ct1 and so on, so a response left over from one case
    // cannot answer another.
    std::string path = "/ct" + std::to_string(i++);
    ScriptedResponse resp;
    resp.body = c.body;
    if (c.contentType) resp.headers.Add("Content-Type", *c.contentType);
    server_.Enqueue("GET", path, resp);
    EXPECT_EQ(FetchText(server_.Url(path)), c.want) << c.contentType.value_or("(none)");
  }
}

TEST_F(WebFetchTest, StatusOtherThan200IsAText) {
  // The body "gone" does not appear in the result. The status line is enough, and the fetch counts
  // as successful.
  server_.Enqueue("GET", "/missing", ScriptedResponse::Text(404, "gone"));
  EXPECT_EQ(FetchText(server_.Url("/missing")), "HTTP 404: 404 Not Found");
  ScriptedResponse teapot = ScriptedResponse::Text(503, "busy");
  // A reason phrase of its own shows that the text repeats what the server sent and does not look
  // the phrase up by status code.
  teapot.reason = "Slow Down";
  server_.Enqueue("GET", "/busy", teapot);
  EXPECT_EQ(FetchText(server_.Url("/busy")), "HTTP 503: 503 Slow Down");
}

TEST_F(WebFetchTest, SizeLimitAndTextCut) {
  const std::string note = "\n\n[Content truncated \u2014 showing first 80,000 characters]";
  // 5u << 20 is 5,242,880 bytes. A body of exactly that size is accepted and then shortened to
  // 80,000 bytes, while one byte more is refused as a whole, with no partial text.
  server_.Enqueue("GET", "/max", ScriptedResponse::Text(200, std::string(5u << 20, 'a')));
  EXPECT_EQ(FetchText(server_.Url("/max")), std::string(80000, 'a') + note);
  server_.Enqueue("GET", "/over", ScriptedResponse::Text(200, std::string((5u << 20) + 1, 'a')));
  EXPECT_EQ(FetchText(server_.Url("/over")), "Response too large (>5MB). Try a more specific URL.");

  // Exactly 80,000 bytes is not a cut, so no note is added.
  server_.Enqueue("GET", "/exact", ScriptedResponse::Text(200, std::string(80000, 'b')));
  EXPECT_EQ(FetchText(server_.Url("/exact")), std::string(80000, 'b'));
  // A two-byte character across byte 80000 is left out whole, not split.
  server_.Enqueue("GET", "/split",
                  ScriptedResponse::Text(200, std::string(79999, 'c') + "\xc3\xa9" + "tail"));
  // The character would take up bytes 80,000 and 80,001, so the text ends at 79,999 bytes.
  EXPECT_EQ(FetchText(server_.Url("/split")), std::string(79999, 'c') + note);
}

TEST_F(WebFetchTest, HTMLExtraction) {
  auto page = base::ReadFile(std::string(LUMECT_TESTDATA) + "/web_fetch_page.html");
  ASSERT_TRUE(page);
  server_.Enqueue("GET", "/page", ScriptedResponse::Text(200, *page, "text/html"));
  ExpectGolden("web_fetch_page.txt", FetchText(server_.Url("/page")));

  // Deep nesting is walked without recursion.
  std::string deep;
  // None of the 3000 tags is closed, so the text sits at the deepest level.
  for (int i = 0; i < 3000; ++i) deep += "<span>";
  deep += "bottom";
  EXPECT_EQ(ExtractHTMLText(deep), "bottom");
  // The tags <b> and </b> leave one blank each. The lone ">" becomes a blank between the two that
  // were already there, hence three before "e". The byte 0xff is not valid UTF-8 and comes out as
  // U+FFFD.
  EXPECT_EQ(StripTags("a<b>c</b>d > e \xff"), "a c d   e \uFFFD");
}

TEST_F(WebFetchTest, URLAndArguments) {
  // A missing text and a value of the wrong type give the same error. The second call runs without
  // approval, which shows that the arguments are checked before any address.
  EXPECT_EQ(FetchError(""), "url is required");
  Args notText;
  notText["url"] = 5;
  auto r = tool_.Run(base::Context::Background(), env_, notText);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "url is required");

  // No scheme: https is assumed, which the plain-HTTP test server cannot speak.
  server_.Enqueue("GET", "/x", ScriptedResponse::Text(200, "x"));
  // Leaves host:port, a URL without a scheme.
  std::string hostPort = server_.Url().substr(std::string("http://").size());
  EXPECT_TRUE(FetchError(hostPort + "/x").starts_with("fetching URL: "));
  // An upper-case scheme also gets https:// put in front, and fails.
  EXPECT_FALSE(Fetch("HTTP://" + hostPort + "/x"));
  // The blank makes the URL invalid, so the error carries the prefix of the earlier step and not
  // "fetching URL: ".
  EXPECT_TRUE(FetchError("http://exa mple.com/").starts_with("creating request: "));

  auto [ctx, cancel] = base::WithCancel(WithCallApproved(base::Context::Background()));
  // Cancelled before Run starts, so the call has to fail even though the server has an answer
  // ready for /x.
  cancel();
  Args args;
  args["url"] = server_.Url("/x");
  auto c = tool_.Run(ctx, env_, args);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Text().starts_with("fetching URL: ")) << c.error().Text();
}

}  // namespace
}  // namespace lumect::tools
