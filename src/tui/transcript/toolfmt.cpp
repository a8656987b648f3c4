/*
 * Turns a tool call's name, arguments and result text into the strings the transcript draws.
 * formatToolArgs flattens the argument JSON into one line of pairs, and splitToolTitle and
 * detectLangFromArgs work from such flat text, not from the JSON. Result lines pass through
 * renderOutputLineKind, which uses splitNumberedLineDiff to recognise numbered lines and hands
 * those to renderDiffLine. Outside text goes through ui::Sanitize before it is measured or
 * coloured, so the escape sequences in a rendered line are the ones added here. Several helpers
 * return views into their argument, which must outlive them.
 */
#include "tui/transcript/toolfmt.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "tui/highlight/highlight.h"
#include "tui/markdown/tables.h"
#include "tui/model/model.h"
#include "ui/style.h"
#include "ui/text.h"

namespace lumect::tui {

namespace {

// A fixed ASCII set: unlike std::isspace it ignores the locale and accepts bytes of multi-byte
// characters, which can be negative as char.
bool isArgSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The views point into text. There is one more line than there are newlines, so "" gives one empty
// line and "a\n" gives "a" and "". A '\r' stays on its line.
std::vector<std::string_view> splitToolLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == text.npos ? text.npos : nl - start));
    if (nl == text.npos) break;
    start = nl + 1;
  }
  return lines;
}

// Runs of white space count as one separator and blank text gives no words. The views point into
// text.
std::vector<std::string_view> splitToolWords(std::string_view text) {
  std::vector<std::string_view> words;
  for (size_t i = 0; i < text.size();) {
    while (i < text.size() && isArgSpace(text[i])) ++i;
    const size_t s = i;
    while (i < text.size() && !isArgSpace(text[i])) ++i;
    if (i > s) words.push_back(text.substr(s, i - s));
  }
  return words;
}

// The argument text holds "name=" at its start or after a space.
bool argTextHas(std::string_view text, std::string_view name) {
  // The "=" and the leading space keep a name from matching the tail of a longer one: "id" is not
  // found in "child_id=7".
  const std::string key = std::string(name) + "=";
  return text.starts_with(key) || text.find(" " + key) != std::string_view::npos;
}

// The default text form of a decoded argument value.
std::string argValueText(const base::Json& v) {
  // Strings are written without quotes and containers recurse, so [1, "a", null] becomes "[1 a
  // <nil>]" and {"k": true} becomes "map[k:true]". Signed and unsigned integers have separate
  // cases so that values above the int64_t range print correctly.
  switch (v.type()) {
    case base::Json::value_t::string:
      return v.get<std::string>();
    case base::Json::value_t::null:
      return "<nil>";
    case base::Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case base::Json::value_t::number_integer:
      return fmt::format("{}", v.get<int64_t>());
    case base::Json::value_t::number_unsigned:
      return fmt::format("{}", v.get<uint64_t>());
    case base::Json::value_t::number_float:
      return fmt::format("{}", v.get<double>());
    case base::Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        out += argValueText(e);
      }
      return out + "]";
    }
    case base::Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + argValueText(e);
      }
      return out + "]";
    }
    default:
      return v.dump();
  }
}

// Bare SGR parameters: the caller adds the escape prefix and the closing "m".
const char* lineNumberColor(bool dark) {
  return dark ? "38;5;245" : "38;5;248";
}

}  // namespace

std::string truncateBytes(std::string_view s, size_t n) {
  return std::string(base::TruncateUTF8(s, n));
}

// The order of names decides, not the order in the text: for "path=a command=b" the names
// {"command", "path"} give "b", while {"path", "command"} give "a command=b".
std::string extractArgValue(std::string_view text, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    const std::string key = std::string(name) + "=";
    if (text.starts_with(key)) return std::string(text.substr(key.size()));
    const size_t at = text.find(" " + key);
    // The extra 1 skips the space that was matched in front of the key.
    if (at != std::string_view::npos) return std::string(text.substr(at + 1 + key.size()));
  }
  // A caller can't tell this fallback from a real match, so where the difference matters it must
  // ask argTextHas first.
  return std::string(text);
}

