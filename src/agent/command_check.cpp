/*
 * Judges a shell command by its text alone, without running it. ValidateCommand is the entry
 * point: in read-only mode it has the command cut into simple commands, and each must start with
 * an allowlisted program whose arguments pass that program's own check. Those checks mostly work
 * on words with the shell quoting undone, so a flag split up by quotes is seen as the program
 * would get it. In every mode a table of dangerous patterns is then matched against the trimmed
 * text, and outside full-auto a warning about system paths may follow. The shared tables are built
 * once and only read afterwards.
 */
#include "agent/command_check.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "base/strings.h"

namespace lumect::agent {
namespace {

using std::string_view;

// "env" is handled on its own: with arguments it runs any program.
const std::unordered_set<string_view>& safeCommands() {
  // A name added here is accepted with whatever arguments it gets, unless isSegmentSafe also has a
  // check for it. The views point at string literals, so they stay valid for the whole run.
  static const std::unordered_set<string_view> set = {
      "cat",      "grep", "rg",    "ls",   "find",     "wc",      "head",    "tail",
      "sort",     "uniq", "diff",  "file", "which",    "whoami",  "pwd",     "echo",
      "printenv", "date", "uname", "du",   "df",       "stat",    "tree",    "jq",
      "awk",      "sed",  "cut",   "tr",   "realpath", "dirname", "basename"};
  return set;
}

const std::unordered_set<string_view>& readOnlyGit() {
  // branch, tag and remote can also change a repository, so gitSafe looks at their arguments too.
  // "config" is missing because gitSafe handles it before this lookup.
  static const std::unordered_set<string_view> set = {
      "status",    "log",      "diff",     "show",  "branch",   "tag",     "remote",  "describe",
      "rev-parse", "rev-list", "shortlog", "blame", "ls-files", "ls-tree", "cat-file"};
  return set;
}

// Compared with the start of a command after its leading assignments are removed, so "CI=1 go test
// ./..." matches "go test".
constexpr std::array<string_view, 6> kTestPrefixes = {"go test",   "npm test", "yarn test",
                                                      "pnpm test", "pytest",   "cargo test"};

// Found as substrings, and the first hit in this order is the one reported: "/usr/bin/x" holds
// both "/usr/" and "/bin/" and is reported as "/usr/".
constexpr std::array<string_view, 10> kSystemPaths = {
    "/etc/", "/usr/", "/System/", "/bin/", "/sbin/", "/boot/", "/lib/", "/var/", "/proc/", "/sys/"};

// The blank after a command name keeps longer names out: "cpio" does not count as "cp ".
constexpr std::array<string_view, 10> kWriteIndicators = {
    ">", ">>", "rm ", "mv ", "cp ", "chmod ", "chown ", "install ", "mkdir ", "touch "};

// RE2 can be neither copied nor moved, so the vector holds it through a pointer. The reason is a
// view of a literal in the table below.
struct DangerPattern {
  std::unique_ptr<RE2> re;
  string_view reason;
};

struct Patterns {
  // Takes ">" or ">>" at the start or after a blank or digit, unless "&" follows directly. It runs
  // on raw text and so also hits a quoted one, as in grep ' > ' f; a ">" right after a letter is
  // left to scanSegment.
  RE2 redirect{R"((^|[\s\d])>{1,2}\s*[^&])"};
  // Allows blanks before the parenthesis, so "system (" is found, which the plain text test in
  // isSegmentSafe does not see.
  RE2 awkSystem{R"(\bsystem\s*\()"};
  std::vector<DangerPattern> danger;

