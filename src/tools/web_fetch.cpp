#include "tools/web_fetch.h"

#include <arpa/inet.h>
#include <gumbo.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/http.h"
#include "base/space_rune.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/utf8.h"

namespace lumect::tools {
namespace {

constexpr std::size_t kMaxBodyBytes = 5u << 20;  // 5 MiB
constexpr std::size_t kMaxTextBytes = 80000;
constexpr int kMaxRequests = 10;  // the first request and 9 redirects
constexpr auto kTimeout = std::chrono::seconds(30);

using base::Url;

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The URL of the url argument: "https://" put in front when it names neither scheme.
std::string FetchURL(std::string url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) url = "https://" + url;
  return url;
}

// The host of a URL as the name server knows it (an international name in its ASCII form),
// without the brackets of an IPv6 address.
std::string BareHost(const Url& url) {
  std::string host = url.Part(CURLUPART_HOST, CURLU_PUNYCODE);
  if (host.empty()) host = url.Part(CURLUPART_HOST);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

bool IsAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The addresses a host stands for: itself when it is one, else the resolver's answer.
base::Result<std::vector<std::string>> HostAddresses(const std::string& host,
                                                     const HostResolver& resolver) {
  if (host.empty()) return base::Failf("invalid URL: no host");
  if (IsAddress(host)) return std::vector<std::string>{host};
  // The connection must go where the lookup said, under the very name looked up (see
  // base::Request::pinnedAddresses); an international name is looked up in its ASCII form.
  if (std::any_of(host.begin(), host.end(), [](char c) { return (c & 0x80) != 0; })) {
    return base::Failf("international host name {}: give its ASCII (xn--) form", host);
  }
  auto addrs = resolver(host);
  if (!addrs) return base::Fail(base::Wrapf(addrs.error(), "resolving host {}", host));
  if (addrs->empty()) return base::Failf("resolving host {}: no addresses", host);
  return addrs;
}

// Checks every address of a host; local ones pass only in an approved call.
base::Status CheckAddresses(const std::string& host, const std::vector<std::string>& addrs,
                            bool approved) {
  for (const auto& a : addrs) {
    if (ClassifyFetchAddress(a) == FetchTarget::Forbidden) {
      return base::Failf("refusing to fetch {}: link-local or metadata address {}", host, a);
    }
  }
  if (approved) return base::Ok();
  for (const auto& a : addrs) {
    if (ClassifyFetchAddress(a) == FetchTarget::Local) {
      return base::Failf(
          "refusing to fetch {}: {} is a local or private address, which needs the user's "
          "approval",
          host, a);
    }
  }
  return base::Ok();
}

using IPv4 = std::array<unsigned char, 4>;

// The IPv4 addresses an IPv6 one leads to, when it is one of the forms that carry one: mapped
// (::ffff:a.b.c.d), translated (::ffff:0:a.b.c.d), compatible (::a.b.c.d), the well-known NAT64
// prefix (64:ff9b::a.b.c.d), the local-use NAT64 prefix 64:ff9b:1::/48 (at every place its
// prefix lengths put the address), 6to4 (2002:aabb:ccdd::/48) and Teredo (its server and, with
// the bits flipped, its client). Empty for every other address.
std::vector<IPv4> EmbeddedIPv4(const unsigned char* b) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr unsigned char kTranslated[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0};
  static constexpr unsigned char kCompat[12] = {};
  static constexpr unsigned char kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  static constexpr unsigned char kLocalNat64[6] = {0, 0x64, 0xff, 0x9b, 0, 0x01};
  const IPv4 last = {b[12], b[13], b[14], b[15]};
  bool compat = std::memcmp(b, kCompat, 12) == 0;
  // :: and ::1 are IPv6's own unspecified and loopback addresses.
  if (compat && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1) return {};
  if (compat || std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kTranslated, 12) == 0 ||
      std::memcmp(b, kNat64, 12) == 0) {
    return {last};
  }
  if (std::memcmp(b, kLocalNat64, 6) == 0) {
    // Its prefix may be 48, 56, 64 or 96 bits long; bits 64 to 71 are skipped and the bits after
    // the address are zero, so each length whose zeros are there is a reading.
    auto zero = [b](int from, int to) {
      for (int i = from; i < to; ++i) {
        if (b[i] != 0) return false;
      }
      return true;
    };
    std::vector<IPv4> out;
    if (zero(6, 12)) out.push_back(last);
    if (zero(8, 9) && zero(13, 16)) out.push_back({b[9], b[10], b[11], b[12]});
    if (zero(8, 9) && zero(12, 16)) out.push_back({b[7], b[9], b[10], b[11]});
    if (zero(8, 9) && zero(11, 16)) out.push_back({b[6], b[7], b[9], b[10]});
    return out;
  }
  if (b[0] == 0x20 && b[1] == 0x02) return {{b[2], b[3], b[4], b[5]}};  // 6to4
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) {         // Teredo
    return {{b[4], b[5], b[6], b[7]},
            {static_cast<unsigned char>(~b[12]), static_cast<unsigned char>(~b[13]),
             static_cast<unsigned char>(~b[14]), static_cast<unsigned char>(~b[15])}};
  }
  return {};
}