// Looks the tool up by exact name and takes title and subject from its rule. A tool without a rule
// keeps its own name as title and gets the default subject.
std::pair<std::string, std::string> splitToolTitle(std::string_view tool, std::string_view args) {
  // How the subject is found: the default names, none, or one named argument.
  enum subject : uint8_t { dflt, none, named };
  // The arg member is read just for rules marked named.
  struct rule {
    std::string_view tool, title;
    subject how;
    std::string_view arg;
  };
  // Keep the size equal to the number of rows. Too small doesn't compile; too large adds blank
  // rows that would match an empty tool name and give it an empty title.
  static constexpr std::array<rule, 39> rules{{
      {"glob", "Search files", dflt, ""},
      {"grep", "Search content", dflt, ""},
      {"shell", "Bash", dflt, ""},
      {"skill", "Load skill", named, "name"},
      {"think", "Thinking", none, ""},
      {"delegate", "Subagent", named, "task"},
      {"task_get", "Get task", named, "id"},
      {"task_list", "List tasks", none, ""},
      {"web_fetch", "Fetch URL", named, "url"},
      {"edit_file", "Update", dflt, ""},
      {"read_file", "Read file", dflt, ""},
      {"web_search", "Web search", named, "query"},
      {"write_file", "Write file", dflt, ""},
      {"task_create", "Create task", named, "description"},
      {"task_update", "Update task", named, "status"},
      {"bg_wait_all", "Wait all tasks", none, ""},
      {"memory_read", "Read memory", named, "filename"},
      {"read_session", "Read session", named, "id"},
      {"switch_model", "Switch model", named, "model"},
      {"exit_session", "Exit session", none, ""},
      {"memory_write", "Save memory", named, "name"},
      {"list_sessions", "List sessions", none, ""},
      {"message_child", "Message subagent", named, "child_id"},
      {"exit_worktree", "Exit worktree", none, ""},
      {"kill_subagent", "Kill subagent", named, "child_id"},
      {"enter_worktree", "Worktree", none, ""},
      {"exit_plan_mode", "Plan mode OFF", none, ""},
      {"list_subagents", "List subagents", none, ""},
      {"bg_task_result", "Background result", named, "task_id"},
      {"bg_task_status", "Background tasks", none, ""},
      {"message_parent", "Message parent", none, ""},
      {"enter_plan_mode", "Plan mode ON", none, ""},
      {"exit_explore_mode", "Explore mode OFF", none, ""},
      {"enter_explore_mode", "Explore mode ON", none, ""},
      {"interrupt_subagent", "Interrupt subagent", named, "child_id"},
      {"summarize_subagent", "Summarize subagent", named, "child_id"},
      {"get_subagent_result", "Subagent Report", named, "child_id"},
      {"read_subagent_trace", "Read trace", named, "child_id"},
      {"list_subagent_traces", "List traces", none, ""},
  }};
  // Tried in this order whatever the text's order, so "pattern=x path=src" gives "src".
  const auto defaultSubject = [&] {
    return extractArgValue(args, {"command", "path", "pattern", "thought"});
  };
  for (const auto& r : rules) {
    if (r.tool != tool) continue;
    std::string title(r.title);
    switch (r.how) {
      case dflt:
        return {title, defaultSubject()};
      case none:
        return {title, ""};
      case named:
        break;
    }
    // An empty task means that "task=" ends the text or that there is no text at all. When the
    // name is absent, extractArgValue returns the whole text, which then becomes the subject.
    if (tool == "delegate") {
      std::string task = extractArgValue(args, {"task"});
      return {title, task.empty() ? extractArgValue(args, {"name"}) : task};
    }
    // An update without a status is described by its description. The check has to come first
    // because extractArgValue would answer a missing status with the whole text.
    if (tool == "task_update" && !argTextHas(args, "status")) {
      return {title, extractArgValue(args, {"description"})};
    }
    return {title, extractArgValue(args, {r.arg})};
  }
  return {std::string(tool), defaultSubject()};
}

