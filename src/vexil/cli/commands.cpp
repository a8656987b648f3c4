/*
 * Maps command words to handlers, many of which run an external tool and compress its output.
 * Commands builds the table once; a handler gets the words after its own and returns the exit
 * status. Tools with a matching compressor go through RunWithFilter, while others reach
 * RunPassthrough. RunSubcommand makes that choice from a small table for tools such as cargo and
 * pip. The remaining handlers print settings, cached output, filter test results or command text
 * themselves.
 */
#include "vexil/cli/commands.h"

#include <fmt/format.h>

#include <iostream>
#include <optional>

#include "base/process.h"
#include "vexil/cli/gain.h"
#include "vexil/cli/runner.h"
#include "vexil/cmds/cargo.h"
#include "vexil/cmds/compressors.h"
#include "vexil/cmds/git.h"
#include "vexil/cmds/go_cmd.h"
#include "vexil/cmds/js.h"
#include "vexil/cmds/mypy_ruff.h"
#include "vexil/cmds/pip.h"
#include "vexil/cmds/pytest.h"
#include "vexil/cmds/ruby.h"
#include "vexil/core/config.h"
#include "vexil/core/tracking.h"
#include "vexil/core/utils.h"
#include "vexil/filter/toml_filter.h"

namespace vexil::cli {
namespace {

namespace base = lumect::base;
using vexil::cmds::Compressor;
using Args = std::vector<std::string>;

// Adds no quoting, so word boundaries are lost: {"a b", "c"} gives "a b c".
std::string Join(const Args& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// prefix followed by args.
Args With(std::initializer_list<std::string_view> prefix, const Args& args, size_t from = 0) {
  // A from of 1 drops a subcommand that the prefix already holds: With({"go", "test"}, {"test",
  // "./..."}, 1) gives go test ./... with "test" once.
  Args argv;
  for (auto p : prefix) argv.emplace_back(p);
  for (size_t i = from; i < args.size(); ++i) argv.push_back(args[i]);
  return argv;
}

// The range check comes first because an iterator moved past end() is undefined; a from equal to
// the size gives an empty list.
Args Tail(const Args& args, size_t from) {
  return from >= args.size() ? Args()
                             : Args(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
}

// One row of a subcommand handler's table.
struct SubRow {
  // The views in a row do not own their text. The tables here are built from string literals,
  // which outlive the call.
  std::string_view word;
  std::vector<std::string_view> runs;  // the program and fixed words
  std::string_view label;
  Compressor compressor;
};

// A listed word runs its row with the words after it; any other word runs tool, the word and the
// rest unchanged; no word runs the bare tool.
int64_t RunSubcommand(std::string_view tool, const std::vector<SubRow>& rows, const Args& args) {
  if (args.empty()) return RunPassthrough(tool, {});
  for (const auto& row : rows) {
    if (args[0] != row.word) continue;
    // The row's fixed words replace the typed one and may differ from it: for pip, {"outdated",
    // "--user"} becomes pip list --outdated --user.
    Args argv(row.runs.begin(), row.runs.end());
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i]);
    return RunWithFilter(argv, row.label, row.compressor);
  }
  return RunPassthrough(tool, args);
}

// Returns a handler that appends its arguments to runs. The words are copied into strings held by
// the closure, because the array behind an initializer_list is gone after the call while the
// handler lives on in the table.
Handler Filtered(std::initializer_list<std::string_view> runs, std::string label,
                 Compressor compressor) {
  Args prefix(runs.begin(), runs.end());
  return [prefix, label, compressor](const Args& args) -> int64_t {
    Args argv = prefix;
    argv.insert(argv.end(), args.begin(), args.end());
    return RunWithFilter(argv, label, compressor);
  };
}

Handler Passthrough(std::string program) {
  return [program](const Args& args) -> int64_t { return RunPassthrough(program, args); };
}

// The handler returns 1, so a caller sees a failure and not an empty success.
Handler NotYet(std::string word) {
  return [word](const Args&) -> int64_t {
    std::cout << fmt::format("vexil {}: not yet implemented\n", word) << std::flush;
    return 1;
  };
}

// Writes to standard error to keep standard output free for command output, and returns 1 so that
// a handler can return the call directly.
int64_t Usage(std::string_view text) {
  std::cerr << text << "\n";
  return 1;
}

std::map<std::string, Handler> BuildTable() {
  namespace c = vexil::cmds;
  namespace j = vexil::js;
  namespace g = vexil::gocmd;
  // The key is the word the user types, which need not be the program started: lint runs npx
  // eslint, and next runs npx next build. Assigning a key a second time would silently replace the
  // earlier handler.
  std::map<std::string, Handler> t;
  t["pytest"] = Filtered({"pytest"}, "pytest", c::FilterPytestOutput);
  t["mypy"] = Filtered({"mypy"}, "mypy", c::FilterMypyOutput);
  t["cprofile"] = Filtered({"python", "-m", "cProfile"}, "cprofile", c::FilterCProfileOutput);
  t["tsc"] = Filtered({"npx", "tsc"}, "tsc", j::FilterTscOutput);
  t["lint"] = Filtered({"npx", "eslint"}, "lint", j::FilterGenericLint);
  t["prettier"] = Filtered({"npx", "prettier"}, "prettier", j::FilterPrettierOutput);
  t["next"] = Filtered({"npx", "next", "build"}, "next", j::FilterNextBuild);
  t["playwright"] =
      Filtered({"npx", "playwright", "test"}, "playwright", j::FormatPlaywrightResult);
  t["npm"] = Filtered({"npm"}, "npm", j::FilterNpmOutput);
  t["rspec"] = Filtered({"rspec"}, "rspec", c::FilterRspecOutput);
  t["rubocop"] = Filtered({"rubocop"}, "rubocop", c::FilterRubocopText);
  t["rake"] = Filtered({"rake"}, "rake", c::FilterMinitestOutput);
  t["tree"] = Filtered({"tree"}, "tree", c::FilterTreeOutput);
  t["xcodebuild"] = Filtered({"xcodebuild"}, "xcodebuild", c::FilterXcodebuildOutput);
  t["curl"] = Filtered({"curl", "-s"}, "curl", c::FilterCurlOutput);
  t["psql"] = Filtered({"psql"}, "psql", c::FilterPsqlOutput);
  t["golangci-lint"] = Filtered({"golangci-lint"}, "golangci-lint", g::FilterGolangciJSON);

  for (const char* p :
       {"npx", "find", "grep", "env", "wget", "aws", "docker", "kubectl", "dotnet", "gh", "gt"}) {
    t[p] = Passthrough(p);
  }
  t["log"] = Passthrough("cat");
  // The first argument is itself the program to run, so an empty list has to be refused before
  // args[0] is read.
  t["summary"] = [](const Args& args) -> int64_t {
    if (args.empty()) return Usage("usage: vexil summary <command> [args...]");
    return RunPassthrough(args[0], Tail(args, 1));
  };

  t["git"] = RunGit;
  t["cargo"] = RunCargo;
  t["go"] = RunGo;
  t["ruff"] = RunRuff;
  t["pip"] = RunPip;
  t["vitest"] = RunVitest;
  t["prisma"] = RunPrisma;
  t["pnpm"] = RunPnpm;
  t["ls"] = RunLS;
  t["wc"] = RunWc;
  t["json"] = RunJSON;
  t["read"] = RunRead;
  // RunRawCache and RunVerify take no arguments; the lambdas drop them to fit the Handler
  // signature.
  t["raw"] = [](const Args&) { return RunRawCache(); };
  t["verify"] = [](const Args&) { return RunVerify(); };
  t["config"] = RunConfig;
  t["proxy"] = RunProxy;
  t["rewrite"] = RunRewrite;
  t["gain"] = [](const Args& args) -> int64_t { return RunGain(args, std::cout, std::cerr); };

  for (const char* w : {"deps", "init", "discover", "learn", "session"}) t[w] = NotYet(w);
  return t;
}

}  // namespace

// A function-local static is initialised once even when several threads make the first call, and
// the returned reference stays valid until static objects are destroyed at exit.
const std::map<std::string, Handler>& Commands() {
  static const std::map<std::string, Handler> table = BuildTable();
  return table;
}

// Separates git's global options, which stand before the subcommand, then hands a listed
// subcommand to git::Run and anything else to git::RunPassthrough. For {"-C", "/r", "stash",
// "pop"}, globals becomes {"-C", "/r"}, sub is "stash", stashSub is "pop" and rest is empty.
int64_t RunGit(const Args& args) {
  if (args.empty()) return RunPassthrough("git", {});
  Args globals;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& w = args[i];
    // These options take the next word as their value, so both move together; a folder named "log"
    // would otherwise be read as the subcommand. When no word follows, the option falls through to
    // the break and is looked up as a subcommand itself.
    if ((w == "-C" || w == "-c" || w == "--git-dir" || w == "--work-tree") && i + 1 < args.size()) {
      globals.push_back(w);
      globals.push_back(args[++i]);
      continue;
    }
    if (w.starts_with("--git-dir=") || w.starts_with("--work-tree=") || w == "--no-pager" ||
        w == "--no-optional-locks" || w == "--bare" || w == "--literal-pathspecs") {
      globals.push_back(w);
      continue;
    }
    break;
  }
  // Nothing but global options, as in git --no-pager: there is no subcommand, and args[i] below
  // would be out of range.
  if (i == args.size()) return RunPassthrough("git", args);
  // The position in this list is cast to GitCommand below, so the order has to match the
  // enumerators' values. A word added or moved here needs the same change there.
  static const std::vector<std::string_view> kSubcommands = {
      "diff", "log",  "status", "show",  "add",   "commit",
      "push", "pull", "branch", "fetch", "stash", "worktree"};
  const std::string& sub = args[i];
  for (size_t n = 0; n < kSubcommands.size(); ++n) {
    if (sub != kSubcommands[n]) continue;
    Args rest = Tail(args, i + 1);
    std::optional<std::string> stashSub;
    // The word after stash is passed separately and removed from rest, so it is not given twice. A
    // bare git stash leaves stashSub without a value.
    if (sub == "stash" && !rest.empty()) {
      stashSub = rest[0];
      rest.erase(rest.begin());
    }
    auto code = vexil::git::Run(static_cast<vexil::git::GitCommand>(n), rest, globals, stashSub,
                                {std::cout, std::cerr});
    std::cout.flush();
    // A result that carries no exit code is reported as status 1.
    return code ? *code : 1;
  }
  // Flushed first so that text still buffered here does not come out after what git writes.
  std::cout.flush();
  return vexil::git::RunPassthrough(Tail(args, i), globals);
}

