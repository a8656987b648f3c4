/*
 * Runs git as a child process, condenses what it printed and records the raw text beside the short
 * one. Run starts the timer and picks a runner; the runner builds its command with GitCommandLine,
 * captures it with RunGit, prints to the given streams and returns the exit code for the program.
 * Several runners start git more than once, for a summary, for the patch, or just to have the
 * ordinary output for the record. RunPassthrough takes the other way: git writes to the terminal
 * itself and no text is captured. No state is kept between calls.
 */
#include <fmt/format.h>

#include <chrono>
#include <iostream>

#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"
#include "vexil/cmds/git.h"
#include "vexil/cmds/text.h"
#include "vexil/core/tracking.h"
#include "vexil/core/utils.h"

namespace vexil::git {
namespace {

namespace base = lumect::base;
using base::TrimSpace;
using vexil::cmds::Fields;
using vexil::cmds::SplitLines;
using vexil::core::TimedExecution;

// Both caps go to CompactDiff as maxLines and so count output entries, not lines of the patch.
constexpr size_t kDiffCap = 500;
constexpr size_t kStashDiffCap = 100;

// One finished git child. Captured text is the standard output (both streams when combined);
// errOut is the error output of an output-only run.
struct GitRun {
  std::string text;
  std::string errOut;
  // Holds either git's exit status or the error that kept git from being run. Started() tells
  // these two apart, while Failed() is true for the error and for an unsuccessful exit.
  base::Result<base::ExitStatus> status = base::ExitStatus{};
  bool Started() const { return status.has_value(); }
  // The order matters: status may be dereferenced only once it is known to hold a value.
  bool Failed() const { return !status || !status->Success(); }
};

// Joins without quoting, so the result is fit for records and messages but not for running.
// Commands are built from the word lists themselves, where an argument with blanks stays one
// argument.
std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool IsBlank(std::string_view text) {
  return TrimSpace(text).empty();
}

// git G <before...> args.
base::Command GitCommandLine(const std::vector<std::string>& globals,
                             std::initializer_list<std::string_view> before,
                             const std::vector<std::string>& args) {
  // Git reads its global options only in front of the subcommand, so globals come first, then the
  // runner's own words, and the user's arguments last.
  std::vector<std::string> argv(globals);
  for (auto w : before) argv.emplace_back(w);
  argv.insert(argv.end(), args.begin(), args.end());
  return vexil::core::ResolvedCommand("git", argv);
}

GitRun RunGit(base::Command cmd, bool combined) {
  GitRun run;
  // Combined is for commands whose verdict or error text may come on either stream. Where the text
  // is parsed as a diff, log or list, the streams stay apart so that warnings do not mix with the
  // data.
  auto out = combined ? base::CombinedOutput(base::Context::Background(), std::move(cmd))
                      : base::Output(base::Context::Background(), std::move(cmd));
  if (!out) {
    // Both texts stay empty on this path, so callers that print errOut first ask Started().
    run.status = base::Fail(std::move(out.error()));
    return run;
  }
  run.text = std::move(out->stdOut);
  run.errOut = std::move(out->stdErr);
  run.status = out->status;
  return run;
}

// Gives 0 without touching err when git succeeded, so a runner may call it on any finished run. On
// failure the shared helper derives the code from the status.
int ExitCode(const GitRun& run, std::ostream& err) {
  if (!run.Failed()) return 0;
  return vexil::core::ExitCodeFromOutput(run.status, "git", err);
}

// Writes git's error output of a failed output-only run, when git ran.
void ReportGitError(const GitRun& run, std::ostream& err) {
  // When git was not started, errOut is empty and this would print just a blank line.
  if (run.Started()) err << run.errOut << "\n";
}

void Note(std::ostream& err, std::string_view text) {
  err << text << "\n";
}

bool AnyOf(const std::vector<std::string>& args, std::initializer_list<std::string_view> words) {
  for (const auto& a : args) {
    for (auto w : words) {
      if (a == w) return true;
    }
  }
  return false;
}

bool AnyStartsWith(const std::vector<std::string>& args,
                   std::initializer_list<std::string_view> prefixes) {
  // Prefix matching also catches options with a value attached, such as "--pretty=oneline".
  for (const auto& a : args) {
    for (auto p : prefixes) {
      if (a.starts_with(p)) return true;
    }
  }
  return false;
}

int runDiff(const std::vector<std::string>& args, const std::vector<std::string>& g,
            const Streams& io, const TimedExecution& timer) {
  const std::string a = Join(args);
  // The user asked for git's own statistics or for the full patch, so the text is passed on with
  // only its outer blanks trimmed.
  if (AnyOf(args, {"--stat", "--numstat", "--shortstat", "--no-compact"})) {
    std::vector<std::string> passed;
    for (const auto& w : args) {
      // --no-compact is an option of this program and unknown to git. It is removed from the
      // command but stays in the recorded one, which is made from args.
      if (w != "--no-compact") passed.push_back(w);
    }
    GitRun run = RunGit(GitCommandLine(g, {"diff"}, passed), true);
    if (run.Failed()) {
      io.err << run.text;
      return ExitCode(run, io.err);
    }
    const std::string trimmed(TrimSpace(run.text));
    io.out << trimmed << "\n";
    // The same text is given as input and as output, so the record shows no saving for a
    // passthrough.
    timer.Track(fmt::format("git diff {}", a), fmt::format("vexil git diff {} (passthrough)", a),
                trimmed, trimmed);
    return 0;
  }
  // The cheap statistics run also tests the arguments: a wrong revision or option fails here,
  // before anything has been printed to the output stream.
  GitRun stat = RunGit(GitCommandLine(g, {"diff", "--stat"}, args), false);
  if (stat.Failed()) {
    if (stat.Started() && !IsBlank(stat.errOut)) io.err << stat.errOut;
    timer.Track(fmt::format("git diff {}", a), fmt::format("vexil git diff {}", a), stat.text,
                stat.text);
    return ExitCode(stat, io.err);
  }
  io.out << TrimSpace(stat.text) << "\n";
  GitRun diff = RunGit(GitCommandLine(g, {"diff"}, args), false);
  std::string shown = stat.text;
  // With no differences the patch is empty, and the "--- Changes ---" heading is left out along
  // with it.
  if (!diff.text.empty()) {
    const std::string compact = CompactDiff(diff.text, kDiffCap);
    io.out << "\n--- Changes ---\n" << compact << "\n";
    shown += "\n--- Changes ---\n" + compact;
  }
  // The raw side is the sum of both runs, because both texts were condensed into what the user
  // sees.
  timer.Track(fmt::format("git diff {}", a), fmt::format("vexil git diff {}", a),
              stat.text + "\n" + diff.text, shown);
  return 0;
}

int runShow(const std::vector<std::string>& args, const std::vector<std::string>& g,
            const Streams& io, const TimedExecution& timer) {
  const std::string a = Join(args);
  bool blob = false;
  for (const auto& w : args) {
    // A word such as "HEAD:src/main.cc" names a file inside a commit, and git prints the file's
    // content rather than a commit. Options are skipped because their values may contain a colon
    // too.
    if (!w.starts_with("-") && Contains(w, ":")) blob = true;
  }
  // These forms have an output that the summary, statistics and patch steps below would replace,
  // so git's own text is passed on.
  if (blob || AnyOf(args, {"--stat", "--numstat", "--shortstat"}) ||
      AnyStartsWith(args, {"--pretty", "--format"})) {
    GitRun run = RunGit(GitCommandLine(g, {"show"}, args), false);
    if (run.Failed()) {
      ReportGitError(run, io.err);
      return ExitCode(run, io.err);
    }
    // A file's content is the user's own bytes: never trimmed.
    if (blob) {
      io.out << run.text;
    } else {
      io.out << TrimSpace(run.text) << "\n";
    }
    timer.Track(fmt::format("git show {}", a), fmt::format("vexil git show {} (passthrough)", a),
                run.text, run.text);
    return 0;
  }
  // Run only for the record: its text is the plain `git show` output that the condensed one is
  // measured against, and it is not printed.
  GitRun raw = RunGit(GitCommandLine(g, {"show"}, args), false);
  // The first of three runs that each fetch one part: here the commit line, next the file
  // statistics, then the patch. This is the run whose failure is reported, before anything has
  // been printed.
  GitRun summary = RunGit(
      GitCommandLine(g, {"show", "--no-patch", "--pretty=format:%h %s (%ar) <%an>"}, args), false);
  if (summary.Failed()) {
    ReportGitError(summary, io.err);
    return ExitCode(summary, io.err);
  }
  const std::string line(TrimSpace(summary.text));
  io.out << line << "\n";
  // The empty format suppresses the commit's header and message, which the line above has already
  // covered, so just the statistics remain. A commit without changes leaves this blank.
  GitRun stat = RunGit(GitCommandLine(g, {"show", "--stat", "--pretty=format:"}, args), false);
  if (!IsBlank(stat.text)) io.out << TrimSpace(stat.text) << "\n";
  GitRun diff = RunGit(GitCommandLine(g, {"show", "--pretty=format:"}, args), false);
  std::string shown = line;
  // A view into diff.text, which lives to the end of the function. Trimming makes the text start
  // at its first "diff --git" line.
  const std::string_view patch = TrimSpace(diff.text);
  if (!patch.empty()) {
    const std::string compact = CompactDiff(patch, kDiffCap);
    io.out << compact << "\n";
    shown += "\n" + compact;
  }
  timer.Track(fmt::format("git show {}", a), fmt::format("vexil git show {}", a), raw.text, shown);
  return 0;
}

// Options of git log that print each commit's changes after it.
bool ShowsChanges(const std::vector<std::string>& args) {
  for (const auto& w : args) {
    // The prefix tests take in forms with a value, such as "--stat=80" and "-U5"; the others must
    // match the whole word.
    if (w == "-p" || w == "-u" || w == "--patch" || w.starts_with("--stat") || w == "--numstat" ||
        w == "--shortstat" || w == "--name-only" || w == "--name-status" || w == "--raw" ||
        w == "--summary" || w == "--patch-with-stat" || w.starts_with("-U")) {
      return true;
    }
  }
  return false;
}

int runLog(const std::vector<std::string>& args, const std::vector<std::string>& g,
           const Streams& io, const TimedExecution& timer) {
  // The names bind by position, so they must stay in the order of the fields in LogChoices. Both
  // are bool, and a swap would compile without complaint.
  const auto [userFormat, userLimit] = vexil::git::ScanLogArgs(args);
  if (!userFormat && ShowsChanges(args)) {
    // The record layout would put each commit's file list or patch after its end marker, into
    // the next commit's record: git's own layout keeps them with their commit.
    std::vector<std::string> argv{"log", "--no-color"};
    // Unless the user set a number, git itself is asked to stop after ten commits, which also
    // saves it from producing patches that nobody would see.
    if (!userLimit) argv.emplace_back("-10");
    // Merge commits are hidden by default. The option would contradict a request for merges and
    // leave nothing to list, so it is skipped then.
    if (!AnyOf(args, {"--merges", "--min-parents=2"})) argv.emplace_back("--no-merges");
    argv.insert(argv.end(), args.begin(), args.end());
    // The list of words before the arguments is empty because argv already begins with "log".
    GitRun run = RunGit(GitCommandLine(g, {}, argv), false);
    if (run.Failed()) {
      ReportGitError(run, io.err);
      return ExitCode(run, io.err);
    }
    const std::string printed = vexil::git::CompactLogText(run.text, userLimit, false);
    io.out << printed << "\n";
    const std::string a = Join(args);
    timer.Track(fmt::format("git log {}", a), fmt::format("vexil git log {}", a), run.text,
                printed);
    return 0;
  }
  std::vector<std::string> argv{"log"};
  // filterLogOutput depends on this layout: the first line becomes the entry, the body follows,
  // and "---END---" closes the record. The marker and the line order must change in both places
  // together.
  if (!userFormat) argv.emplace_back("--pretty=format:%h %s (%ar) <%an>%n%b%n---END---");
  // The same number goes to git and to filterLogOutput. Git counts commits, while the filter
  // counts records, or single lines when the layout is the user's; a layout with several lines per
  // commit is thus cut after 50 lines.
  const size_t limit = userFormat ? 50 : 10;
  if (!userLimit) argv.push_back(fmt::format("-{}", limit));
  if (!AnyOf(args, {"--merges", "--min-parents=2"})) argv.emplace_back("--no-merges");
  argv.insert(argv.end(), args.begin(), args.end());
  GitRun run = RunGit(GitCommandLine(g, {}, argv), false);
  if (run.Failed()) {
    ReportGitError(run, io.err);
    return ExitCode(run, io.err);
  }
  const std::string printed = filterLogOutput(run.text, limit, userLimit, userFormat);
  io.out << printed << "\n";
  const std::string a = Join(args);
  timer.Track(fmt::format("git log {}", a), fmt::format("vexil git log {}", a), run.text, printed);
  return 0;
}

int runStatus(const std::vector<std::string>& args, const std::vector<std::string>& g,
              const Streams& io, const TimedExecution& timer) {
  // With arguments the user chose the form of the output, so git's text is kept and only the hints
  // are filtered out. The porcelain form is used for a bare `git status` alone.
  if (!args.empty()) {
    const std::string a = Join(args);
    const std::string orig = fmt::format("git status {}", a);
    const std::string label = fmt::format("vexil git status {}", a);
    GitRun run = RunGit(GitCommandLine(g, {"status"}, args), true);
    if (run.Failed()) {
      io.err << run.text;
      timer.Track(orig, label, run.text, run.text);
      return ExitCode(run, io.err);
    }
    const std::string filtered = filterStatusWithArgs(run.text);
    io.out << filtered;
    timer.Track(orig, label, run.text, filtered);
    return 0;
  }
  // Only for the record, as the text that a plain `git status` would have shown. What is printed
  // comes from the porcelain run below.
  GitRun raw = RunGit(GitCommandLine(g, {"status"}, {}), false);
  // Combined, because git writes "not a git repository" to its error stream and the next test
  // looks for it in text. The -b option supplies the branch line that formatStatusOutput expects
  // first.
  GitRun porcelain = RunGit(GitCommandLine(g, {"status", "--porcelain", "-b"}, {}), true);
  if (Contains(porcelain.text, "not a git repository")) {
    Note(io.err, "Not a git repository");
    timer.Track("git status", "vexil git status", raw.text, "Not a git repository");
    return ExitCode(porcelain, io.err);
  }
  const std::string printed = formatStatusOutput(porcelain.text);
  io.out << printed << "\n";
  timer.Track("git status", "vexil git status", raw.text, printed);
  return 0;
}

int runAdd(const std::vector<std::string>& args, const std::vector<std::string>& g,
           const Streams& io, const TimedExecution& timer) {
  // Without arguments the current folder is added, where plain `git add` would add nothing.
  GitRun run = args.empty() ? RunGit(GitCommandLine(g, {"add", "."}, {}), true)
                            : RunGit(GitCommandLine(g, {"add"}, args), true);
  if (run.Failed()) {
    Note(io.err, "FAILED: git add");
    if (!IsBlank(run.text)) Note(io.err, run.text);
    return ExitCode(run, io.err);
  }
  // A successful `git add` normally prints nothing, so the verdict comes from the index. It
  // describes all that is staged by now, including files from earlier calls.
  GitRun stat = RunGit(GitCommandLine(g, {"diff", "--cached", "--stat", "--shortstat"}, {}), false);
  std::string verdict = "ok (nothing to add)";
  if (!IsBlank(stat.text)) {
    const auto lines = SplitLines(TrimSpace(stat.text));
    // The last line is the total, as in "2 files changed, 5 insertions(+)", which gives "ok 2
    // files changed, 5 insertions(+)".
    const std::string_view last = TrimSpace(lines.back());
    verdict = last.empty() ? "ok" : fmt::format("ok {}", last);
  }
  io.out << verdict << "\n";
  const std::string a = Join(args);
  timer.Track(fmt::format("git add {}", a), fmt::format("vexil git add {}", a), run.text, verdict);
  return 0;
}

int runCommit(const std::vector<std::string>& args, const std::vector<std::string>& g,
              const Streams& io, const TimedExecution& timer) {
  const std::string c = fmt::format("git commit {}", Join(args));
  GitRun run = RunGit(GitCommandLine(g, {"commit"}, args), true);
  if (run.Failed()) {
    // Git exits with a failure when there is nothing to commit. This is reported as a result with
    // code 0, so a caller does not take it for an error; it must be tested before the general
    // failure path.
    if (Contains(run.text, "nothing to commit")) {
      io.out << "ok (nothing to commit)\n";
      timer.Track(c, "vexil git commit", run.text, "ok (nothing to commit)");
      return 0;
    }
    if (!IsBlank(run.text)) io.err << run.text;
    timer.Track(c, "vexil git commit", run.text, run.text);
    return ExitCode(run, io.err);
  }
  std::string verdict = "ok";
  const std::string_view first = SplitLines(run.text)[0];
  const size_t open = first.find('['), close = first.find(']');
  // For "[main 1a2b3c4] Fix typo" the words in brackets are "main" and "1a2b3c4", and the verdict
  // is "ok 1a2b3c4". Taking the last word also works for "[main (root-commit) 1a2b3c4]".
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    const auto words = Fields(first.substr(open + 1, close - open - 1));
    // A last word shorter than seven characters is not taken for a hash, and the verdict stays
    // "ok". This also keeps substr from returning a shorter piece.
    if (!words.empty() && words.back().size() >= 7) {
      verdict = fmt::format("ok {}", words.back().substr(0, 7));
    }
  }
  io.out << verdict << "\n";
  timer.Track(c, "vexil git commit", run.text, verdict);
  return 0;
}

// Reports the first updated ref only: "1a2b3c4..5d6e7f8  main -> main" gives "ok main", the name
// on the remote side. Further refs of the same push are not named.
std::string PushVerdict(std::string_view text) {
  if (Contains(text, "Everything up-to-date")) return "ok (up-to-date)";
  for (std::string_view line : SplitLines(text)) {
    if (!Contains(line, "->")) continue;
    const auto words = Fields(line);
    if (words.size() > 2) return fmt::format("ok {}", words.back());
  }
  return "ok";
}

// The whole number that opens text, 0 when there is none.
int64_t LeadingNumber(std::string_view text) {
  int64_t n = 0;
  for (char ch : text) {
    // Stops at the first character that is no digit, so "12 insertions(+)" gives 12. The text must
    // already be trimmed, because a leading blank ends the loop at once with 0.
    if (ch < '0' || ch > '9') break;
    n = n * 10 + (ch - '0');
  }
  return n;
}

std::string PullVerdict(std::string_view text) {
  if (Contains(text, "Already up to date") || Contains(text, "Already up-to-date")) {
    return "ok (up-to-date)";
  }
  int64_t files = 0, ins = 0, del = 0;
  for (std::string_view line : SplitLines(text)) {
    // Finds git's total line for one file as well as for several, since "file" is part of "files".
    if (!Contains(line, "file") || !Contains(line, "changed")) continue;
    size_t at = 0;
    // Splits the total at its commas. " 3 files changed, 10 insertions(+), 2 deletions(-)" sets 3,
    // 10 and 2 and gives "ok 3 files +10 -2". Git leaves out a part that is zero, and its counter
    // then stays 0.
    while (at <= line.size()) {
      size_t comma = line.find(',', at);
      // For the last part comma becomes the line's size, so at moves past it and the loop ends.
      if (comma == std::string_view::npos) comma = line.size();
      const std::string_view part = TrimSpace(line.substr(at, comma - at));
      at = comma + 1;
      if (Contains(part, "file")) {
        files = LeadingNumber(part);
      } else if (Contains(part, "insertion")) {
        ins = LeadingNumber(part);
      } else if (Contains(part, "deletion")) {
        del = LeadingNumber(part);
      }
    }
  }
  return files > 0 ? fmt::format("ok {} files +{} -{}", files, ins, del) : "ok";
}

std::string FetchVerdict(std::string_view text) {
  size_t refs = 0;
  for (std::string_view line : SplitLines(text)) {
    // A line such as "* [new branch] dev -> origin/dev" meets both conditions but counts once. A
    // branch that merely moved has an arrow too and is counted as well.
    if (Contains(line, "->") || Contains(line, "[new")) ++refs;
  }
  return refs > 0 ? fmt::format("ok fetched ({} new refs)", refs) : "ok fetched";
}

int runRemote(std::string_view sub, const std::vector<std::string>& args,
              const std::vector<std::string>& g, const Streams& io, const TimedExecution& timer) {
  // Combined, because push and fetch report their ref updates on the error stream, and the verdict
  // functions read them from text.
  GitRun run = RunGit(GitCommandLine(g, {sub}, args), true);
  if (run.Failed()) {
    Note(io.err, fmt::format("FAILED: git {}", sub));
    if (!IsBlank(run.text)) Note(io.err, run.text);
    return ExitCode(run, io.err);
  }
  const std::string a = Join(args);
  std::string verdict, orig, label;
  if (sub == "push") {
    verdict = PushVerdict(run.text);
    orig = fmt::format("git push {}", a);
    label = fmt::format("vexil git push {}", a);
  } else if (sub == "pull") {
    verdict = PullVerdict(run.text);
    orig = fmt::format("git pull {}", a);
    label = fmt::format("vexil git pull {}", a);
  } else {
    // Reached for "fetch", the remaining value that Run passes. Its record leaves out the
    // arguments, unlike those of push and pull.
    verdict = FetchVerdict(run.text);
    orig = "git fetch";
    label = "vexil git fetch";
  }
  io.out << verdict << "\n";
  timer.Track(orig, label, run.text, verdict);
  return 0;
}

int runBranch(const std::vector<std::string>& args, const std::vector<std::string>& g,
              const Streams& io, const TimedExecution& timer) {
  // The flags are collected over all words first and weighed afterwards, because the meaning of a
  // name depends on options that may come before or after it.
  bool showCurrent = false, change = false, list = false, name = false;
  for (const auto& w : args) {
    if (w == "--show-current") showCurrent = true;
    if (w == "-d" || w == "-D" || w == "-m" || w == "-M" || w == "-c" || w == "-C" || w == "-u" ||
        w == "--unset-upstream" || w == "--edit-description" ||
        w.starts_with("--set-upstream-to")) {
      change = true;
    }
    if (w == "-a" || w == "-r" || w == "--all" || w == "--list" || w == "--merged" ||
        w == "--no-merged" || w == "--remotes" || w == "--contains" || w == "--no-contains" ||
        w.starts_with("--format") || w.starts_with("--sort") || w.starts_with("--points-at")) {
      list = true;
    }
    // A word without a dash is a branch name or an option's value. Alone, as in "git branch
    // topic", it creates a branch; beside "--merged" it belongs to the listing.
    if (w.empty() || !w.starts_with("-")) name = true;
  }
  const std::string a = Join(args);
  const std::string orig = fmt::format("git branch {}", a);
  const std::string label = fmt::format("vexil git branch {}", a);
  if (showCurrent) {
    GitRun run = RunGit(GitCommandLine(g, {"branch"}, args), true);
    const std::string trimmed(TrimSpace(run.text));
    timer.Track(orig, label, run.text, trimmed);
    if (run.Failed()) {
      io.err << fmt::format("FAILED: git branch {}\n", a) << run.text;
      return ExitCode(run, io.err);
    }
    io.out << trimmed << "\n";
    return 0;
  }
  // Options that change a branch win over listing ones. These commands are confirmed with "ok" in
  // place of git's text.
  if (change || (name && !list)) {
    GitRun run = RunGit(GitCommandLine(g, {"branch"}, args), true);
    // Recorded before the failure test, so both outcomes leave a record; a failure is recorded
    // with its full text on both sides.
    timer.Track(orig, label, run.text, run.Failed() ? run.text : "ok");
    if (run.Failed()) {
      io.err << fmt::format("FAILED: git branch {}\n", a);
      if (!IsBlank(run.text)) io.err << run.text;
      return ExitCode(run, io.err);
    }
    io.out << "ok\n";
    return 0;
  }
  // Without a listing option -a is added, so that filterBranchOutput also sees origin's branches
  // and can name those with no local copy. Colour is turned off because escape codes would hide
  // the "* " and "remotes/origin/" prefixes it looks for.
  GitRun run = list ? RunGit(GitCommandLine(g, {"branch", "--no-color"}, args), false)
                    : RunGit(GitCommandLine(g, {"branch", "-a", "--no-color"}, args), false);
  if (run.Failed()) {
    if (run.Started()) io.err << run.errOut;
    timer.Track(orig, label, run.text, run.text);
    return ExitCode(run, io.err);
  }
  const std::string printed = filterBranchOutput(run.text);
  io.out << printed << "\n";
  timer.Track(orig, label, run.text, printed);
  return 0;
}

int runStash(const std::optional<std::string>& sub, const std::vector<std::string>& args,
             const std::vector<std::string>& g, const Streams& io, const TimedExecution& timer) {
  // Comparing the optional with a text is false when it is empty, so no separate check is needed
  // here or for "list".
  if (sub == "show") {
    // Plain `git stash show` prints only statistics; -p asks for the patch, which is what
    // CompactDiff reads.
    GitRun run = RunGit(GitCommandLine(g, {"stash", "show", "-p"}, args), false);
    const std::string printed =
        IsBlank(run.text) ? std::string("Empty stash") : CompactDiff(run.text, kStashDiffCap);
    io.out << printed << "\n";
    timer.Track("git stash show", "vexil git stash show", run.text, printed);
    return 0;
  }
  if (sub == "list") {
    GitRun run = RunGit(GitCommandLine(g, {"stash", "list"}, {}), false);
    const std::string printed =
        IsBlank(run.text) ? std::string("No stashes") : filterStashList(run.text);
    io.out << printed << "\n";
    timer.Track("git stash list", "vexil git stash list", run.text, printed);
    return 0;
  }
  // The other subcommands, pop or drop for example, are judged by success alone. Their text is
  // shown only on failure, but it is recorded either way.
  if (sub) {
    GitRun run = RunGit(GitCommandLine(g, {"stash", *sub}, args), true);
    std::string shown;
    int code = 0;
    if (run.Failed()) {
      io.err << fmt::format("FAILED: git stash {}\n", *sub);
      if (!IsBlank(run.text)) Note(io.err, run.text);
      shown = run.text;
      code = ExitCode(run, io.err);
    } else {
      shown = fmt::format("ok stash {}", *sub);
      io.out << shown << "\n";
    }
    timer.Track(fmt::format("git stash {}", *sub), fmt::format("vexil git stash {}", *sub),
                run.text, shown);
    return code;
  }
  GitRun run = RunGit(GitCommandLine(g, {"stash"}, args), true);
  std::string shown;
  int code = 0;
  if (run.Failed()) {
    Note(io.err, "FAILED: git stash");
    if (!IsBlank(run.text)) Note(io.err, run.text);
    shown = run.text;
    code = ExitCode(run, io.err);
  } else {
    // Git succeeds even when there was nothing to stash, so this case can be told only from its
    // message. It matters to a user who means to pop the entry later.
    shown = Contains(run.text, "No local changes") ? "ok (nothing to stash)" : "ok stashed";
    io.out << shown << "\n";
  }
  timer.Track("git stash", "vexil git stash", run.text, shown);
  return code;
}

int runWorktree(const std::vector<std::string>& args, const std::vector<std::string>& g,
                const Streams& io, const TimedExecution& timer) {
  // The listed words change worktrees and are answered with "ok" or git's error. Anything else,
  // including no arguments, becomes a plain listing that does not pass args on.
  if (AnyOf(args, {"add", "lock", "move", "prune", "remove", "unlock"})) {
    const std::string a = Join(args);
    GitRun run = RunGit(GitCommandLine(g, {"worktree"}, args), true);
    timer.Track(fmt::format("git worktree {}", a), fmt::format("vexil git worktree {}", a),
                run.text, run.Failed() ? run.text : "ok");
    if (run.Failed()) {
      io.err << fmt::format("FAILED: git worktree {}\n", a);
      if (!IsBlank(run.text)) Note(io.err, run.text);
      return ExitCode(run, io.err);
    }
    io.out << "ok\n";
    return 0;
  }
  GitRun run = RunGit(GitCommandLine(g, {"worktree", "list"}, {}), false);
  // No home folder is given, so the filter reads it from the environment to shorten the paths.
  const std::string printed = filterWorktreeList(run.text);
  io.out << printed << "\n";
  timer.Track("git worktree list", "vexil git worktree", run.text, printed);
  return 0;
}

}  // namespace