// {"path": "a.c", "limit": 20} becomes "path=a.c limit=20". Values are neither quoted nor escaped,
// so the end of a value can't be told from the text afterwards.
std::string formatToolArgs(const base::Json& args) {
  if (!args.is_object() || args.empty()) return "";
  std::string out;
  for (const auto& [k, v] : args.items()) {
    // Testing out is enough to place the separators, since each pair adds at least its "=".
    if (!out.empty()) out += ' ';
    out += k + "=" + argValueText(v);
  }
  return out;
}

// The first of these names present in the arguments supplies the value, even if that value is
// empty. With none present the label is the bare tool name.
std::string compactToolLabel(std::string_view tool, const base::Json& args) {
  static constexpr std::array<std::string_view, 11> names{
      "file_path", "path",  "file", "filename", "command", "cmd",
      "pattern",   "query", "url",  "prompt",   "message"};
  if (args.is_object()) {
    for (auto name : names) {
      auto it = args.find(name);
      if (it == args.end()) continue;
      // Cleaned before it is shortened, so the limit counts what will be printed and the cut can't
      // fall inside an escape sequence.
      std::string v = ui::Sanitize(argValueText(*it));
      // Keeps what follows the last slash, whichever argument it came from, and does so before the
      // length limit so that a long path still shows its file name.
      if (const size_t slash = v.rfind('/'); slash != std::string::npos) v.erase(0, slash + 1);
      // 57 bytes plus the three dots make 60, the longest value shown. The result can be shorter
      // when the cut backs up to a character boundary.
      if (v.size() > 60) v = truncateBytes(v, 57) + "...";
      return fmt::format("{}({})", ui::Sanitize(tool), v);
    }
  }
  return ui::Sanitize(tool);
}

// Case is ignored for ASCII letters and a prefix is tolerated: "## Task: Fix parser" repeats the
// title "fix parser". An empty title matches any heading that is a single non-blank line.
bool isRedundantTaskHeading(std::string_view heading, std::string_view title) {
  while (!heading.empty() && heading.front() == '#') heading.remove_prefix(1);
  heading = base::TrimSpace(heading);
  if (heading.empty() || heading.find('\n') != std::string_view::npos) return false;
  const std::string h = base::AsciiLower(heading);
  const std::string t = base::AsciiLower(title);
  return h == t || h.ends_with(t);
}

// The position counts within order, whose entries are indexes into items, so "next" means next as
// displayed. A block at display level 4 or above, or one from message_parent, is kept even when
// blank.
bool shouldSkipThinking(int position, const std::vector<int>& order,
                        const std::vector<conversationItem>& items, const conversationItem& item) {
  if (item.Kind != itemThinking || !item.Done || item.DisplayLevel >= 4) return false;
  if (!base::TrimSpace(item.Text).empty() || item.ToolName == "message_parent") return false;
  const size_t next = static_cast<size_t>(position) + 1;
  // A position of -1 would give next = 0 and pass the range test, so negative positions are
  // refused separately. The last block has no successor and is kept.
  if (position < 0 || next >= order.size()) return false;
  const int idx = order[next];
  if (idx < 0 || idx >= static_cast<int>(items.size())) return false;
  const auto kind = items[static_cast<size_t>(idx)].Kind;
  return kind == itemToolCall || kind == itemToolResult || kind == itemTaskGroup;
}