FetchTarget ClassifyIPv4(const unsigned char* b) {
  if (b[0] == 169 && b[1] == 254) return FetchTarget::Forbidden;
  // The metadata services of the big clouds outside 169.254/16: Oracle's, Alibaba's and
  // Azure's host agent.
  static constexpr IPv4 kMetadata[] = {{192, 0, 0, 192}, {100, 100, 100, 200}, {168, 63, 129, 16}};
  for (const auto& m : kMetadata) {
    if (std::memcmp(b, m.data(), 4) == 0) return FetchTarget::Forbidden;
  }
  if (b[0] == 127 || b[0] == 0 || b[0] == 10) return FetchTarget::Local;  // 0/8 reaches this host
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return FetchTarget::Local;
  if (b[0] == 192 && b[1] == 168) return FetchTarget::Local;
  if (b[0] == 100 && (b[1] & 0xc0) == 64) return FetchTarget::Local;  // carrier-grade NAT
  return FetchTarget::Public;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool SkippedTag(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_HEADER:
      return true;
    default:
      return false;
  }
}

// 0: no line break; 1: before the children only (br); 2: before and after.
int BlockKind(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_BR:
      return 1;
    case GUMBO_TAG_P:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_BLOCKQUOTE:
      return 2;
    default:
      return 0;
  }
}

std::string CollapseLineFeeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int run = 0;
  for (char c : text) {
    run = c == '\n' ? run + 1 : 0;
    if (run <= 2) out.push_back(c);
  }
  return out;
}

}  // namespace

std::string_view TrimWebSpace(std::string_view text) {
  while (!text.empty()) {
    auto r = base::DecodeRune(text);
    if (!base::IsSpaceRune(r.rune) || r.size == 0) break;
    text.remove_prefix(r.size);
  }
  while (!text.empty()) {
    auto r = base::DecodeLastRune(text);
    if (!base::IsSpaceRune(r.rune) || r.size == 0) break;
    text.remove_suffix(r.size);
  }
  return text;
}

bool IsTextContentType(std::string_view contentType) {
  if (contentType.empty()) return true;
  std::string ct = base::AsciiLower(contentType);
  for (std::string_view t : {"text/", "application/json", "application/xml", "application/xhtml"}) {
    if (ct.find(t) != std::string::npos) return true;
  }
  return false;
}

base::Result<std::vector<std::string>> ResolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return base::Failf("{}", gai_strerror(rc));
  }
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf,
                sizeof buf);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

FetchTarget ClassifyFetchAddress(std::string_view address) {
  std::string a(address);
  if (auto pct = a.find('%'); pct != std::string::npos) a.resize(pct);  // IPv6 zone
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) {
    return ClassifyIPv4(reinterpret_cast<const unsigned char*>(&v4.s_addr));
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) != 1) return FetchTarget::Forbidden;
  const unsigned char* b = v6.s6_addr;
  if (auto embedded = EmbeddedIPv4(b); !embedded.empty()) {
    // The strictest of what the address may lead to.
    FetchTarget worst = FetchTarget::Public;
    for (const auto& v4 : embedded) {
      FetchTarget t = ClassifyIPv4(v4.data());
      if (t == FetchTarget::Forbidden) return t;
      if (t == FetchTarget::Local) worst = t;
    }
    return worst;
  }
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return FetchTarget::Forbidden;  // fe80::/10
  static constexpr std::array<unsigned char, 16> kEc2 = {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0,    0,
                                                         0,    0,    0,    0,    0, 0, 0x02, 0x54};
  if (std::memcmp(b, kEc2.data(), 16) == 0) return FetchTarget::Forbidden;
  static constexpr unsigned char kZero[15] = {};
  if (std::memcmp(b, kZero, 15) == 0 && b[15] <= 1) return FetchTarget::Local;  // :: and ::1
  if ((b[0] & 0xfe) == 0xfc) return FetchTarget::Local;                         // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return FetchTarget::Local;         // fec0::/10
  return FetchTarget::Public;
}

