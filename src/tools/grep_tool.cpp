/*
 * Searches file contents by running rg, or grep when rg cannot be used, and turns the child's
 * output into one text result. GrepTool::Run checks the arguments, builds an argument list and
 * hands it to RunSearch, which feeds standard output piece by piece into a HeadOffsetPager and
 * keeps the error output aside. The child's exit status then picks the answer: paged text, a fixed
 * no-match line, partial matches with a note, or an error. grepFallback repeats the same steps
 * with its own argument list and a fresh pager. A pager serves one search, and its Finish comes
 * after the last piece.
 */
#include "tools/grep_tool.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "base/process.h"
#include "base/quote.h"
#include "tools/environment.h"
#include "tools/read_file.h"

namespace lumect::tools {

namespace {

// Applies only when head_limit is absent; an explicit 0 reaches the pager and means no limit.
constexpr std::int64_t kDefaultHeadLimit = 250;
// The error output is only ever quoted in a message; more than this is noise.
constexpr size_t kMaxStderrBytes = 64 * 1024;
// Bounds the part of the error output quoted in a partial result, well below what RunSearch keeps.
constexpr size_t kMaxNoteBytes = 2000;

// An empty string counts as absent, so a caller that sends "" for an optional argument gets the
// default instead of an empty filter or path.
std::optional<std::string> TextArg(const Args& args, std::string_view name) {
  auto v = StringArg(args, name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// The value is not checked against the declared choices: both argument builders treat anything
// other than "count" and "files_with_matches" as a request for lines.
std::string OutputMode(const Args& args) {
  return TextArg(args, "output_mode").value_or("files_with_matches");
}

// Flag and number go in as separate elements, so after_context 2 gives "-A", "2". Absent and
// negative values add nothing, while 0 is passed on.
void AppendContext(std::vector<std::string>& argv, const Args& args) {
  static constexpr std::pair<const char*, const char*> kFlags[] = {
      {"after_context", "-A"}, {"before_context", "-B"}, {"context", "-C"}};
  for (const auto& [name, flag] : kFlags) {
    if (auto n = IntArg(args, name); n && *n >= 0) {
      argv.emplace_back(flag);
      argv.push_back(std::to_string(*n));
    }
  }
}

// The result is a view into the caller's storage and must not outlive it. Tabs are kept.
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
    s.remove_suffix(1);
  }
  return s;
}

// What is left of a finished child once its standard output has gone to the pager.
struct SearchRun {
  base::ExitStatus status;
  std::string stdErr;
};

// Runs a search program: standard output goes through the pager as it arrives, the error output
// is kept up to a bound. Both pipes are read together so that neither can fill up and stall the
// child.
base::Result<SearchRun> RunSearch(const base::Context& ctx, std::vector<std::string> argv,
                                  HeadOffsetPager& pager) {
  base::Command cmd;
  cmd.argv = std::move(argv);
  cmd.stdOut = base::Stdio::Pipe();
  cmd.stdErr = base::Stdio::Pipe();
  cmd.newProcessGroup = true;
  auto proc = base::Process::Start(ctx, std::move(cmd));
  if (!proc) return base::Fail(proc.error());

  SearchRun run;
  base::PipeEnd& out = proc->Stdout();
  base::PipeEnd& err = proc->Stderr();
  char buf[64 * 1024];
  // A closed pipe drops out of the poll set, which is rebuilt each round; the loop ends once both
  // pipes are closed.
  while (out.Valid() || err.Valid()) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out.Valid()) fds[n++] = {out.Fd(), POLLIN, 0};
    if (err.Valid()) fds[n++] = {err.Fd(), POLLIN, 0};
    // There is no timeout, so a silent child is waited for. A signal that interrupts the wait is
    // no failure and only repeats the round.
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "poll"));
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up may be reported alone, and only the
      // read that follows finds the end of the stream.
      if (fds[i].revents == 0) continue;
      base::PipeEnd& end = fds[i].fd == out.Fd() ? out : err;
      auto got = end.Read(buf);
      // A read error is handled like the end of the stream: this pipe is closed and the other one
      // is still read to its end.
      if (!got || *got == 0) {
        end.Close();
        continue;
      }
      std::string_view piece(buf, *got);
      // Beyond the bound the error output is still read but dropped; if reading stopped, the child
      // could block on a full pipe and never exit.
      if (&end == &out) {
        pager.Add(piece);
      } else if (run.stdErr.size() < kMaxStderrBytes) {
        run.stdErr.append(piece.substr(0, kMaxStderrBytes - run.stdErr.size()));
      }
    }
  }
  // Waiting comes after both pipes are drained, since a child blocked on writing would never reach
  // its exit.
  auto status = proc->Wait();
  if (!status) return base::Fail(status.error());
  run.status = *status;
  return run;
}