base::Result<int> Run(GitCommand cmd, const std::vector<std::string>& args,
                      const std::vector<std::string>& globals,
                      const std::optional<std::string>& stashSub, const Streams& io) {
  // Started before the dispatch, so the measured time includes each child process and the
  // condensing. The runners borrow it by reference and make their own records.
  const TimedExecution timer = vexil::core::StartTimer();
  // There is no default case, which lets the compiler warn about an enumerator without a runner. A
  // number outside the enum, possible through a cast, falls through to the error below.
  switch (cmd) {
    case GitCommand::Diff:
      return runDiff(args, globals, io, timer);
    case GitCommand::Log:
      return runLog(args, globals, io, timer);
    case GitCommand::Status:
      return runStatus(args, globals, io, timer);
    case GitCommand::Show:
      return runShow(args, globals, io, timer);
    case GitCommand::Add:
      return runAdd(args, globals, io, timer);
    case GitCommand::Commit:
      return runCommit(args, globals, io, timer);
    case GitCommand::Push:
      return runRemote("push", args, globals, io, timer);
    case GitCommand::Pull:
      return runRemote("pull", args, globals, io, timer);
    case GitCommand::Branch:
      return runBranch(args, globals, io, timer);
    case GitCommand::Fetch:
      return runRemote("fetch", args, globals, io, timer);
    case GitCommand::Stash:
      return runStash(stashSub, args, globals, io, timer);
    case GitCommand::Worktree:
      return runWorktree(args, globals, io, timer);
  }
  return base::Failf("unknown git command: {}", static_cast<int>(cmd));
}

int RunPassthrough(const std::vector<std::string>& args, const std::vector<std::string>& globals) {
  const TimedExecution timer = vexil::core::StartTimer();
  // The words before the arguments are empty because args already holds the subcommand. Git is
  // attached to the terminal, so pagers, editors and prompts work.
  const int code = vexil::core::RunOnTerminal(GitCommandLine(globals, {}, args), "git");
  const std::string a = Join(args);
  // No text was captured, so only the command and its label can be recorded. The exit code is kept
  // from the run above and returned unchanged.
  timer.TrackPassthrough(fmt::format("git {}", a), fmt::format("vexil git {} (passthrough)", a));
  return code;
}

}  // namespace vexil::git
