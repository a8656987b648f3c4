/*
 * Condenses mypy's text report and ruff's check and format reports into short summaries. Each
 * filter first gathers records or counts from its whole input, then prints them with capped lists
 * or shortened messages. The mypy and ruff check filters rank entries by count, using tallySorted
 * for codes, rules and ruff's files. CompactPath shortens paths in the ruff output, while mypy
 * paths are printed as given. Ruff input that cannot be interpreted is handed back, cut to a limit
 * in the JSON case, so that tool errors stay visible.
 */
#include "vexil/cmds/mypy_ruff.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "vexil/cmds/text.h"
#include "vexil/cmds/text_util.h"

namespace vexil::cmds {

namespace {

// One error or warning together with the messages of the notes that belong to it. The line is 0
// when the reported number does not fit an int.
struct mypyError {
  std::string file;
  int line = 0;
  std::string code;
  std::string message;
  std::vector<std::string> contextLines;
};

// The captures of one report line. The line number stays text so that a number too large for an
// int does not make the whole match fail.
struct mypyLine {
  std::string file, lineNo, severity, message, code;
};

bool parseMypyLine(std::string_view line, mypyLine& out) {
  // The column is matched but not captured, and the lazy message leaves a trailing bracket to the
  // code. "a.py:3:5: error: Bad type  [arg-type]" gives a.py, 3, error, "Bad type" and arg-type;
  // without the bracket the code is empty.
  static const re2::RE2 re(
      R"(^(.+?):(\d+)(?::\d+)?: (error|warning|note): (.+?)(?:\s+\[(.+)\])?$)");
  return re2::RE2::FullMatch(re2::StringPiece(line.data(), line.size()), re, &out.file, &out.lineNo,
                             &out.severity, &out.message, &out.code);
}

// Counts by name, highest first and equal counts by name.
std::vector<std::pair<std::string, int>> tallySorted(const std::map<std::string, int>& counts) {
  std::vector<std::pair<std::string, int>> v(counts.begin(), counts.end());
  // The map yields entries in name order and a stable sort keeps that order for ties; std::sort
  // would not guarantee it.
  std::stable_sort(v.begin(), v.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return v;
}

}  // namespace

std::string FilterMypyOutput(std::string_view text) {
  std::vector<mypyError> errors;
  std::vector<std::string> others;
  const auto lines = SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    auto line = lines[i];
    // The closing summary is dropped, as the header below is computed from the parsed errors.
    if ((line.starts_with("Found ") && txt::Contains(line, " error")) ||
        line.starts_with("Success:"))
      continue;
    mypyLine m;
    if (!parseMypyLine(line, m)) {
      // Lines without a file and line number survive only if they contain "error:", such as "mypy:
      // error: unrecognized arguments". The rest, for example source excerpts, are dropped.
      if (txt::Contains(line, "error:") && !txt::IsBlank(line)) others.emplace_back(line);
      continue;
    }
    if (m.severity == "error" || m.severity == "warning") {
      mypyError e;
      e.file = m.file;
      auto [p, ec] = std::from_chars(m.lineNo.data(), m.lineNo.data() + m.lineNo.size(), e.line);
      // The pattern admits only digits, so the one possible failure is a number out of range.
      if (ec != std::errc()) e.line = 0;
      e.code = m.code;
      e.message = m.message;
      // Takes the notes that directly follow and name the same file, whatever their line number.
      // Advancing i here keeps the outer loop from handling them a second time.
      while (i + 1 < lines.size()) {
        mypyLine note;
        if (!parseMypyLine(lines[i + 1], note) || note.severity != "note" || note.file != e.file)
          break;
        e.contextLines.push_back(note.message);
        ++i;
      }
      errors.push_back(std::move(e));
    } else if (!errors.empty() && errors.back().file == m.file) {
      // Reached when a skipped line, such as a source excerpt, separated the note from its error.
      errors.back().contextLines.push_back(m.message);
    } else {
      // A note on another file, or one before any error, has no error to join and is kept whole.
      others.emplace_back(line);
    }
  }
  if (errors.empty() && others.empty()) return "mypy: No issues found";
  std::string out;
  for (const auto& o : others) out += o + "\n";
  if (!others.empty() && !errors.empty()) out += '\n';
  if (!errors.empty()) {
    // The map holds pointers into errors, so that vector must not grow or be reordered from here
    // on.
    std::map<std::string, std::vector<const mypyError*>> byFile;
    std::map<std::string, int> codes;
    for (const auto& e : errors) {
      byFile[e.file].push_back(&e);
      if (!e.code.empty()) ++codes[e.code];
    }
    out += fmt::format("mypy: {} errors in {} files\n", errors.size(), byFile.size());
    out += txt::kSeparator;
    // Shown only when at least two different codes occur, and then limited to the five most
    // frequent.
    if (codes.size() > 1) {
      auto top = tallySorted(codes);
      std::string joined;
      for (size_t i = 0; i < top.size() && i < 5; ++i) {
        if (i > 0) joined += ", ";
        joined += fmt::format("{} ({}x)", top[i].first, top[i].second);
      }
      out += fmt::format("Top codes: {}\n\n", joined);
    }
    // Copied out in path order, so the stable sort by error count leaves files with equal counts
    // ordered by path.
    std::vector<std::pair<std::string, std::vector<const mypyError*>>> files(byFile.begin(),
                                                                             byFile.end());
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
      return a.second.size() > b.second.size();
    });
    for (const auto& [file, list] : files) {
      out += fmt::format("{} ({} errors)\n", file, list.size());
      for (const auto* e : list) {
        if (e->code.empty())
          out += fmt::format("  L{}: {}\n", e->line, Shorten(e->message, 120));
        else
          out += fmt::format("  L{}: [{}] {}\n", e->line, e->code, Shorten(e->message, 120));
        for (const auto& c : e->contextLines) out += fmt::format("    {}\n", Shorten(c, 120));
      }
      out += '\n';
    }
  }
  return txt::TrimmedString(out);
}

