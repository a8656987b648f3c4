// The hook over real command output recorded on a development machine (testdata/recorded, with
// a README saying how each was made). Each row names the facts an engineer needs to act on the
// command: they must reach the model whether the hook condenses the output or passes it on, and
// the compressor alone must keep them too. Across the table the hook must save at least half.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "savetokens/hook.h"
#include "savetokens/scrub.h"
#include "tests/support/scoped_env.h"
#include "vexil/cmds/text.h"
#include "vexil/test_env.h"

namespace lumect::savetokens {
namespace {

// A recording that cannot be read comes back as empty text, so a row may lack one of its two
// streams; the test stops at a row where both are empty.
std::string Fixture(const std::string& name) {
  auto text = base::ReadFile(std::string(LUMECT_TESTDATA) + "/recorded/" + name);
  return text ? *text : std::string();
}

using Lines = std::vector<std::string_view>;
using Facts = std::vector<std::string>;

// Facts drawn from the recording itself, where every line of a kind is one.
Facts Each(const std::string& text, const std::function<std::string(std::string_view)>& pick) {
  // The lines are views into text, while each picked fact is an owned string, so the facts outlive
  // the recording. An empty pick means the line holds no fact; repeated facts are kept.
  Facts out;
  for (std::string_view line : vexil::cmds::SplitLines(text)) {
    std::string f = pick(line);
    if (!f.empty()) out.push_back(std::move(f));
  }
  return out;
}

// Takes the new-side path: "diff --git a/src/x.h b/src/x.h" gives "src/x.h", the 3 skipping " b/".
std::string DiffPath(std::string_view line) {
  if (!line.starts_with("diff --git ")) return {};
  const size_t b = line.find(" b/");
  return b == line.npos ? std::string() : std::string(line.substr(b + 3));
}

// A stat row such as " src/x.h  | 4 ++" gives "src/x.h", trimmed of the padding that aligns the
// bars. Lines that start in the first column, or have no " | ", give nothing.
std::string StatPath(std::string_view line) {
  const size_t bar = line.find(" | ");
  if (!line.starts_with(" ") || bar == line.npos) return {};
  return std::string(base::TrimSpace(line.substr(0, bar)));
}

// The rows of Table fill these fields by position, so a new field belongs at the end with a
// default. Both facts and never are matched as exact, case-sensitive substrings.
struct Row {
  // Also the stem of the recording's files: "git_log_p" reads git_log_p.out and git_log_p.err.
  const char* name;
  const char* command;
  int exitCode;
  // Zero is still a demand: the text the model reads may not be longer than the plain layout. With
  // 20, a 1000-byte output must shrink to 800 bytes or fewer.
  double minSavedPct;  // of this row, by the hook
  Facts facts;
  Facts never = {};  // texts that would misreport the run
};

// The recordings read here supply facts only; the test loads each one again by the row's name, so
// a row's name and the file its facts come from must agree.
std::vector<Row> Table() {
  const std::string logP = Fixture("git_log_p.out");
  const std::string logStat = Fixture("git_log_stat.out");
  const std::string diff30 = Fixture("git_diff_30.out");
  const std::string status = Fixture("git_status_sb.out");
  const std::string pip = Fixture("pip_freeze.out");
  const std::string ls = Fixture("ls_la_1500.out");
  const std::string grep = Fixture("grep_rn.out");

  Facts logPFacts = Each(logP, DiffPath);
  // Paths alone would let a compressor drop the commits and the patch text, so hashes and pieces
  // of content are required as well.
  for (const char* f : {"3ebea81", "2d72a50", "+std::string AsciiUpper(std::string_view s) {",
                        "unsetopt list_ambiguous"}) {
    logPFacts.emplace_back(f);
  }
  Facts logStatFacts = Each(logStat, StatPath);
  logStatFacts.emplace_back("3ebea81");
  // Short status puts two state letters and a space before the path: " M src/x.h" gives "src/x.h".
  // The size check comes before substr(3), which throws on a line shorter than 3.
  Facts statusFacts = Each(status, [](std::string_view l) {
    return l.starts_with("##") || l.size() < 4 ? std::string() : std::string(l.substr(3));
  });
  // The branch line was skipped above because its text is not a path, so the branch name is added
  // by hand.
  statusFacts.emplace_back("main");

  return {
      {"git_log_p", "git log -p -5", 0, 20, logPFacts},
      {"git_log_stat", "git log --stat -20", 0, 0, logStatFacts},
      {"git_diff_30", "git diff 6105c26~1 6105c26", 0, 30, Each(diff30, DiffPath)},
      {"git_status_sb", "git status -sb", 0, 0, statusFacts},
      {"cmake_build_fail",
       "cmake --build build",
       2,
       0,
       {"area.cpp:9:43: error: expected ‘;’ before ‘return’",
        "area.cpp:12:60: error: ‘factor’ was not declared in this scope",
        "area.cpp:4:7: warning: unused variable ‘unused’",
        "area.cpp:11:1: warning: no return statement"},
       {"build ok"}},
      {"cargo_build_warn",
       "cargo build",
       0,
       0,
       {"src/lib.rs:7:9", "unused variable: `unused_fee`", "src/lib.rs:28:4",
        "function `audit_trail` is never used"},
       {"0 crates compiled"}},
      {"cargo_clippy_warn",
       "cargo clippy",
       0,
       0,
       {"src/lib.rs:7:9", "src/lib.rs:28:4", "src/lib.rs:17:5", "unneeded `return` statement",
        "src/lib.rs:21:5", "this if-then-else expression returns a bool literal"},
       {"No issues found"}},
      {"cargo_test_fail",
       "cargo test",
       101,
       0,
       {"tests::statement_lists_owner", "tests::interest_rounds_down", "left: \"carol: 7\"",
        "right: \"carol: 7.00\"", "left: 31", "right: 32",
        "interest of 1050 at 3% should round to 32", "src/lib.rs:57:9", "src/lib.rs:50:9"}},
      {"pytest_fail",
       "pytest --continue-on-collection-errors tests",
       1,
       0,
       {"tests/test_inventory.py::test_restock_existing",
        "tests/test_inventory.py::test_price_rounding",
        "tests/test_inventory.py::test_parse_sku_bad",
        "tests/test_inventory.py::test_reserve_too_many",
        "tests/test_inventory.py::test_price_table[2.0-0.1-2.3]",
        "tests/test_inventory.py::test_price_table[3.0-0.0-3.1]",
        "tests/test_report.py::test_totals_two", "tests/test_report.py::test_report_lines",
        "tests/test_orders.py", "ImportError: cannot import name 'place_order'",
        "assert 10.7 == 10.69", "assert 5 == 6", "8 failed", "1 error"}},
      {"eslint_stylish",
       "npx eslint src",
       1,
       0,
       {"/tmp/h71rec/js/src/cart.js", "/tmp/h71rec/js/src/user.js", "/tmp/h71rec/js/src/util.js",
        "5:16", "13:12", "14:12", "3:18", "'mesage' is not defined", "10:7", "5:3", "no-debugger",
        "6 errors", "3 warnings"}},
      {"tsc_noemit",
       "npx tsc --noEmit",
       2,
       0,
       {"src/math.ts", "TS2345", "TS2322", "TS2353", "TS2339",
        "Argument of type 'string' is not assignable to parameter of type 'number'.",
        "Type 'number' is not assignable to type 'string'.",
        "Object literal may only specify known properties, and 'z' does not exist in type 'Point'",
        "Property 'yy' does not exist on type 'Point'"}},
      {"prettier_check",
       "npx prettier --check src",
       1,
       0,
       {"src/math.ts"},
       {"All files formatted correctly"}},
      {"pip_freeze", "pip list --format=freeze", 0, 0,
       Each(pip, [](std::string_view l) { return std::string(l); })},
      {"npm_install_fail",
       "npm install --no-fund --no-audit eslint@9 @eslint/js@10",
       1,
       0,
       {"ERESOLVE", "@eslint/js@10.0.1", "eslint@9.39.5", "eslint@10.17.0",
        "peerOptional eslint@\"^10.0.0\""}},
      {"ls_la_1500", "ls -la", 0, 50,
       Each(ls,
            [](std::string_view l) {
              // The name is the ninth field of a long listing, which also leaves out the short
              // "total" line. The entries for the directory itself and its parent are no facts, so
              // a compressor may drop them.
              const auto f = vexil::cmds::Fields(l);
              if (f.size() < 9 || f[8] == "." || f[8] == "..") return std::string();
              return std::string(f[8]);
            })},
      {"grep_rn", "grep -rn TrimSpace src", 0, 0,
       Each(grep,
            [](std::string_view l) {
              // Keeps the location and both colons: "src/x.cc:12:  foo" gives "src/x.cc:12:". The
              // matched text may be shortened, but path and line number must stay joined in the
              // output.
              const size_t a = l.find(':');
              const size_t b = a == l.npos ? l.npos : l.find(':', a + 1);
              return b == l.npos ? std::string() : std::string(l.substr(0, b + 1));
            })},
  };
}

// The two outputs as the shell tool lays them out when nothing condenses them.
std::string Plain(const std::string& out, const std::string& err) {
  // The line break goes in only when there is standard output before it: "a" and "b" give
  // "a\nSTDERR: b", an empty output and "b" give "STDERR: b". This is also the baseline the
  // savings are measured against.
  std::string view = out;
  if (!err.empty()) view.append(view.empty() ? "" : "\n").append("STDERR: ").append(err);
  return view;
}

// What the model reads: the hook's text through the scrub, or the plain layout when the hook
// leaves the command alone.
std::string ModelView(const Row& row, const std::string& out, const std::string& err) {
  // The row's exit code must be passed on, as the default of 0 would let a filter's success text
  // head a failed run. Only condensed text goes through the scrub, so a fact lost there counts as
  // missed too.
  auto r = FilterOutput(row.command, out, err, row.exitCode);
  return r.ok ? ScrubOutput(r.text) : Plain(out, err);
}

TEST(RecordedOutputTest, EveryFactReachesTheModelAndHalfIsSaved) {
  // Must stand before the first hook call, because a condensed output is written to the cache and
  // the savings history.
  vexil::testing::Env env;
  // A "0" inherited from the developer's shell would make the hook decline each command, and the
  // savings checks would fail.
  testsupport::ScopedEnv on("VEXILOMPACT", nullptr);
  size_t rawTotal = 0, seenTotal = 0;
  for (const Row& row : Table()) {
    SCOPED_TRACE(row.name);
    const std::string out = Fixture(std::string(row.name) + ".out");
    const std::string err = Fixture(std::string(row.name) + ".err");
    ASSERT_FALSE(out.empty() && err.empty());
    ASSERT_FALSE(row.facts.empty());
    // A fact must occur in one of the two streams as recorded; otherwise a mistyped fact would
    // look like a loss by the compressor.
    for (const auto& f : row.facts) {
      ASSERT_TRUE(out.find(f) != out.npos || err.find(f) != err.npos) << "not recorded: " << f;
    }

    const std::string seen = ModelView(row, out, err);
    // The compressor alone, however little it saves.
    auto match = matchingFilter(row.command);
    // Calling condense directly skips the kMinSavedTokens threshold, which would otherwise pass
    // short recordings through unchanged and hide a compressor that loses facts. A command with no
    // match falls back to what the model reads.
    const std::string condensed =
        match ? condense(*match, out, err, row.exitCode).text : ModelView(row, out, err);
    // Losses are gathered first, so one failure lists all of a row's missing facts, and missed and
    // dropped tell the hook's result from the compressor's.
    std::string missed, dropped;
    for (const auto& f : row.facts) {
      if (seen.find(f) == seen.npos) missed += "\n  " + f;
      if (condensed.find(f) == condensed.npos) dropped += "\n  " + f;
    }
    EXPECT_EQ(missed, "") << "the model misses:" << missed << "\nin:\n" << seen;
    EXPECT_EQ(dropped, "") << "the compressor drops:" << dropped << "\nin:\n" << condensed;
    for (const auto& f : row.never) {
      EXPECT_EQ(seen.find(f), seen.npos) << "misreported: " << f;
      EXPECT_EQ(condensed.find(f), condensed.npos) << "the compressor says: " << f;
    }
    // Cannot be zero, since a row with two empty streams has already ended the test; the division
    // below relies on that.
    const size_t raw = Plain(out, err).size();
    // 1000 raw bytes seen as 250 give 75; a text that grew gives a negative figure, which fails
    // even a minimum of 0.
    const double saved = 100.0 * (1.0 - static_cast<double>(seen.size()) / raw);
    EXPECT_GE(saved, row.minSavedPct) << seen.size() << " of " << raw << " bytes";
    rawTotal += raw;
    seenTotal += seen.size();
    std::printf("%-18s %7zu -> %7zu bytes (%5.1f%% saved)\n", row.name, raw, seen.size(), saved);
  }
  // Weighted by bytes, not a mean of the rows: 90% saved on 100000 bytes and nothing on 1000 gives
  // about 89%, not 45%. The long recordings therefore decide this check.
  const double saved = 100.0 * (1.0 - static_cast<double>(seenTotal) / rawTotal);
  EXPECT_GE(saved, 50.0) << seenTotal << " of " << rawTotal << " bytes";
}

}  // namespace
}  // namespace lumect::savetokens
