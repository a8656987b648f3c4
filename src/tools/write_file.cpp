/*
 * Turns the arguments of a tool call into a change on disk and a short text answer. Both runs
 * resolve the path against the environment's working folder and test it with IsPathWritable before
 * the file is touched. A write replaces the whole content, while an edit hands updateFileSafely a
 * callback that computes the new content and keeps the old and new texts for generateEditDiff. The
 * two occurrence helpers have to step through the text alike, because the count from one decides
 * whether the other may run.
 */
#include "tools/write_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "tools/environment.h"
#include "tools/file_access.h"
#include "tools/read_file.h"

namespace lumect::tools {

namespace {

// Matches don't overlap, since the search resumes after the whole needle: "aa" is found once in
// "aaa". The needle must not be empty, or the position would never advance and the loop would not
// end; EditTool::Run refuses an empty old_string for that reason.
size_t CountOccurrences(std::string_view text, std::string_view needle) {
  size_t count = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

// Searches the original text and not the output, so a replacement that contains the searched text
// is not replaced again. Replacing "-" with "+" in "a-b-c" gives "a+b+c" with all set and "a+b-c"
// without it.
std::string ReplaceOccurrences(std::string_view text, std::string_view from, std::string_view to,
                               bool all) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  for (size_t pos = text.find(from); pos != std::string_view::npos; pos = text.find(from, i)) {
    out.append(text.substr(i, pos - i));
    out.append(to);
    i = pos + from.size();
    if (!all) break;
  }
  // The rest after the last match, or the whole text when nothing matched. The index is at most
  // text.size(), which substr accepts.
  out.append(text.substr(i));
  return out;
}

// An environment of another type than LocalEnvironment fails the cast and counts as not sandboxed.
bool IsSandboxed(const Environment& env) {
  const auto* local = dynamic_cast<const LocalEnvironment*>(&env);
  return local != nullptr && local->Sandbox;
}

}  // namespace

std::string WriteTool::Description() const {
  return "Write content to a file. Creates the file if it doesn't exist, overwrites if it does.";
}

std::vector<Param> WriteTool::Params() const {
  return {
      {.Name = "path",
       .Type = ParamType::String,
       .Description = "Path to the file to write",
       .Required = true},
      {.Name = "content",
       .Type = ParamType::String,
       .Description = "Content to write to the file",
       .Required = true},
  };
}

std::string WriteTool::ApprovalMessage(const Args& args) const {
  return fmt::format("Write to file: {}", StringArg(args, "path").value_or(""));
}

base::Result<ResultPtr> WriteTool::Run(const base::Context&, Environment& env, const Args& args) {
  const std::string raw = StringArg(args, "path").value_or("");
  const std::string content = StringArg(args, "content").value_or("");
  if (raw.empty()) return base::Failf("path is required");
  // The check, the stat and the write below all use this one resolved path, so they speak of the
  // same name.
  const std::string path = resolvePath(raw, env.WorkingDir());
  if (!IsPathWritable(env, path)) return base::Failf("path not writable: {}", path);

  // Only a LocalEnvironment can tell which files were read, so other environments skip this check.
  // A path that stat can't find is a new file and needs no earlier read.
  if (const auto* local = dynamic_cast<const LocalEnvironment*>(&env)) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !local->HasReadFile(path)) {
      return base::Failf(
          "file already exists but hasn't been read in this session — read it first to confirm "
          "you want to overwrite, or use edit_file for targeted changes");
    }
  }
  // In a sandbox the folders are made by the confined walk itself, which never follows a link;
  // a plain mkdir here would.
  if (!IsSandboxed(env)) {
    const std::string dir = base::Dir(path);
    if (auto made = base::MkdirAll(dir, 0755); !made) {
      return base::Fail(base::Wrapf(made.error(), "creating directory {}", dir));
    }
  }
  if (auto written = writeFileSafely(env, path, content, 0644); !written) {
    return base::Fail(base::Wrapf(written.error(), "writing {}", path));
  }
  // The size is in bytes, not characters: a UTF-8 "é" counts as 2.
  return TextOf(fmt::format("Wrote {} bytes to {}", content.size(), path));
}

std::string EditTool::Description() const {
  return "Edit a file by replacing an exact string match with new content. The old_string must "
         "match exactly one location in the file, unless replace_all is set to replace all "
         "occurrences.";
}