int64_t RunCargo(const Args& args) {
  namespace c = vexil::cmds;
  return RunSubcommand("cargo",
                       {{"test", {"cargo", "test"}, "cargo test", c::FilterCargoTest},
                        {"build", {"cargo", "build"}, "cargo build", c::FilterCargoBuild},
                        {"check", {"cargo", "check"}, "cargo check", c::FilterCargoBuild},
                        {"clippy", {"cargo", "clippy"}, "cargo clippy", c::FilterCargoClippy},
                        {"install", {"cargo", "install"}, "cargo install", c::FilterCargoInstall},
                        {"nextest", {"cargo", "nextest"}, "cargo nextest", c::FilterCargoNextest}},
                       args);
}

// go test is handled ahead of the table because its filter expects JSON: -json is added unless it
// is already among the arguments. {"test", "./..."} runs go test -json ./... while {"test",
// "-json"} runs go test -json.
int64_t RunGo(const Args& args) {
  namespace g = vexil::gocmd;
  if (!args.empty() && args[0] == "test") {
    bool json = false;
    for (size_t i = 1; i < args.size(); ++i) json = json || args[i] == "-json";
    return RunWithFilter(
        json ? With({"go", "test"}, args, 1) : With({"go", "test", "-json"}, args, 1), "go test",
        g::FilterGoTestJSON);
  }
  return RunSubcommand("go",
                       {{"build", {"go", "build"}, "go build", g::FilterGoBuild},
                        {"vet", {"go", "vet"}, "go vet", g::FilterGoVet}},
                       args);
}

