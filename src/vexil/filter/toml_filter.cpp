/*
 * Turns filter definitions written in TOML into compiled regex rules and applies them to the
 * output of commands. DecodeFilterFile reads text into plain definitions, compileFilter compiles
 * them, and BuildRegistry gathers them in the order project, user, built-in; lookup takes the
 * first match, so that order is the precedence. ApplyFilter then runs the steps of one filter over
 * the output in a fixed order. Two things are shared by the whole process: a trust predicate
 * behind a mutex, and a registry built on first use, so the predicate has to be set before that.
 * The filters' own tests decode and compile the same way but bypass the registry.
 */
#include "vexil/filter/toml_filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <ostream>
#include <span>

#include <unistd.h>
#include <climits>

#include <toml++/toml.h>

#include "base/file.h"
#include "base/path.h"
#include "vexil/core/paths.h"

namespace vexil::filter {
namespace internal {
// An empty optional makes readBuiltinText pass over the name.
std::optional<std::string_view> builtinFilterFile(std::string_view fileName);
std::span<const std::string_view> builtinFilterNames();
}  // namespace internal

namespace {

using lumect::base::Error;
using lumect::base::Fail;
using lumect::base::Result;

using Regex = std::shared_ptr<const re2::RE2>;

// The library's own command words: a filter for one of them would never be reached, because the
// purpose-made compressors take those commands first.
constexpr std::string_view kCommandWords[] = {
    "ls",      "tree",     "read",          "smart",      "git",    "gh",
    "aws",     "psql",     "pnpm",          "err",        "test",   "json",
    "deps",    "env",      "find",          "diff",       "log",    "docker",
    "kubectl", "summary",  "grep",          "init",       "wget",   "wc",
    "gain",    "config",   "vitest",        "prisma",     "tsc",    "next",
    "lint",    "prettier", "format",        "playwright", "cargo",  "npm",
    "npx",     "curl",     "discover",      "ruff",       "pytest", "mypy",
    "pip",     "go",       "golangci-lint", "rewrite",    "proxy",  "verify",
    "learn",
};

// A bad pattern comes back as an error holding RE2's own message, with RE2's logging turned off so
// that it is not reported twice. Callers put the key or pattern in front. The shared pointer to
// const lets copies of a filter share one compiled regex.
Result<Regex> compile(const std::string& pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, opts);
  if (!re->ok()) return Fail(Error(re->error()));
  return Regex(re);
}

// Searches anywhere in the text, so a pattern that must match from the start needs its own ^:
// "git" is also found in "legit".
bool found(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

std::string lineOf(const toml::node& n) {
  return fmt::format("line {}", n.source().begin.line);
}

Error typeError(const toml::node& n, const std::string& path, std::string_view want) {
  return Error(fmt::format("{}: {} must be {}", lineOf(n), path, want));
}

Result<std::string> getString(const toml::node& n, const std::string& path) {
  if (auto v = n.value<std::string>(); v && n.is_string()) return *v;
  return Fail(typeError(n, path, "a string"));
}

// Takes TOML integers alone; a float such as 3.0 is refused, not rounded.
Result<int64_t> getInt(const toml::node& n, const std::string& path) {
  if (n.is_integer()) return n.as_integer()->get();
  return Fail(typeError(n, path, "an integer"));
}

// One element of another type refuses the whole array, and the error then carries the line of that
// element, not of the array.
Result<std::vector<std::string>> getStrings(const toml::node& n, const std::string& path) {
  const toml::array* arr = n.as_array();
  if (arr == nullptr) return Fail(typeError(n, path, "an array of strings"));
  std::vector<std::string> out;
  for (const toml::node& e : *arr) {
    if (!e.is_string()) return Fail(typeError(e, path, "an array of strings"));
    out.push_back(e.as_string()->get());
  }
  return out;
}

// Visits the elements of an array of tables, collecting unknown keys of each element.
template <typename Fn>
lumect::base::Status eachTable(const toml::node& n, const std::string& path,
                               std::span<const std::string_view> known,
                               std::vector<std::string>& unknown, Fn fn) {
  // An empty array is accepted and fn is never called.
  const toml::array* arr = n.as_array();
  if (arr == nullptr) return Fail(typeError(n, path, "an array of tables"));
  for (const toml::node& e : *arr) {
    const toml::table* t = e.as_table();
    if (t == nullptr) return Fail(typeError(e, path, "an array of tables"));
    for (const auto& [k, v] : *t) {
      // An unknown key is noted and decoding goes on, so the caller can name all of them in one
      // message. The path has no element index: a key "foo" in any replace element of filter make
      // is noted as "filters.make.replace.foo".
      if (std::find(known.begin(), known.end(), k.str()) == known.end()) {
        unknown.push_back(fmt::format("{}.{}", path, k.str()));
      }
    }
    if (auto st = fn(*t); !st) return st;
  }
  return lumect::base::Ok();
}

// Reads one filter table key by key. A value of the wrong type ends decoding with an error, while
// an unknown key is added to unknown and left for the caller to judge. Patterns are stored here as
// plain text; compileFilter is where they are first checked.
Result<FilterDef> decodeFilter(const toml::table& t, const std::string& path,
                               std::vector<std::string>& unknown) {
  FilterDef d;
  for (const auto& [key, node] : t) {
    std::string k(key.str());
    std::string p = path + "." + k;
    if (k == "description") {
      LUMECT_TRY_ASSIGN(d.description, getString(node, p));
    } else if (k == "match_command") {
      LUMECT_TRY_ASSIGN(d.matchCommand, getString(node, p));
    } else if (k == "strip_ansi") {
      if (!node.is_boolean()) return Fail(typeError(node, p, "a boolean"));
      d.stripAnsi = node.as_boolean()->get();
    } else if (k == "replace") {
      static constexpr std::string_view kKeys[] = {"pattern", "replacement"};
      auto st =
          eachTable(node, p, kKeys, unknown, [&](const toml::table& e) -> lumect::base::Status {
            std::string pat, rep;
            if (const toml::node* n = e.get("pattern")) {
              LUMECT_TRY_ASSIGN(pat, getString(*n, p + ".pattern"));
            }
            if (const toml::node* n = e.get("replacement")) {
              LUMECT_TRY_ASSIGN(rep, getString(*n, p + ".replacement"));
            }
            // Appended in the order of the array, which is the order ApplyFilter runs the rules
            // in.
            d.replace.emplace_back(std::move(pat), std::move(rep));
            return lumect::base::Ok();
          });
      // A return inside the lambda leaves just the lambda, so its error arrives in st and has to
      // be passed on here.
      if (!st) return Fail(st.error());
    } else if (k == "match_output") {
      static constexpr std::string_view kKeys[] = {"pattern", "message", "unless"};
      auto st =
          eachTable(node, p, kKeys, unknown, [&](const toml::table& e) -> lumect::base::Status {
            FilterDef::MatchOutput m;
            if (const toml::node* n = e.get("pattern")) {
              LUMECT_TRY_ASSIGN(m.pattern, getString(*n, p + ".pattern"));
            }
            if (const toml::node* n = e.get("message")) {
              LUMECT_TRY_ASSIGN(m.message, getString(*n, p + ".message"));
            }
            // Stays unset when the key is absent, which compileFilter turns into a null regex
            // meaning no exception to the rule.
            if (const toml::node* n = e.get("unless")) {
              LUMECT_TRY_ASSIGN(m.unless, getString(*n, p + ".unless"));
            }
            d.matchOutput.push_back(std::move(m));
            return lumect::base::Ok();
          });
      if (!st) return Fail(st.error());
    } else if (k == "strip_lines_matching") {
      LUMECT_TRY_ASSIGN(d.stripLinesMatching, getStrings(node, p));
    } else if (k == "keep_lines_matching") {
      LUMECT_TRY_ASSIGN(d.keepLinesMatching, getStrings(node, p));
    } else if (k == "truncate_lines_at") {
      LUMECT_TRY_ASSIGN(d.truncateLinesAt, getInt(node, p));
    } else if (k == "head_lines") {
      LUMECT_TRY_ASSIGN(d.headLines, getInt(node, p));
    } else if (k == "tail_lines") {
      LUMECT_TRY_ASSIGN(d.tailLines, getInt(node, p));
    } else if (k == "max_lines") {
      LUMECT_TRY_ASSIGN(d.maxLines, getInt(node, p));
    } else if (k == "on_empty") {
      LUMECT_TRY_ASSIGN(d.onEmpty, getString(node, p));
    } else {
      unknown.push_back(p);
    }
  }
  return d;
}

// Line pieces of a text: "\r\n" counts as one break, a final "\n" leaves an empty last line.
std::vector<std::string> splitLines(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops a "\r" just before "\n" and keeps a lone one, so progress output that redraws itself
    // with "\r" stays one line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    s.push_back(text[i]);
  }
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    // The last piece is added even when it is empty, so the result has at least one element: ""
    // gives {""} and "a\n" gives {"a", ""}. The line counts in ApplyFilter include that empty
    // piece.
    if (nl == std::string::npos) {
      lines.push_back(s.substr(start));
      break;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Undoes splitLines apart from the dropped "\r": {"a", ""} becomes "a\n" again, so a final line
// break survives when no step removes the last piece.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// Writes the replacement for one match: $n, ${n}, $name, ${name} and $$.
void expand(const re2::RE2& re, std::string_view repl, const std::vector<re2::StringPiece>& groups,
            std::string& out) {
  const auto& names = re.NamedCapturingGroups();
  auto group = [&](std::string_view name) -> std::string_view {
    auto piece = [&](size_t i) { return std::string_view(groups[i].data(), groups[i].size()); };
    // A name made of digits is a group number, with 0 for the whole match; other names are looked
    // up among the named groups. A group that does not exist gives empty text, not an error.
    if (!name.empty() &&
        std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      size_t n = 0;
      for (char c : name) {
        n = n * 10 + static_cast<size_t>(c - '0');
        // Leaving as soon as n passes the number of groups keeps a long run of digits from
        // overflowing: with 2 groups, "$99999999999999999999" stops at the first 9.
        if (n > groups.size()) return {};
      }
      return n < groups.size() ? piece(n) : std::string_view{};
    }
    auto it = names.find(std::string(name));
    if (it == names.end() || static_cast<size_t>(it->second) >= groups.size()) return {};
    return piece(static_cast<size_t>(it->second));
  };
  auto isName = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (size_t i = 0; i < repl.size();) {
    char c = repl[i];
    // A "$" at the very end has nothing to name and is copied as it is.
    if (c != '$' || i + 1 >= repl.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (repl[i + 1] == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    if (repl[i + 1] == '{') {
      // The braces must close and hold at least one character, all of them letters, digits or "_".
      // Otherwise just the "$" is written and the loop goes on at "{", so "${a-b}" comes out
      // unchanged.
      size_t close = repl.find('}', i + 2);
      if (close != std::string_view::npos && close > i + 2 &&
          std::all_of(repl.begin() + static_cast<long>(i) + 2,
                      repl.begin() + static_cast<long>(close), isName)) {
        out += group(repl.substr(i + 2, close - i - 2));
        i = close + 1;
        continue;
      }
      out.push_back('$');
      ++i;
      continue;
    }
    // Takes the longest run of name characters: "$1x" asks for a group called "1x", not for group
    // 1 followed by an x. That needs "${1}x".
    size_t j = i + 1;
    while (j < repl.size() && isName(repl[j])) ++j;
    if (j == i + 1) {
      out.push_back('$');
      ++i;
      continue;
    }
    out += group(repl.substr(i + 1, j - i - 1));
    i = j;
  }
}

// Replaces every match in the line; an empty match right after a previous match is skipped.
std::string replaceAll(const re2::RE2& re, const std::string& line, std::string_view repl) {
  // One more than the pattern's own groups, since groups[0] holds the whole match.
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  std::string out;
  size_t pos = 0;
  // Everything in line before copied is already in out; pos is where the next search starts. The
  // two differ after a skipped empty match, where the character stepped over is not yet copied.
  size_t copied = 0;
  // -1 equals no position, so an empty match at the start of the line is still replaced.
  long lastEnd = -1;
  // pos may equal the size, because an empty match at the end of the line counts too. With "x*"
  // replaced by "-", "axb" becomes "-a-b-": the empty match right after the x is skipped, the one
  // at the end is not.
  while (pos <= line.size()) {
    // Searches the whole line from pos, not a cut-off rest, so that ^ and \b judge by the real
    // neighbours and ^ does not match again in the middle.
    if (!re.Match(re2::StringPiece(line.data(), line.size()), pos, line.size(),
                  re2::RE2::UNANCHORED, groups.data(), n))
      break;
    // The groups point into line itself, so the difference of the pointers is the offset; line
    // must stay untouched while the loop runs.
    size_t begin = static_cast<size_t>(groups[0].data() - line.data());
    size_t end = begin + groups[0].size();
    if (begin == end && static_cast<long>(begin) == lastEnd) {
      // Step over one character (a whole UTF-8 sequence) and look again.
      size_t next = begin + 1;
      while (next < line.size() && (static_cast<unsigned char>(line[next]) & 0xC0) == 0x80) ++next;
      // copied stays where it is, so the character stepped over goes out with the next append.
      pos = next;
      continue;
    }
    out.append(line, copied, begin - copied);
    expand(re, repl, groups, out);
    copied = end;
    lastEnd = static_cast<long>(end);
    if (end == begin) {
      size_t next = end + 1;
      while (next < line.size() && (static_cast<unsigned char>(line[next]) & 0xC0) == 0x80) ++next;
      if (end >= line.size()) break;
      // After an empty match the following character is copied by hand and the search starts
      // behind it, which keeps the loop moving forward.
      out.append(line, end, next - end);
      copied = next;
      pos = next;
    } else {
      pos = end;
    }
  }
  if (copied < line.size()) out.append(line, copied, std::string::npos);
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" has two bytes and counts
// as 1. The text is not checked for being valid UTF-8.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Cuts just before the byte that starts character n + 1, so no UTF-8 sequence is split. A text of
// n characters or fewer comes back whole.
std::string firstCodePoints(const std::string& s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

// Counts are meant as non-negative; a negative one reads as 0.
size_t count(int64_t v) {
  return v < 0 ? 0 : static_cast<size_t>(v);
}

// True for an empty text as well, which is what lets on_empty apply when no line is left.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

// Used on both sides of a filter test, so line break style and final line breaks do not decide the
// outcome: "a\r\n\n" and "a" compare equal.
std::string normalise(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    s.push_back(text[i]);
  }
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string currentDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string(".");
}

std::string readBuiltinText() {
  // TOML allows a key once in a document and the pieces are joined into one, so the version is
  // written here and no piece may carry its own. For the same reason two pieces may not define the
  // same filter.
  std::string text = "schema_version = 1\n\n";
  for (std::string_view name : internal::builtinFilterNames()) {
    if (auto body = internal::builtinFilterFile(name)) {
      text += *body;
      // Keeps the next piece off the last line of this one, even if that has no line break at its
      // end.
      text += "\n\n";
    }
  }
  return text;
}

// Hands out a reference to the one predicate of the process; hold trustMutex while reading or
// replacing it. Being a local static, it is made on first use, whatever the order in which other
// globals are set up.
FolderTrust& trustPredicate() {
  static FolderTrust trusted;
  return trusted;
}

std::mutex& trustMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// Checks form and types but no regex, version or test. Unknown keys are gathered in the result,
// while a syntax error or a value of the wrong type refuses the whole text.
Result<FilterFile> DecodeFilterFile(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The parser reports syntax errors by throwing; they are turned into an Error here so that
    // callers deal with results alone.
    return Fail(Error(fmt::format("line {}, column {}: {}", e.source().begin.line,
                                  e.source().begin.column, e.description())));
  }
  FilterFile file;
  for (const auto& [key, node] : root) {
    std::string k(key.str());
    if (k == "schema_version") {
      LUMECT_TRY_ASSIGN(file.schemaVersion, getInt(node, k));
    } else if (k == "filters") {
      const toml::table* t = node.as_table();
      if (t == nullptr) return Fail(typeError(node, k, "a table"));
      for (const auto& [name, def] : *t) {
        std::string path = fmt::format("filters.{}", name.str());
        const toml::table* dt = def.as_table();
        if (dt == nullptr) return Fail(typeError(def, path, "a table"));
        // A type error in one filter ends the whole decoding, unlike a bad regex, which later
        // costs just that filter.
        LUMECT_TRY_ASSIGN(FilterDef d, decodeFilter(*dt, path, file.unknownKeys));
        file.filters.emplace_back(std::string(name.str()), std::move(d));
      }
    } else if (k == "tests") {
      const toml::table* t = node.as_table();
      if (t == nullptr) return Fail(typeError(node, k, "a table"));
      for (const auto& [name, group] : *t) {
        std::string path = fmt::format("tests.{}", name.str());
        std::vector<FilterTest> tests;
        static constexpr std::string_view kKeys[] = {"name", "input", "expected"};
        auto st = eachTable(group, path, kKeys, file.unknownKeys,
                            [&](const toml::table& e) -> lumect::base::Status {
                              FilterTest ft;
                              if (const toml::node* n = e.get("name")) {
                                LUMECT_TRY_ASSIGN(ft.name, getString(*n, path + ".name"));
                              }
                              if (const toml::node* n = e.get("input")) {
                                LUMECT_TRY_ASSIGN(ft.input, getString(*n, path + ".input"));
                              }
                              if (const toml::node* n = e.get("expected")) {
                                LUMECT_TRY_ASSIGN(ft.expected, getString(*n, path + ".expected"));
                              }
                              tests.push_back(std::move(ft));
                              return lumect::base::Ok();
                            });
        if (!st) return Fail(st.error());
        file.tests.emplace_back(std::string(name.str()), std::move(tests));
      }
    } else {
      file.unknownKeys.push_back(k);
    }
  }
  // The order by name matters beyond tidiness: lookup takes the first match, so within one source
  // a filter "a" wins over "b" when both match a command.
  auto byName = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(file.filters.begin(), file.filters.end(), byName);
  std::sort(file.tests.begin(), file.tests.end(), byName);
  return file;
}

// Stops at the first bad pattern. The error does not say which key it came from; compileFilter
// adds that.
Result<std::vector<Regex>> compilePatterns(const std::vector<std::string>& patterns) {
  std::vector<Regex> out;
  for (const std::string& p : patterns) {
    LUMECT_TRY_ASSIGN(Regex re, compile(p));
    out.push_back(std::move(re));
  }
  return out;
}

// Turns one definition into its runnable form, or gives the first error found. The warning about a
// command word goes to err and does not stop the compilation.
Result<CompiledFilter> compileFilter(const std::string& name, const FilterDef& def,
                                     std::ostream& err) {
  // ApplyFilter has room for a single line filter, either strip or keep, so a definition with both
  // is refused before anything is compiled.
  if (!def.stripLinesMatching.empty() && !def.keepLinesMatching.empty()) {
    return Fail(Error("strip_lines_matching and keep_lines_matching are mutually exclusive"));
  }
  CompiledFilter f;
  f.Name = name;
  f.Description = def.description;
  auto match = compile(def.matchCommand.value_or(""));
  if (!match) return Fail(Error("invalid match_command regex: " + match.error().Text()));
  f.matchRegex = *match;
  for (std::string_view word : kCommandWords) {
    if (found(*f.matchRegex, word)) {
      err << fmt::format(
          "[vexil] warning: filter '{}' match_command matches '{}', a command the library already "
          "handles with its own code; this filter will never activate for '{}'\n",
          name, word, word);
      // One warning per filter is enough: "^g(it|h)$" matches both "git" and "gh" but is reported
      // for "git", the earlier word in the table.
      break;
    }
  }
  for (const auto& [pattern, replacement] : def.replace) {
    auto re = compile(pattern);
    if (!re) {
      return Fail(
          Error(fmt::format("invalid replace pattern '{}': {}", pattern, re.error().Text())));
    }
    f.replace.push_back({*re, replacement});
  }
  for (const auto& m : def.matchOutput) {
    auto re = compile(m.pattern);
    if (!re) {
      return Fail(Error(
          fmt::format("invalid match_output pattern '{}': {}", m.pattern, re.error().Text())));
    }
    // The null third member means the rule has no exception; ApplyFilter tests for it before using
    // the pointer.
    MatchOutputRule rule{*re, m.message, nullptr};
    if (m.unless) {
      auto un = compile(*m.unless);
      if (!un) {
        return Fail(Error(fmt::format("invalid match_output unless pattern '{}': {}", *m.unless,
                                      un.error().Text())));
      }
      rule.unless = *un;
    }
    f.matchOutput.push_back(std::move(rule));
  }
  if (!def.stripLinesMatching.empty()) {
    auto pats = compilePatterns(def.stripLinesMatching);
    if (!pats) return Fail(Error("invalid strip_lines_matching regex: " + pats.error().Text()));
    f.lineFilter = {LineFilterKind::Strip, std::move(*pats)};
  } else if (!def.keepLinesMatching.empty()) {
    auto pats = compilePatterns(def.keepLinesMatching);
    if (!pats) return Fail(Error("invalid keep_lines_matching regex: " + pats.error().Text()));
    f.lineFilter = {LineFilterKind::Keep, std::move(*pats)};
  }
  // The numbers are taken over unchecked, negative ones included; ApplyFilter decides what those
  // mean.
  f.stripAnsi = def.stripAnsi;
  f.truncateLinesAt = def.truncateLinesAt;
  f.headLines = def.headLines;
  f.tailLines = def.tailLines;
  f.MaxLines = def.maxLines;
  f.onEmpty = def.onEmpty;
  return f;
}

// Fails as a whole on a parse error, an unknown key or another schema version. A filter that does
// not compile is reported on err and left out, so the others still load and the result may be
// empty. source is used for the messages.
Result<std::vector<CompiledFilter>> ParseAndCompile(std::string_view text, std::string_view source,
                                                    std::ostream& err) {
  auto file = DecodeFilterFile(text);
  if (!file) {
    return Fail(Error(fmt::format("TOML parse error in {}: {}", source, file.error().Text())));
  }
  if (!file->unknownKeys.empty()) {
    std::string list;
    for (const std::string& k : file->unknownKeys) {
      if (!list.empty()) list.push_back(' ');
      list += k;
    }
    return Fail(Error(fmt::format("unknown fields in {}: [{}]", source, list)));
  }
  if (file->schemaVersion != 1) {
    return Fail(Error(fmt::format("unsupported schema_version {} in {} (expected 1)",
                                  file->schemaVersion, source)));
  }
  std::vector<CompiledFilter> out;
  for (const auto& [name, def] : file->filters) {
    auto f = compileFilter(name, def, err);
    if (!f) {
      err << fmt::format("[vexil] warning: filter '{}' in {}: {}\n", name, source,
                         f.error().Text());
      continue;
    }
    out.push_back(std::move(*f));
  }
  return out;
}

// Returns the first filter whose pattern is found in the command, or null. The pointer goes into
// filters and holds as long as that vector is neither changed nor destroyed.
const CompiledFilter* FindFilterIn(std::string_view command,
                                   const std::vector<CompiledFilter>& filters) {
  for (const CompiledFilter& f : filters) {
    if (found(*f.matchRegex, command)) return &f;
  }
  return nullptr;
}

// Call it before the first LoadRegistry or FindMatchingFilter: the registry is built once with the
// predicate of that moment and does not change afterwards.
void SetProjectTrust(FolderTrust trusted) {
  std::lock_guard lock(trustMutex());
  trustPredicate() = std::move(trusted);
}

// Puts project filters first, then the user's, then the built-in ones, so a project can override a
// built-in filter by matching the same command. A source that fails to parse costs a warning and
// the other sources still load.
TomlFilterRegistry BuildRegistry(const RegistrySources& sources, std::ostream& err) {
  TomlFilterRegistry reg;
  std::string projectPath = lumect::base::Join(sources.workDir, ".vexil/filters.toml");
  // A project file that cannot be read, as when there is none, is passed over without a notice.
  if (auto text = lumect::base::ReadFileLimited(projectPath, 16 << 20)) {
    // The first test keeps an unset predicate from being called; with none set, the folder counts
    // as not trusted. The filters are not even parsed before this check, since they can change
    // what is shown of a command's output.
    if (sources.trusted && sources.trusted(sources.workDir)) {
      auto got = ParseAndCompile(*text, "project", err);
      if (!got) {
        err << fmt::format("[vexil] warning: .vexil/filters.toml: {}\n", got.error().Text());
      } else {
        err << fmt::format("[vexil] using project filters from {}\n", projectPath);
        reg.Filters = std::move(*got);
      }
    } else {
      err << fmt::format("[vexil] warning: {} ignored: the folder is not trusted\n", projectPath);
    }
  }
  if (sources.userConfigDir) {
    std::string userPath = lumect::base::Join(*sources.userConfigDir, "vexil/filters.toml");
    if (auto text = lumect::base::ReadFileLimited(userPath, 16 << 20)) {
      auto got = ParseAndCompile(*text, "user-global", err);
      if (!got) {
        err << fmt::format("[vexil] warning: {}: {}\n", userPath, got.error().Text());
      } else {
        // Appended behind the project's filters, so these are tried later.
        for (auto& f : *got) reg.Filters.push_back(std::move(f));
      }
    }
  }
  if (!sources.builtinText.empty()) {
    auto got = ParseAndCompile(sources.builtinText, "builtin", err);
    if (!got) {
      err << fmt::format("[vexil] warning: builtin filters: {}\n", got.error().Text());
    } else {
      for (auto& f : *got) reg.Filters.push_back(std::move(f));
    }
  }
  return reg;
}

std::string_view BuiltinFilterText() {
  // Joined once and kept until the program ends, so the returned view stays valid for the sources
  // that carry it.
  static const std::string text = readBuiltinText();
  return text;
}

RegistrySources ProcessRegistrySources(std::string workDir) {
  RegistrySources src;
  src.workDir = workDir.empty() ? currentDir() : std::move(workDir);
  // Without a config folder the field stays unset and BuildRegistry leaves the user's filters out.
  if (auto dir = core::UserConfigDir()) src.userConfigDir = *dir;
  {
    std::lock_guard lock(trustMutex());
    // Copies the predicate under the lock and releases it, so the predicate is later called with
    // no lock held.
    src.trusted = trustPredicate();
  }
  src.builtinText = BuiltinFilterText();
  return src;
}

const TomlFilterRegistry& LoadRegistry() {
  // Built on the first call, even when several threads arrive at once, so the warnings appear once
  // per process. Later edits to the filter files are not picked up.
  static const TomlFilterRegistry reg = BuildRegistry(ProcessRegistrySources(), std::cerr);
  return reg;
}

const CompiledFilter* FindMatchingFilterIn(std::string_view command,
                                           const TomlFilterRegistry& registry, std::ostream& err) {
  // Setting the variable to any value, even an empty one, turns the notices on; the lookup itself
  // is the same either way.
  if (std::getenv("VEXIL_TOML_DEBUG") == nullptr) return FindFilterIn(command, registry.Filters);
  std::string quoted;
  // Quotes the command so that the notice stays on one line and control bytes do not reach the
  // terminal: an escape byte is written as \x1b. The unsigned type matters, as a signed byte of a
  // UTF-8 sequence would be negative and count as below 0x20.
  for (unsigned char c : command) {
    if (c == '"' || c == '\\') {
      quoted.push_back('\\');
      quoted.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      quoted += fmt::format("\\x{:02x}", c);
    } else {
      quoted.push_back(static_cast<char>(c));
    }
  }
  err << fmt::format("[vexil:toml] looking up filter for: \"{}\" ({} filters loaded)\n", quoted,
                     registry.Filters.size());
  const CompiledFilter* f = FindFilterIn(command, registry.Filters);
  if (f != nullptr) {
    err << fmt::format("[vexil:toml] matched filter: '{}'\n", f->Name);
  } else {
    err << "[vexil:toml] no filter matched \u2014 passthrough\n";
  }
  return f;
}

// The result points into the registry of the process, so it stays valid until the program ends.
const CompiledFilter* FindMatchingFilter(std::string_view command) {
  return FindMatchingFilterIn(command, LoadRegistry(), std::cerr);
}

std::string ApplyFilter(const CompiledFilter& filter, std::string_view text) {
  // Treats the command as successful, so on_empty may apply.
  return ApplyFilter(filter, text, false);
}

// Runs the steps in a fixed order, each on the result of the one before: escape codes,
// replacements, whole-output messages, line filter, line length, head and tail, total lines, and
// the text for an empty result. Changing the order changes what the patterns see and which lines
// are counted.
std::string ApplyFilter(const CompiledFilter& filter, std::string_view text, bool commandFailed) {
  std::vector<std::string> lines = splitLines(text);
  if (filter.stripAnsi) {
    // Compiled once and shared by all calls. It runs first so that the patterns further down meet
    // plain text, without colour codes inside words.
    static const re2::RE2 kAnsi("\x1b\\[[0-9;]*[a-zA-Z]");
    for (std::string& l : lines) re2::RE2::GlobalReplace(&l, kAnsi, "");
  }
  for (std::string& l : lines) {
    // Rules build on each other: the second sees what the first made of the line. A line break in
    // a replacement does not split the line, which still counts as one below.
    for (const ReplaceRule& r : filter.replace) l = replaceAll(*r.pattern, l, r.replacement);
  }
  if (!filter.matchOutput.empty()) {
    // These patterns look at the whole output, so they can span lines. They see it after the
    // replacements but before any line is dropped or shortened.
    std::string joined = joinLines(lines);
    for (const MatchOutputRule& r : filter.matchOutput) {
      // The first rule that fits replaces the whole output with its message and skips all later
      // steps. A rule whose unless pattern is also found is passed over and the next one is tried.
      if (found(*r.pattern, joined) && (!r.unless || !found(*r.unless, joined))) return r.message;
    }
  }
  if (filter.lineFilter.kind != LineFilterKind::None) {
    const bool keep = filter.lineFilter.kind == LineFilterKind::Keep;
    std::vector<std::string> kept;
    for (std::string& l : lines) {
      bool any = std::any_of(filter.lineFilter.patterns.begin(), filter.lineFilter.patterns.end(),
                             [&](const Regex& re) { return found(*re, l); });
      // One test serves both kinds: keep wants the lines with a match (true == true), strip the
      // lines without one (false == false). Moving from lines is fine, as it is replaced right
      // after.
      if (any == keep) kept.push_back(std::move(l));
    }
    lines = std::move(kept);
  }
  if (filter.truncateLinesAt) {
    const int64_t n = *filter.truncateLinesAt;
    for (std::string& l : lines) {
      // The sign is tested before the cast, which would make a negative limit huge. A negative
      // limit turns each line into "...".
      if (n < 0 || codePoints(l) > static_cast<size_t>(n)) {
        // The dots count towards the limit: with n = 10 a line of 12 characters keeps 7 and gets
        // "...", 10 in all. Below 3 there is no room for text, so the dots stand alone and may
        // exceed the limit.
        l = n >= 3 ? firstCodePoints(l, static_cast<size_t>(n - 3)) + "..." : "...";
      }
    }
  }
  const size_t c = lines.size();
  auto omitted = [](size_t k) { return fmt::format("... ({} lines omitted)", k); };
  if (filter.headLines && filter.tailLines) {
    size_t h = count(*filter.headLines), t = count(*filter.tailLines);
    // Cuts only if something lies between the two parts: with 10 lines, head 2 and tail 1, the
    // result is 2 lines, "... (7 lines omitted)" and the last line. When head and tail together
    // reach c, nothing changes, so no line appears twice.
    if (h + t < c) {
      std::vector<std::string> out(lines.begin(), lines.begin() + static_cast<long>(h));
      out.push_back(omitted(c - h - t));
      out.insert(out.end(), lines.end() - static_cast<long>(t), lines.end());
      lines = std::move(out);
    }
  } else if (filter.headLines) {
    size_t h = count(*filter.headLines);
    if (h < c) {
      lines.resize(h);
      lines.push_back(omitted(c - h));
    }
  } else if (filter.tailLines) {
    size_t t = count(*filter.tailLines);
    // The empty piece after a final line break counts as a line: "a\nb\n" with tail 1 keeps just
    // that piece, after "... (2 lines omitted)".
    if (t < c) {
      std::vector<std::string> out{omitted(c - t)};
      out.insert(out.end(), lines.end() - static_cast<long>(t), lines.end());
      lines = std::move(out);
    }
  }
  if (filter.MaxLines) {
    // Counts the lines left by the step above, its notice included: head 5 of 20 lines leaves 6,
    // and a maximum of 3 then keeps 3 and adds "... (3 lines truncated)". The result may so have
    // one line more than the maximum.
    size_t m = count(*filter.MaxLines), now = lines.size();
    if (m < now) {
      lines.resize(m);
      lines.push_back(fmt::format("... ({} lines truncated)", now - m));
    }
  }
  std::string result = joinLines(lines);
  // The success text would head the errors of a failed command.
  if (blank(result) && filter.onEmpty && !commandFailed) return *filter.onEmpty;
  return result;
}

// Appends one outcome for each test whose filter compiled, leaving what is already in outcomes
// alone. Text that cannot be decoded adds a warning and no outcome, so an empty list does not mean
// that tests passed.
void CollectTestOutcomes(std::string_view fileText, std::vector<TestOutcome>& outcomes,
                         std::ostream& err) {
  auto file = DecodeFilterFile(fileText);
  if (!file) {
    err << fmt::format("[vexil] warning: TOML parse error during verify: {}\n",
                       file.error().Text());
    return;
  }
  std::vector<std::pair<std::string, CompiledFilter>> compiled;
  for (const auto& [name, def] : file->filters) {
    auto f = compileFilter(name, def, err);
    if (!f) {
      err << fmt::format("[vexil] warning: filter '{}' compilation error: {}\n", name,
                         f.error().Text());
      continue;
    }
    compiled.emplace_back(name, std::move(*f));
  }
  for (const auto& [group, tests] : file->tests) {
    // Tests are tied to a filter by name, not by match_command. A filter that failed to compile is
    // not in compiled, so its tests are skipped with the notice below as well.
    auto it = std::find_if(compiled.begin(), compiled.end(),
                           [&](const auto& p) { return p.first == group; });
    if (it == compiled.end()) {
      err << fmt::format("[vexil] warning: [[tests.{}]] references unknown filter\n", group);
      continue;
    }
    for (const FilterTest& t : tests) {
      std::string actual = normalise(ApplyFilter(it->second, t.input));
      std::string expected = normalise(t.expected);
      // Has to be worked out before both strings are moved into the outcome.
      bool passed = actual == expected;
      outcomes.push_back({group, t.name, passed, std::move(actual), std::move(expected)});
    }
  }
}

// Tests the built-in filters first, then the project's. The user's own filters are not read here,
// even when sources names their folder.
std::vector<TestOutcome> RunFilterTests(const RegistrySources& sources, std::ostream& err) {
  std::vector<TestOutcome> outcomes;
  if (!sources.builtinText.empty()) CollectTestOutcomes(sources.builtinText, outcomes, err);
  std::string projectPath = lumect::base::Join(sources.workDir, ".vexil/filters.toml");
  if (auto text = lumect::base::ReadFileLimited(projectPath, 16 << 20)) {
    // A project's filters are tested where they would load: in a folder the user trusted.
    if (sources.trusted && sources.trusted(sources.workDir)) {
      CollectTestOutcomes(*text, outcomes, err);
    } else {
      err << fmt::format("[vexil] warning: {} not tested: the folder is not trusted\n",
                         projectPath);
    }
  }
  return outcomes;
}

// Reads the current folder and the predicate anew on each call, unlike LoadRegistry, so a later
// SetProjectTrust does take effect here.
std::vector<TestOutcome> RunFilterTests() {
  RegistrySources src;
  src.workDir = currentDir();
  {
    // The same rule as the registry's: a project's filters are tested only where they load.
    std::lock_guard lock(trustMutex());
    src.trusted = trustPredicate();
  }
  src.builtinText = BuiltinFilterText();
  return RunFilterTests(src, std::cerr);
}

}  // namespace vexil::filter
