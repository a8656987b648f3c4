/*
 * Shortens the output of a finished shell command before a model reads it. FilterOutput is the
 * main path: matchingFilter picks a compressor from the command's words, or failing that a filter
 * from the registry, condense applies it, worthCondensing decides whether the gain is enough, and
 * finishOutput caches the raw text, adds a footer and records the saving. A default result tells
 * the caller to keep the output as it is. filterOutput serves callers that already hold a
 * compressor and goes straight from condense to finishOutput.
 */
#include "savetokens/hook.h"

#include <cstdlib>

#include "vexil/cmds/cargo.h"
#include "vexil/cmds/git.h"
#include "vexil/cmds/go_cmd.h"
#include "vexil/cmds/js.h"
#include "vexil/cmds/mypy_ruff.h"
#include "vexil/cmds/pip.h"
#include "vexil/cmds/pytest.h"
#include "vexil/cmds/ruby.h"
#include "vexil/cmds/text.h"
#include "vexil/core/tracking.h"
#include "vexil/core/utils.h"
#include "vexil/filter/toml_filter.h"

namespace lumect::savetokens {
namespace {

using vexil::cmds::Compressor;

// Copies each field into a string of its own, so the words do not depend on the command's buffer.
std::vector<std::string> Words(std::string_view command) {
  std::vector<std::string> out;
  for (std::string_view w : vexil::cmds::Fields(command)) out.emplace_back(w);
  return out;
}

// Leaves the filter member unset. condense uses that to tell a built-in compressor from a registry
// filter, for which matchingFilter sets it.
compressorMatch Match(std::string label, Compressor fn) {
  return compressorMatch{.label = std::move(label), .filterFn = std::move(fn)};
}

// The option given its value, as one word "flag=value" or as the word flag followed by value.
bool HasFlagValue(const std::vector<std::string>& words, std::string_view flag,
                  std::string_view value) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The exact length keeps the flag and the value from overlapping or having anything between
    // them: "--output-format=json" must be 15 + 1 + 4 = 20 characters long.
    if (w.size() == flag.size() + 1 + value.size() && w.starts_with(flag) &&
        w[flag.size()] == '=' && w.ends_with(value)) {
      return true;
    }
    // A flag that is the last word has no value, hence the bound before looking at the next word.
    if (w == flag && i + 1 < words.size() && words[i + 1] == value) return true;
  }
  return false;
}

// Some word after position i is exactly word.
bool AnyWordAfter(const std::vector<std::string>& words, size_t i, std::string_view word) {
  // Starts behind position i, so passing 0 skips the program and passing 1 also skips the tool
  // named after npx.
  for (size_t j = i + 1; j < words.size(); ++j) {
    if (words[j] == word) return true;
  }
  return false;
}

}  // namespace

// Returns the first word after the program that is not a known global option: "git -C repo
// --no-pager log -3" gives "log". An option missing from these lists is returned as if it were the
// subcommand, and then matches no git compressor. Empty when nothing remains.
std::string gitSubcommand(const std::vector<std::string>& words) {
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-C" || w == "-c" || w == "--git-dir" || w == "--work-tree") {
      ++i;  // the option's value
      continue;
    }
    // These take up a single word, either because they have no value or because it follows the
    // equals sign, so nothing more is skipped.
    if (w == "--bare" || w == "--no-pager" || w == "--literal-pathspecs" ||
        w == "--no-optional-locks" || w.starts_with("--git-dir=") ||
        w.starts_with("--work-tree=")) {
      continue;
    }
    return w;
  }
  return {};
}

std::optional<compressorMatch> matchGitFilter(const std::vector<std::string>& words) {
  const std::string sub = gitSubcommand(words);
  if (sub.empty()) return std::nullopt;
  // The words after the subcommand (the first word equal to it after the global options).
  std::vector<std::string> args;
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] != sub) continue;
    args.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
    break;
  }
  if (sub == "diff") return Match("git diff", vexil::git::CompactDiffText);
  if (sub == "show") return Match("git show", vexil::git::CompactShowText);
  if (sub == "status") return Match("git status", vexil::git::CompactStatusText);
  if (sub == "log") {
    // The arguments are scanned now because the compressor later sees only the text. The lambda
    // holds the result by value, since it outlives this call.
    const vexil::git::LogChoices log = vexil::git::ScanLogArgs(args);
    return Match("git log", [log](std::string_view text) {
      return vexil::git::CompactLogText(text, log.userLimit, log.userFormat);
    });
  }
  // Applies only when the arguments make git list branches; for other uses of the subcommand there
  // is no list to shorten.
  if (sub == "branch" && vexil::git::BranchArgsList(args)) {
    return Match("git branch", vexil::git::filterBranchOutput);
  }
  // No match here is not the end: matchingFilter still tries the registry with the whole command.
  return std::nullopt;
}

