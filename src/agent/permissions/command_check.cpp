#include "agent/permissions/command_check.h"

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
  static const std::unordered_set<string_view> set = {
      "cat",      "grep", "rg",    "ls",   "find",     "wc",      "head",    "tail",
      "sort",     "uniq", "diff",  "file", "which",    "whoami",  "pwd",     "echo",
      "printenv", "date", "uname", "du",   "df",       "stat",    "tree",    "jq",
      "awk",      "sed",  "cut",   "tr",   "realpath", "dirname", "basename"};
  return set;
}

// The only variables a command may set, in front of a program or alone (an assignment alone
// stays set in the persistent shell for every later command). Any other can make a read-only
// program load a file or run another program: RIPGREP_CONFIG_PATH gives rg a --pre option,
// LD_PRELOAD, GIT_*, PATH, BASH_ENV, PAGER and many more.
const std::unordered_set<string_view>& harmlessAssignments() {
  static const std::unordered_set<string_view> set = {
      "LANG",        "LANGUAGE",   "LC_ALL",  "LC_COLLATE", "LC_CTYPE", "LC_MESSAGES",
      "LC_MONETARY", "LC_NUMERIC", "LC_TIME", "TZ",         "NO_COLOR", "COLUMNS"};
  return set;
}

const std::unordered_set<string_view>& readOnlyGit() {
  static const std::unordered_set<string_view> set = {
      "status",    "log",      "diff",     "show",  "branch",   "tag",     "remote",  "describe",
      "rev-parse", "rev-list", "shortlog", "blame", "ls-files", "ls-tree", "cat-file"};
  return set;
}

constexpr std::array<string_view, 6> kTestPrefixes = {"go test",   "npm test", "yarn test",
                                                      "pnpm test", "pytest",   "cargo test"};

constexpr std::array<string_view, 10> kSystemPaths = {
    "/etc/", "/usr/", "/System/", "/bin/", "/sbin/", "/boot/", "/lib/", "/var/", "/proc/", "/sys/"};

constexpr std::array<string_view, 10> kWriteIndicators = {
    ">", ">>", "rm ", "mv ", "cp ", "chmod ", "chown ", "install ", "mkdir ", "touch "};

struct DangerPattern {
  std::unique_ptr<RE2> re;
  string_view reason;
};

struct Patterns {
  RE2 redirect{R"((^|[\s\d])>{1,2}\s*[^&])"};
  RE2 awkSystem{R"(\bsystem\s*\()"};
  // Locales whose characters bash reads like ASCII: in others (Shift JIS, Big5, GBK...) a
  // multibyte character can end in the byte of a backslash or a quote.
  RE2 asciiSafeLocale{R"((C|POSIX|[A-Za-z0-9_]*\.(?i:utf-?8)(@[A-Za-z0-9]+)?)?)"};
  std::vector<DangerPattern> danger;