// The fixed words choose the output the filters work on. With --check, ruff format reports the
// files it would change and does not rewrite them.
int64_t RunRuff(const Args& args) {
  namespace c = vexil::cmds;
  return RunSubcommand(
      "ruff",
      {{"check", {"ruff", "check", "--output-format=json"}, "ruff check", c::FilterRuffCheckJSON},
       {"format", {"ruff", "format", "--check"}, "ruff format", c::FilterRuffFormat}},
      args);
}

int64_t RunPip(const Args& args) {
  namespace c = vexil::cmds;
  return RunSubcommand(
      "pip",
      {{"list", {"pip", "list"}, "pip list", c::FilterPipList},
       {"outdated", {"pip", "list", "--outdated"}, "pip outdated", c::FilterPipOutdated}},
      args);
}

// typecheck uses the label and filter of tsc, so its output is handled like that of the tsc word.
int64_t RunPnpm(const Args& args) {
  namespace j = vexil::js;
  return RunSubcommand("pnpm",
                       {{"install", {"pnpm", "install"}, "pnpm install", j::FilterPnpmInstall},
                        {"outdated", {"pnpm", "outdated"}, "pnpm outdated", j::FormatPnpmOutdated},
                        {"typecheck", {"pnpm", "typecheck"}, "tsc", j::FilterTscOutput}},
                       args);
}

