// web_fetch: one HTTP GET of a web page, handed back as readable text (HTML reduced to its text).
//
// Redirects are followed here, hop by hop, so that every hop's host can be checked: addresses
// that are link-local or belong to a cloud metadata service are refused, as a page (or a
// redirect) pointing there would hand instance credentials to whoever wrote the page.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tools/tool.h"

namespace lumect::base {
class HttpClient;
}

namespace lumect::tools {

class WebFetchTool : public Tool {
 public:
  // Without a client every call builds its own (30 s for the whole exchange). A given client is
  // used for its settings; redirects are always followed by the tool itself.
  explicit WebFetchTool(std::shared_ptr<base::HttpClient> client = nullptr);

  std::string Description() const override;
  std::string Name() const override { return "web_fetch"; }
  std::vector<Param> Params() const override;
  base::Result<ResultPtr> Run(const base::Context& ctx, Environment& env,
                              const Args& args) override;

 private:
  std::shared_ptr<base::HttpClient> client_;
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