std::optional<compressorMatch> matchLSFilter(const std::vector<std::string>& words) {
  bool showAll = false;
  for (size_t i = 1; i < words.size(); ++i) {
    // Looks for the letter anywhere in a word that starts with a dash, so -a, -la and --all all
    // count.
    if (words[i].starts_with("-") && words[i].find('a') != std::string::npos) showAll = true;
  }
  return Match("ls",
               [showAll](std::string_view text) { return vexil::cmds::CompactLS(text, showAll); });
}

std::optional<compressorMatch> matchNpxFilter(const std::vector<std::string>& words) {
  if (words.size() < 2) return std::nullopt;
  // The tool behind npx, compared as it stands (no base name).
  const std::string& tool = words[1];
  // Absent words become empty views, so the comparisons below simply fail and need no size checks.
  const std::string_view third = words.size() > 2 ? std::string_view(words[2]) : "";
  const std::string_view fourth = words.size() > 3 ? std::string_view(words[3]) : "";
  if (tool == "tsc") return Match("tsc", vexil::js::FilterTscOutput);
  // Accepts "build" at any later position, so options may stand between it and the tool.
  if (tool == "next" && AnyWordAfter(words, 1, "build")) {
    return Match("next build", vexil::js::FilterNextBuild);
  }
  if (tool == "eslint") return Match("eslint", vexil::js::FilterGenericLint);
  if (tool == "prettier") return Match("prettier", vexil::js::FilterPrettierOutput);
  if (tool == "vitest") return Match("vitest", vexil::js::FormatVitestResult);
  if (tool == "playwright") return Match("playwright", vexil::js::FormatPlaywrightResult);
  // Prisma is told apart by one or two further words, each pair having its own compressor. Any
  // other prisma command falls through to no match.
  if (tool == "prisma") {
    if (third == "generate") return Match("prisma generate", vexil::js::FilterPrismaGenerate);
    if (third == "migrate" && fourth == "dev") {
      return Match("prisma migrate dev", vexil::js::FilterMigrateDev);
    }
    if (third == "migrate" && fourth == "deploy") {
      return Match("prisma migrate deploy", vexil::js::FilterMigrateDeploy);
    }
    if (third == "migrate" && fourth == "status") {
      return Match("prisma migrate status", vexil::js::FilterMigrateStatus);
    }
    if (third == "db" && fourth == "push") return Match("prisma db push", vexil::js::FilterDbPush);
  }
  return std::nullopt;
}

std::optional<compressorMatch> matchRuffFilter(const std::vector<std::string>& words) {
  if (words.size() < 2) return std::nullopt;
  if (words[1] == "check") {
    // The compressor reads JSON, so it is chosen only when the command asked for JSON; plain text
    // output from the same command gets no match here.
    if (!HasFlagValue(words, "--output-format", "json")) return std::nullopt;
    return Match("ruff check", vexil::cmds::FilterRuffCheckJSON);
  }
  if (words[1] == "format") return Match("ruff format", vexil::cmds::FilterRuffFormat);
  return std::nullopt;
}