bool IsForbiddenFetchAddress(std::string_view address) {
  return ClassifyFetchAddress(address) == FetchTarget::Forbidden;
}

std::string StripTags(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  bool inTag = false;
  while (!html.empty()) {
    auto r = base::DecodeRune(html);
    std::string_view raw = html.substr(0, r.size);
    html.remove_prefix(r.size);
    if (r.rune == '<') {
      inTag = true;
    } else if (r.rune == '>') {
      inTag = false;
      out.push_back(' ');
    } else if (!inTag) {
      if (r.rune == base::kRuneError && r.size == 1) {
        base::AppendRune(out, base::kRuneError);
      } else {
        out.append(raw);
      }
    }
  }
  return std::string(TrimWebSpace(out));
}

std::string ExtractHTMLText(std::string_view html) {
  GumboOutput* doc = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (!doc || !doc->root) {
    if (doc) gumbo_destroy_output(&kGumboDefaultOptions, doc);
    return StripTags(html);
  }
  std::string buf;
  // Walked with an explicit stack: deeply nested pages must not exhaust the thread's stack.
  // An entry with close set appends the line feed that follows a block's children.
  struct Item {
    const GumboNode* node;
    bool close;
  };
  std::vector<Item> stack{{doc->document, false}};
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    if (it.close) {
      buf.push_back('\n');
      continue;
    }
    const GumboNode* n = it.node;
    const GumboVector* children = nullptr;
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: {
        std::string_view t = TrimWebSpace(n->v.text.text ? n->v.text.text : "");
        if (!t.empty()) {
          buf.append(t);
          buf.push_back(' ');
        }
        continue;
      }
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        GumboTag tag = n->v.element.tag;
        if (SkippedTag(tag)) continue;
        int kind = BlockKind(tag);
        if (kind > 0) buf.push_back('\n');
        if (kind == 2) stack.push_back({n, true});
        children = &n->v.element.children;
        break;
      }
      case GUMBO_NODE_DOCUMENT:
        children = &n->v.document.children;
        break;
      default:
        continue;
    }
    for (unsigned i = children->length; i > 0; --i) {
      stack.push_back({static_cast<const GumboNode*>(children->data[i - 1]), false});
    }
  }
  gumbo_destroy_output(&kGumboDefaultOptions, doc);
  return std::string(TrimWebSpace(CollapseLineFeeds(buf)));
}

WebFetchTool::WebFetchTool(std::shared_ptr<base::HttpClient> client, HostResolver resolver)
    : client_(std::move(client)), resolver_(resolver ? std::move(resolver) : ResolveHost) {}

std::string WebFetchTool::ApprovalMessage(const Args& args) const {
  return fmt::format("Fetch from a local address: {}",
                     FetchURL(StringArg(args, "url").value_or("")));
}

bool WebFetchTool::NeedsApproval(const Args& args) const {
  std::string url = StringArg(args, "url").value_or("");
  if (url.empty()) return false;
  Url target;
  if (target.Set(FetchURL(std::move(url)))) return false;  // Run reports the bad URL
  auto addrs = HostAddresses(BareHost(target), resolver_);
  if (!addrs) return false;  // Run reports the failed lookup
  return std::any_of(addrs->begin(), addrs->end(), [](const std::string& a) {
    return ClassifyFetchAddress(a) == FetchTarget::Local;
  });
}

std::string WebFetchTool::Description() const {
  return "Fetch a web page and extract its text content. Strips HTML to readable text.\n\n"
         "- Accepts text content types (HTML, JSON, XML) \u2014 binary files (images, PDFs) are "
         "rejected\n"
         "- 5MB size limit, 30s timeout \u2014 large pages may be truncated to 80k chars";
}

