/*
 * Assembles the system prompt from embedded texts and facts gathered at call time, and reads
 * instruction files and the compaction section they may hold. DefaultSystemForRegistry asks the
 * registry whether a web tool exists and passes the answer to DefaultSystemWithOptions, which
 * appends the pieces in a fixed order. The filter for web-only lines must run after the fixed
 * guidance is in place and before project text is added, because it works on whole lines wherever
 * they occur. The mode addenda are built separately from the same embedded texts. Nothing is
 * cached here between calls.
 */
#include "prompts/prompts.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "git/git.h"
#include "memory/memory.h"
#include "tools/registry.h"

namespace lumect::prompts {

namespace internal {
// Generated from text/*.md at build time.
std::optional<std::string_view> EmbeddedText(std::string_view fileName);
}  // namespace internal

namespace {

// An embedded text without the line feed that ends the file. Every name used here is a file of
// text/; a missing one is a build fault that the tests catch by the headings it would carry.
std::string_view Text(std::string_view name) {
  std::string_view text = internal::EmbeddedText(name).value_or(std::string_view{});
  // Only one line feed is removed; callers add their own line feeds and so decide the spacing
  // between pieces.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

// The lines that only make sense when web tools exist; they are dropped as whole lines.
constexpr std::string_view kWebOnlyLines[] = {
    "- Available tools: read_file, glob, grep, shell, web_search, web_fetch, delegate, think",
    "- You can run shell commands (git log, ls, find, etc.), search the web, and delegate explore "
    "sub-tasks, but cannot modify files",
    "- Have all explore mode tools (read_file, glob, grep, shell, web_search, web_fetch, delegate, "
    "think)",
    "- When you need web context (docs, APIs) alongside codebase exploration",
    "- When plan mode suffices (no need for shell or web access)",
};

// The whole line must match exactly, without its line feed. If the wording in the embedded text
// changes, the entry in kWebOnlyLines must change with it, or the line stays in prompts without
// web.
bool isWebOnlyLine(std::string_view line) {
  for (std::string_view w : kWebOnlyLines) {
    if (line == w) return true;
  }
  return false;
}

// The first file of the list that can be read; nullopt when none can.
std::optional<std::string> readFirst(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    // An empty file that can be read counts as found and ends the search; only a failed read moves
    // on to the next path.
    if (auto text = base::ReadFile(p)) return std::move(*text);
  }
  return std::nullopt;
}

}  // namespace

namespace internal {

std::string withoutWebStaticInstructions(std::string_view prompt) {
  std::string out;
  out.reserve(prompt.size());
  size_t pos = 0;
  while (pos < prompt.size()) {
    size_t nl = prompt.find('\n', pos);
    // Here end lies past the line feed while line excludes it. The comparison sees the bare text,
    // yet a kept line is copied with its line feed and a dropped one takes its line feed along. A
    // last line without a line feed runs to the end of the prompt.
    size_t end = nl == std::string_view::npos ? prompt.size() : nl + 1;
    std::string_view line = prompt.substr(pos, (nl == std::string_view::npos ? end : nl) - pos);
    if (!isWebOnlyLine(line)) out.append(prompt.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::string detectPlatform() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

std::string detectShell() {
  const char* shell = std::getenv("SHELL");
  if (shell == nullptr || *shell == '\0') return "unknown";
  return base::Base(shell);
}

std::string currentDate() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 125, 0 and 5 give "2025-01-05".
  return fmt::format("{}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

}  // namespace internal

bool registryHasWeb(const tools::Registry* registry) {
  if (registry == nullptr) return false;
  // Either tool is enough to turn on all the web guidance.
  return registry->Get("web_search") != nullptr || registry->Get("web_fetch") != nullptr;
}

std::string DefaultSystemForRegistry(const std::string& workingDir,
                                     const tools::Registry* registry) {
  return DefaultSystemWithOptions(workingDir, registryHasWeb(registry));
}

std::string DefaultSystemWithOptions(const std::string& workingDir, bool includeWeb) {
  std::string out;
  out.reserve(48 * 1024);
  out += Text("intro.md");
  out += "\n\n# Environment\n";
  out += fmt::format("- Working directory: {}\n", workingDir);
  out += fmt::format("- Platform: {}\n", internal::detectPlatform());
  out += fmt::format("- Shell: {}\n", internal::detectShell());
  out += fmt::format("- Date: {}\n", internal::currentDate());

  // Without git context the section is left out, and the date line is followed by a blank line and
  // "# Tools".
  if (auto gitContext = git::CollectContext(workingDir)) {
    out += "\n";
    out += gitContext->Format();
  }

  out += "\n# Tools\n";
  out += Text(includeWeb ? "tools_web.md" : "tools_noweb.md");
  out += "\n\n";
  out += Text("tool_guidance.md");
  out += "\n";
  if (includeWeb) {
    out += "\n";
    out += Text("web_search.md");
    out += "\n";
  }
  out += "\n";
  out += Text("guidance.md");
  out += "\n";
  // Only the fixed text so far: the project's own files and memories are never edited.
  if (!includeWeb) out = internal::withoutWebStaticInstructions(out);

  // An empty result covers both no file and an empty file, so neither leaves a bare heading.
  if (std::string instructions = LoadClaudeMD(workingDir); !instructions.empty()) {
    out += "\n# Project Instructions\n";
    out += instructions;
    out += "\n";
  }
  if (std::string memories = memory::LoadAllMemories(workingDir); !memories.empty()) {
    out += "\n# Memories\n";
    out +=
        "The following memories were saved from previous conversations. Use them to inform "
        "your work.\n\n";
    out += memories;
    out += "\n";
  }

  out += "\n";
  out += Text("memory_system.md");
  out += "\n\n";
  out += Text("session_summary.md");
  out += "\n";
  return out;
}

std::string LoadClaudeMD(const std::string& workingDir) {
  std::string dir = workingDir;
  while (true) {
    std::vector<std::string> found;
    // Within one folder the file in .claude hides the one beside it, while AGENTS.md is added to
    // whichever was read.
    if (auto claude =
            readFirst({base::Join(dir, ".claude", "CLAUDE.md"), base::Join(dir, "CLAUDE.md")})) {
      found.push_back(std::move(*claude));
    }
    if (auto agents = readFirst({base::Join(dir, "AGENTS.md")}))
      found.push_back(std::move(*agents));
    // Tests whether a file was read, not whether it has text: an empty CLAUDE.md here stops the
    // climb, and an AGENTS.md in a parent is not used.
    if (!found.empty()) {
      std::string out = std::move(found[0]);
      for (size_t i = 1; i < found.size(); ++i) out += "\n\n" + found[i];
      return out;
    }
    std::string parent = base::Dir(dir);
    // The top is reached when a path is its own parent; without this test the loop would not end.
    if (parent == dir) return "";
    dir = std::move(parent);
  }
}

std::string ParseCompactInstructions(std::string_view text) {
  constexpr std::string_view kHeading = "## Compact Instructions";
  size_t at = text.find(kHeading);
  if (at == std::string_view::npos) return "";
  std::string_view rest = text.substr(at + kHeading.size());
  size_t skip = rest.find_first_not_of("\r\n");
  rest = skip == std::string_view::npos ? std::string_view{} : rest.substr(skip);

  std::string body;
  bool first = true;
  size_t pos = 0;
  // The bound includes rest.size() so that the empty piece after a final line feed is still
  // handled; that round finds no further line feed and breaks.
  while (pos <= rest.size()) {
    size_t nl = rest.find('\n', pos);
    std::string_view line = rest.substr(pos, nl == std::string_view::npos ? rest.npos : nl - pos);
    std::string_view trimmed = base::TrimSpace(line);
    // Checked on the trimmed line, so an indented heading ends the section too. The space is
    // required: "#tag" and "### Detail" stay in the body.
    if (trimmed.starts_with("## ") || trimmed.starts_with("# ")) break;
    // Joining before each line but the first restores the line feeds between lines without adding
    // one at the end.
    if (!first) body += '\n';
    body += line;
    first = false;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::string(base::TrimSpace(body));
}

std::string PlanModeAddendum() {
  return "\n" + std::string(Text("plan_mode.md"));
}

std::string ExploreModeAddendum(bool includeWeb) {
  std::string out = "\n";
  out += Text("explore_mode_head.md");
  out += "\n\n";
  if (includeWeb) {
    // Opens with a line feed of its own after the blank line above, so the web form has two blank
    // lines here.
    out += "\nAdditional capability:\n- Search the web for documentation or context when needed\n";
  }
  out += "Available tools: ";
  out += includeWeb ? "read_file, glob, grep, shell, web_search, web_fetch, delegate, think"
                    : "read_file, glob, grep, shell, delegate, think";
  out += ".\n";
  out += Text("explore_mode_tail.md");
  return out;
}

}  // namespace lumect::prompts