// Maps a command to its built-in compressor. The order of the rows matters little, since each
// tests a different first word; what matters is that a known program with an unsuitable subcommand
// returns at once.
std::optional<compressorMatch> findCompressor(std::string_view command) {
  const std::vector<std::string> words = Words(command);
  if (words.empty()) return std::nullopt;
  // Drops the folder, so "/usr/bin/git status" matches like "git status". Both views point into
  // words, which must stay unchanged while they are used.
  const std::string_view first = vexil::cmds::LastPathElement(words[0]);
  const std::string_view second = words.size() > 1 ? std::string_view(words[1]) : "";

  // The rows, in table order. A first word whose conditions fail yields none: no other row is
  // tried.
  if (first == "go") {
    if (second == "vet") return Match("go vet", vexil::gocmd::FilterGoVet);
    if (second == "build") return Match("go build", vexil::gocmd::FilterGoBuild);
    // Without -json the test output is plain text, which this compressor is not meant for.
    if (second == "test" && AnyWordAfter(words, 0, "-json")) {
      return Match("go test", vexil::gocmd::FilterGoTestJSON);
    }
    return std::nullopt;
  }
  if (first == "golangci-lint") {
    if (!HasFlagValue(words, "--out-format", "json")) return std::nullopt;
    return Match("golangci-lint", vexil::gocmd::FilterGolangciJSON);
  }
  if (first == "curl") return Match("curl", vexil::cmds::FilterCurlOutput);
  if (first == "git") return matchGitFilter(words);
  if (first == "ls") return matchLSFilter(words);
  if (first == "tree") return Match("tree", vexil::cmds::FilterTreeOutput);
  if (first == "xcodebuild") return Match("xcodebuild", vexil::cmds::FilterXcodebuildOutput);
  if (first == "vitest") return Match("vitest", vexil::js::FormatVitestResult);
  if (first == "eslint") return Match("eslint", vexil::js::FilterGenericLint);
  if (first == "tsc") return Match("tsc", vexil::js::FilterTscOutput);
  if (first == "prettier") return Match("prettier", vexil::js::FilterPrettierOutput);
  if (first == "next") {
    if (!AnyWordAfter(words, 0, "build")) return std::nullopt;
    return Match("next build", vexil::js::FilterNextBuild);
  }
  if (first == "npm") return Match("npm", vexil::js::FilterNpmOutput);
  if (first == "pnpm") {
    if (second == "install") return Match("pnpm install", vexil::js::FilterPnpmInstall);
    if (second == "outdated") return Match("pnpm outdated", vexil::js::FormatPnpmOutdated);
    // Carries its own label but shares the tsc compressor, so a change to that one reaches tsc,
    // npx tsc and this command alike.
    if (second == "typecheck") return Match("pnpm typecheck", vexil::js::FilterTscOutput);
    return std::nullopt;
  }
  if (first == "npx") return matchNpxFilter(words);
  if (first == "cargo") {
    if (second == "test") return Match("cargo test", vexil::cmds::FilterCargoTest);
    if (second == "build") return Match("cargo build", vexil::cmds::FilterCargoBuild);
    // Uses the same compressor as build; only the label differs, which keeps the two apart in the
    // tracking.
    if (second == "check") return Match("cargo check", vexil::cmds::FilterCargoBuild);
    if (second == "clippy") return Match("cargo clippy", vexil::cmds::FilterCargoClippy);
    if (second == "install") return Match("cargo install", vexil::cmds::FilterCargoInstall);
    if (second == "nextest") return Match("cargo nextest", vexil::cmds::FilterCargoNextest);
    return std::nullopt;
  }
  if (first == "pytest") return Match("pytest", vexil::cmds::FilterPytestOutput);
  if (first == "mypy") return Match("mypy", vexil::cmds::FilterMypyOutput);
  if (first == "ruff") return matchRuffFilter(words);
  // Both spellings get the label "pip list", so their savings are recorded under one name.
  if (first == "pip" || first == "pip3") {
    if (second == "list") return Match("pip list", vexil::cmds::FilterPipList);
    return std::nullopt;
  }
  if (first == "rake") return Match("rake", vexil::cmds::FilterMinitestOutput);
  if (first == "rspec") return Match("rspec", vexil::cmds::FilterRspecOutput);
  if (first == "rubocop") return Match("rubocop", vexil::cmds::FilterRubocopText);
  return std::nullopt;
}

// Built-in compressors win over the registry, which is asked only when findCompressor finds
// nothing. A registry match is labelled with the whole command, having no shorter name.
std::optional<compressorMatch> matchingFilter(std::string_view command) {
  if (auto m = findCompressor(command)) return m;
  if (const vexil::filter::CompiledFilter* f = vexil::filter::FindMatchingFilter(command)) {
    // The registry lives as long as the process, so the filter may be held by address.
    compressorMatch m = Match(std::string(command), [f](std::string_view text) {
      return vexil::filter::ApplyFilter(*f, text);
    });
    // The lambda above can pass on the text alone. With the filter itself at hand, condense can
    // also tell it whether the command failed.
    m.filter = f;
    return m;
  }
  return std::nullopt;
}