// The separator after the digits decides the kind: "12\tx" is a file line, "12  x" context, "12
// +x" added and "12 -x" removed, each with code "x"; "12 x" is not numbered. The number stays
// text, so a long run of digits can't overflow.
numberedLine splitNumberedLineDiff(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] >= '0' && line[n] <= '9') ++n;
  if (n == 0) return {};
  numberedLine out{0, line.substr(0, n), {}, true};
  const std::string_view rest = line.substr(n);
  // Digits alone count as a numbered line with empty code.
  if (rest.empty() || rest[0] == '\n') return out;
  // Four spaces must be tested before two, because a line with four also starts with two and would
  // be taken for context.
  if (rest[0] == '\t') {
    out.code = rest.substr(1);
  } else if (rest.starts_with("    ")) {
    out.code = rest.substr(4);
  } else if (rest.starts_with("  ")) {
    out.kind = 3;
    out.code = rest.substr(2);
  } else if (rest.starts_with(" +")) {
    out.kind = 1;
    out.code = rest.substr(2);
  } else if (rest.starts_with(" -")) {
    out.kind = 2;
    out.code = rest.substr(2);
  } else {
    return {};
  }
  return out;
}

numberedParts splitNumberedLine(std::string_view line) {
  const auto d = splitNumberedLineDiff(line);
  return {d.number, d.code, d.ok};
}

// Lines are trimmed before testing, so indentation hides neither a line number nor an "Error:"
// prefix.
bool detectToolError(std::string_view text) {
  for (auto raw : splitToolLines(text)) {
    const std::string_view line = base::TrimSpace(raw);
    // Numbered lines are file content, and an "Error:" in a file that was read must not mark the
    // call as failed.
    if (splitNumberedLine(line).ok) continue;
    if (line.starts_with("Error:") || line.starts_with("error:")) return true;
    // "Exit code: 0" is how the shell tool reports success; only another code is a failure.
    if (line.find("Exit code:") != std::string_view::npos && !line.ends_with("code 0") &&
        !line.ends_with("code: 0")) {
      return true;
    }
  }
  return false;
}

std::string stripToolMetadata(std::string_view text) {
  const auto lines = splitToolLines(text);
  // Joins the half-open range [from, to) without a trailing newline.
  const auto join = [&](size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) {
      if (i > from) out += '\n';
      out.append(lines[i]);
    }
    return out;
  };
  // An index of lines.size() means that no fence has been found.
  size_t a = lines.size(), b = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (base::TrimSpace(lines[i]) != "```") continue;
    if (a == lines.size()) a = i;
    b = i;
  }
  // A single fence, or two with nothing between them, falls through to the metadata rule.
  if (a < lines.size() && a + 1 < b) return join(a + 1, b);
  const auto metadata = [](std::string_view raw) {
    const std::string_view l = base::TrimSpace(raw);
    return l.empty() || l.starts_with("Shell ") || l.find("exited with code") != l.npos ||
           l.starts_with("status: ") || l.starts_with("Updated(") || l == "output:" ||
           l == "(no output)";
  };
  // Stops at the first line that isn't metadata, so similar lines further down stay in the body.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!metadata(lines[i])) return join(i, lines.size());
  }
  // With nothing but metadata the text comes back whole, so a lone "(no output)" is still shown.
  return std::string(text);
}

// "\x1b[31mhi" gives "hi": leading colour codes are dropped together with the white space.
std::string stripLeadingAnsiWhitespace(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
      ++i;
      continue;
    }
    if (c != '\x1b') break;
    if (i + 1 >= text.size()) {
      ++i;
      continue;
    }
    // OSC sequences carry hyperlinks, which have to reach the terminal complete.
    if (text[i + 1] == ']') break;
    // Just the ESC is dropped; the byte after it is examined on the next round.
    if (text[i + 1] != '[') {
      ++i;
      continue;
    }
    // A CSI sequence is parameter bytes, then intermediate bytes, then one final byte. The min
    // covers a sequence cut off before its final byte, where j + 1 would lie past the end and make
    // substr throw.
    size_t j = i + 2;
    while (j < text.size() && text[j] >= '0' && text[j] <= '?') ++j;
    while (j < text.size() && text[j] >= ' ' && text[j] <= '/') ++j;
    i = std::min(text.size(), j + 1);
  }
  return std::string(text.substr(i));
}