// The matches of a search that also hit errors (an unreadable file among readable ones), with a
// note saying so: the matches found are worth more than the failure.
ResultPtr PartialResult(HeadOffsetPager& pager, std::string_view stdErr) {
  // Finish moves the text out of the pager, so the pager is spent after this call.
  std::string text = pager.Finish();
  std::string_view detail = TrimRight(stdErr);
  if (detail.size() > kMaxNoteBytes) detail = detail.substr(0, kMaxNoteBytes);
  text += "\n\n(some files could not be searched";
  if (!detail.empty()) {
    text += ":\n";
    text += detail;
  }
  text += ")";
  return TextOf(std::move(text));
}

}  // namespace

// Splits the input at line feeds and carries an unfinished line over to the next call through
// partial_. With limit 2 and offset 1, "a\nb\nc\nd\n" skips a, keeps b and c, and only counts d;
// Finish then returns "b\nc\n... (1 more lines)".
void HeadOffsetPager::Add(std::string_view piece) {
  while (!piece.empty()) {
    const size_t nl = piece.find('\n');
    const std::string_view segment = piece.substr(0, nl);
    if (!partial_) {
      partial_ = true;
      // The separator goes in front of every kept line but the first, so the text has no trailing
      // line feed. Counting with kept_ rather than testing out_ for emptiness preserves a first
      // line that is itself empty.
      if (Keeping()) {
        if (kept_ > 0) out_ += '\n';
        ++kept_;
      }
    }
    if (Keeping()) out_.append(segment);
    // Without a line feed the segment was the whole rest of the piece; the line stays open and is
    // not counted yet.
    if (nl == std::string_view::npos) return;
    ++lines_;
    partial_ = false;
    piece.remove_prefix(nl + 1);
  }
}

// Decides for the line now being read, whose zero-based index is lines_. Offset 10 with limit 5
// keeps indexes 10 to 14; a negative offset counts as 0. Subtracting the offset, instead of adding
// it to the limit, cannot overflow with huge arguments.
bool HeadOffsetPager::Keeping() const {
  const std::int64_t offset = std::max<std::int64_t>(offset_, 0);
  return lines_ >= offset && (limit_ <= 0 || lines_ - offset < limit_);
}

std::string HeadOffsetPager::Finish() {
  // A last line without a line feed counts as a line too, or the number of remaining lines would
  // be one short.
  if (partial_) {
    ++lines_;
    partial_ = false;
  }
  const std::int64_t offset = std::max<std::int64_t>(offset_, 0);
  // An offset at or past the end gives empty text without a note.
  if (lines_ == 0 || offset >= lines_) return {};
  const std::int64_t remaining = lines_ - offset;
  std::string out = std::move(out_);
  // 300 lines with limit 250 and offset 0 give 250 lines and a note of 50 more. Skipped lines are
  // not part of that number.
  if (limit_ > 0 && remaining > limit_)
    out += fmt::format("\n... ({} more lines)", remaining - limit_);
  return out;
}

// Runs the same pager over a single piece, so the results match those of a streamed search.
std::string applyHeadOffset(std::string_view text, std::int64_t limit, std::int64_t offset) {
  HeadOffsetPager pager(limit, offset);
  pager.Add(text);
  return pager.Finish();
}

