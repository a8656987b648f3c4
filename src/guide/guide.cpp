/*
 * Offers Markdown sections embedded in the program to the model as a tool. available() derives the
 * section names from the embedded file names, and both the tool's description and its not-found
 * error print that list, so the two cannot drift apart. Run normalises the requested name, puts
 * the ".md" ending back and looks the result up in the embedded set.
 */
#include "guide/guide.h"

#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/quote.h"
#include "base/strings.h"

namespace lumect::guide {

namespace internal {
// Generated from text/*.md at build time.
std::optional<std::string_view> GuideText(std::string_view fileName);
std::span<const std::string_view> GuideNames();
}  // namespace internal

std::vector<std::string> available() {
  std::vector<std::string> out;
  for (std::string_view name : internal::GuideNames()) {
    // "mcp.md" is listed as "mcp". An embedded name without the ending is left out, which fits
    // Run: it looks up nothing but names that end in ".md".
    if (name.ends_with(".md")) out.emplace_back(name.substr(0, name.size() - 3));
  }
  return out;  // the embedded names come in byte order
}

std::string GuideSectionTool::Description() const {
  return fmt::format(
      "Read a section of the lumect reference guide. Use this to answer questions about "
      "lumect's features, configuration, skills, MCP servers, UI, and troubleshooting. Call with "
      "section=\"index\" (or omit section) to get the table of contents first. Available "
      "sections: {}",
      fmt::join(available(), ", "));
}

std::vector<tools::Param> GuideSectionTool::Params() const {
  return {{.Name = "section",
           .Type = tools::ParamType::String,
           .Description = "Section name to read. Use \"index\" for the table of contents, or a "
                          "specific section like \"overview\", \"configuration\", \"mcp\""}};
}

base::Result<tools::ResultPtr> GuideSectionTool::Run(const base::Context&, tools::Environment&,
                                                     const tools::Args& args) {
  std::string name = std::string(
      base::TrimSpace(base::AsciiLower(tools::StringArg(args, "section").value_or(""))));
  // Comes after trimming and lower-casing, so " MCP.MD " also becomes "mcp". An argument of just
  // ".md" ends up empty here and then counts as "index", like a missing one.
  if (name.ends_with(".md")) name.resize(name.size() - 3);
  if (name.empty()) name = "index";
  // Only names of the set are read: a path with a folder or a parent step is no name of it.
  if (auto text = internal::GuideText(name + ".md")) return tools::TextOf(std::string(*text));
  return base::Failf("section {} not found. Available: {}", base::Quote(name),
                     fmt::join(available(), ", "));
}

tools::ToolPtr NewGuideSectionTool() {
  return std::make_shared<GuideSectionTool>();
}

}  // namespace lumect::guide