// Builds the shortened text from both streams. Only the main one is compressed; the other is
// appended whole after "STDERR: ", so error text beside normal output is kept word for word.
Condensed condense(const compressorMatch& match, std::string_view stdOut, std::string_view stdErr,
                   int exitCode) {
  Condensed c;
  c.main = stdOut;
  c.extra = stdErr;
  // A command that wrote only to standard error has that text compressed as its main output: with
  // stdOut empty and stdErr "warn", main is "warn", extra is empty and no "STDERR: " part is
  // added.
  if (stdOut.empty() && !stdErr.empty()) {
    c.main = stdErr;
    c.extra = {};
  }
  // Text on standard error counts as a failure even with exit code 0. Only registry filters are
  // told; a built-in compressor gets the text and nothing else.
  const bool failed = exitCode != 0 || !stdErr.empty();
  c.filtered = match.filter != nullptr ? vexil::filter::ApplyFilter(*match.filter, c.main, failed)
                                       : match.filterFn(c.main);
  c.text = c.filtered;
  if (!c.extra.empty()) {
    // The line break separates the two parts, so it is left out when the compressor returned
    // nothing.
    if (!c.text.empty()) c.text += '\n';
    c.text.append("STDERR: ").append(c.extra);
  }
  return c;
}

bool worthCondensing(const Condensed& c) {
  const int64_t raw = vexil::core::EstimateTokens(c.main) + vexil::core::EstimateTokens(c.extra);
  // Compares estimated tokens, not bytes: 500 for both streams against 420 for the text is a
  // saving of 80. The footer is not counted, as it is added only later.
  return raw - vexil::core::EstimateTokens(c.text) >= kMinSavedTokens;
}

std::string finishOutput(std::string_view command, std::string_view label, const Condensed& c,
                         std::chrono::steady_clock::time_point start) {
  // Caches the main stream before anything else is built, so the full text can be looked up after
  // the model has read the short one. The extra stream needs no copy, being whole in the text
  // already.
  vexil::core::CacheRawOutput(c.main);
  std::string out = c.text;
  // No suggestion to rerun the command: the hook's raw pointer is the cache.
  const std::string footer =
      vexil::core::FormatSavingsFooter(c.main.size() + c.extra.size(), c.text.size(), {});
  // The footer may come back empty, in which case the output is the condensed text unchanged.
  if (!footer.empty()) {
    if (!out.empty()) out += '\n';
    out += footer;
  }
  // What the model was spared: both outputs as the shell tool would have shown them, against
  // everything it reads instead.
  std::string raw(c.main);
  if (!c.extra.empty()) raw.append("\nSTDERR: ").append(c.extra);
  // Measures against out, footer included, so the recorded saving is a little lower than the one
  // the footer states. The start time comes from the caller.
  vexil::core::TimedExecution(start).Track(command, label, raw, out);
  return out;
}

std::string filterOutput(std::string_view command, std::string_view label,
                         const Compressor& compressor, std::string_view stdOut,
                         std::string_view stdErr, std::chrono::steady_clock::time_point start) {
  const compressorMatch match = Match(std::string(label), compressor);
  // The exit code 0 has no effect here: the match carries no registry filter, and condense uses
  // the code only for those. Nor is there a minimum saving, so the condensed text is returned even
  // when it is hardly shorter.
  return finishOutput(command, label, condense(match, stdOut, stdErr, 0), start);
}

FilterResult FilterOutput(std::string_view command, std::string_view stdOut,
                          std::string_view stdErr, int exitCode) {
  // Only the exact value "0" turns condensing off; an unset variable or any other value leaves it
  // on.
  if (const char* off = std::getenv("VEXILOMPACT");
      off != nullptr && std::string_view(off) == "0") {
    return {};
  }
  auto match = matchingFilter(command);
  if (!match) return {};
  // Timed from here: loading the filter registry the first time is not part of the run.
  const auto start = std::chrono::steady_clock::now();
  const Condensed c = condense(*match, stdOut, stdErr, exitCode);
  // Output that condensing barely shortens reads better whole, and a failure is never hidden
  // behind a summary that saves little.
  if (!worthCondensing(c)) return {};
  // Reached only after the saving was judged large enough, so output that is passed through whole
  // is neither cached nor tracked by this code.
  return {.text = finishOutput(command, match->label, c, start), .ok = true};
}

}  // namespace lumect::savetokens
