#include "tools/web_fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gumbo.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/http.h"
#include "base/utf8.h"

namespace lumect::tools {
namespace {

constexpr std::size_t kMaxBodyBytes = 5u << 20;  // 5 MiB
constexpr std::size_t kMaxTextBytes = 80000;
constexpr int kMaxRequests = 10;  // the first request and 9 redirects
constexpr auto kTimeout = std::chrono::seconds(30);

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A parsed URL (curl's URL API), freed with the value.
class Url {
 public:
  Url() : h_(curl_url()) {}
  ~Url() { curl_url_cleanup(h_); }
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  // Sets (or, against the current URL, resolves) text; an error text on failure.
  std::optional<std::string> Set(const std::string& text) {
    CURLUcode rc = curl_url_set(h_, CURLUPART_URL, text.c_str(), 0);
    if (rc != CURLUE_OK) return std::string(curl_url_strerror(rc));
    return std::nullopt;
  }
  std::string Part(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h_, part, &out, 0) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }

 private:
  CURLU* h_;
};

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Refuses a host whose addresses include a link-local or metadata address. The check resolves
// the name itself; the connection then resolves again (base::HttpClient cannot be pinned to the
// checked address).
base::Status CheckHost(const std::string& rawHost) {
  std::string host = rawHost;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return base::Failf("invalid URL: no host");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) {
    return base::Ok();  // the connection reports the lookup failure
  }
  base::Status st = base::Ok();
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
    if (IsForbiddenFetchAddress(buf)) {
      st = base::Failf("refusing to fetch {}: link-local or metadata address {}", host, buf);
      break;
    }
  }
  freeaddrinfo(res);
  return st;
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
    if (!IsSpaceRune(r.rune) || r.size == 0) break;
    text.remove_prefix(r.size);
  }
  while (!text.empty()) {
    auto r = base::DecodeLastRune(text);
    if (!IsSpaceRune(r.rune) || r.size == 0) break;
    text.remove_suffix(r.size);
  }
  return text;
}

bool IsTextContentType(std::string_view contentType) {
  if (contentType.empty()) return true;
  std::string ct = Lower(contentType);
  for (std::string_view t : {"text/", "application/json", "application/xml", "application/xhtml"}) {
    if (ct.find(t) != std::string::npos) return true;
  }
  return false;
}

bool IsForbiddenFetchAddress(std::string_view address) {
  std::string a(address);
  if (auto pct = a.find('%'); pct != std::string::npos) a.resize(pct);  // IPv6 zone
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) {
    auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    return b[0] == 169 && b[1] == 254;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) != 1) return false;
  const unsigned char* b = v6.s6_addr;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  static constexpr std::array<unsigned char, 16> kEc2 = {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0,    0,
                                                         0,    0,    0,    0,    0, 0, 0x02, 0x54};
  if (std::memcmp(b, kEc2.data(), 16) == 0) return true;
  // An IPv4 address written as IPv6 (::ffff:a.b.c.d) reaches the same host.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, 12) == 0) return b[12] == 169 && b[13] == 254;
  return false;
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

WebFetchTool::WebFetchTool(std::shared_ptr<base::HttpClient> client) : client_(std::move(client)) {}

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
  if (!url.starts_with("http://") && !url.starts_with("https://")) url = "https://" + url;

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
    std::string scheme = Lower(target.Part(CURLUPART_SCHEME));
    if (scheme != "http" && scheme != "https") {
      return base::Failf("fetching URL: unsupported protocol scheme \"{}\"", scheme);
    }
    if (auto st = CheckHost(target.Part(CURLUPART_HOST)); !st) {
      return base::Fail(base::Wrap(st.error(), "fetching URL"));
    }
    base::Request req;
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