// In each kind the code starts three cells after the width of the number, so the lines of a diff
// stay in column. The number is printed as given, so callers must pass text without control
// characters.
std::string renderDiffLine(const model& m, int kind, std::string_view number, std::string_view code,
                           std::string_view lang, std::string_view numColor, int width) {
  const bool dark = m.theme.Dark;
  const std::string safe = ui::Sanitize(code);
  if (kind == 1 || kind == 2) {
    const bool added = kind == 1;
    const char* fg = added ? (dark ? "38;2;80;180;80" : "38;2;40;140;40")
                           : (dark ? "38;2;180;80;80" : "38;2;140;40;40");
    const char* bg = added ? (dark ? "48;2;20;60;20" : "48;2;200;245;200")
                           : (dark ? "48;2;60;20;20" : "48;2;245;200;200");
    // The 3 is the leading space, the space after the number and the sign. With number "12", code
    // "abc" and width 20 the padding is 20 - 8 = 12 cells. A line that is already too wide gets
    // none and is not cut.
    const int pad = std::max(0, width - (ui::Width(number) + ui::Width(safe) + 3));
    // The background is opened again for the padding because the highlighted code may have changed
    // or reset it.
    return fmt::format("\x1b[{};{}m {} {}\x1b[0m{}\x1b[{}m{}\x1b[0m", fg, bg, number,
                       added ? '+' : '-', highlight::highlightCodeWithBG(safe, lang, dark, bg), bg,
                       std::string(static_cast<size_t>(pad), ' '));
  }
  if (kind == 3) {
    return fmt::format(" \x1b[{}m{}  \x1b[0m", numColor, number) +
           highlight::highlightCode(safe, lang, dark);
  }
  return fmt::format(" \x1b[{}m{}\x1b[0m  ", numColor, number) +
         highlight::highlightCode(safe, lang, dark);
}

namespace {

// The order of the tests matters: error output is drawn in one style even where its lines are
// numbered, and numbered lines from the shell are drawn as file or diff lines.
std::string renderOutputLineKind(const model& m, std::string_view line, std::string_view tool,
                                 std::string_view lang, bool isError, int numWidth, bool aligned) {
  if (isError) return m.theme.ToolErrorOutput.Render(ui::Sanitize(line));
  if (const auto n = splitNumberedLineDiff(line); n.ok) {
    std::string number(n.number);
    // Pads "12" to "  12" for a numWidth of 4; a number that is already wider is left whole.
    if (aligned && numWidth > static_cast<int>(number.size())) {
      number.insert(0, static_cast<size_t>(numWidth) - number.size(), ' ');
    }
    // The code goes in raw because renderDiffLine sanitizes it, and the number holds digits and
    // padding alone. The width matters just for added and removed lines; a negative one on a
    // narrow screen simply means no padding.
    return renderDiffLine(m, n.kind, number, n.code, lang, lineNumberColor(m.theme.Dark),
                          m.width - 13);
  }
  if (tool == "shell") {
    return highlight::highlightCode(ui::Sanitize(line), aligned ? "bash" : lang, m.theme.Dark);
  }
  return m.theme.ToolResult.Render(ui::Sanitize(line));
}

}  // namespace

std::string renderToolOutputLine(const model& m, std::string_view line, std::string_view tool,
                                 std::string_view lang, bool isError) {
  return renderOutputLineKind(m, line, tool, lang, isError, 0, false);
}

// Renders by the same rules as renderToolOutputLine, so a continuation that itself begins like a
// numbered line is drawn as one.
std::string renderToolOutputLineContinuation(const model& m, std::string_view line,
                                             std::string_view tool, std::string_view lang,
                                             bool isError) {
  return renderOutputLineKind(m, line, tool, lang, isError, 0, false);
}