std::vector<std::string> buildRgArgs(std::string_view pattern, std::string_view searchPath,
                                     const Args& args) {
  std::vector<std::string> argv;
  const std::string mode = OutputMode(args);
  if (mode == "count") {
    argv.emplace_back("-c");
  } else if (mode == "files_with_matches") {
    argv.emplace_back("-l");
  } else {
    // Only an explicit false drops the numbers; an absent argument compares unequal to false and
    // leaves them on.
    if (BoolArg(args, "line_numbers") != std::optional<bool>(false)) argv.emplace_back("-n");
    // Where rg prints file names, this puts the name on each line instead of once above a group,
    // so a page that starts in the middle of a file still shows where its lines come from.
    argv.emplace_back("--no-heading");
    AppendContext(argv, args);
  }
  if (BoolArg(args, "multiline").value_or(false)) {
    argv.emplace_back("-U");
    argv.emplace_back("--multiline-dotall");
  }
  if (auto glob = TextArg(args, "glob")) {
    argv.emplace_back("--glob");
    argv.push_back(*glob);
  }
  if (auto type = TextArg(args, "type")) {
    argv.emplace_back("--type");
    argv.push_back(*type);
  }
  if (BoolArg(args, "case_insensitive").value_or(false)) argv.emplace_back("-i");
  // -e marks the next element as the pattern, so one that starts with a dash, such as "-foo", is
  // not read as an option.
  argv.emplace_back("-e");
  argv.emplace_back(pattern);
  argv.emplace_back(searchPath);
  return argv;
}

// A type filter or multiline mode is refused rather than ignored, because a search without them
// would answer a different question.
base::Result<std::vector<std::string>> buildGrepArgs(std::string_view pattern,
                                                     std::string_view searchPath,
                                                     const Args& args) {
  if (auto type = TextArg(args, "type")) {
    return base::Failf("type filter requires ripgrep (rg); install ripgrep to use type={}",
                       base::Quote(*type));
  }
  if (BoolArg(args, "multiline").value_or(false)) {
    return base::Failf(
        "multiline mode requires ripgrep (rg); install ripgrep to use multiline searches");
  }
  std::vector<std::string> argv;
  const std::string mode = OutputMode(args);
  if (mode == "count") {
    argv.emplace_back("-rc");
  } else if (mode == "files_with_matches") {
    argv.emplace_back("-rl");
  } else if (BoolArg(args, "line_numbers") == std::optional<bool>(false)) {
    argv.emplace_back("-r");
  } else {
    argv.emplace_back("-rn");
  }
  if (BoolArg(args, "case_insensitive").value_or(false)) argv.emplace_back("-i");
  if (auto glob = TextArg(args, "glob")) argv.push_back("--include=" + *glob);
  // Context lines are added in content mode only, as the parameter descriptions promise.
  if (mode == "content") AppendContext(argv, args);
  argv.emplace_back("-e");
  argv.emplace_back(pattern);
  argv.emplace_back(searchPath);
  return argv;
}

// Reads the exit codes as grep defines them: 0 for matches, 1 for none, 2 for an error. Code 2
// with some output still counts as a partial success.
base::Result<ResultPtr> grepFallback(const base::Context& ctx, std::string_view pattern,
                                     std::string_view searchPath, const Args& args,
                                     std::int64_t limit, std::int64_t offset) {
  auto argv = buildGrepArgs(pattern, searchPath, args);
  if (!argv) return base::Fail(argv.error());
  argv->insert(argv->begin(), "grep");
  HeadOffsetPager pager(limit, offset);
  auto run = RunSearch(ctx, std::move(*argv), pager);
  if (!run) return base::Fail(base::Wrap(run.error(), "grep fallback error"));
  if (run->status.code == 0) return TextOf(pager.Finish());
  if (run->status.code == 1) return TextOf("No matches found");
  if (run->status.code == 2 && !pager.Empty()) return PartialResult(pager, run->stdErr);
  // A cancelled or expired context is reported ahead of the exit status, which would only say how
  // the child ended.
  if (auto err = ctx.Err()) return base::Fail(base::Wrap(*err, "grep fallback error"));
  return base::Fail(base::Wrap(base::Error(run->status.Text()), "grep fallback error"));
}

std::string GrepTool::Description() const {
  return "A powerful search tool built on ripgrep.\n"
         "\n"
         "- Supports full regex syntax (e.g. \"log.*Error\", \"func\\s+\\w+\")\n"
         "- Filter files with the glob parameter (e.g. \"*.go\", \"*.{ts,tsx}\") or type "
         "parameter (e.g. \"js\", \"py\", \"rust\")\n"
         "- Output modes: \"content\" shows matching lines, \"files_with_matches\" shows only "
         "file paths (default), \"count\" shows match counts\n"
         "- Use multiline: true for patterns that span multiple lines\n"
         "- head_limit (default 250) truncates output; set 0 for unlimited\n"
         "- offset skips first N entries before applying head_limit\n"
         "- Context flags (-A, -B, -C) only apply in content mode\n"
         "- Returns \"No matches found\" when nothing matches (not an error)";
}

