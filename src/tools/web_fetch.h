// web_fetch: one HTTP GET of a web page, handed back as readable text (HTML reduced to its text).
//
// Redirects are followed here, hop by hop, so that every hop's host can be checked. Each hop's
// name is looked up once, every address it has is checked, and the connection goes to exactly
// those addresses (no second lookup that a rebinding name server could answer differently).
// Link-local and cloud metadata addresses are refused, as a page (or a redirect) pointing there
// would hand instance credentials to whoever wrote the page. Loopback, private and unique-local
// addresses are reached only in a call the user approved (or that auto-approval let through):
// local services hand out tokens to whoever asks from this machine. IPv4 addresses written in an
// IPv6 form (mapped, compatible, NAT64) are judged as the IPv4 address they lead to.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"

namespace lumect::base {
class HttpClient;
}

namespace lumect::tools {

// Every address of a host name (IPv4 or IPv6 text), or the lookup's error.
using HostResolver = std::function<base::Result<std::vector<std::string>>(const std::string&)>;
// The system's resolver (getaddrinfo).
base::Result<std::vector<std::string>> ResolveHost(const std::string& host);

// Where an address leads, for the fetch's checks.
enum class FetchTarget {
  Public,
  Local,      // this machine or a private network: loopback, private, unique-local, unspecified
  Forbidden,  // link-local or a cloud metadata service; also text that is no address
};
FetchTarget ClassifyFetchAddress(std::string_view address);

class WebFetchTool : public Tool, public ApprovableTool {
 public:
  // Without a client every call builds its own (30 s for the whole exchange). A given client is
  // used for its settings; redirects are always followed by the tool itself. Without a resolver
  // the system's is used.
  explicit WebFetchTool(std::shared_ptr<base::HttpClient> client = nullptr,
                        HostResolver resolver = nullptr);

  std::string Description() const override;
  std::string Name() const override { return "web_fetch"; }
  std::vector<Param> Params() const override;
  base::Result<ResultPtr> Run(const base::Context& ctx, Environment& env,
                              const Args& args) override;

  // Asks when the URL's host is, or resolves to, a local address. Run checks every hop again
  // (the answer may change, a redirect may lead elsewhere) and reaches a local address only
  // when the call's context says it was approved.
  std::string ApprovalMessage(const Args& args) const override;
  bool NeedsApproval(const Args& args) const override;

 private:
  std::shared_ptr<base::HttpClient> client_;
  HostResolver resolver_;
};

ToolPtr NewWebFetchTool();

// The readable text of an HTML document: scripts, styles, navigation, headers and footers
// dropped, block elements on lines of their own.
std::string ExtractHTMLText(std::string_view html);
// The fallback when parsing fails: tags removed, each ">" turned into a blank.
std::string StripTags(std::string_view html);
// Whether a Content-Type value names text (a missing or empty one does).
bool IsTextContentType(std::string_view contentType);
// Whether an address (IPv4 or IPv6 text) is link-local or a cloud metadata address.
bool IsForbiddenFetchAddress(std::string_view address);
// text without leading and trailing white space (Unicode white space, as the model's texts have).
std::string_view TrimWebSpace(std::string_view text);

}  // namespace lumect::tools