std::string renderToolOutputLineAligned(const model& m, std::string_view line,
                                        std::string_view tool, std::string_view lang, bool isError,
                                        int numWidth) {
  return renderOutputLineKind(m, line, tool, lang, isError, numWidth, true);
}

std::string detectLangFromArgs(std::string_view args) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 27> table{{
      {"go", "go"},         {"py", "python"},
      {"js", "javascript"}, {"jsx", "javascript"},
      {"ts", "typescript"}, {"tsx", "typescript"},
      {"rs", "rust"},       {"rb", "ruby"},
      {"java", "java"},     {"c", "c"},
      {"h", "c"},           {"cpp", "cpp"},
      {"sh", "bash"},       {"bash", "bash"},
      {"zsh", "bash"},      {"yaml", "yaml"},
      {"yml", "yaml"},      {"json", "json"},
      {"toml", "toml"},     {"sql", "sql"},
      {"html", "html"},     {"css", "css"},
      {"lua", "lua"},       {"swift", "swift"},
      {"kt", "kotlin"},     {"mod", "gomod"},
      {"sum", "gomod"},
  }};
  // The first word that names a file with a known extension decides: its base name's last
  // extension, so "x.json" is JSON and a ".config" folder on the way names nothing.
  for (auto word : splitToolWords(args)) {
    // Drops a "name=" prefix, so "path=src/a.go" becomes "src/a.go". A slash before the "=" means
    // that the sign belongs to the path, which is then left alone.
    if (const size_t eq = word.find('='); eq != std::string_view::npos && eq > 0 &&
                                          word.substr(0, eq).find('/') == std::string_view::npos) {
      word.remove_prefix(eq + 1);
    }
    // Quotes and brackets go before the extension is read: "'src/main.rs';" becomes "src/main.rs"
    // and then "main.rs", which is Rust.
    while (!word.empty() && std::string_view("'\"`(").find(word.front()) != std::string_view::npos)
      word.remove_prefix(1);
    while (!word.empty() &&
           std::string_view("'\"`),;:").find(word.back()) != std::string_view::npos)
      word.remove_suffix(1);
    if (const size_t slash = word.rfind('/'); slash != std::string_view::npos) {
      word.remove_prefix(slash + 1);
    }
    const size_t dot = word.rfind('.');
    // A leading dot marks a hidden file, not an extension, so ".bashrc" is passed over.
    if (dot == std::string_view::npos || dot == 0) continue;
    const std::string_view ext = word.substr(dot + 1);
    // The comparison is case-sensitive, and an unknown extension lets the search go on with the
    // next word.
    for (const auto& [e, lang] : table) {
      if (e == ext) return std::string(lang);
    }
  }
  return "bash";
}