// The word run makes vitest finish after one pass instead of watching for changes.
int64_t RunVitest(const Args& args) {
  return RunWithFilter(With({"npx", "vitest", "run"}, args), "vitest",
                       vexil::js::FormatVitestResult);
}

// Matches on one or two words, which the single-word rows of RunSubcommand cannot express.
// {"migrate", "dev", "--name", "x"} runs npx prisma migrate dev --name x through its filter, while
// a pair with no row, such as db pull, runs unfiltered.
int64_t RunPrisma(const Args& args) {
  namespace j = vexil::js;
  if (args.empty()) return RunPassthrough("npx", {"prisma"});
  const std::string_view second = args.size() > 1 ? std::string_view(args[1]) : "";
  const struct {
    std::string_view first, second, label;
    Compressor compressor;
  } rows[] = {
      {"migrate", "dev", "prisma migrate dev", j::FilterMigrateDev},
      {"migrate", "deploy", "prisma migrate deploy", j::FilterMigrateDeploy},
      {"migrate", "status", "prisma migrate status", j::FilterMigrateStatus},
      {"generate", "", "prisma generate", j::FilterPrismaGenerate},
      {"db", "push", "prisma db push", j::FilterDbPush},
  };
  for (const auto& row : rows) {
    if (args[0] != row.first) continue;
    // An empty second word means the first alone decides, so the words after generate are passed
    // on as they are.
    if (row.second.empty()) {
      return RunWithFilter(With({"npx", "prisma", row.first}, args, 1), row.label, row.compressor);
    }
    if (second == row.second) {
      return RunWithFilter(With({"npx", "prisma", row.first, row.second}, args, 2), row.label,
                           row.compressor);
    }
  }
  if (args[0] == "migrate" || args[0] == "db") {
    return RunPassthrough("npx", With({"prisma", args[0]}, args, 1));
  }
  return RunPassthrough("npx", With({"prisma"}, args));
}