std::string FilterRuffCheckJSON(std::string_view text) {
  auto parsed = lumect::base::Parse(text);
  // A null document is accepted and treated like an empty array; any other non-array is reported
  // together with the text.
  if (!parsed || !(parsed->is_array() || parsed->is_null())) {
    std::string why = parsed ? "expected an array of diagnostics" : parsed.error().Message();
    return fmt::format("Ruff check (JSON parse failed: {})\n{}", why, Shorten(text, 4000));
  }
  if (parsed->is_null() || parsed->empty()) return "Ruff: No issues found";
  int fixable = 0;
  std::map<std::string, int> byCode, byFile;
  std::map<std::string, std::map<std::string, int>> codesOfFile;
  // Each entry is counted, even one that is no object or lacks a field; it then falls under an
  // empty code or file name. This keeps the rule counts adding up to the total in the header.
  for (const auto& d : *parsed) {
    std::string code, file;
    if (d.is_object()) {
      if (auto it = d.find("code"); it != d.end() && it->is_string()) code = it->get<std::string>();
      if (auto it = d.find("filename"); it != d.end() && it->is_string())
        file = it->get<std::string>();
      // Only a missing or null fix means not fixable; an empty object counts as a fix.
      if (auto it = d.find("fix"); it != d.end() && !it->is_null()) ++fixable;
    }
    ++byCode[code];
    ++byFile[file];
    ++codesOfFile[file][code];
  }
  std::string out = fmt::format("Ruff: {} issues in {} files", parsed->size(), byFile.size());
  if (fixable > 0) out += fmt::format(" ({} fixable)", fixable);
  out += "\n" + txt::kSeparator;
  out += "Top rules:\n";
  auto rules = tallySorted(byCode);
  for (size_t i = 0; i < rules.size() && i < 10; ++i)
    out += fmt::format("  {} ({}x)\n", rules[i].first, rules[i].second);
  out += "\nTop files:\n";
  auto files = tallySorted(byFile);
  for (size_t i = 0; i < files.size() && i < 10; ++i) {
    out += fmt::format("  {} ({} issues)\n", CompactPath(files[i].first), files[i].second);
    // Looked up by the full path, because two different files can have the same shortened name.
    auto codes = tallySorted(codesOfFile[files[i].first]);
    for (size_t j = 0; j < codes.size() && j < 3; ++j)
      out += fmt::format("    {} ({})\n", codes[j].first, codes[j].second);
  }
  if (files.size() > 10) out += fmt::format("\n... +{} more files\n", files.size() - 10);
  if (fixable > 0)
    out += fmt::format("\n[hint] Run `ruff check --fix` to auto-fix {} issues\n", fixable);
  return txt::TrimmedString(out);
}