std::vector<Param> WebFetchTool::Params() const {
  return {Param{.Name = "url",
                .Type = ParamType::String,
                .Description = "The URL to fetch",
                .Required = true}};
}

base::Result<ResultPtr> WebFetchTool::Run(const base::Context& ctx, Environment&,
                                          const Args& args) {
  std::string url = StringArg(args, "url").value_or("");
  if (url.empty()) return base::Failf("url is required");
  url = FetchURL(std::move(url));
  const bool approved = CallApproved(ctx);

  Url target;
  if (auto e = target.Set(url)) return base::Failf("creating request: {}", LowerFirst(*e));

  // Redirects are followed here so that each hop's host is checked before it is contacted.
  base::HttpOptions opts;
  if (client_) opts = client_->Options();
  opts.timeout = kTimeout;
  opts.followRedirects = false;
  std::shared_ptr<base::HttpClient> client = client_;
  if (!client || client_->Options().followRedirects || client_->Options().timeout != kTimeout) {
    client = std::make_shared<base::HttpClient>(opts);
  }
  auto [callCtx, cancel] = base::WithTimeout(ctx, kTimeout);
  struct CancelOnExit {
    base::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancel};

  base::Response resp;
  for (int requests = 0;; ++requests) {
    if (requests == kMaxRequests) return base::Failf("fetching URL: too many redirects");
    std::string scheme = base::AsciiLower(target.Part(CURLUPART_SCHEME));
    if (scheme != "http" && scheme != "https") {
      return base::Failf("fetching URL: unsupported protocol scheme \"{}\"", scheme);
    }
    // One lookup per hop: the connection goes to the addresses checked here.
    std::string host = BareHost(target);
    auto addrs = HostAddresses(host, resolver_);
    if (!addrs) return base::Fail(base::Wrap(addrs.error(), "fetching URL"));
    if (auto st = CheckAddresses(host, *addrs, approved); !st) {
      return base::Fail(base::Wrap(st.error(), "fetching URL"));
    }
    base::Request req;
    if (!IsAddress(host)) req.pinnedAddresses = std::move(*addrs);
    req.method = "GET";
    req.url = target.Part(CURLUPART_URL);
    req.headers.Set("User-Agent", "lumect/1.0 (AI coding assistant)");
    req.headers.Set("Accept", "text/html, text/plain, application/json, */*");
    auto r = client->DoStream(callCtx, std::move(req));
    if (!r) return base::Fail(base::Wrap(r.error(), "fetching URL"));
    resp = std::move(*r);
    auto location = resp.headers.Get("Location");
    if (!IsRedirect(resp.status) || !location || location->empty()) break;
    resp.stream.reset();  // the redirect's own body is not wanted
    if (auto e = target.Set(*location)) {
      return base::Failf("fetching URL: invalid redirect location: {}", LowerFirst(*e));
    }
  }

  if (resp.status != 200) {
    return TextOf(fmt::format("HTTP {}: {}", resp.status, resp.StatusText()));
  }
  std::string contentType = resp.headers.Get("Content-Type").value_or("");
  if (!IsTextContentType(contentType)) {
    return TextOf(fmt::format("Cannot fetch binary content (Content-Type: {})", contentType));
  }
  std::string text;
  if (resp.stream) {
    auto body = base::ReadAll(*resp.stream, kMaxBodyBytes);
    resp.stream.reset();
    if (!body) {
      if (base::Is(body.error(), base::ErrorKind::TooLarge)) {
        return TextOf(fmt::format("Response too large (>{}MB). Try a more specific URL.",
                                  kMaxBodyBytes >> 20));
      }
      return base::Fail(base::Wrap(body.error(), "reading response"));
    }
    text = std::move(*body);
  }
  if (contentType.find("html") != std::string::npos) text = ExtractHTMLText(text);
  if (text.size() > kMaxTextBytes) {
    // Cut on a character boundary: half a character would leave invalid UTF-8 for the model.
    text = std::string(base::TruncateUTF8(text, kMaxTextBytes));
    text += "\n\n[Content truncated \u2014 showing first 80,000 characters]";
  }
  if (TrimWebSpace(text).empty()) return TextOf("(page returned no readable text content)");
  return TextOf(std::move(text));
}

ToolPtr NewWebFetchTool() {
  return std::make_shared<WebFetchTool>();
}

}  // namespace lumect::tools