int64_t RunLS(const Args& args) {
  bool showAll = false;
  for (const auto& a : args) {
    if (a.starts_with("-") && a.find('a') != std::string::npos) showAll = true;
  }
  return RunWithFilter(With({"ls", "-lh"}, args), "ls", [showAll](std::string_view text) {
    return vexil::cmds::CompactLS(text, showAll);
  });
}

int64_t RunWc(const Args& args) {
  // The mode is worked out from the arguments and captured by the lambda, since the filter is
  // handed the output text alone.
  const auto mode = vexil::cmds::DetectWcMode(args);
  return RunWithFilter(With({"wc"}, args), "wc", [mode](std::string_view text) {
    return vexil::cmds::FilterWcOutput(text, mode);
  });
}

int64_t RunJSON(const Args& args) {
  if (args.empty()) return Usage("usage: vexil json <file>");
  return RunPassthrough("cat", args);
}

int64_t RunRead(const Args& args) {
  if (args.empty()) return Usage("usage: vexil read <file>");
  return RunPassthrough("cat", args);
}

// A --create anywhere in the list writes the default file and ends the call; without it the
// settings are shown, and other words are ignored.
int64_t RunConfig(const Args& args) {
  for (const auto& a : args) {
    if (a != "--create") continue;
    auto path = vexil::core::CreateDefaultConfig();
    if (!path) {
      std::cerr << fmt::format("vexil config: {}\n", path.error().Text());
      return 1;
    }
    std::cout << fmt::format("Created: {}\n", *path);
    return 0;
  }
  auto st = vexil::core::ShowConfig(std::cout);
  if (!st) {
    std::cerr << fmt::format("vexil config: {}\n", st.error().Text());
    return 1;
  }
  return 0;
}

int64_t RunProxy(const Args& args) {
  if (args.empty()) return Usage("usage: vexil proxy <command> [args...]");
  // Started before the command so that the recorded time covers its run.
  const auto timer = vexil::core::StartTimer();
  const int code =
      vexil::core::RunOnTerminal(vexil::core::ResolvedCommand(args[0], Tail(args, 1)), args[0]);
  const std::string text = Join(args);
  // Recorded whatever the exit status, so commands that fail are in the history too.
  timer.TrackPassthrough(text, "vexil proxy: " + text);
  return code;
}

int64_t RunRawCache() {
  auto text = vexil::core::ReadCachedOutput();
  if (!text) {
    std::cerr << text.error().Text() << "\n";
    return 1;
  }
  std::cout << *text << std::flush;
  return 0;
}

int64_t RunVerify() {
  const auto outcomes = vexil::filter::RunFilterTests();
  size_t passed = 0, failed = 0;
  for (const auto& o : outcomes) {
    if (o.Passed) {
      ++passed;
      continue;
    }
    ++failed;
    std::cout << fmt::format("FAIL: {} / {}\n", o.FilterName, o.TestName);
    // A failed outcome whose two texts are equal gets the FAIL line alone.
    if (o.Expected != o.Actual) {
      std::cout << fmt::format("  expected: {}\n  got:      {}\n", o.Expected, o.Actual);
    }
  }
  std::cout << fmt::format("\n{} passed, {} failed\n", passed, failed) << std::flush;
  return failed > 0 ? 1 : 0;
}

std::pair<std::string, int> RewriteCommand(const std::string& command) {
  // The assignment must start the text or follow a blank, and a blank must come after it: "A=1
  // PLOV_DISABLED=1 ls" matches, "XPLOV_DISABLED=1 ls" does not.
  if (command.starts_with("PLOV_DISABLED=1 ") ||
      command.find(" PLOV_DISABLED=1 ") != std::string::npos) {
    return {"", 1};
  }
  return {command, 0};
}

int64_t RunRewrite(const Args& args) {
  if (args.empty()) return Usage("usage: vexil rewrite <command>");
  auto [text, code] = RewriteCommand(Join(args));
  // Nothing is printed in this case, so the status alone tells the caller that compression is off.
  if (code != 0) return code;
  std::cout << text << std::flush;
  return 0;
}

}  // namespace vexil::cli