std::string FilterRuffFormat(std::string_view text) {
  std::vector<std::string> files;
  int unchanged = 0;
  for (auto raw : SplitLines(text)) {
    auto line = txt::Trim(raw);
    const std::string lower = lumect::base::AsciiLower(line);
    if (txt::Contains(lower, "would reformat:")) {
      // The search runs on the original line, since the lowercased copy would change the path.
      // Only the first colon splits, so a drive letter's colon after it stays in the path.
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) files.emplace_back(txt::Trim(line.substr(colon + 1)));
    }
    if (txt::Contains(lower, "left unchanged")) {
      std::string_view rest = lower;
      while (true) {
        // The summary is read one comma-separated piece at a time. In "1 file would be
        // reformatted, 4 files left unchanged" the second piece yields 4; scanning the whole line
        // would stop at the 1.
        size_t comma = rest.find(',');
        auto piece = rest.substr(0, comma);
        if (txt::Contains(piece, "left unchanged")) {
          const auto words = Fields(piece);
          for (size_t w = 1; w < words.size(); ++w) {
            if (words[w] != "file" && words[w] != "files") continue;
            int v = 0;
            auto prev = words[w - 1];
            auto [p, ec] = std::from_chars(prev.data(), prev.data() + prev.size(), v);
            // The word before "file" or "files" must be a number to its end, so "4x" is not taken
            // as 4.
            if (ec == std::errc() && p == prev.data() + prev.size()) {
              unchanged = v;
              break;
            }
          }
          break;
        }
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
      }
    }
  }
  const std::string lowerAll = lumect::base::AsciiLower(text);
  if (files.empty() && txt::Contains(lowerAll, "left unchanged"))
    return "Ruff format: All files formatted correctly";
  // Text with neither phrase, such as a parse error from ruff, is returned trimmed instead of
  // being summarised.
  if (!txt::Contains(lowerAll, "would reformat")) return txt::TrimmedString(text);
  if (files.empty()) return "Ruff format: All files formatted correctly";
  std::string out = fmt::format("Ruff format: {} files need formatting\n", files.size());
  out += txt::kSeparator;
  for (size_t i = 0; i < files.size() && i < 10; ++i)
    out += fmt::format("{}. {}\n", i + 1, CompactPath(files[i]));
  if (files.size() > 10) out += fmt::format("\n... +{} more files\n", files.size() - 10);
  if (unchanged > 0) out += fmt::format("\n{} files already formatted\n", unchanged);
  out += "\n[hint] Run `ruff format` to format these files\n";
  return txt::TrimmedString(out);
}

std::string CompactPath(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  // The list order decides before the position does: /a/lib/x/src/y.py gives src/y.py, and
  // /src/a/lib/b.py gives src/a/lib/b.py. The leading slash is required, so a relative src/a.py
  // falls through to its base name.
  for (std::string_view dir : {"/src/", "/lib/", "/tests/"}) {
    size_t at = p.rfind(dir);
    if (at != std::string::npos) return std::string(dir.substr(1)) + p.substr(at + dir.size());
  }
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace vexil::cmds
