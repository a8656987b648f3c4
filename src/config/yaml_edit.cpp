/*
 * Sets top-level scalar keys in YAML text while keeping the user's comments and layout where it
 * can. SetTopLevelScalars parses the text first, then lets EditLines change single lines without a
 * real YAML parser. Verify parses the outcome and compares it with the original entries plus the
 * wanted values. If that check fails, the parsed tree is changed and written out instead, and
 * checked in the same way. Text is returned only after it has passed Verify, so the line editor
 * may be simple and give up on unusual layouts.
 */
#include "config/yaml_edit.h"

#include "base/yaml.h"

namespace lumect::config {
namespace {

// Parses the first document; an empty one is an empty mapping.
base::Result<YAML::Node> ParseRoot(std::string_view text) {
  LUMECT_TRY_ASSIGN(YAML::Node root, base::yaml::Load(text));
  // An empty mapping lets keys be added to an empty file just as to one with content.
  if (!root.IsDefined() || root.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!root.IsMap())
    return base::Fail(base::Error("config must be a mapping", base::ErrorKind::Invalid));
  return root;
}

// Writes a node in yaml-cpp's own layout, without source comments, so Verify can compare whole
// subtrees as strings.
std::string NodeText(const YAML::Node& n) {
  YAML::Emitter out;
  out << n;
  return out.c_str();
}

// The key a top-level mapping line starts with, and where its ":" is; nullopt for anything else.
struct KeyLine {
  std::string key;
  size_t colon;
};

std::optional<KeyLine> ParseKeyLine(std::string_view line) {
  if (line.empty()) return std::nullopt;
  char c = line.front();
  // These characters mark an indented line, a comment, a list item or other YAML syntax, not a
  // plain key at column 0.
  if (c == ' ' || c == '\t' || c == '#' || c == '-' || c == '{' || c == '[' || c == '?' ||
      c == '&' || c == '*' || c == '!' || c == '|' || c == '>' || c == '%' || c == '@' ||
      c == '`') {
    return std::nullopt;
  }
  std::string key;
  size_t i = 0;
  if (c == '"' || c == '\'') {
    size_t end = line.find(c, 1);
    // Escapes in quoted keys are rare in this file; leave such lines to the fallback.
    if (end == std::string_view::npos) return std::nullopt;
    key = std::string(line.substr(1, end - 1));
    if (key.find('\\') != std::string::npos || key.find(c) != std::string::npos)
      return std::nullopt;
    i = end + 1;
    // For the line "a b": 1 with its quotes, the key is a b and the colon is at index 5.
    if (i >= line.size() || line[i] != ':') return std::nullopt;
  } else {
    for (; i < line.size(); ++i) {
      if (line[i] == ':' && (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t'))
        break;
      // A "#" after a blank starts a comment, and a colon beyond it belongs to no key.
      if (line[i] == '#' && i > 0 && (line[i - 1] == ' ' || line[i - 1] == '\t'))
        return std::nullopt;
    }
    if (i >= line.size()) return std::nullopt;
    std::string_view k = line.substr(0, i);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.remove_suffix(1);
    key = std::string(k);
  }
  if (i + 1 < line.size() && line[i + 1] != ' ' && line[i + 1] != '\t') return std::nullopt;
  return KeyLine{std::move(key), i};
}

// The comment that follows a one-line value, with the blanks before it ("  # note"), or "".
std::string TrailingComment(std::string_view rest) {
  size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  // A quoted value is stepped over first, because a "#" inside it starts no comment. Double quotes
  // escape with a backslash, single quotes by doubling.
  if (i < rest.size() && (rest[i] == '"' || rest[i] == '\'')) {
    char q = rest[i];
    for (++i; i < rest.size(); ++i) {
      if (q == '"' && rest[i] == '\\') {
        ++i;
        continue;
      }
      if (rest[i] == q) {
        if (q == '\'' && i + 1 < rest.size() && rest[i + 1] == '\'') {
          ++i;
          continue;
        }
        ++i;
        break;
      }
    }
  }
  for (; i < rest.size(); ++i) {
    // A "#" needs a blank before it: in "a#b  # n" the first is part of the value and "  # n" is
    // returned.
    if (rest[i] == '#' && (i == 0 || rest[i - 1] == ' ' || rest[i - 1] == '\t')) {
      size_t start = i;
      while (start > 0 && (rest[start - 1] == ' ' || rest[start - 1] == '\t')) --start;
      std::string c(rest.substr(start));
      // The blanks reach back to the colon, so there was no value on the line. The added blank
      // keeps the new value apart from the "#": "key: # note" set to 5 becomes "key: 5  # note".
      if (start == 0) c = " " + c;
      return c;
    }
  }
  return {};
}

bool IsBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// A line that belongs to the value of the key above it: indented, or a sequence item at column 0.
bool IsContinuation(std::string_view line) {
  if (line.empty()) return false;
  if (line.front() == ' ' || line.front() == '\t') return !IsBlank(line);
  // YAML allows a list at the same column as its key. The dash must stand alone or be followed by
  // a blank, so a "---" line does not match.
  return line == "-" || line.starts_with("- ") || line.starts_with("-\t");
}

std::string EditLines(std::string_view text,
                      const std::vector<std::pair<std::string, std::string>>& values) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    lines.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  for (const auto& [key, value] : values) {
    bool found = false;
    for (size_t i = 0; i < lines.size() && !found; ++i) {
      std::string_view line = lines[i];
      bool cr = line.ends_with('\r');
      // Taken off for parsing and put back below, so a changed line keeps its CRLF ending.
      if (cr) line.remove_suffix(1);
      auto kl = ParseKeyLine(line);
      if (!kl || kl->key != key) continue;
      found = true;
      std::string head(line.substr(0, kl->colon + 1));
      std::string comment = TrailingComment(line.substr(kl->colon + 1));
      // The value goes in unquoted. One such as "a # b" reads back as "a", so Verify rejects the
      // edit and the caller falls back to the tree.
      lines[i] = head + " " + value + comment + (cr ? "\r" : "");
      // Drop a block value below the key, keeping blank lines and comments that follow it.
      size_t last = i;
      // Blank lines do not move last, so they are removed only when more of the block follows.
      // After "a:", "  - x" and a blank line, a following "b: 1" ends the scan and the blank line
      // stays. A comment at column 0 ends it too.
      for (size_t j = i + 1; j < lines.size(); ++j) {
        if (IsContinuation(lines[j])) {
          last = j;
        } else if (!IsBlank(lines[j])) {
          break;
        }
      }
      lines.erase(lines.begin() + static_cast<long>(i) + 1,
                  lines.begin() + static_cast<long>(last) + 1);
    }
    if (!found) lines.push_back(key + ": " + value);
  }
  std::string out;
  for (const auto& l : lines) {
    out += l;
    // Every line gets a line feed, so text that lacked a final one gains it.
    out += '\n';
  }
  return out;
}

// Whether edited holds exactly the original's top-level entries with the values set.
bool Verify(const YAML::Node& original, std::string_view edited,
            const std::vector<std::pair<std::string, std::string>>& values) {
  auto parsed = ParseRoot(edited);
  if (!parsed) return false;
  const YAML::Node& root = *parsed;
  std::vector<std::pair<std::string, std::string>> want;
  // Builds the expected entries in order: the original "a: 1, b: 2" with b set to 3 and c to 4
  // becomes a=1, b=3, c=4. Replaced keys keep their place and new ones go last, as EditLines does
  // it.
  for (const auto& kv : original) {
    want.emplace_back(kv.first.IsScalar() ? kv.first.Scalar() : NodeText(kv.first),
                      NodeText(kv.second));
  }
  for (const auto& [key, value] : values) {
    YAML::Node v(value);
    bool replaced = false;
    for (auto& w : want) {
      if (w.first == key) {
        w.second = NodeText(v);
        replaced = true;
      }
    }
    if (!replaced) want.emplace_back(key, NodeText(v));
  }
  size_t n = 0;
  for (const auto& kv : root) {
    // Catches surplus entries in the edited text; the count after the loop catches missing ones.
    if (n >= want.size()) return false;
    std::string k = kv.first.IsScalar() ? kv.first.Scalar() : NodeText(kv.first);
    if (k != want[n].first || NodeText(kv.second) != want[n].second) return false;
    ++n;
  }
  return n == want.size();
}

}  // namespace

base::Result<std::string> SetTopLevelScalars(
    std::string_view text, const std::vector<std::pair<std::string, std::string>>& values) {
  auto original = ParseRoot(text);
  if (!original) return base::Fail(original.error());
  try {
    std::string edited = EditLines(text, values);
    if (Verify(*original, edited, values)) return edited;
    // The line editor met a layout it does not know: write the tree instead.
    YAML::Node root = YAML::Clone(*original);
    // Works on a deep copy because yaml-cpp nodes share their data: changing the original would
    // also change what the second Verify compares with. This path loses the source's comments.
    for (const auto& [key, value] : values) root[key] = YAML::Node(value);
    // The emitter does not end its output with a line feed.
    std::string dumped = NodeText(root) + "\n";
    if (Verify(*original, dumped, values)) return dumped;
  } catch (const YAML::Exception& e) {
    return base::Fail(base::yaml::LoadError(e));
  }
  return base::Fail(base::Error("config: could not set top-level keys", base::ErrorKind::Invalid));
}

}  // namespace lumect::config