// "abcdef" at width 4 gives "abcd" and "ef". A width of 0 or less returns the line whole, and an
// empty line still gives one piece.
std::vector<std::string> wrapPlainLine(std::string_view line, int width) {
  if (width <= 0 || ui::Width(line) <= width) return {std::string(line)};
  std::vector<std::string> out;
  std::string piece;
  int pieceW = 0;
  for (size_t i = 0; i < line.size();) {
    // Escape sequences take no cells and are copied whole into the current piece. A style opened
    // in one piece is not opened again in the next.
    if (const size_t esc = ui::EscapeLength(line.substr(i)); esc > 0) {
      piece.append(line.substr(i, esc));
      i += esc;
      continue;
    }
    // A grapheme cluster at a time: a joined emoji is one wide cell pair, never split.
    const size_t n = std::max<size_t>(1, ui::ClusterLength(line.substr(i)));
    const int cw = ui::Width(line.substr(i, n));
    // Requiring pieceW > 0 lets a character wider than width have a piece to itself instead of
    // first pushing one without visible text.
    if (pieceW > 0 && pieceW + cw > width) {
      out.push_back(std::move(piece));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      piece.clear();
      pieceW = 0;
    }
    piece.append(line.substr(i, n));
    pieceW += cw;
    i += n;
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

// The word is sanitized before it enters the hyperlink, where a control character could end the
// sequence early. Web addresses get their own colour in place of the style.
std::string renderWordAsLink(const model& m, std::string_view rawWord, const ui::Style& style) {
  const std::string word = ui::Sanitize(rawWord);
  if (word.starts_with("http://") || word.starts_with("https://")) {
    return markdown::linkOpen(word) + ui::Style().Foreground("69").Render(word) +
           std::string(markdown::kLinkClose);
  }
  // The check on the word's shape runs first, so isValidPath is asked just about plausible words.
  if (looksLikePath(word) && m.isValidPath(word)) {
    return markdown::linkOpen("file://" + m.resolvePath(word)) + style.Render(word) +
           std::string(markdown::kLinkClose);
  }
  return style.Render(word);
}

// Rebuilding from words turns newlines and runs of spaces into single spaces and drops them at
// both ends.
std::string renderWordsWithLinks(const model& m, std::string_view text, const ui::Style& style) {
  const std::string safe = ui::Sanitize(text);
  std::string out;
  bool first = true;
  for (auto word : splitToolWords(safe)) {
    if (!first) out += style.Render(" ");
    first = false;
    out += renderWordAsLink(m, word, style);
  }
  return out;
}

// A first filter on shape alone: "a.c" and "3.14" pass, ".env" and "a." do not. renderWordAsLink
// confirms a match with isValidPath.
bool looksLikePath(std::string_view word) {
  if (word.starts_with("/") || word.starts_with("~/") || word.starts_with("./") ||
      word.find('/') != std::string_view::npos) {
    return true;
  }
  return word.find('.') != std::string_view::npos && !word.starts_with(".") && word.size() > 2;
}

std::string shortenHome(std::string_view path) {
  const char* home = std::getenv("HOME");
  // An empty HOME is a prefix of every path and would put "~" before all of them, so it is treated
  // like an unset one.
  if (home == nullptr || *home == '\0' || !path.starts_with(home)) return std::string(path);
  return "~" + std::string(path.substr(std::string_view(home).size()));
}

// "abcdefghij" at width 6 gives "ab…hij". Widths under 5 leave no useful room on both sides, and
// the text comes back uncut.
std::string truncateMiddle(std::string_view text, int width) {
  if (width >= ui::Width(text) || width < 5) return std::string(text);
  // About three fifths go to the end of the text and one cell to the "…": width 20 splits into 8 +
  // 1 + 11.
  const int tailW = (3 * width - 3) / 5;
  const int headW = width - tailW - 1;
  // Cut between grapheme clusters, as the screen draws them.
  std::vector<size_t> starts;
  for (size_t at = 0; at < text.size();) {
    starts.push_back(at);
    at += std::max<size_t>(1, ui::ClusterLength(text.substr(at)));
  }
  // The closing entry lets each cluster's length be read as the difference of two neighbours.
  starts.push_back(text.size());
  size_t head = 0;
  size_t k = 0;
  // Stops at the first cluster that doesn't fit, so a wide character can leave the head one cell
  // short.
  for (int used = 0; k + 1 < starts.size(); ++k) {
    const int cw = ui::Width(text.substr(starts[k], starts[k + 1] - starts[k]));
    if (used + cw > headW) break;
    used += cw;
    head = starts[k + 1];
  }
  size_t tail = text.size();
  // Walks back from the end; the comparison with head keeps the two parts from overlapping.
  for (size_t e = starts.size() - 1, used = 0; e > 0 && starts[e - 1] >= head; --e) {
    const int cw = ui::Width(text.substr(starts[e - 1], starts[e] - starts[e - 1]));
    if (static_cast<int>(used) + cw > tailW) break;
    used += static_cast<size_t>(cw);
    tail = starts[e - 1];
  }
  return std::string(text.substr(0, head)) + "…" + std::string(text.substr(tail));
}

// With limit 14, "/home/u/src/a/b.c" becomes "/…/src/a/b.c", which is exactly 14 bytes since "…"
// takes three. An absolute path has an empty first part, hence the leading slash.
std::string collapsePath(std::string_view path, int limit) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == path.npos ? path.npos : slash - start));
    if (slash == path.npos) break;
    start = slash + 1;
  }
  const auto fits = [limit](const std::string& s) { return static_cast<int>(s.size()) <= limit; };
  // With fewer than three parts there is no middle to drop, so the path is returned even if it
  // exceeds the limit.
  if (static_cast<int>(path.size()) <= limit || parts.size() < 3) return std::string(path);
  const std::string head = std::string(parts.front()) + "/…/";
  const std::string shortForm = head + std::string(parts.back());
  // Nothing shorter is tried, so this form is returned even when it is over the limit.
  if (!fits(shortForm)) return shortForm;
  // k is the number of trailing parts kept, tried from most to fewest. It ends at 2 because one
  // part is shortForm.
  for (size_t k = parts.size() - 1; k >= 2; --k) {
    std::string cand = head;
    for (size_t i = parts.size() - k; i < parts.size(); ++i) {
      if (i > parts.size() - k) cand += '/';
      cand.append(parts[i]);
    }
    if (fits(cand)) return cand;
  }
  return shortForm;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < seconds(1)) return "<1s";
  // Rounds to the nearest second before splitting off the minutes, so 59.6 seconds reads "1m 0s"
  // and not "60s". Hours are not split off: two hours read "120m 0s".
  const int64_t secs = duration_cast<seconds>(d + milliseconds(500)).count();
  const int64_t mins = secs / 60;
  if (mins == 0) return fmt::format("{}s", secs);
  return fmt::format("{}m {}s", mins, secs % 60);
}

