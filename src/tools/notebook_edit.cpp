/*
 * Changes one cell of a notebook and carries the rest over as raw text. Run checks the whole file
 * with base::Parse, cuts it into raw members with SplitObject and the cell list into raw elements
 * with SplitArray, both of which use ValueEnd to find where a value stops. It then replaces,
 * erases or adds one cell, puts the pieces back together, lays the result out with
 * indentNotebookJSON and hands it to writeNotebookFile. Writing comes last, so an error in an
 * earlier step leaves the file untouched.
 */
#include "tools/notebook_edit.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <map>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/random.h"
#include "tools/environment.h"
#include "tools/file_access.h"
#include "tools/read_file.h"

namespace lumect::tools {
namespace {

// ---- raw members of a JSON text ----
//
// The scanner below runs only over text that base::Parse accepted, so it meets well-formed JSON
// and only has to find where each value ends; the values themselves stay as they were written
// (number forms and string escapes included).

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t SkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && IsSpace(t[i])) ++i;
  return i;
}

// t[i] is the opening quote.
size_t StringEnd(std::string_view t, size_t i) {
  // Starts past the opening quote. A backslash takes the next character with it, so in "a\"b" the
  // quote at 3 is skipped and the one at 5 ends the string, giving 6.
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// Returns the index just past the value that starts at i. A number or literal runs up to
// whitespace, a comma or a closing bracket, which is left for the caller.
size_t ValueEnd(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return StringEnd(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      // Strings are jumped over whole so that brackets inside them are not counted: in
      // [1,{"a":"]"}] the bracket at 9 is text, and the depth falls to 0 at index 12, giving 13.
      if (c == '"') {
        i = StringEnd(t, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return t.size();
  }
  while (i < t.size() && !IsSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

std::string_view KindOf(std::string_view t) {
  const size_t i = SkipSpace(t, 0);
  if (i >= t.size()) return "nothing";
  switch (t[i]) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// An object's members by name (a repeated name: the last one), each value as the text it was
// written in.
using RawMembers = std::map<std::string, std::string>;
// The members to write, in sorted order.
using Members = std::map<std::string, base::Json>;

// At the top of each round i stands on a name's opening quote or on the closing brace. Only the
// outer level is split, so a nested object stays one piece of text; an empty object gives an empty
// map.
base::Result<RawMembers> SplitObject(std::string_view t) {
  size_t i = SkipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return base::Failf("expected an object, got {}", KindOf(t));
  RawMembers members;
  i = SkipSpace(t, i + 1);
  while (i < t.size() && t[i] != '}') {
    const size_t keyEnd = StringEnd(t, i);
    auto key = base::Parse(t.substr(i, keyEnd - i));
    if (!key || !key->is_string()) return base::Failf("malformed member name");
    i = SkipSpace(t, keyEnd);
    i = SkipSpace(t, i + 1);  // the colon
    const size_t end = ValueEnd(t, i);
    members.insert_or_assign(key->get<std::string>(), std::string(t.substr(i, end - i)));
    i = SkipSpace(t, end);
    if (i < t.size() && t[i] == ',') i = SkipSpace(t, i + 1);
  }
  return members;
}

// A list's elements as raw JSON; null is the empty list.
base::Result<std::vector<std::string>> SplitArray(std::string_view t) {
  size_t i = SkipSpace(t, 0);
  if (t.substr(i).starts_with("null")) return std::vector<std::string>{};
  if (i >= t.size() || t[i] != '[') return base::Failf("expected an array, got {}", KindOf(t));
  std::vector<std::string> out;
  i = SkipSpace(t, i + 1);
  while (i < t.size() && t[i] != ']') {
    const size_t end = ValueEnd(t, i);
    out.emplace_back(t.substr(i, end - i));
    i = SkipSpace(t, end);
    if (i < t.size() && t[i] == ',') i = SkipSpace(t, i + 1);
  }
  return out;
}

// Wraps each raw value in RawJson without decoding it, so a number such as 1.0 does not pass
// through a double on its way back to the file.
Members Carried(const RawMembers& raw) {
  Members out;
  for (const auto& [name, text] : raw) out.emplace(name, base::Json(base::RawJson(text)));
  return out;
}

base::Json ObjectOf(const Members& members) {
  base::Json j = base::Json::object();
  for (const auto& [name, value] : members) j[name] = value;
  return j;
}

base::Json SourceJson(std::string_view text) {
  base::Json lines = base::Json::array();
  for (auto& line : notebookSourceLines(text)) lines.push_back(std::move(line));
  return lines;
}

// Members in sorted order, as every cell the tool writes has them.
base::Json NewCell(const std::string& type, std::string_view source) {
  base::Json cell = base::Json::object();
  cell["cell_type"] = type;
  if (type == "code") cell["execution_count"] = nullptr;
  cell["id"] = base::RandomHex(4);
  cell["metadata"] = base::Json::object();
  if (type == "code") cell["outputs"] = base::Json::array();
  cell["source"] = SourceJson(source);
  return cell;
}

std::string LowerExtension(std::string_view path) {
  const std::string base = base::Base(path);
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = base.substr(dot);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// In a sandbox through its confined open; elsewhere through a temporary file renamed over the
// notebook, which keeps its permission bits, so a failed write leaves the old notebook whole.
base::Status writeNotebookFile(const Environment& env, const std::string& path,
                               std::string_view data) {
  const auto* local = dynamic_cast<const LocalEnvironment*>(&env);
  if (local != nullptr && local->Sandbox) return writeFileSafely(env, path, data, 0644);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "stat", path));
  }
  return base::WriteFileAtomic(path, data);
}

// The requested cell number, kept as the double it arrives as. Valid refuses negatives, fractions
// such as 2.5, infinity and NaN, and must hold before Whole is used, because casting NaN to an
// integer is undefined.
struct CellIndex {
  double value = 0;
  bool Valid() const { return value >= 0 && std::isfinite(value) && value == std::floor(value); }
  // Values from 9.2e18 up are clamped, as casting a double beyond the int64_t range is undefined.
  // The clamped number is above the cell count, so the range checks in Run refuse it.
  int64_t Whole() const { return value >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(value); }
};

// A missing index becomes 0, which Valid accepts; the range checks in Run then refuse it, as cells
// count from 1.
CellIndex CellIndexArg(const Args& args) {
  return {NumberArg(args, "cell_index").value_or(0)};
}

}  // namespace

std::vector<std::string> notebookSourceLines(std::string_view text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', start)) {
    lines.emplace_back(text.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  lines.emplace_back(text.substr(start));
  return lines;
}

// Breaks the line after an opening bracket or a comma and before a closing bracket, without
// parsing. Whitespace between tokens would be copied through, so the input must have none.
// {"a":[1],"b":{}} becomes six lines: the brace, "a": [ at one space, 1 at two, the closing
// bracket and comma at one, "b": {} at one, and the last brace.
std::string indentNotebookJSON(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  size_t depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(depth, ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // Strings are copied whole, so a colon, comma or bracket inside them gets no layout. i is
        // left on the closing quote because the loop's own ++i then steps past it.
        const size_t end = StringEnd(compact, i);
        out.append(compact.substr(i, end - i));
        i = end - 1;
        break;
      }
      case '{':
      case '[':
        out += c;
        // An empty container is closed at once and its closing character consumed here, so the
        // depth stays as it was.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        if (depth > 0) --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string NotebookEditTool::Description() const {
  return "Edit a Jupyter notebook (.ipynb) file. Supports editing cell content, inserting new "
         "cells, and deleting cells.\n\nCommands:\n- edit: Replace the source of an existing "
         "cell at the given index\n- insert: Insert a new cell at the given index\n- delete: "
         "Remove the cell at the given index\n\nCell indices are 1-based (first cell is 1).";
}

std::vector<Param> NotebookEditTool::Params() const {
  return {
      {.Name = "path",
       .Type = ParamType::String,
       .Description = "Path to the .ipynb file",
       .Required = true},
      {.Name = "command",
       .Type = ParamType::String,
       .Description = "Operation to perform: edit, insert, or delete",
       .Required = true},
      {.Name = "cell_index",
       .Type = ParamType::Number,
       .Description = "1-based index of the cell to edit/insert-before/delete",
       .Required = true},
      {.Name = "cell_type",
       .Type = ParamType::String,
       .Description = "Cell type for insert: code, markdown, or raw (default: code)"},
      {.Name = "new_source",
       .Type = ParamType::String,
       .Description = "New cell content for edit or insert commands"},
  };
}

// Does not rely on the checks in Run: missing texts become empty, and a bad index is reported as
// invalid instead of being cast.
std::string NotebookEditTool::ApprovalMessage(const Args& args) const {
  const std::string command = StringArg(args, "command").value_or("");
  const std::string path = StringArg(args, "path").value_or("");
  const CellIndex index = CellIndexArg(args);
  if (!index.Valid()) return fmt::format("Notebook {} (invalid cell_index) in {}", command, path);
  return fmt::format("Notebook {} cell {} in {}", command, index.Whole(), path);
}

base::Result<ResultPtr> NotebookEditTool::Run(const base::Context&, Environment& env,
                                              const Args& args) {
  const std::string raw = StringArg(args, "path").value_or("");
  const std::string command = StringArg(args, "command").value_or("");
  const std::string cellType = StringArg(args, "cell_type").value_or("");
  const std::string newSource = StringArg(args, "new_source").value_or("");
  // An absent new_source and an empty one differ: edit refuses the first and accepts the second,
  // which leaves the cell with an empty source list. Insert takes both as an empty cell.
  const bool hasNewSource = args.contains("new_source");
  const CellIndex index = CellIndexArg(args);
  if (raw.empty()) return base::Failf("path is required");
  if (command.empty()) return base::Failf("command is required");

  const std::string path = resolvePath(raw, env.WorkingDir());
  if (!IsPathWritable(env, path)) return base::Failf("path not writable: {}", path);
  if (LowerExtension(path) != ".ipynb") return base::Failf("not a Jupyter notebook file: {}", path);
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(base::Wrapf(text.error(), "reading {}", path));
  if (!index.Valid()) return base::Failf("cell_index must be a non-negative integer");

  // Only the verdict is used. The values are taken from the text afterwards, not from the parsed
  // tree, so that they keep their written form.
  if (auto parsed = base::Parse(*text); !parsed) {
    return base::Fail(base::Wrapf(parsed.error(), "parsing notebook {}", path));
  }
  auto notebook = SplitObject(*text);
  if (!notebook) return base::Fail(base::Wrapf(notebook.error(), "parsing notebook {}", path));
  std::vector<std::string> cellTexts;
  // A notebook without a cells member, or with null there, counts as having no cells: insert at 1
  // works, and the list is added on writing.
  if (auto it = notebook->find("cells"); it != notebook->end()) {
    auto split = SplitArray(it->second);
    if (!split) return base::Fail(base::Wrap(split.error(), "parsing cells"));
    cellTexts = std::move(*split);
  }
  base::Json cells = base::Json::array();
  for (const auto& cell : cellTexts) cells.push_back(base::Json(base::RawJson(cell)));

  const int64_t n = static_cast<int64_t>(cells.size());
  const int64_t i = index.Whole();
  if (command == "edit") {
    if (!hasNewSource) return base::Failf("new_source is required for edit command");
    if (i < 1 || i > n) {
      return base::Failf("cell_index {} out of range (notebook has {} cells)", i, n);
    }
    auto cell = SplitObject(cellTexts[i - 1]);
    if (!cell) return base::Fail(base::Wrap(cell.error(), "parsing cell"));
    // Only source is replaced or added; the cell's other members, such as outputs and
    // execution_count, stay as they were.
    Members edited = Carried(*cell);
    edited["source"] = SourceJson(newSource);
    cells[i - 1] = ObjectOf(edited);
  } else if (command == "delete") {
    if (i < 1 || i > n) {
      return base::Failf("cell_index {} out of range (notebook has {} cells)", i, n);
    }
    cells.erase(cells.begin() + (i - 1));
  } else if (command == "insert") {
    // The new cell goes before cell i, so n + 1 is allowed and appends: with 3 cells, 1 to 4 are
    // valid, and an empty notebook takes 1 alone.
    if (i < 1 || i > n + 1) {
      return base::Failf("cell_index {} out of range for insert (valid: 1-{})", i, n + 1);
    }
    const std::string type = cellType.empty() ? "code" : cellType;
    if (type != "code" && type != "markdown" && type != "raw") {
      return base::Failf("invalid cell_type {}: must be code, markdown, or raw", base::Quote(type));
    }
    cells.insert(cells.begin() + (i - 1), NewCell(type, newSource));
  } else {
    return base::Failf("unknown command {}: must be edit, insert, or delete", base::Quote(command));
  }
  const int64_t total = static_cast<int64_t>(cells.size());
  Members out = Carried(*notebook);
  // Overwrites the raw list that Carried copied, or adds one. Since the map is sorted, the
  // top-level members come out in name order whatever order they had.
  out["cells"] = std::move(cells);

  auto compact = base::TryMarshal(ObjectOf(out));
  if (!compact) return base::Fail(base::Wrap(compact.error(), "marshalling notebook"));
  if (auto st = writeNotebookFile(env, path, indentNotebookJSON(*compact) + "\n"); !st) {
    return base::Fail(base::Wrap(st.error(), "writing notebook"));
  }
  return TextOf(fmt::format("Notebook {}: {} cell {} in {} ({} cells total)", command, command, i,
                            base::Base(path), total));
}

}  // namespace lumect::tools