// The names must match the strings that Run and the argument builders look up. The default of 250
// is also written out here and in Description, so a change to kDefaultHeadLimit has to reach both
// texts.
std::vector<Param> GrepTool::Params() const {
  return {
      {.Name = "pattern",
       .Type = ParamType::String,
       .Description = "Regex pattern to search for",
       .Required = true},
      {.Name = "path",
       .Type = ParamType::String,
       .Description = "File or directory to search (defaults to working directory)"},
      {.Name = "glob",
       .Type = ParamType::String,
       .Description =
           "Glob pattern to filter files (e.g. '*.go', '*.{ts,tsx}') — maps to rg --glob"},
      {.Name = "case_insensitive",
       .Type = ParamType::Boolean,
       .Description = "Case insensitive search (rg -i)"},
      {.Name = "output_mode",
       .Type = ParamType::String,
       .Description = "Output mode: 'content' (matching lines), 'files_with_matches' (file paths "
                      "only, default), 'count' (match counts)",
       .Enum = {"content", "files_with_matches", "count"}},
      {.Name = "after_context",
       .Type = ParamType::Number,
       .Description = "Lines to show after each match (rg -A). Only applies in content mode."},
      {.Name = "before_context",
       .Type = ParamType::Number,
       .Description = "Lines to show before each match (rg -B). Only applies in content mode."},
      {.Name = "context",
       .Type = ParamType::Number,
       .Description =
           "Lines to show before and after each match (rg -C). Only applies in content mode."},
      {.Name = "head_limit",
       .Type = ParamType::Number,
       .Description = "Limit output to first N lines/entries. Default 250. Pass 0 for unlimited."},
      {.Name = "offset",
       .Type = ParamType::Number,
       .Description = "Skip first N lines/entries before applying head_limit. Default 0."},
      {.Name = "multiline",
       .Type = ParamType::Boolean,
       .Description = "Enable multiline mode where . matches newlines (rg -U --multiline-dotall). "
                      "Default false."},
      {.Name = "type",
       .Type = ParamType::String,
       .Description = "File type to search (rg --type). E.g. 'js', 'py', 'rust', 'go'."},
      {.Name = "line_numbers",
       .Type = ParamType::Boolean,
       .Description = "Show line numbers in output (rg -n). Default true for content mode."},
  };
}

base::Result<ResultPtr> GrepTool::Run(const base::Context& ctx, Environment& env,
                                      const Args& args) {
  const std::string pattern = StringArg(args, "pattern").value_or("");
  if (pattern.empty()) return base::Failf("pattern is required");
  std::string searchPath = env.WorkingDir();
  if (auto p = TextArg(args, "path")) searchPath = resolvePath(*p, searchPath);
  // The check is made on the resolved path, the same string later given to the child, and before
  // any process starts.
  if (!env.IsPathAllowed(searchPath)) return base::Failf("path not allowed: {}", searchPath);
  const std::int64_t limit = IntArg(args, "head_limit").value_or(kDefaultHeadLimit);
  const std::int64_t offset = IntArg(args, "offset").value_or(0);

  std::vector<std::string> argv = buildRgArgs(pattern, searchPath, args);
  argv.insert(argv.begin(), "rg");
  HeadOffsetPager pager(limit, offset);
  auto run = RunSearch(ctx, std::move(argv), pager);
  if (!run) {
    // A missing rg is recognized by the wording of the start error; other start failures are
    // returned as they are.
    if (run.error().Text().find("executable file not found") != std::string::npos) {
      return grepFallback(ctx, pattern, searchPath, args, limit, offset);
    }
    return base::Failf("grep error: {}", run.error().Text());
  }
  if (run->status.code == 0) return TextOf(pager.Finish());
  if (run->status.code == 1) return TextOf("No matches found");
  if (run->status.code == 2 && !pager.Empty()) return PartialResult(pager, run->stdErr);
  // Reached when the exit status gave no usable result. Error output containing "not found" also
  // leads to grep, which starts over with its own pager.
  if (run->stdErr.find("not found") != std::string::npos) {
    return grepFallback(ctx, pattern, searchPath, args, limit, offset);
  }
  std::string detail(TrimRight(run->stdErr));
  // A child stopped by cancellation may leave no error output; the context's error then supplies
  // the message.
  if (detail.empty()) {
    if (auto err = ctx.Err()) detail = err->Text();
  }
  return base::Failf("grep error: {}", detail);
}

}  // namespace lumect::tools
