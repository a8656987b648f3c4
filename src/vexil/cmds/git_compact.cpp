/*
 * Turns captured git text into a shorter text, by reading lines once and collecting the output
 * entries that JoinLines then puts together. Nothing here runs git. CompactDiff and
 * filterLogOutput do the main work: the functions for commands that already ran cut or rebuild
 * their input into the form these two read, so both routes give entries of the same look. Parsing
 * rests on how git lays out its lines, so a changed git option or record format on the caller's
 * side needs a matching change here. Many locals are views into the caller's text and must not
 * outlive it.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "base/strings.h"
#include "vexil/cmds/git.h"
#include "vexil/cmds/text.h"
#include "vexil/core/config.h"

namespace vexil::git {
namespace {

using lumect::base::TrimSpace;
using vexil::cmds::Fields;
using vexil::cmds::JoinLines;
using vexil::cmds::Shorten;
using vexil::cmds::SplitLines;

// Context lines kept between two changes use up this budget too, not just the added and removed
// lines.
constexpr size_t kHunkKeptLines = 100;
// Width given to Shorten for the subject and for each body line alike; a user who set a commit
// limit gets the wider one below.
constexpr size_t kLogWidth = 80;
constexpr size_t kLogWidthUserLimit = 120;
constexpr size_t kLogBodyLines = 3;
constexpr size_t kRemoteOnlyShown = 10;

// Strips line feeds only, so blanks at the end of the last line survive. Without it, splitting
// would see empty lines after the last one.
std::string_view TrimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// Appends one capped list section of formatStatusOutput.
void AppendPathList(std::string& out, std::string_view heading,
                    const std::vector<std::string_view>& paths, int64_t cap) {
  // An empty group leaves no heading behind, and formatStatusOutput separately decides whether to
  // say that the tree is clean.
  if (paths.empty()) return;
  out += fmt::format("{}: {} files\n", heading, paths.size());
  // A negative cap is caught before the cast, which would turn -1 into a huge size and show
  // everything. With a cap of 15 and 18 paths, 15 are listed and the note says "+3 more"; with a
  // cap of 0 just the heading and the note remain.
  const size_t shown = cap < 0 ? 0 : std::min(paths.size(), static_cast<size_t>(cap));
  for (size_t i = 0; i < shown; ++i) out += fmt::format("   {}\n", paths[i]);
  if (paths.size() > shown) out += fmt::format("   ... +{} more\n", paths.size() - shown);
}

}  // namespace

namespace {

// Every file of a diff with its added and removed line counts, in diff order.
struct FileChange {
  std::string path;
  size_t added = 0, removed = 0;
};

// A separate full pass over the diff, used by CompactDiff once its own loop has stopped early.
// Lines count only after a "@@" line, so the "--- a/x" and "+++ b/x" headers are not taken for
// changes.
std::vector<FileChange> DiffFiles(std::string_view diff) {
  std::vector<FileChange> files;
  bool inHunk = false;
  for (std::string_view line : SplitLines(diff)) {
    if (line.starts_with("diff --git")) {
      const size_t b = line.find(" b/");
      // Takes the name on the new side: "diff --git a/old.cc b/new.cc" gives "new.cc". The counts
      // start at zero through the member initialisers.
      files.push_back({b == std::string_view::npos ? "unknown" : std::string(line.substr(b + 3))});
      inHunk = false;
    } else if (line.starts_with("@@")) {
      inHunk = true;
    } else if (inHunk && !files.empty()) {
      if (line.starts_with("+")) ++files.back().added;
      if (line.starts_with("-")) ++files.back().removed;
    }
  }
  return files;
}

}  // namespace

// One pass with a small state: the current file, whether a hunk is open, and the context held
// back. A header line closes what came before it, so the notes and counts must be written before
// the new header is added. maxLines is compared with the number of entries, and one entry may
// print as two lines.
std::string CompactDiff(std::string_view diff, size_t maxLines) {
  std::vector<std::string> out;
  std::string file;
  std::vector<std::string> context;  // unchanged lines since the hunk's last change
  // truncated asks for the closing hint and is set by either limit; capped is set only by maxLines
  // and asks for the file list in front.
  bool inHunk = false, truncated = false, capped = false;
  size_t hunkKept = 0, pending = 0, added = 0, removed = 0;
  // Writes how many change lines the current hunk lost. It has to run before the next header goes
  // out, or the note would stand under the wrong hunk.
  auto flushPending = [&] {
    if (pending == 0) return;
    out.push_back(fmt::format("  ... ({} lines truncated)", pending));
    pending = 0;
    truncated = true;
  };
  // A file without counted lines, such as a pure rename or a mode change, gets no count line.
  auto fileCounts = [&] {
    if (!file.empty() && (added > 0 || removed > 0)) {
      out.push_back(fmt::format("  +{} -{}", added, removed));
    }
  };
  // The line break that ends the last line does not open one more (empty context) line.
  if (diff.ends_with('\n')) diff.remove_suffix(1);
  for (std::string_view line : SplitLines(diff)) {
    if (line.starts_with("diff --git")) {
      // Context still held here followed the hunk's last change, so it is dropped. The order of
      // the next steps matters: the hunk's note, then the old file's counts, and only then the new
      // name and the reset to zero.
      context.clear();
      flushPending();
      fileCounts();
      const size_t b = line.find(" b/");
      file = b == std::string_view::npos ? "unknown" : std::string(line.substr(b + 3));
      out.push_back("\n" + file);
      inHunk = false;
      hunkKept = added = removed = 0;
    } else if (line.starts_with("@@")) {
      context.clear();
      flushPending();
      std::string_view range;
      const size_t second = line.find("@@", 2);
      // Keeps just the line ranges: "@@ -10,7 +10,8 @@ void f()" becomes "-10,7 +10,8", without
      // the function text git puts after it.
      if (second != std::string_view::npos) range = TrimSpace(line.substr(2, second - 2));
      out.push_back(fmt::format("  @@ {} @@", range));
      inHunk = true;
      hunkKept = 0;
    } else if (inHunk) {
      // Inside a hunk "---x" is the removal of "--x": the file headers come before the hunks.
      const bool isAdd = line.starts_with("+");
      const bool isDel = line.starts_with("-");
      if (isAdd || isDel) {
        (isAdd ? added : removed)++;
        if (hunkKept < kHunkKeptLines) {
          // The context between two changes is kept; the context after a hunk's last change
          // (git's closing lines of unchanged code) is not.
          for (auto& c : context) {
            // The context can use up the budget itself. With 98 lines kept and three waiting, two
            // go out, the third is dropped, and the change after them is counted as pending.
            if (hunkKept >= kHunkKeptLines) break;
            out.push_back(std::move(c));
            ++hunkKept;
          }
          context.clear();
        }
        if (hunkKept < kHunkKeptLines) {
          out.push_back(fmt::format("  {}", line));
          ++hunkKept;
        } else {
          ++pending;
        }
      } else if (hunkKept > 0 && hunkKept < kHunkKeptLines && !line.starts_with("\\")) {
        context.push_back(fmt::format("  {}", line));
      }
    }
    // Tested after each input line rather than each entry, so a line that releases held context
    // can carry the output somewhat past maxLines.
    if (out.size() >= maxLines) {
      out.push_back("\n... (more changes truncated)");
      truncated = true;
      capped = true;
      break;
    }
  }
  // The last hunk and file have no header after them to close them, so it is done here, also after
  // an early stop.
  flushPending();
  fileCounts();
  if (truncated) out.push_back("[full diff: lumect save-tokens git diff --no-compact]");
  if (capped) {
    // The cap hid whole files: every changed file is listed first, so none goes unseen.
    const std::vector<FileChange> files = DiffFiles(diff);
    std::vector<std::string> list{fmt::format("{} files changed:", files.size())};
    for (const auto& f : files)
      list.push_back(fmt::format("  {} +{} -{}", f.path, f.added, f.removed));
    // Goes in front only now, since the loop compares out.size() with maxLines and the list must
    // not use up that allowance.
    out.insert(out.begin(), list.begin(), list.end());
  }
  return JoinLines(out);
}

std::string filterLogOutput(std::string_view output, size_t limit, bool userLimit,
                            bool userFormat) {
  const size_t width = userLimit ? kLogWidthUserLimit : kLogWidth;
  std::vector<std::string> entries;
  if (userFormat) {
    // Line by line up to the cap: a long log is not split whole for its first lines.
    const std::string_view text = TrimTrailingNewlines(output);
    // Setting end to the text's size for the last line moves at one past it, which ends the loop.
    // An empty text therefore still yields one empty entry.
    for (size_t at = 0; at <= text.size();) {
      if (!userLimit && entries.size() >= limit) break;
      size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      entries.push_back(Shorten(text.substr(at, end - at), width));
      at = end + 1;
    }
    return JoinLines(entries);
  }
  size_t at = 0;
  while (at <= output.size()) {
    if (!userLimit && entries.size() >= limit) break;
    size_t end = output.find("---END---", at);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view piece = TrimSpace(output.substr(at, end - at));
    // 9 is the length of "---END---". When no marker is left, end is the output's size, so this
    // step also moves past the end and stops the loop.
    at = end + 9;
    // The blank rest after the last marker is no commit, so it neither becomes an entry nor counts
    // against limit.
    if (piece.empty()) continue;
    const auto lines = SplitLines(piece);
    std::string entry = Shorten(TrimSpace(lines[0]), width);
    std::vector<std::string_view> body;
    for (size_t i = 1; i < lines.size(); ++i) {
      const std::string_view b = TrimSpace(lines[i]);
      // Blank lines and these trailers are removed before the body is counted, so they neither
      // take up one of the three places nor show in the omitted number.
      if (b.empty() || b.starts_with("Signed-off-by:") || b.starts_with("Co-authored-by:")) {
        continue;
      }
      body.push_back(b);
    }
    for (size_t i = 0; i < body.size() && i < kLogBodyLines; ++i) {
      entry += "\n  " + Shorten(body[i], width);
    }
    // Five remaining body lines give three shown and "[+2 lines omitted]".
    if (body.size() > kLogBodyLines) {
      entry += fmt::format("\n  [+{} lines omitted]", body.size() - kLogBodyLines);
    }
    entries.push_back(std::move(entry));
  }
  return std::string(TrimSpace(JoinLines(entries)));
}

// Expects the branch line first, as `-b` prints it. Each further line is two status letters, a
// blank and the path.
std::string formatStatusOutput(std::string_view porcelain) {
  const std::string_view text = TrimTrailingNewlines(porcelain);
  if (text.empty()) return "Clean working tree";
  const auto lines = SplitLines(text);
  std::string out;
  if (lines[0].starts_with("##")) {
    std::string_view rest = lines[0].substr(2);
    // The blank after "##" is taken off with it, so "## main...origin/main" is shown as "*
    // main...origin/main".
    if (lines[0].starts_with("## ")) rest = lines[0].substr(3);
    out += fmt::format("* {}\n", rest);
  }
  std::vector<std::string_view> staged, modified, untracked;
  size_t conflicts = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.size() <= 2) continue;
    const std::string_view path = line.size() > 3 ? line.substr(3) : std::string_view();
    if (line.starts_with("??")) {
      untracked.push_back(path);
      continue;
    }
    // The first column is the index and the second the working tree, and they are judged
    // independently: "MM a.txt" is listed as staged and as modified, while " M a.txt" reaches the
    // default case here and is listed only as modified.
    switch (line[0]) {
      case 'A':
      case 'C':
      case 'D':
      case 'M':
      case 'R':
        staged.push_back(path);
        break;
      case 'U':
        ++conflicts;
        break;
      default:
        break;
    }
    if (line[1] == 'D' || line[1] == 'M') modified.push_back(path);
  }
  const auto limits = vexil::core::Limits();
  AppendPathList(out, "+ Staged", staged, limits.StatusMaxFiles);
  AppendPathList(out, "~ Modified", modified, limits.StatusMaxFiles);
  AppendPathList(out, "? Untracked", untracked, limits.StatusMaxUntracked);
  if (conflicts > 0) out += fmt::format("conflicts: {} files\n", conflicts);
  // The branch line is already in out at this point, so the message stands below it instead of
  // replacing it.
  if (staged.empty() && modified.empty() && untracked.empty() && conflicts == 0) {
    out += "clean — nothing to commit\n";
  }
  return std::string(TrimTrailingNewlines(out));
}

std::string filterStatusWithArgs(std::string_view output) {
  static constexpr std::string_view kHint = "(use \"git";
  static constexpr std::string_view kAddHint = "(use \"git add";
  static constexpr std::string_view kRestoreHint = "(use \"git restore";
  std::vector<std::string> kept;
  for (std::string_view line : SplitLines(output)) {
    const std::string_view t = TrimSpace(line);
    if (t.empty()) continue;
    // The first tests look at the start of the line, the other two anywhere in it, since git also
    // puts a hint behind other words, as in: no changes added to commit (use "git add" and/or "git
    // commit -a").
    if (t.starts_with(kHint) || t.starts_with("(create/copy files") ||
        t.find(kAddHint) != std::string_view::npos ||
        t.find(kRestoreHint) != std::string_view::npos) {
      continue;
    }
    if (t.find("nothing to commit") != std::string_view::npos &&
        t.find("working tree clean") != std::string_view::npos) {
      kept.emplace_back(t);
      // Nothing after the clean verdict is kept. Branch lines that came before it stay in the
      // result.
      break;
    }
    // The untrimmed line is kept, so git's indentation of the paths under each heading survives.
    kept.emplace_back(line);
  }
  return kept.empty() ? "ok" : JoinLines(kept);
}

std::string filterBranchOutput(std::string_view output) {
  std::string current;
  std::vector<std::string_view> local, remote;
  for (std::string_view line : SplitLines(output)) {
    const std::string_view t = TrimSpace(line);
    if (t.empty()) continue;
    if (t.starts_with("* ")) {
      current = t.substr(2);
    } else if (t.starts_with("remotes/origin/")) {
      // 15 is the length of "remotes/origin/". The "HEAD -> origin/main" entry is a pointer to
      // another branch and would otherwise be listed as a branch of its own.
      const std::string_view name = t.substr(15);
      if (!name.starts_with("HEAD ")) remote.push_back(name);
    } else {
      local.push_back(t);
    }
  }
  std::vector<std::string> out{"* " + current};
  for (auto b : local) out.push_back(fmt::format("  {}", b));
  std::vector<std::string_view> remoteOnly;
  for (auto r : remote) {
    // Compared only after all lines are read, because the remote entries can be matched reliably
    // only against the full local list. With main current, dev local and main, dev and fix on
    // origin, just fix is remote-only.
    if (r == current || std::find(local.begin(), local.end(), r) != local.end()) continue;
    remoteOnly.push_back(r);
  }
  if (!remoteOnly.empty()) {
    out.push_back(fmt::format("  remote-only ({}):", remoteOnly.size()));
    for (size_t i = 0; i < remoteOnly.size() && i < kRemoteOnlyShown; ++i) {
      out.push_back(fmt::format("    {}", remoteOnly[i]));
    }
    if (remoteOnly.size() > kRemoteOnlyShown) {
      out.push_back(fmt::format("    ... +{} more", remoteOnly.size() - kRemoteOnlyShown));
    }
  }
  return JoinLines(out);
}

// "stash@{0}: WIP on main: 1a2b3c4 Fix typo" becomes "stash@{0}: 1a2b3c4 Fix typo". The first ": "
// ends the stash's name and the second ends the branch part; with no second one, all text after
// the name is the message.
std::string filterStashList(std::string_view output) {
  std::vector<std::string> out;
  for (std::string_view line : SplitLines(TrimTrailingNewlines(output))) {
    const size_t first = line.find(": ");
    if (first == std::string_view::npos) {
      out.emplace_back(line);
      continue;
    }
    const std::string_view rest = line.substr(first + 2);
    const size_t second = rest.find(": ");
    const std::string_view message =
        TrimSpace(second == std::string_view::npos ? rest : rest.substr(second + 2));
    out.push_back(fmt::format("{}: {}", line.substr(0, first), message));
  }
  return JoinLines(out);
}

std::string filterWorktreeList(std::string_view output, std::string_view home) {
  std::string homeDir(home);
  if (homeDir.empty()) {
    if (const char* h = std::getenv("HOME")) homeDir = h;
  }
  std::vector<std::string> out;
  for (std::string_view line : SplitLines(TrimTrailingNewlines(output))) {
    if (TrimSpace(line).empty()) continue;
    const auto fields = Fields(line);
    // A line with fewer than three columns, such as the "(bare)" entry with its path, has no hash
    // and branch to arrange and is kept as it is.
    if (fields.size() < 3) {
      out.emplace_back(line);
      continue;
    }
    std::string path(fields[0]);
    if (!homeDir.empty() && path.starts_with(homeDir)) path = "~" + path.substr(homeDir.size());
    std::string rest;
    // The rest may be several words, as in "(detached HEAD)", so they are joined again. The
    // padding between the columns shrinks to one blank.
    for (size_t i = 2; i < fields.size(); ++i) {
      if (!rest.empty()) rest += ' ';
      rest += fields[i];
    }
    out.push_back(fmt::format("{} {} {}", path, fields[1], rest));
  }
  return JoinLines(out);
}

}  // namespace vexil::git

namespace vexil::git {
namespace {

constexpr size_t kDiffCap = 500;
constexpr size_t kHookLogEntries = 50;

bool HasDiffHeader(std::string_view text) {
  // Accepts the header only at the start of a line, so the same words inside a sentence or an
  // indented message do not count.
  return text.starts_with("diff --git") || text.find("\ndiff --git") != std::string_view::npos;
}

}  // namespace

std::string CompactDiffText(std::string_view output) {
  if (!HasDiffHeader(output)) return std::string(output);
  return CompactDiff(output, kDiffCap);
}

std::string CompactShowText(std::string_view output) {
  size_t patch = output.starts_with("diff --git") ? 0 : output.find("\ndiff --git");
  if (patch == std::string_view::npos) return std::string(output);
  // find gave the position of the line feed, so one step forward makes the patch begin with "diff
  // --git". The test for npos has to come first, because adding to it would wrap to 0.
  if (patch > 0) ++patch;
  std::string out(TrimSpace(output.substr(0, patch)));
  const std::string diff = CompactDiff(output.substr(patch), kDiffCap);
  if (!out.empty()) out += '\n';
  out += diff;
  return out;
}

// Matches prefixes, so "--pretty=oneline" and "--max-count=5" count too. A dash followed by a
// digit, as in "-20", is a commit limit.
LogChoices ScanLogArgs(const std::vector<std::string>& args) {
  LogChoices c;
  for (const auto& w : args) {
    if (w.starts_with("--oneline") || w.starts_with("--pretty") || w.starts_with("--format")) {
      c.userFormat = true;
    }
    if ((w.size() >= 2 && w[0] == '-' && w[1] >= '0' && w[1] <= '9') || w == "-n" ||
        w.starts_with("--max-count")) {
      c.userLimit = true;
    }
  }
  return c;
}

std::string CompactLogText(std::string_view output, bool userLimit, bool userFormat) {
  const std::string_view text = TrimTrailingNewlines(output);
  // The 0 is never compared with anything: here and in filterLogOutput, each use of the limit
  // tests userLimit first.
  const size_t limit = userLimit ? 0 : kHookLogEntries;
  size_t total = 0;
  std::string result;
  if (userFormat || !text.starts_with("commit ")) {
    // In a layout of the user's own each line counts as one entry, and the last has no line feed
    // after trimming, hence the 1. For 72 lines, 50 are shown and the closing note says "+22 more
    // commits".
    total = text.empty() ? 0 : static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    result = filterLogOutput(text, limit, userLimit, true);
  } else {
    // git's default layout: "commit <hash>", header lines, a blank line and the message
    // indented by four blanks, then, with --stat or -p, the commit's changes: its file list
    // and its patch. Each commit becomes the runner's one-line entry with its body lines, then
    // its file list with the padding taken out and its patch condensed as `git diff` is. Past
    // the cap the commits are only counted.
    enum class Part { Header, Message, Changes };
    std::string hash, author, date, subject, body, patch;
    std::vector<std::string> stat;
    Part part = Part::Header;
    bool open = false;
    std::vector<std::string> entries;
    // Rebuilds one commit as the record the log runner asks git for and lets filterLogOutput
    // shorten it, so both routes share the widths, the trailer filter and the body limit.
    auto flush = [&] {
      if (!open) return;
      const std::string record =
          fmt::format("{} {} ({}) <{}>\n{}---END---\n", hash, subject, date, author, body);
      std::string entry = filterLogOutput(record, 1, userLimit, false);
      for (const auto& line : stat) entry.append("\n  ").append(line);
      // CompactDiff's result usually opens with an empty line before the file name; trimming puts
      // the patch directly under the entry. The trimmed view is used within this statement, while
      // the temporary string still exists.
      if (!patch.empty()) entry.append("\n").append(TrimSpace(CompactDiff(patch, kDiffCap)));
      entries.push_back(std::move(entry));
    };
    for (size_t at = 0; at <= text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view line = text.substr(at, end - at);
      at = end + 1;
      // Message lines are indented and patch content has a marker in front, so neither starts with
      // "commit " at the margin. This test comes first because a new commit has to end even an
      // open patch.
      if (line.starts_with("commit ")) {
        flush();
        ++total;
        // total already includes this commit, so the 50th is still opened and the 51st is the
        // first that is only counted.
        open = userLimit || total <= limit;
        if (!open) continue;
        const auto fields = Fields(line);
        hash = fields.size() > 1 ? std::string(fields[1].substr(0, 7)) : std::string();
        author.clear();
        date.clear();
        subject.clear();
        body.clear();
        patch.clear();
        stat.clear();
        part = Part::Header;
      } else if (!open) {
        continue;
      } else if (part == Part::Changes && !patch.empty()) {
        patch.append(line).append("\n");
      } else if (line.starts_with("diff --git")) {
        part = Part::Changes;
        patch.append(line).append("\n");
      } else if (part == Part::Header && line.starts_with("Author:")) {
        std::string_view a = TrimSpace(line.substr(7));
        // Keeps the name and leaves out the mail address that git prints after it.
        if (const size_t lt = a.find(" <"); lt != std::string_view::npos) a = a.substr(0, lt);
        author = a;
      } else if (part == Part::Header && line.starts_with("Date:")) {
        date = TrimSpace(line.substr(5));
      } else if (part != Part::Changes && line.starts_with("    ")) {
        part = Part::Message;
        const std::string_view m = TrimSpace(line);
        if (subject.empty()) {
          subject = m;
        } else {
          body.append(m).append("\n");
        }
      } else if (part != Part::Header && !TrimSpace(line).empty()) {
        // A line of the file list: --stat (" path | 3 ++-" and its summary), --numstat,
        // --name-only, --name-status.
        part = Part::Changes;
        std::string kept;
        for (std::string_view w : Fields(line)) {
          // The bar of + and - after a --stat count only draws the count.
          if (!kept.empty() && kept.find(" | ") != std::string::npos &&
              w.find_first_not_of("+-") == std::string_view::npos) {
            continue;
          }
          if (!kept.empty()) kept += ' ';
          kept += w;
        }
        stat.push_back(std::move(kept));
      }
    }
    // The last commit has no "commit " line after it to trigger this; when it lies past the cap,
    // flush does nothing.
    flush();
    result = JoinLines(entries);
  }
  if (!userLimit && total > limit) {
    result += fmt::format("\n... +{} more commits", total - limit);
  }
  return result;
}

std::string CompactStatusText(std::string_view output) {
  // The short form is already one path a line; grouping it would only cut the lists.
  if (output.starts_with("## ")) return std::string(output);
  return filterStatusWithArgs(output);
}

bool BranchArgsList(const std::vector<std::string>& args) {
  bool list = false, other = false;
  for (const auto& w : args) {
    if (w == "-a" || w == "-r" || w == "--all" || w == "--list" || w == "--merged" ||
        w == "--no-merged" || w == "--remotes" || w == "--contains" || w == "--no-contains" ||
        w.starts_with("--sort") || w.starts_with("--points-at")) {
      list = true;
    } else if (w == "-v" || w == "-vv" || w == "--no-color" || w == "--color") {
      // Listing options that keep one branch a line.
    } else {
      other = true;
    }
  }
  // A listing option outweighs unknown words, which may be its value, as in "--merged main". No
  // arguments at all means a listing, while a lone name such as "topic" creates a branch and gives
  // false.
  return list || !other;
}

}  // namespace vexil::git