  Patterns() {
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

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

bool contains(string_view text, string_view part) {
  return text.find(part) != string_view::npos;
}

bool oneOf(char c, string_view set) {
  return set.find(c) != string_view::npos;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isNameChar(char c) {
  return isNameStart(c) || isDigit(c);
}

bool isName(string_view s) {
  if (s.empty() || !isNameStart(s[0])) return false;
  for (char c : s) {
    if (!isNameChar(c)) return false;
  }
  return true;
}

// --- reading a command line as bash does -------------------------------------------------------
//
// The reader follows bash's quoting, comments, line continuations, expansions and operators far
// enough to know every simple command and every word a program will receive. Whatever it cannot
// prove inert (command and process substitution, arithmetic, here-documents, translated strings,
// expansions that evaluate or assign, grouping) makes the whole line unsure, and an unsure line
// is never read-only.

// One word of a simple command with its quotes removed.
struct Word {
  std::string text;        // as the program receives it when exact; expansions shown as "$"
  bool exact = true;       // no expansion, glob or brace: the program gets exactly text, once
  bool splits = false;     // an unquoted expansion: may become any number of words
  bool leadKnown = false;  // the first character is a plain one, not '-', '!' or '('
  bool started = false;
  bool leadDecided = false;
  bool nameSoFar = true;   // only unquoted name characters (and '+') so far
  bool digitsOnly = true;  // only unquoted digits so far: a file descriptor before "<" or ">"
  bool assignment = false;
  std::string name;  // the variable an assignment sets

  // Whatever the word becomes, no resulting word can be taken for an option.
  bool optionSafe() const { return exact || (leadKnown && !splits); }
};

struct SimpleCommand {
  std::string source;  // its text, without comments and line continuations
  std::vector<Word> assignments;
  std::vector<Word> words;
  bool writes = false;  // an output redirection, or "<>" (which creates the file)
};

struct CommandLine {
  std::vector<SimpleCommand> commands;  // empty ones between separators included
  bool unsure = false;
};

// Drops the backslash-newline pairs that bash drops before it reads a line: outside single
// quotes, $'...' and comments. "$\<newline>(" is then the "$(" bash sees.
std::string joinContinuedLines(string_view s) {
  std::string out;
  out.reserve(s.size());
  enum { None, Single, Ansi, Double, Comment } state = None;
  bool inWord = false;
  bool dollar = false;  // the previous byte was an unquoted '$' that may open $'...'
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool hasNext = i + 1 < s.size();
    switch (state) {
      case Single:
        out += c;
        if (c == '\'') state = None;
        continue;
      case Ansi:
        out += c;
        if (c == '\\' && hasNext) {
          out += s[++i];
        } else if (c == '\'') {
          state = None;
        }
        continue;
      case Comment:
        out += c;
        if (c == '\n') {
          state = None;
          inWord = false;
        }
        continue;
      case Double:
        if (c == '\\' && hasNext) {
          if (s[i + 1] != '\n') {
            out += c;
            out += s[i + 1];
          }
          ++i;
          continue;
        }
        out += c;
        if (c == '"') state = None;
        continue;
      case None:
        break;
    }
    bool afterDollar = dollar;
    dollar = false;
    if (c == '\\' && hasNext) {
      if (s[i + 1] != '\n') {
        out += c;
        out += s[i + 1];
        inWord = true;
      }
      ++i;
      continue;
    }
    out += c;
    if (c == '\'') {
      state = afterDollar ? Ansi : Single;
      inWord = true;
    } else if (c == '"') {
      state = Double;
      inWord = true;
    } else if (c == '#' && !inWord) {
      state = Comment;
    } else if (isBlank(c) || c == '\n' || oneOf(c, ";&|()<>")) {
      inWord = false;
    } else {
      inWord = true;
      dollar = c == '$' && !afterDollar;  // "$$" is the process id, not a quote opener
    }
  }
  return out;
}

// ${...} without nested quoting or expansion whose operator neither evaluates nor assigns:
// ${name}, ${#name}, defaults, alternatives, errors, pattern removal and replacement, case
// changes. Refused: ${!...} (indirection evaluates subscripts), ${name@...} (a prompt
// transformation runs command substitutions), offsets and subscripts (arithmetic), ${name=...}
// and ${name:=...} (assignments).
bool inertBraceExpansion(string_view body) {
  if (body.empty() || body[0] == '!') return false;
  bool length = body[0] == '#';
  if (length && body.size() == 1) return true;  // ${#}
  size_t p = length ? 1 : 0;
  if (p < body.size() && isNameStart(body[p])) {
    while (p < body.size() && isNameChar(body[p])) ++p;
  } else if (p < body.size() && isDigit(body[p])) {
    while (p < body.size() && isDigit(body[p])) ++p;
  } else if (p < body.size() && oneOf(body[p], "@*#?-$")) {
    ++p;
  } else {
    return false;
  }
  string_view rest = body.substr(p);
  if (rest.empty()) return true;
  if (length) return false;
  static constexpr string_view kOperators[] = {":-", ":+", ":?", "##", "%%", "//", "/#", "/%", "^^",
                                               ",,", "-",  "+",  "?",  "#",  "%",  "/",  "^",  ","};
  for (string_view op : kOperators) {
    if (rest.starts_with(op)) {
      return rest.substr(op.size()).find_first_of("$`'\"\\{") == string_view::npos;
    }
  }
  return false;
}

class Reader {
 public:
  explicit Reader(string_view text) : s_(joinContinuedLines(text)) {}

  CommandLine Read() {
    // bash drops NUL bytes before it reads, so "\0#" would be a comment to it but not here.
    if (s_.find('\0') != std::string::npos) line_.unsure = true;
    while (i_ < s_.size()) step();
    endWord();
    cmd_.source += s_.substr(pieceStart_);
    if (!cmd_.source.empty()) line_.commands.push_back(std::move(cmd_));
    return std::move(line_);
  }

 private:
  char at(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

  void step() {
    char c = s_[i_];
    char next = at(i_ + 1);
    if (isBlank(c)) {
      endWord();
      ++i_;
      return;
    }
    if (c == '#' && !word_.started) {
      comment();
      return;
    }
    switch (c) {
      case '\n':
        endCommand(i_, i_ + 1);
        return;
      case '\\':
        // A backslash at the very end stays itself.
        literal(i_ + 1 < s_.size() ? next : c, true);
        i_ += i_ + 1 < s_.size() ? 2 : 1;
        return;
      case '\'':
        singleQuoted();
        return;
      case '"':
        ++i_;
        doubleQuoted();
        return;
      case '$':
        dollar(false);
        return;
      case '|':
        endCommand(i_, i_ + (next == '|' || next == '&' ? 2 : 1));
        return;
      case '&':
        if (next == '>') {  // &> and &>> send both outputs to a file
          redirection(next == '>' && at(i_ + 2) == '>' ? 3 : 2, true);
        } else {
          endCommand(i_, i_ + (next == '&' ? 2 : 1));
        }
        return;
      case ';':
        if (next == ';' || next == '&') line_.unsure = true;  // case-clause terminators
        endCommand(i_, i_ + 1);
        return;
      case '<':
        if (next == '<' && at(i_ + 2) == '<') {
          redirection(3, false);  // a here-string: its word is read like any other
        } else if (next == '<') {
          line_.unsure = true;  // a here-document: its body is not a command line
          redirection(2, false);
        } else if (next == '(') {
          line_.unsure = true;  // process substitution
          literal(c, false);
          ++i_;
        } else {
          redirection(next == '>' || next == '&' ? 2 : 1, next == '>');
        }
        return;
      case '>':
        if (next == '(') {
          line_.unsure = true;
          literal(c, false);
          ++i_;
        } else {
          redirection(next == '>' || next == '|' || next == '&' ? 2 : 1, true);
        }
        return;
      case '`':  // command substitution
      case '(':  // subshells, functions, arrays, extended globs
      case ')':
      case '\r':  // part of a word for bash, but it hides text when the command is shown
        line_.unsure = true;
        literal(c, false);
        ++i_;
        return;
      default:
        literal(c, false);
        ++i_;
    }
  }

  void literal(char c, bool quoted) {
    Word& w = word_;
    bool wordStart = !w.started;
    w.started = true;
    bool glob = !quoted && oneOf(c, "*?[");
    bool brace = !quoted && c == '{';
    bool tilde = !quoted && c == '~' && wordStart;
    if (glob || brace || tilde) w.exact = false;
    if (!w.leadDecided) {
      w.leadDecided = true;
      w.leadKnown = !glob && !brace && !oneOf(c, "-!(");
    }
    if (!w.assignment) {
      if (!quoted && c == '=' && w.nameSoFar) {
        string_view name = w.text;
        if (name.ends_with('+')) name.remove_suffix(1);  // NAME+=value
        if (isName(name)) {
          w.assignment = true;
          w.name = std::string(name);
        }
      }
      if (quoted || !(isNameChar(c) || c == '+')) w.nameSoFar = false;
    }
    if (quoted || !isDigit(c)) w.digitsOnly = false;
    w.text += c;
  }

  // An expansion whose value is not known here.
  void expansion(bool quoted) {
    Word& w = word_;
    w.started = true;
    w.exact = false;
    if (!quoted) w.splits = true;
    if (!w.leadDecided) {
      w.leadDecided = true;
      w.leadKnown = false;
    }
    w.nameSoFar = false;
    w.digitsOnly = false;
    w.text += '$';
  }

  void singleQuoted() {
    word_.started = true;
    size_t close = s_.find('\'', i_ + 1);
    if (close == std::string::npos) {
      line_.unsure = true;
      close = s_.size();
    }
    for (size_t j = i_ + 1; j < close; ++j) literal(s_[j], true);
    i_ = std::min(close + 1, s_.size());
  }

  // i_ is just past the opening quote.
  void doubleQuoted() {
    word_.started = true;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\' && oneOf(at(i_ + 1), "$`\"\\")) {
        literal(s_[i_ + 1], true);
        i_ += 2;
      } else if (c == '$') {
        dollar(true);
      } else {
        if (c == '`') line_.unsure = true;
        literal(c, true);
        ++i_;
      }
    }
    line_.unsure = true;  // not closed
  }

  void dollar(bool quoted) {
    char next = at(i_ + 1);
    if (!quoted && next == '\'') {
      ansiQuoted();
    } else if (!quoted && next == '"') {
      // A translated string is looked up in a message catalogue, and the translation is
      // expanded again.
      line_.unsure = true;
      i_ += 2;
      doubleQuoted();
    } else if (next == '(' || next == '[') {
      line_.unsure = true;  // command substitution or arithmetic
      literal('$', quoted);
      ++i_;
    } else if (next == '{') {
      size_t close = s_.find('}', i_ + 2);
      if (close == std::string::npos ||
          !inertBraceExpansion(string_view(s_).substr(i_ + 2, close - i_ - 2))) {
        line_.unsure = true;
      }
      expansion(quoted);
      i_ = close == std::string::npos ? s_.size() : close + 1;
    } else if (isNameStart(next)) {
      expansion(quoted);
      i_ += 2;
      while (i_ < s_.size() && isNameChar(s_[i_])) ++i_;
    } else if (isDigit(next) || (next != '\0' && oneOf(next, "@*#?-$!"))) {
      expansion(quoted);
      i_ += 2;
    } else {
      literal('$', quoted);
      ++i_;
    }
  }

  // $'...': backslash escapes make bytes the reader does not decode.
  void ansiQuoted() {
    word_.started = true;
    std::string text;
    bool escapes = false;
    size_t j = i_ + 2;
    while (j < s_.size() && s_[j] != '\'') {
      if (s_[j] == '\\' && j + 1 < s_.size()) {
        escapes = true;
        j += 2;
        continue;
      }
      text += s_[j++];
    }
    if (j >= s_.size()) line_.unsure = true;
    i_ = std::min(j + 1, s_.size());
    if (escapes) {
      expansion(true);
    } else {
      for (char c : text) literal(c, true);
    }
  }

  void comment() {
    cmd_.source += s_.substr(pieceStart_, i_ - pieceStart_);
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    pieceStart_ = i_;
  }

  // An operator of opLength bytes at i_ that redirects; the word that follows is its target.
  void redirection(size_t opLength, bool writes) {
    if (word_.started && word_.digitsOnly) {
      word_ = {};  // "2>": the number is the redirected descriptor, not a word
    } else if (word_.started && word_.text.starts_with('{') && word_.text.ends_with('}')) {
      line_.unsure = true;  // "{name}>" assigns a descriptor number to a variable
    }
    endWord();
    if (writes) cmd_.writes = true;
    target_ = true;
    i_ += opLength;
  }

  void endWord() {
    if (!word_.started) return;
    if (target_) {
      target_ = false;
    } else if (word_.assignment && cmd_.words.empty()) {
      cmd_.assignments.push_back(std::move(word_));
    } else {
      cmd_.words.push_back(std::move(word_));
    }
    word_ = {};
  }

  // Ends the current simple command at a separator spanning [begin, end).
  void endCommand(size_t begin, size_t end) {
    endWord();
    target_ = false;
    cmd_.source += s_.substr(pieceStart_, begin - pieceStart_);
    line_.commands.push_back(std::move(cmd_));
    cmd_ = {};
    pieceStart_ = end;
    i_ = end;
  }

  std::string s_;
  size_t i_ = 0;
  size_t pieceStart_ = 0;
  CommandLine line_;
  SimpleCommand cmd_;
  Word word_;
  bool target_ = false;  // the next word is a redirection's target
};

CommandLine readCommandLine(string_view text) {
  return Reader(text).Read();
}

// Long options may be abbreviated to any unique prefix, so "--in-pl" is "--in-place".
bool longOptionIs(string_view name, string_view full) {
  return name.size() > 2 && full.starts_with(name);
}

string_view longName(string_view word) {
  return word.substr(0, word.find('='));
}

// The value of an option that takes one: the rest of the word, or the next word.
struct OptionValue {
  std::string text;
  bool exact = true;
};
OptionValue optionValue(const std::vector<Word>& words, size_t& i, string_view rest) {
  if (!rest.empty()) return {std::string(rest), words[i].exact};
  if (i + 1 < words.size()) {
    ++i;
    return {words[i].text, words[i].exact};
  }
  return {};
}

// --- sed ---------------------------------------------------------------------------------------

// Skips a regular expression or an s/y part ending at the unescaped delimiter; false when it is
// not terminated. A "/" inside a bracket expression does not end it, as in GNU sed.
bool skipDelimited(string_view s, size_t& pos, char delim, bool brackets) {
  while (pos < s.size()) {
    char c = s[pos];
    if (c == '\\') {
      pos += 2;
      continue;
    }
    if (c == '\n') return false;
    if (brackets && c == '[') {
      size_t j = pos + 1;
      if (j < s.size() && s[j] == '^') ++j;
      if (j < s.size() && s[j] == ']') ++j;
      while (j < s.size() && s[j] != ']' && s[j] != '\n') ++j;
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
  while (pos < s.size() && s[pos] != '\n' && !(semicolonEnds && s[pos] == ';')) {
    if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;  // a/i/c text continues after "\"
    ++pos;
  }
}

// One address; false when the text is not a valid one. No address at all is fine.
bool skipAddress(string_view s, size_t& pos) {
  if (pos >= s.size()) return true;
  char c = s[pos];
  if (c >= '0' && c <= '9') {
    skipDigits(s, pos);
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
    if (pos >= s.size()) return false;
    char cmd = s[pos++];
    switch (cmd) {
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

// Every script must be known as written: a script made by an expansion could hold anything.
bool sedSafe(const std::vector<Word>& words) {
  std::vector<OptionValue> scripts;
  std::vector<OptionValue> positional;
  bool dashDash = false;
  for (size_t i = 1; i < words.size(); ++i) {
    string_view w = words[i].text;
    if (dashDash || w.size() < 2 || w[0] != '-') {
      positional.push_back({std::string(w), words[i].exact});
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
        scripts.push_back(hasValue ? OptionValue{std::string(value), words[i].exact}
                                   : optionValue(words, i, {}));
      } else if (longOptionIs(name, "--line-length") && !hasValue) {
        optionValue(words, i, {});
      }
      continue;
    }
    for (size_t j = 1; j < w.size(); ++j) {
      char c = w[j];
      if (c == 'i' || c == 'f') return false;  // in-place edit; a script we cannot see
      if (c == 'e') {
        scripts.push_back(optionValue(words, i, w.substr(j + 1)));
        break;
      }
      if (c == 'l') {
        optionValue(words, i, w.substr(j + 1));
        break;
      }
    }
  }
  if (scripts.empty() && !positional.empty()) scripts.push_back(positional.front());
  for (const auto& script : scripts) {
    if (!script.exact || !sedScriptSafe(script.text)) return false;
  }
  return true;
}

// --- awk ---------------------------------------------------------------------------------------

// Whether an awk program neither pipes nor writes: no "|" or ">" that redirects a print or
// printf, read with the program's strings, regular expressions and comments tracked from its
// first character, so that a "print" inside a string starts nothing and a "|" inside one ends
// nothing. Within a print statement, outside parentheses, ">" and "|" redirect; elsewhere ">" is
// a comparison, and a lone "|" (a command piped into getline) is refused. Where a "/" could start
// a regular expression or divide and the scanner cannot tell, the program is refused.
bool awkProgramSafe(string_view prog) {
  const auto& p = patterns();
  // "@" starts the directives that load programs and extensions and the indirect calls, which
  // reach system() under another name.
  if (contains(prog, "getline") || contains(prog, "@") || RE2::PartialMatch(prog, p.awkSystem)) {
    return false;
  }
  // What the previous token was, which decides whether "/" divides or starts a regex.
  enum class Prev { None, Operand, Increment };
  Prev prev = Prev::None;
  bool inPrint = false;
  int printDepth = 0;  // parentheses open since the print began
  size_t i = 0;
  const size_t n = prog.size();
  // Whether each open parenthesis belongs to an if, while or for: after its ")" a statement,
  // which may be a regex, begins; after any other ")" a "/" divides.
  std::vector<bool> parens;
  bool afterControl = false;
  // Skips a literal closed by the delimiter; false when the line or the program ends first. In
  // a regex a "/" inside brackets is refused: awks differ on whether it ends the regex.
  auto skipLiteral = [&](char delim) {
    bool inBrackets = false;
    for (++i; i < n; ++i) {
      char c = prog[i];
      if (c == '\\') {
        ++i;
      } else if (c == '\n') {
        return false;
      } else if (delim == '/' && c == '[') {
        inBrackets = true;
      } else if (inBrackets && c == ']') {
        inBrackets = false;
      } else if (c == delim) {
        if (inBrackets) return false;
        ++i;
        return true;
      }
    }
    return false;
  };
  while (i < n) {
    char c = prog[i];
    if (c == '"') {
      if (!skipLiteral('"')) return false;
      prev = Prev::Operand;
      continue;
    }
    if (c == '/') {
      if (prev == Prev::Increment) return false;
      if (prev == Prev::Operand) {
        ++i;  // division
        if (i < n && prog[i] == '=') ++i;
        prev = Prev::None;
        continue;
      }
      if (!skipLiteral('/')) return false;
      prev = Prev::Operand;
      continue;
    }
    if (c == '#') {
      while (i < n && prog[i] != '\n') ++i;
      continue;
    }
    if (c == '\\') {  // a line continued; a backslash before anything else is not known
      if (i + 1 >= n || prog[i + 1] != '\n') return false;
      i += 2;
      continue;
    }
    const bool control = afterControl;
    if (c != ' ' && c != '\t') afterControl = false;
    if (isNameStart(c)) {
      size_t from = i;
      while (i < n && isNameChar(prog[i])) ++i;
      string_view word = prog.substr(from, i - from);
      afterControl = word == "if" || word == "while" || word == "for";
      if (word == "print" || word == "printf") {
        inPrint = true;
        printDepth = 0;
        prev = Prev::None;
      } else {
        // Keywords after which an expression (and so a regex) may follow.
        static const std::unordered_set<string_view> keywords = {
            "in", "return", "case", "do", "else", "if", "while", "for", "delete", "exit"};
        prev = keywords.contains(word) ? Prev::None : Prev::Operand;
      }
      continue;
    }
    if (isDigit(c) || (c == '.' && i + 1 < n && isDigit(prog[i + 1]))) {
      while (i < n && (isNameChar(prog[i]) || prog[i] == '.')) ++i;
      prev = Prev::Operand;
      continue;
    }
    ++i;
    switch (c) {
      case '|':
        // "||" is a logical or outside a print; any other "|" pipes.
        if (inPrint || i >= n || prog[i] != '|') return false;
        ++i;
        prev = Prev::None;
        break;
      case '>':
        if (inPrint && printDepth == 0) return false;
        prev = Prev::None;
        break;
      case '(':
        if (inPrint) ++printDepth;
        parens.push_back(control);
        prev = Prev::None;
        break;
      case ')': {
        if (inPrint && printDepth > 0) --printDepth;
        const bool closesControl = !parens.empty() && parens.back();
        if (!parens.empty()) parens.pop_back();
        prev = closesControl ? Prev::None : Prev::Operand;
        break;
      }
      case ']':
      case '$':
        prev = c == ']' ? Prev::Operand : Prev::None;
        break;
      case '+':
      case '-':
        if (i < n && prog[i] == c) {
          ++i;
          prev = Prev::Increment;
        } else {
          prev = Prev::None;
        }
        break;
      case ';':
      case '\n':
      case '{':
      case '}':
        if (printDepth == 0) inPrint = false;
        prev = Prev::None;
        break;
      case ' ':
      case '\t':
      case '\r':
        break;  // blanks keep what came before
      default:
        prev = Prev::None;
        break;
    }
  }
  return true;
}

// The options and the program must be known as written; the operands after the program are
// files and assignments, whatever they expand to.
bool awkSafe(const std::vector<Word>& words) {
  std::vector<OptionValue> programs;
  bool dashDash = false;
  for (size_t i = 1; i < words.size(); ++i) {
    if (!words[i].exact) return false;
    string_view w = words[i].text;
    if (dashDash || w.size() < 2 || w[0] != '-') {
      if (programs.empty()) programs.push_back({std::string(w), true});
      break;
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
        if (longOptionIs(name, bad)) return false;
      }
      if (longOptionIs(name, "--source")) {
        programs.push_back(hasValue ? OptionValue{std::string(w.substr(name.size() + 1)), true}
                                    : optionValue(words, i, {}));
      } else if (!hasValue &&
                 (longOptionIs(name, "--field-separator") || longOptionIs(name, "--assign"))) {
        optionValue(words, i, {});
      }
      continue;
    }
    for (size_t j = 1; j < w.size(); ++j) {
      char c = w[j];
      // Program files, extensions, output files, and -W (mawk's "-W exec file").
      if (contains("fEildpoDW", string_view(&c, 1))) return false;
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
    if (!prog.exact || !awkProgramSafe(prog.text)) return false;
  }
  return true;
}

// --- sort, uniq, tree, rg, find ----------------------------------------------------------------

bool sortSafe(const std::vector<Word>& words) {
  for (size_t i = 1; i < words.size(); ++i) {
    string_view w = words[i].text;
    if (w == "--") break;
    if (w.size() < 2 || w[0] != '-') continue;
    if (w.starts_with("--")) {
      string_view name = longName(w);
      if (longOptionIs(name, "--output") || longOptionIs(name, "--compress-program")) return false;
      continue;
    }
    for (size_t j = 1; j < w.size(); ++j) {
      char c = w[j];
      if (c == 'o') return false;
      if (contains("ktST", string_view(&c, 1))) {
        optionValue(words, i, w.substr(j + 1));
        break;
      }
    }
  }
  return true;
}

// uniq writes its second operand.
bool uniqSafe(const std::vector<Word>& words) {
  int operands = 0;
  bool dashDash = false;
  for (size_t i = 1; i < words.size(); ++i) {
    string_view w = words[i].text;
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
      if (name.size() == w.size() &&
          (longOptionIs(name, "--skip-fields") || longOptionIs(name, "--skip-chars") ||
           longOptionIs(name, "--check-chars"))) {
        optionValue(words, i, {});
      }
      continue;
    }
    for (size_t j = 1; j < w.size(); ++j) {
      char c = w[j];
      if (c == 'f' || c == 's' || c == 'w') {
        optionValue(words, i, w.substr(j + 1));
        break;
      }
    }
  }
  return operands < 2;
}

// tree -o writes its listing to a file; -R (with -H) writes one into every folder.
bool treeSafe(const std::vector<Word>& words) {
  for (size_t i = 1; i < words.size(); ++i) {
    string_view w = words[i].text;
    if (w == "--") break;
    if (w.size() < 2 || w[0] != '-' || w.starts_with("--")) continue;
    if (contains(w, "o") || contains(w, "R")) return false;
  }
  return true;
}

// --pre runs a program on every searched file, --hostname-bin runs one for hyperlinks.
bool rgSafe(const std::vector<Word>& words) {
  for (size_t i = 1; i < words.size(); ++i) {
    string_view w = words[i].text;
    if (w == "--") break;
    if (w.starts_with("--pre") || w.starts_with("--hostname-bin")) return false;
  }
  return true;
}

// Whether no word before "--" is the long option or holds the short letter among its bundled
// short options; a letter of valueLetters takes the rest of its word as its value.
bool lacksOption(const std::vector<Word>& words, string_view longOption, char letter,
                 const char* valueLetters) {
  for (size_t i = 1; i < words.size(); ++i) {
    string_view w = words[i].text;
    if (w == "--") break;
    if (w.size() < 2 || w[0] != '-') continue;
    if (w.starts_with("--")) {
      if (longOptionIs(longName(w), longOption)) return false;
      continue;
    }
    for (size_t j = 1; j < w.size(); ++j) {
      if (w[j] == letter) return false;
      if (oneOf(w[j], valueLetters)) break;
    }
  }
  return true;
}

// -C (--compile) writes a compiled magic file next to the one it reads.
bool fileSafe(const std::vector<Word>& words) {
  return lacksOption(words, "--compile", 'C', "efFmP");
}

// -s (--set) sets the system clock.
bool dateSafe(const std::vector<Word>& words) {
  return lacksOption(words, "--set", 's', "dfrI");
}

bool findSafe(string_view text, const std::vector<Word>& words) {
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
GitArgs scanRefCommand(const std::vector<Word>& words, size_t from,
                       std::initializer_list<string_view> mutatingLong, string_view mutatingShort,
                       string_view listingShort) {
  static constexpr string_view kValued[] = {"--contains",  "--no-contains", "--merged",
                                            "--no-merged", "--points-at",   "--sort",
                                            "--format"};
  GitArgs out;
  bool dashDash = false;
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

bool gitBranchSafe(const std::vector<Word>& words, size_t from) {
  auto args = scanRefCommand(
      words, from,
      {"--delete", "--move", "--copy", "--force", "--set-upstream-to", "--set-upstream",
       "--unset-upstream", "--edit-description", "--track", "--no-track", "--create-reflog"},
      "dDmMcCfut", "l");
  return !args.mutating && (args.positional == 0 || args.listing);
}

bool gitTagSafe(const std::vector<Word>& words, size_t from) {
  auto args = scanRefCommand(words, from,
                             {"--annotate", "--sign", "--local-user", "--force", "--delete",
                              "--message", "--file", "--edit", "--create-reflog"},
                             "asufdmFe", "lnv");
  return !args.mutating && (args.positional == 0 || args.listing);
}

bool gitRemoteSafe(const std::vector<Word>& words, size_t from) {
  for (size_t i = from; i < words.size(); ++i) {
    string_view w = words[i].text;
    if (!w.empty() && w[0] == '-') continue;
    return w == "show" || w == "get-url";
  }
  return true;
}

// git config only reads with a reading action, and never with one that writes or edits;
// abbreviated long options count.
bool gitConfigSafe(const std::vector<Word>& words, size_t from) {
  static constexpr string_view kWriting[] = {"--add",       "--replace-all",    "--unset",
                                             "--unset-all", "--rename-section", "--remove-section",
                                             "--edit"};
  static constexpr string_view kReading[] = {"--get",          "--get-all",   "--get-regexp",
                                             "--get-urlmatch", "--get-color", "--get-colorbool",
                                             "--list"};
  bool reading = false;
  for (size_t i = from; i < words.size(); ++i) {
    if (!words[i].exact) return false;
    string_view w = words[i].text;
    if (w.starts_with("--")) {
      string_view name = longName(w);
      for (string_view bad : kWriting) {
        if (longOptionIs(name, bad)) return false;
      }
      for (string_view good : kReading) {
        if (name == good) reading = true;
      }
      continue;
    }
    if (w.size() < 2 || w[0] != '-') continue;
    for (size_t j = 1; j < w.size(); ++j) {
      if (w[j] == 'e') return false;
      if (w[j] == 'l') reading = true;
      if (w[j] == 'f' || w[j] == 't') break;  // the rest is the option's value
    }
  }
  return reading;
}

bool gitSafe(const std::vector<Word>& words) {
  if (words.size() < 2 || !words[1].exact) return false;
  const std::string& sub = words[1].text;
  if (sub == "config") return gitConfigSafe(words, 2);
  if (!readOnlyGit().contains(sub)) return false;
  for (size_t i = 2; i < words.size(); ++i) {
    if (!words[i].optionSafe()) return false;
    const std::string& w = words[i].text;
    if (w == "--output" || w.starts_with("--output=")) return false;  // writes the diff to a file
    // These run programs the repository's configuration names (filters, an external diff).
    if (w.starts_with("--")) {
      string_view name = longName(w);
      if ((name.size() > 6 && longOptionIs(name, "--textconv")) ||
          longOptionIs(name, "--ext-diff") || longOptionIs(name, "--filters")) {
        return false;
      }
    }
  }
  if (sub == "branch") return gitBranchSafe(words, 2);
  if (sub == "tag") return gitTagSafe(words, 2);
  if (sub == "remote") return gitRemoteSafe(words, 2);
  return true;
}

// Whether one simple command only reads; text is its source, for the plain-text checks.
bool commandSafe(const SimpleCommand& cmd, string_view text) {
  if (cmd.writes) return false;
  for (const auto& a : cmd.assignments) {
    if (!harmlessAssignments().contains(a.name)) return false;
    // The shell itself reads the commands that follow in the locale set here.
    if (a.name.starts_with("L") && a.name != "LANGUAGE") {
      string_view value = string_view(a.text).substr(a.name.size());
      if (!a.exact || !value.starts_with('=') ||
          !RE2::FullMatch(value.substr(1), patterns().asciiSafeLocale)) {
        return false;
      }
    }
  }
  const auto& words = cmd.words;
  if (words.empty()) return true;  // assignments (or input redirections) alone
  if (!words[0].exact) return false;
  const std::string& program = words[0].text;
  if (program == "env") return words.size() == 1;  // with arguments it runs a program
  if (safeCommands().contains(program)) {
    // These are judged by their options; an expansion or a glob could supply any option.
    static const std::unordered_set<string_view> argumentChecked = {"sed",  "find", "sort", "uniq",
                                                                    "tree", "rg",   "file", "date"};
    if (argumentChecked.contains(program)) {
      for (const auto& w : words) {
        // uniq writes its second operand, so even the number of words must be known.
        if (!(program == "uniq" ? w.exact : w.optionSafe())) return false;
      }
    }
    if (program == "sed") {
      return !contains(text, " -i") && !contains(text, " --in-place") && sedSafe(words);
    }
    if (program == "find") return findSafe(text, words);
    if (program == "awk") {
      return !contains(text, "system(") && !contains(text, "getline") && awkSafe(words);
    }
    if (program == "sort") return sortSafe(words);
    if (program == "uniq") return uniqSafe(words);
    if (program == "tree") return treeSafe(words);
    if (program == "rg") return rgSafe(words);
    if (program == "file") return fileSafe(words);
    if (program == "date") return dateSafe(words);
    return true;
  }
  if (program == "git") return gitSafe(words);
  std::string joined;
  for (const auto& w : words) {
    if (!joined.empty()) joined += ' ';
    joined += w.text;
  }
  for (string_view prefix : kTestPrefixes) {
    if (joined.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> splitPipeline(std::string_view command) {
  std::vector<std::string> pieces;
  for (auto& cmd : readCommandLine(command).commands) pieces.push_back(std::move(cmd.source));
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
  if (gap == string_view::npos) return {};
  string_view rest = base::TrimSpace(text.substr(gap + 1));
  return std::string(rest.substr(0, rest.find_first_of(" \t")));
}

bool isSegmentSafe(std::string_view segment) {
  if (contains(segment, "`") || contains(segment, "$(") || contains(segment, "<(") ||
      contains(segment, ">(") || RE2::PartialMatch(segment, patterns().redirect)) {
    return false;
  }
  CommandLine line = readCommandLine(segment);
  if (line.unsure || line.commands.size() != 1) return false;
  return commandSafe(line.commands.front(), segment);
}

bool isCommandSafe(std::string_view command) {
  CommandLine line = readCommandLine(command);
  if (line.unsure) return false;
  for (const auto& cmd : line.commands) {
    string_view seg = base::TrimSpace(cmd.source);
    if (seg.empty()) continue;
    if (!isSegmentSafe(seg)) return false;
  }
  return true;
}

std::string checkSystemPaths(std::string_view command) {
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

void PrepareCommandChecks() {
  patterns();
}

CommandVerdict ValidateCommand(std::string_view command, PermissionMode mode) {
  string_view cmd = base::TrimSpace(command);
  if (cmd.empty()) return {};
  bool readOnly = mode == PermissionMode::ReadOnly;
  if (readOnly && !isCommandSafe(cmd)) return {"command not in read-only allowlist", true};
  for (const auto& pattern : patterns().danger) {
    if (RE2::PartialMatch(cmd, *pattern.re)) return {std::string(pattern.reason), readOnly};
  }
  if (mode != PermissionMode::FullAuto) {
    std::string warning = checkSystemPaths(cmd);
    if (!warning.empty()) return {std::move(warning), readOnly};
  }
  return {};
}

}  // namespace lumect::agent