  Patterns() {
    // ValidateCommand reports the first entry that matches, so order decides which reason is
    // shown. The rm entries want the path to end after the match: "rm -rf /" matches, "rm -rf
    // /tmp/x" does not.
    const std::pair<const char*, string_view> table[] = {
        {R"(\brm\s+(-[a-zA-Z]*r[a-zA-Z]*f|(-[a-zA-Z]*f[a-zA-Z]*r))\s+/(\s|$))",
         "destructive: rm -rf /"},
        {R"(\brm\s+(-[a-zA-Z]*r[a-zA-Z]*f|(-[a-zA-Z]*f[a-zA-Z]*r))\s+~/?(\s|$))",
         "destructive: rm -rf home directory"},
        {R"(\brm\s+(-[a-zA-Z]*r[a-zA-Z]*f|(-[a-zA-Z]*f[a-zA-Z]*r))\s+\.\.(\s|$))",
         "destructive: rm -rf parent directory"},
        {R"(\bmkfs\b)", "destructive: filesystem format command"},
        {R"(\bdd\s+if=)", "destructive: raw disk write"},
        {R"(\bchmod\s+(-[a-zA-Z]*R[a-zA-Z]*\s+)?777\s+/)", "destructive: chmod 777 on system path"},
        {R"(\bgit\s+push\s+.*--force\b)", "destructive: git push --force"},
        {R"(\bgit\s+push\s+-f\b)", "destructive: git push --force"},
        {R"(\bgit\s+reset\s+--hard\b)", "destructive: git reset --hard"},
        {R"(:\(\)\s*\{\s*:\|:&\s*\}\s*;:)", "destructive: fork bomb"},
        {R"(\b>\s*/dev/sd[a-z])", "destructive: writing to raw disk device"},
        {R"(\bcurl\b.*\|\s*(ba)?sh)", "warning: piping curl to shell"},
        {R"(\bwget\b.*\|\s*(ba)?sh)", "warning: piping wget to shell"},
    };
    for (const auto& [expr, reason] : table) {
      danger.push_back({std::make_unique<RE2>(expr), reason});
    }
  }
};

// Compiled before main runs, so validation never compiles.
const Patterns& patterns() {
  // A function-local static is built on first use, so a static initializer in another file that
  // gets here early still finds the finished tables.
  static const Patterns p;
  return p;
}
// Nothing reads this name; its initializer exists to force the call during static initialization.
[[maybe_unused]] const Patterns& kPatternsAtStart = patterns();

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

bool contains(string_view text, string_view part) {
  return text.find(part) != string_view::npos;
}

// A word of a simple command after shell quoting is undone, as the program will receive it.
struct ShellWord {
  // Quotes and escaping backslashes are gone, but expansions stay as typed: "$HOME" in double
  // quotes is stored as $HOME, with expands set.
  std::string text;
  bool expands = false;  // holds a parameter expansion or $'...' / $"..." quoting
};

// isSegmentSafe removes leading assignments before it scans, so words[0] is the program name and
// the argument checks below start at index 1.
struct SegmentScan {
  std::vector<ShellWord> words;
  bool unquotedRedirect = false;  // a ">" outside quotes: an output redirection in any form
};

bool startsExpansion(char c) {
  // Tells whether the character after "$" begins an expansion. In s/a$/b/ a slash follows, so the
  // "$" is plain text. "(" is not listed because isSegmentSafe has already refused "$(" by then.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         contains("_{@*#?$!-'\"", string_view(&c, 1));
}

SegmentScan scanSegment(string_view seg) {
  // Walks the text once with three quoting states. Adjacent quoted and bare parts join into one
  // word: grep "a b"'c' x gives the words grep, a bc and x.
  SegmentScan scan;
  ShellWord cur;
  // Kept apart from cur.text being empty, because '' and "" are words too; dropping them would
  // shift the positions of the words that follow.
  bool started = false;
  enum { None, Single, Double } state = None;
  auto finish = [&] {
    if (started) scan.words.push_back(std::move(cur));
    // The moved-from word has an unspecified text and may still have expands set, so it is reset
    // before the next one.
    cur = {};
    started = false;
  };
  for (size_t i = 0; i < seg.size(); ++i) {
    char c = seg[i];
    bool hasNext = i + 1 < seg.size();
    if (state == Single) {
      if (c == '\'') {
        state = None;
      } else {
        cur.text += c;
      }
      continue;
    }
    if (state == Double) {
      if (c == '"') {
        state = None;
      } else if (c == '\\' && hasNext && contains("$`\"\\\n", string_view(&seg[i + 1], 1))) {
        // In double quotes the backslash escapes only these few characters: \$ becomes a plain $
        // that does not count as an expansion, while \d keeps its backslash. A backslash before a
        // line break vanishes together with it.
        if (seg[i + 1] != '\n') cur.text += seg[i + 1];
        ++i;
      } else {
        // Inside double quotes $" and $' are not special quoting: in "foo$" the second quote
        // simply closes the string, so neither marks the word as expanding.
        if (c == '$' && hasNext && startsExpansion(seg[i + 1]) && seg[i + 1] != '"' &&
            seg[i + 1] != '\'') {
          cur.expands = true;
        }
        cur.text += c;
      }
      continue;
    }
    if (isBlank(c) || c == '\n' || c == '\r') {
      finish();
      continue;
    }
    started = true;
    if (c == '\'') {
      state = Single;
    } else if (c == '"') {
      state = Double;
    } else if (c == '\\' && hasNext) {
      // Outside quotes the escaped character is taken literally and skipped, so \> is no
      // redirection and \$x no expansion.
      if (seg[i + 1] != '\n') cur.text += seg[i + 1];
      ++i;
    } else {
      if (c == '$' && hasNext && startsExpansion(seg[i + 1])) cur.expands = true;
      if (c == '>') scan.unquotedRedirect = true;
      cur.text += c;
    }
  }
  // The last word has no blank after it to end it. A quote left open ends here as well, with the
  // text read so far.
  finish();
  return scan;
}

bool anyExpands(const std::vector<ShellWord>& words) {
  for (const auto& w : words) {
    if (w.expands) return true;
  }
  return false;
}

// Long options may be abbreviated to any unique prefix, so "--in-pl" is "--in-place".
bool longOptionIs(string_view name, string_view full) {
  // The typed name has to be a prefix of the full one, and the length test keeps a bare "--" from
  // matching every option. Ambiguity is not looked at: for sed, "--f" counts as "--file".
  return name.size() > 2 && full.starts_with(name);
}

string_view longName(string_view word) {
  // Without "=" this is the whole word, so callers take a name shorter than the word as the sign
  // that a value is attached.
  return word.substr(0, word.find('='));
}

// The value of an option that takes one: the rest of the word, or the next word.
std::string optionValue(const std::vector<ShellWord>& words, size_t& i, string_view rest) {
  if (!rest.empty()) return std::string(rest);
  // Moves the caller's index on, so its loop does not read the value as an option or operand. An
  // option in last place gets an empty value.
  if (i + 1 < words.size()) return words[++i].text;
  return {};
}

// --- sed ---------------------------------------------------------------------------------------

// Skips a regular expression or an s/y part ending at the unescaped delimiter; false when it is
// not terminated. A "/" inside a bracket expression does not end it, as in GNU sed.
bool skipDelimited(string_view s, size_t& pos, char delim, bool brackets) {
  // pos must stand just behind the opening delimiter; on success it stands just behind the closing
  // one, ready for the next part.
  while (pos < s.size()) {
    char c = s[pos];
    if (c == '\\') {
      // A backslash at the very end pushes pos past the text, which ends the loop and gives false.
      pos += 2;
      continue;
    }
    if (c == '\n') return false;
    if (brackets && c == '[') {
      size_t j = pos + 1;
      // A "]" straight after "[" or "[^" is a member of the set and does not close it: in "[]/]/"
      // the set holds "]" and "/", and only the last slash is the delimiter.
      if (j < s.size() && s[j] == '^') ++j;
      if (j < s.size() && s[j] == ']') ++j;
      while (j < s.size() && s[j] != ']' && s[j] != '\n') ++j;
      // Without a closing bracket nothing is skipped and "[" is read as an ordinary character.
      if (j < s.size() && s[j] == ']') {
        pos = j + 1;
        continue;
      }
    }
    if (c == delim) {
      ++pos;
      return true;
    }
    ++pos;
  }
  return false;
}

void skipSpaces(string_view s, size_t& pos) {
  while (pos < s.size() && isBlank(s[pos])) ++pos;
}

void skipDigits(string_view s, size_t& pos) {
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
}

void skipToLineEnd(string_view s, size_t& pos, bool semicolonEnds) {
  // Stops on the line break or ";" without consuming it; sedScriptSafe skips separators at the top
  // of its loop.
  while (pos < s.size() && s[pos] != '\n' && !(semicolonEnds && s[pos] == ';')) {
    if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;  // a/i/c text continues after "\"
    ++pos;
  }
}

// One address; false when the text is not a valid one. No address at all is fine.
bool skipAddress(string_view s, size_t& pos) {
  // When no address starts here pos stays as it was, which is how sedScriptSafe tells whether a
  // second one may follow.
  if (pos >= s.size()) return true;
  char c = s[pos];
  if (c >= '0' && c <= '9') {
    skipDigits(s, pos);
    // The "first~step" form, such as 1~2.
    if (pos < s.size() && s[pos] == '~') {
      ++pos;
      skipDigits(s, pos);
    }
    return true;
  }
  if (c == '$') {
    ++pos;
    return true;
  }
  if (c == '/' || c == '\\') {
    char delim = '/';
    // A backslash picks another delimiter: in "\,a/b," it is the comma, so the slash is part of
    // the expression.
    if (c == '\\') {
      if (pos + 1 >= s.size()) return false;
      delim = s[pos + 1];
      ++pos;
    }
    ++pos;
    if (!skipDelimited(s, pos, delim, true)) return false;
    while (pos < s.size() && (s[pos] == 'I' || s[pos] == 'M')) ++pos;
  }
  return true;
}

// Whether a sed script neither writes files nor runs commands (no w, W or e command, no w or e
// flag of s). Anything the scanner does not understand counts as unsafe.
bool sedScriptSafe(string_view s) {
  // Each pass takes one command: separators, addresses, "!", the letter and its arguments. True is
  // returned only when the text ends between commands. In "1,5p;s/a/b/w out" the first pass
  // accepts p, and the second stops at the w flag and refuses.
  size_t pos = 0;
  while (true) {
    while (pos < s.size() && (isBlank(s[pos]) || s[pos] == ';' || s[pos] == '\n')) ++pos;
    if (pos >= s.size()) return true;
    if (s[pos] == '#') {
      skipToLineEnd(s, pos, false);
      continue;
    }
    size_t before = pos;
    if (!skipAddress(s, pos)) return false;
    if (pos != before) {
      skipSpaces(s, pos);
      // A range. Its end may be an ordinary address or a count written as +N or ~N.
      if (pos < s.size() && s[pos] == ',') {
        ++pos;
        skipSpaces(s, pos);
        if (pos < s.size() && (s[pos] == '+' || s[pos] == '~')) {
          ++pos;
          skipDigits(s, pos);
        } else if (!skipAddress(s, pos)) {
          return false;
        }
      }
    }
    skipSpaces(s, pos);
    while (pos < s.size() && s[pos] == '!') {
      ++pos;
      skipSpaces(s, pos);
    }
    // An address or "!" with no command after it is refused.
    if (pos >= s.size()) return false;
    char cmd = s[pos++];
    switch (cmd) {
      // Braces count as commands of one letter, so the contents of a block are checked by the
      // passes that follow: "/x/{p;w out}" goes through "{" and "p" and is refused at "w".
      case '{':
      case '}':
      case '=':
      case 'd':
      case 'D':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'n':
      case 'N':
      case 'p':
      case 'P':
      case 'x':
      case 'z':
      case 'F':
        break;
      case 'l':
      case 'L':
      case 'q':
      case 'Q':
        skipSpaces(s, pos);
        skipDigits(s, pos);
        break;
      case ':':
      case 'b':
      case 't':
      case 'T':
      case 'v':
        skipToLineEnd(s, pos, true);
        break;
      // For these the rest of the line is text or a file name, so ";" does not end them: in "a x;w
      // y" the "w y" is text to append, not a command.
      case 'a':
      case 'i':
      case 'c':
      case 'r':
      case 'R':
        skipToLineEnd(s, pos, false);
        break;
      case 's':
      case 'y': {
        if (pos >= s.size() || s[pos] == '\n' || s[pos] == '\\') return false;
        char delim = s[pos++];
        // Only the first part of s is a regular expression. In its replacement and in both lists
        // of y a "[" has no special meaning, so the delimiter ends them even after one.
        if (!skipDelimited(s, pos, delim, cmd == 's')) return false;
        if (!skipDelimited(s, pos, delim, false)) return false;
        if (cmd == 'y') break;
        while (pos < s.size()) {
          char f = s[pos];
          if (f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' ||
              (f >= '0' && f <= '9')) {
            ++pos;
            continue;
          }
          // Ends the flags and leaves the character to the next pass, so in "s/a/b/ w out" the w
          // is then read as a command and refused.
          if (f == ';' || f == '\n' || f == '}' || f == '#' || isBlank(f)) break;
          return false;  // w, e or something unknown
        }
        break;
      }
      default:
        return false;  // w, W, e, or unknown
    }
  }
}

bool sedSafe(const std::vector<ShellWord>& words) {
  std::vector<std::string> scripts;
  std::vector<std::string> positional;
  bool dashDash = false;
  for (size_t i = 1; i < words.size(); ++i) {
    string_view w = words[i].text;
    // A lone "-" and an empty word count as operands, not options.
    if (dashDash || w.size() < 2 || w[0] != '-') {
      positional.emplace_back(w);
      continue;
    }
    if (w == "--") {
      dashDash = true;
      continue;
    }
    if (w.starts_with("--")) {
      string_view name = longName(w);
      string_view value = name.size() < w.size() ? w.substr(name.size() + 1) : string_view();
      bool hasValue = name.size() < w.size();
      if (longOptionIs(name, "--in-place") || longOptionIs(name, "--file")) return false;
      if (longOptionIs(name, "--expression")) {
        scripts.push_back(hasValue ? std::string(value) : optionValue(words, i, {}));
      } else if (longOptionIs(name, "--line-length") && !hasValue) {
        optionValue(words, i, {});
      }
      continue;
    }
    for (size_t j = 1; j < w.size(); ++j) {
      char c = w[j];
      if (c == 'i' || c == 'f') return false;  // in-place edit; a script we cannot see
      if (c == 'e') {
        // The script is the rest of the cluster or else the next word: "-nep" and "-ne p" both
        // give "p". The scan of the letters must stop here, since what follows is script text.
        scripts.push_back(optionValue(words, i, w.substr(j + 1)));
        break;
      }
      if (c == 'l') {
        optionValue(words, i, w.substr(j + 1));
        break;
      }
    }
  }
  // The first operand is the script only if no option supplied one; otherwise the operands are
  // input files.
  if (scripts.empty() && !positional.empty()) scripts.push_back(positional.front());
  for (const auto& script : scripts) {
    if (!sedScriptSafe(script)) return false;
  }
  return true;
}

// --- awk ---------------------------------------------------------------------------------------

// A print statement piping to a command or writing to a file: "|" or ">" after a print,
// outside string literals. Comparisons after a print are refused too; better safe here.
bool awkProgramSafe(string_view prog) {
  // These constructs are refused wherever they appear in the program, even inside a string
  // literal.
  const auto& p = patterns();
  if (contains(prog, "getline") || contains(prog, "@load") || contains(prog, "@include") ||
      RE2::PartialMatch(prog, p.awkSystem)) {
    return false;
  }
  // Looks from the first "print", which also finds "printf", to the end of the program. "x>y
  // {print x}" passes because its comparison comes earlier, while "{print x} x>y" is refused.
  size_t print = prog.find("print");
  if (print == string_view::npos) return true;
  bool inString = false;
  for (size_t i = print; i < prog.size(); ++i) {
    char c = prog[i];
    if (inString) {
      // The character after a backslash is skipped, so \" does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '|' || c == '>') {
      return false;
    }
  }
  return true;
}

bool awkSafe(const std::vector<ShellWord>& words) {
  std::vector<std::string> programs;
  bool dashDash = false;
  for (size_t i = 1; i < words.size(); ++i) {
    string_view w = words[i].text;
    if (dashDash || w.size() < 2 || w[0] != '-') {
      // An operand is the program text only when no -e or --source came before it.
      if (programs.empty()) programs.emplace_back(w);
      break;  // the rest are files and assignments
    }
    if (w == "--") {
      dashDash = true;
      continue;
    }
    if (w.starts_with("--")) {
      string_view name = longName(w);
      bool hasValue = name.size() < w.size();
      // Program files, extensions and the options that write files.
      for (string_view bad : {"--file", "--exec", "--include", "--load", "--dump-variables",
                              "--profile", "--pretty-print", "--debug"}) {
        // Abbreviations count too, so "--prof" is refused like "--profile".
        if (longOptionIs(name, bad)) return false;
      }
      if (longOptionIs(name, "--source")) {
        programs.push_back(hasValue ? std::string(w.substr(name.size() + 1))
                                    : optionValue(words, i, {}));
      } else if (!hasValue &&
                 (longOptionIs(name, "--field-separator") || longOptionIs(name, "--assign"))) {
        optionValue(words, i, {});
      }
      continue;
    }
    for (size_t j = 1; j < w.size(); ++j) {
      char c = w[j];
      // The short forms of the long options refused above, in the same order.
      if (contains("fEildpoD", string_view(&c, 1))) return false;
      // The rest of the word is a value and not more flags: "-Fo" sets the separator "o" and must
      // not be taken for the refused "o".
      if (c == 'F' || c == 'v') {
        optionValue(words, i, w.substr(j + 1));
        break;
      }
      if (c == 'e') {
        programs.push_back(optionValue(words, i, w.substr(j + 1)));
        break;
      }
    }
  }
  for (const auto& prog : programs) {
    if (!awkProgramSafe(prog)) return false;
  }
  return true;
}

// --- sort, uniq, tree, rg, find ----------------------------------------------------------------

bool sortSafe(const std::vector<ShellWord>& words) {
  for (size_t i = 1; i < words.size(); ++i) {
    string_view w = words[i].text;
    if (w == "--") break;
    // Operands are passed over without ending the scan, because sort also accepts options after
    // file names.
    if (w.size() < 2 || w[0] != '-') continue;
    if (w.starts_with("--")) {
      string_view name = longName(w);
      if (longOptionIs(name, "--output") || longOptionIs(name, "--compress-program")) return false;
      continue;
    }
    for (size_t j = 1; j < w.size(); ++j) {
      char c = w[j];
      if (c == 'o') return false;
      // These take a value, so the letters behind them are not flags: "-to" sets the separator
      // "o", whereas "-uo" holds the output flag and is refused.
      if (contains("ktST", string_view(&c, 1))) {
        optionValue(words, i, w.substr(j + 1));
        break;
      }
    }
  }
  return true;
}

// uniq writes its second operand.
bool uniqSafe(const std::vector<ShellWord>& words) {
  int operands = 0;
  bool dashDash = false;
  for (size_t i = 1; i < words.size(); ++i) {
    string_view w = words[i].text;
    // A lone "-" stands for a standard stream and takes up an operand's place.
    if (dashDash || w == "-" || w.empty() || w[0] != '-') {
      ++operands;
      continue;
    }
    if (w == "--") {
      dashDash = true;
      continue;
    }
    if (w.starts_with("--")) {
      string_view name = longName(w);
      // With "=" the value is already part of the word and the next word must not be skipped.
      if (name.size() == w.size() &&
          (longOptionIs(name, "--skip-fields") || longOptionIs(name, "--skip-chars") ||
           longOptionIs(name, "--check-chars"))) {
        optionValue(words, i, {});
      }
      continue;
    }
    for (size_t j = 1; j < w.size(); ++j) {
      char c = w[j];
      // The value must not count as an operand: in "uniq -f 1 in" the "1" would otherwise make
      // "in" the second one.
      if (c == 'f' || c == 's' || c == 'w') {
        optionValue(words, i, w.substr(j + 1));
        break;
      }
    }
  }
  return operands < 2;
}

// tree -o writes its listing to a file; -R (with -H) writes one into every folder.
bool treeSafe(const std::vector<ShellWord>& words) {
  for (size_t i = 1; i < words.size(); ++i) {
    string_view w = words[i].text;
    if (w == "--") break;
    if (w.size() < 2 || w[0] != '-' || w.starts_with("--")) continue;
    // The letter may stand at any place in a cluster, so "-aR" is refused too. Long options are
    // left out above because a plain one such as "--noreport" also holds an "o".
    if (contains(w, "o") || contains(w, "R")) return false;
  }
  return true;
}

// --pre runs a program on every searched file.
bool rgSafe(const std::vector<ShellWord>& words) {
  for (size_t i = 1; i < words.size(); ++i) {
    string_view w = words[i].text;
    if (w == "--") break;
    // The prefix test also covers "--pre=cmd" written as one word.
    if (w.starts_with("--pre")) return false;
  }
  return true;
}

bool findSafe(string_view text, const std::vector<ShellWord>& words) {
  // This runs on the raw text and the loop on the unquoted words, so an "-exec" broken up by
  // quotes is still found. The prefixes below also take in "-execdir", "-okdir" and "-fprintf".
  if (contains(text, "-exec") || contains(text, "-delete")) return false;
  for (size_t i = 1; i < words.size(); ++i) {
    string_view w = words[i].text;
    for (string_view bad : {"-exec", "-ok", "-delete", "-fprint", "-fls"}) {
      if (w.starts_with(bad)) return false;
    }
  }
  return true;
}

// --- git ---------------------------------------------------------------------------------------

struct GitArgs {
  bool mutating = false;
  bool listing = false;
  int positional = 0;
  std::vector<std::string> operands;
};

// Options of git branch / git tag: which ones change refs, which ones list, which take a value.
GitArgs scanRefCommand(const std::vector<ShellWord>& words, size_t from,
                       std::initializer_list<string_view> mutatingLong, string_view mutatingShort,
                       string_view listingShort) {
  static constexpr string_view kValued[] = {"--contains",  "--no-contains", "--merged",
                                            "--no-merged", "--points-at",   "--sort",
                                            "--format"};
  GitArgs out;
  bool dashDash = false;
  // The callers pass 2 as from, the index behind "git" and the subcommand.
  for (size_t i = from; i < words.size(); ++i) {
    string_view w = words[i].text;
    if (dashDash || w.size() < 2 || w[0] != '-') {
      ++out.positional;
      out.operands.emplace_back(w);
      continue;
    }
    if (w == "--") {
      dashDash = true;
      continue;
    }
    if (w.starts_with("--")) {
      string_view name = longName(w);
      for (string_view bad : mutatingLong) {
        if (longOptionIs(name, bad)) out.mutating = true;
      }
      if (longOptionIs(name, "--list") || longOptionIs(name, "--verify")) out.listing = true;
      if (name.size() == w.size()) {
        for (string_view valued : kValued) {
          // The value is skipped so that it does not count as an operand: "git branch --contains
          // abc" ends with none and is accepted as a listing.
          if (name == valued) {
            optionValue(words, i, {});
            break;
          }
        }
      }
      continue;
    }
    for (size_t j = 1; j < w.size(); ++j) {
      char c = w[j];
      if (contains(mutatingShort, string_view(&c, 1))) out.mutating = true;
      if (contains(listingShort, string_view(&c, 1))) out.listing = true;
      if (c == 'n') break;  // -n<lines> of git tag
    }
  }
  return out;
}

bool gitBranchSafe(const std::vector<ShellWord>& words, size_t from) {
  auto args = scanRefCommand(
      words, from,
      {"--delete", "--move", "--copy", "--force", "--set-upstream-to", "--set-upstream",
       "--unset-upstream", "--edit-description", "--track", "--no-track", "--create-reflog"},
      "dDmMcCfut", "l");
  // An operand is a pattern when listing but a new branch otherwise: "git branch --list x" passes
  // and "git branch x" does not.
  return !args.mutating && (args.positional == 0 || args.listing);
}

bool gitTagSafe(const std::vector<ShellWord>& words, size_t from) {
  // -v verifies the named tag and -n implies a listing, so an operand next to them does not create
  // a tag.
  auto args = scanRefCommand(words, from,
                             {"--annotate", "--sign", "--local-user", "--force", "--delete",
                              "--message", "--file", "--edit", "--create-reflog"},
                             "asufdmFe", "lnv");
  return !args.mutating && (args.positional == 0 || args.listing);
}

bool gitRemoteSafe(const std::vector<ShellWord>& words, size_t from) {
  // The first word that is not an option decides: "git remote add x url" is refused at "add". With
  // options only, as in "git remote -v", it is a plain listing.
  for (size_t i = from; i < words.size(); ++i) {
    string_view w = words[i].text;
    if (!w.empty() && w[0] == '-') continue;
    return w == "show" || w == "get-url";
  }
  return true;
}

bool gitSafe(string_view text, const std::vector<ShellWord>& words) {
  std::string sub = secondWord(text);
  if (sub == "config") {
    return contains(text, "--get") || contains(text, "--list") || contains(text, "-l");
  }
  // The subcommand has to be the second word: "git -C dir log" gives "-C" here and is refused.
  if (!readOnlyGit().contains(sub)) return false;
  if (anyExpands(words)) return false;
  for (const auto& w : words) {
    if (w.text == "--output" || w.text.starts_with("--output=")) return false;
  }
  // The checks below start at index 2, so they depend on words[1] being the subcommand that was
  // looked up.
  if (words.size() < 2 || words[1].text != sub) return false;  // quoting games
  if (sub == "branch") return gitBranchSafe(words, 2);
  if (sub == "tag") return gitTagSafe(words, 2);
  if (sub == "remote") return gitRemoteSafe(words, 2);
  return true;
}

// Variables that make a read-only program load code or run another program.
bool dangerousAssignment(string_view name) {
  // "PATH+=:/x" arrives here as "PATH+", because isSegmentSafe cuts the name at the "="; without
  // the plus it is compared as "PATH".
  if (name.ends_with('+')) name.remove_suffix(1);
  return name.starts_with("LD_") || name.starts_with("GIT_") || name == "PATH" ||
         name == "BASH_ENV";
}

}  // namespace

std::vector<std::string> splitPipeline(std::string_view command) {
  // Quotes and backslashes stay in the pieces, since scanSegment undoes them later and needs to
  // see them. "a && b | c" gives "a ", " b " and " c".
  std::vector<std::string> pieces;
  std::string cur;
  bool inSingle = false;
  bool inDouble = false;
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == '\'' && !inDouble) {
      inSingle = !inSingle;
      cur += c;
      continue;
    }
    if (c == '"' && !inSingle) {
      inDouble = !inDouble;
      cur += c;
      continue;
    }
    if (c == '\\' && !inSingle && i + 1 < command.size()) {
      // The pair is copied whole, so an escaped quote does not toggle the state and an escaped ";"
      // does not split. In single quotes a backslash is an ordinary character.
      cur += c;
      cur += command[++i];
      continue;
    }
    // A line break ends a command as ";" does.
    if (!inSingle && !inDouble && (c == '|' || c == ';' || c == '&' || c == '\n' || c == '\r')) {
      // Takes "||" and "&&" as one separator, so that no empty piece arises between the two
      // characters.
      if ((c == '|' || c == '&') && i + 1 < command.size() && command[i + 1] == c) ++i;
      pieces.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  // After a quote that is never closed, the rest of the command ends up in this one piece.
  if (!cur.empty()) pieces.push_back(std::move(cur));
  return pieces;
}

std::string firstWord(std::string_view text) {
  text = base::TrimSpace(text);
  size_t end = text.find_first_of(" \t");
  return std::string(text.substr(0, end));
}

std::string secondWord(std::string_view text) {
  text = base::TrimSpace(text);
  size_t gap = text.find_first_of(" \t");
  // Text of a single word has no second one and gives an empty string.
  if (gap == string_view::npos) return {};
  string_view rest = base::TrimSpace(text.substr(gap + 1));
  return std::string(rest.substr(0, rest.find_first_of(" \t")));
}

// Expects one piece from splitPipeline. Substitutions and redirections are looked for in the raw
// text first, so they are refused even inside single quotes; then leading assignments are peeled
// off, and last the program and its arguments are checked. A program on none of the lists is
// refused.
bool isSegmentSafe(std::string_view segment) {
  if (contains(segment, "`") || contains(segment, "$(") || contains(segment, "<(") ||
      contains(segment, ">(") || RE2::PartialMatch(segment, patterns().redirect)) {
    return false;
  }

  string_view text = segment;
  // Removes one assignment per pass: "A=1 B='x y' ls -l" becomes "B='x y' ls -l" and then "ls -l".
  while (true) {
    size_t eq = text.find('=');
    if (eq == string_view::npos || eq == 0) break;
    string_view name = text.substr(0, eq);
    // A blank before the "=" means that it belongs to an argument, as in "ls --color=never", and
    // the command starts here.
    if (name.find_first_of(" \t") != string_view::npos) break;
    if (dangerousAssignment(name)) return false;
    string_view rest = base::TrimSpace(text.substr(eq + 1));
    if (!rest.empty() && (rest[0] == '\'' || rest[0] == '"')) {
      size_t close = rest.find(rest[0], 1);
      if (close != string_view::npos) {
        text = base::TrimSpace(rest.substr(close + 1));
        continue;
      }
    }
    size_t gap = rest.find_first_of(" \t");
    if (gap == string_view::npos) return true;  // nothing but assignments
    text = base::TrimSpace(rest.substr(gap + 1));
  }

  // Redirections without a blank before them ("echo hi>out") write files as well.
  SegmentScan scan = scanSegment(text);
  if (scan.unquotedRedirect) return false;

  // Taken from the raw text, so a program name written in quotes is not found in the lists and is
  // refused.
  std::string word = firstWord(text);
  if (word == "env") return scan.words.size() == 1;  // with arguments it runs a program
  if (safeCommands().contains(word)) {
    // These are checked by their arguments; a variable could supply any argument.
    static const std::unordered_set<string_view> argumentChecked = {"sed",  "find", "awk", "sort",
                                                                    "uniq", "tree", "rg"};
    if (argumentChecked.contains(word) && anyExpands(scan.words)) return false;
    if (word == "sed") {
      // The text tests hit " -i" even inside a script, while sedSafe finds the spellings they
      // miss, such as "-ni" or "--in-pl".
      return !contains(text, " -i") && !contains(text, " --in-place") && sedSafe(scan.words);
    }
    if (word == "find") return findSafe(text, scan.words);
    if (word == "awk") {
      return !contains(text, "system(") && !contains(text, "getline") && awkSafe(scan.words);
    }
    if (word == "sort") return sortSafe(scan.words);
    if (word == "uniq") return uniqSafe(scan.words);
    if (word == "tree") return treeSafe(scan.words);
    if (word == "rg") return rgSafe(scan.words);
    return true;
  }
  if (word == "git") return gitSafe(text, scan.words);
  for (string_view prefix : kTestPrefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

bool isCommandSafe(std::string_view command) {
  // Every piece has to pass, so "cat a | tee b" is refused because tee is not on the list.
  for (const auto& piece : splitPipeline(command)) {
    string_view seg = base::TrimSpace(piece);
    // Doubled separators and trailing blanks leave pieces with nothing to run.
    if (seg.empty()) continue;
    if (!isSegmentSafe(seg)) return false;
  }
  return true;
}

std::string checkSystemPaths(std::string_view command) {
  // The two searches are independent: "cat /etc/hosts > out" holds a ">" and a system path and
  // gives the warning, although the path is only read. An empty result means no warning.
  bool writes = false;
  for (string_view ind : kWriteIndicators) {
    if (contains(command, ind)) {
      writes = true;
      break;
    }
  }
  if (!writes) return {};
  for (string_view path : kSystemPaths) {
    if (contains(command, path))
      return fmt::format("warning: command targets system path {}", path);
  }
  return {};
}

CommandVerdict ValidateCommand(std::string_view command, PermissionMode mode) {
  string_view cmd = base::TrimSpace(command);
  if (cmd.empty()) return {};
  bool readOnly = mode == PermissionMode::ReadOnly;
  // Comes before the pattern table, so in read-only mode "rm -rf /" is reported as missing from
  // the allowlist and not as destructive.
  if (readOnly && !isCommandSafe(cmd)) return {"command not in read-only allowlist", true};
  // Runs in every mode, full-auto included. The second value of the verdict is true only in
  // read-only mode; in the others a finding carries its reason with false.
  for (const auto& pattern : patterns().danger) {
    if (RE2::PartialMatch(cmd, *pattern.re)) return {std::string(pattern.reason), readOnly};
  }
  // Full-auto skips just this step: "cp a /etc/b" gets an empty verdict there.
  if (mode != PermissionMode::FullAuto) {
    std::string warning = checkSystemPaths(cmd);
    if (!warning.empty()) return {std::move(warning), readOnly};
  }
  return {};
}

}  // namespace lumect::agent