// Counts four characters as one token, so 4000 characters read "1.0k tokens".
std::string formatTokens(int64_t characters) {
  const double x = static_cast<double>(characters) * 0.25;
  if (x < 1) return "0 tokens";
  if (x < 1000) return fmt::format("{:.0f} tokens", x);
  return fmt::format("{:.1f}k tokens", x / 1000);
}

// 1234 reads "1.2k", 12345 "12k" and 1234567 "1.2m". The millions test has to precede the last
// line, which takes whatever remains.
std::string formatTokenCount(uint32_t n) {
  if (n < 1000) return fmt::format("{}", n);
  if (n < 10000) return fmt::format("{:.1f}k", n / 1000.0);
  if (n >= 1000000) return fmt::format("{:.1f}m", n / 1000000.0);
  return fmt::format("{:.0f}k", n / 1000.0);
}

std::string formatCacheSuffix(uint32_t read, uint32_t written) {
  // Summed in 64 bits: two large 32-bit counts must not wrap to a small total.
  const uint64_t total = uint64_t{read} + written;
  if (total == 0) return "";
  // The share of reads in the total, rounded down: 2 read and 1 written give 66%. The zero test
  // above also guards this division.
  return fmt::format(" ({}% cached)", uint64_t{read} * 100 / total);
}

std::string costSuffix(double usd) {
  // Smaller amounts would round to "$0.00", so they are left out.
  if (usd < 0.005) return "";
  return fmt::format(" · ${:.2f}", usd);
}

int nestedMdWidth(int width, int depth) {
  if (depth < 1) return width;
  // Each level costs 3 cells on top of a fixed 6: width 80 at depth 2 leaves 68. The floor of 10
  // holds even when the given width is smaller.
  return std::max(10, width - (3 * depth + 6));
}

}  // namespace lumect::tui