std::vector<Param> EditTool::Params() const {
  return {
      {.Name = "path",
       .Type = ParamType::String,
       .Description = "Path to the file to edit",
       .Required = true},
      {.Name = "old_string",
       .Type = ParamType::String,
       .Description = "The exact string to find and replace",
       .Required = true},
      {.Name = "new_string",
       .Type = ParamType::String,
       .Description = "The replacement string",
       .Required = true},
      {.Name = "replace_all",
       .Type = ParamType::Boolean,
       .Description = "Replace all occurrences of old_string (default false)"},
  };
}

std::string EditTool::ApprovalMessage(const Args& args) const {
  return fmt::format("Edit file: {}", StringArg(args, "path").value_or(""));
}

base::Result<ResultPtr> EditTool::Run(const base::Context&, Environment& env, const Args& args) {
  const std::string raw = StringArg(args, "path").value_or("");
  const std::string oldString = StringArg(args, "old_string").value_or("");
  const std::string newString = StringArg(args, "new_string").value_or("");
  // An empty new_string is allowed and deletes the match.
  if (raw.empty() || oldString.empty()) return base::Failf("path and old_string are required");
  const std::string path = resolvePath(raw, env.WorkingDir());
  if (!IsPathWritable(env, path)) return base::Failf("path not writable: {}", path);
  const bool replaceAll = BoolArg(args, "replace_all").value_or(false);

  std::string before;
  std::string after;
  // Works on the content it is handed, so the count and the replacement see the same text.
  // Returning an error here makes no new content, and the captured strings stay empty.
  auto change = [&](const std::string& current) -> base::Result<std::string> {
    const size_t count = CountOccurrences(current, oldString);
    if (count == 0) return base::Failf("old_string not found in {}", path);
    // With old_string "x" and the content "x = x" the count is 2, which is refused unless
    // replace_all is set.
    if (count > 1 && !replaceAll) {
      return base::Failf("old_string found {} times in {} — must be unique", count, path);
    }
    before = current;
    after = ReplaceOccurrences(current, oldString, newString, replaceAll);
    return after;
  };
  if (auto updated = updateFileSafely(env, path, change); !updated) {
    return base::Fail(base::Wrapf(updated.error(), "editing {}", path));
  }
  // Reached only after a successful update, when the callback has filled both strings.
  return TextOf(generateEditDiff(before, after, path));
}

std::string generateEditDiff(std::string_view before, std::string_view after,
                             std::string_view path) {
  const std::vector<std::string_view> oldLines = base::SplitLines(before);
  const std::vector<std::string_view> newLines = base::SplitLines(after);
  // Signed counts let the end index of an empty text be -1 instead of wrapping round.
  const int64_t oldCount = static_cast<int64_t>(oldLines.size());
  const int64_t newCount = static_cast<int64_t>(newLines.size());

  int64_t start = 0;
  while (start < oldCount && start < newCount && oldLines[start] == newLines[start]) ++start;
  int64_t oldEnd = oldCount - 1;
  int64_t newEnd = newCount - 1;
  // Both ends must stay above start, which keeps the lines already matched at the front from being
  // matched again and stops an end of -1 from being used as an index.
  while (oldEnd > start && newEnd > start && oldLines[oldEnd] == newLines[newEnd]) {
    --oldEnd;
    --newEnd;
  }

  std::string out = fmt::format("Updated({})\n", base::Base(path));
  // The ends are inclusive, hence the + 1. Appending one line to a one-line file leaves start 1,
  // oldEnd 0 and newEnd 1: one added, none removed.
  out +=
      fmt::format("  Added {} lines, removed {} lines\n", newEnd - start + 1, oldEnd - start + 1);
  for (int64_t i = std::max<int64_t>(0, start - 3); i < start && i < oldCount; ++i) {
    out += fmt::format("{}  {}\n", i + 1, oldLines[i]);
  }
  // Removed lines carry their old line numbers and added lines their new ones, both counted from
  // 1.
  for (int64_t i = start; i <= oldEnd; ++i) out += fmt::format("{} -{}\n", i + 1, oldLines[i]);
  for (int64_t i = start; i <= newEnd; ++i) out += fmt::format("{} +{}\n", i + 1, newLines[i]);
  for (int64_t i = oldEnd + 1; i < oldCount && i < oldEnd + 4; ++i) {
    const int64_t j = newEnd + (i - oldEnd);
    if (j >= 0 && j < newCount) out += fmt::format("{}  {}\n", j + 1, newLines[j]);
  }
  return out;
}

}  // namespace lumect::tools
