/*
 * Runs the gain report inside the test process and checks its text, exit status and error output.
 * The fixture writes a small history into a test environment and moves into a project folder, so
 * both the global and the project scope have records to count. Whole reports are compared with
 * golden files, while edge cases, unreadable histories and colour are checked by fragments. The
 * last two tests call the flag parser and the text helpers directly, without the fixture. Colour
 * switch and working folder are process state, so a test that depends on them sets them first.
 */
#include "vexil/cli/gain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/json.h"
#include "vexil/cli/color.h"
#include "vexil/core/tracking.h"
#include "vexil/test_env.h"

namespace vexil::cli {
namespace {

namespace base = lumect::base;

// The code starts at -1, which is not an exit status of RunGain, so a value that was not filled in
// shows up.
struct Output {
  int code = -1;
  std::string out, err;
};

// Captures both streams, which lets a test check that a failing report leaves standard output
// empty.
Output Gain(std::vector<std::string> args) {
  std::ostringstream out, err;
  Output o;
  o.code = RunGain(args, out, err);
  o.out = out.str();
  o.err = err.str();
  return o;
}

// Compares with testdata/<name>; LUMECT_UPDATE_GOLDEN=1 rewrites the file instead.
void ExpectGolden(const std::string& name, const std::string& got) {
  // In update mode the file is written and then read back, so the comparison holds in that run and
  // the new text has to be judged in the diff.
  const std::string path = std::string(LUMECT_TESTDATA) + "/" + name;
  if (std::getenv("LUMECT_UPDATE_GOLDEN") != nullptr) testing::Env::Write(path, got);
  EXPECT_EQ(got, testing::Env::Read(path)) << name;
}

using vexil::testing::Rec;

// A history over three weeks and two months: some of it in the project (src/app under the
// working folder), some elsewhere.
class GainTest : public ::testing::Test {
 protected:
  // The folder has to exist before chdir, and the chdir decides what "--project" means: records at
  // app_ or below it belong to the project, those at "/elsewhere" do not.
  void SetUp() override {
    SetColorEnabled(false);
    app_ = env_.Work() + "/src/app";
    std::filesystem::create_directories(app_);
    ASSERT_EQ(::chdir(app_.c_str()), 0);
    core::trackingDB db;
    // Six records on five dates, as 2026-03-04 has two; the passthrough record has zero tokens, so
    // it adds to the command count but not to the savings.
    db.Commands = {
        Rec("2026-02-27T08:00:00Z", "vexil git status", 4000, 400, app_, 120),
        Rec("2026-02-28T09:30:00Z", "vexil cargo test", 120000, 3000, "/elsewhere", 45000),
        Rec("2026-03-01T10:00:00Z", "vexil git status", 3000, 600, app_ + "/lib", 80),
        Rec("2026-03-04T11:15:00Z", "vexil pytest -x tests/unit/models", 9000, 4500, app_, 2500),
        Rec("2026-03-04T12:00:00Z", "vexil cat app.log (passthrough)", 0, 0, app_, 15),
        Rec("2026-03-09T16:45:00Z", "npx eslint src && npx prettier", 800, 700, "/elsewhere",
            61000),
    };
    // The same command comes twice with different outcomes, and the third command is 60 bytes
    // long, more than a short column holds.
    db.ParseFailures = {
        {"2026-03-01T10:00:00Z", "pytest --weird", "unexpected line", true},
        {"2026-03-02T10:00:00Z", "pytest --weird", "unexpected line", false},
        {"2026-03-03T10:00:00Z", std::string(60, 'c'), "no summary", false},
    };
    env_.Write(env_.History(), base::Marshal(base::ToJson(db)));
  }
  // ColourOn leaves the switch on, so it is put back for whatever test runs next.
  void TearDown() override { SetColorEnabled(false); }

  testing::Env env_;
  std::string app_;
};

TEST_F(GainTest, GoldenOutputs) {
  const struct {
    const char* golden;
    std::vector<std::string> args;
  } cases[] = {
      {"gain_summary.txt", {}},
      {"gain_graph_history.txt", {"--graph", "--history"}},
      {"gain_all.txt", {"--all", "--graph"}},
      {"gain_json.txt", {"--format", "json", "--all"}},
      {"gain_json_summary.txt", {"--format=json"}},
      {"gain_csv.txt", {"--format=csv", "--all"}},
      {"gain_quota.txt", {"--quota", "--tier", "20x"}},
      {"gain_failures.txt", {"--failures", "--project", "--all"}},
      {"gain_project.txt", {"--project"}},
      {"gain_project_weekly.txt", {"--weekly", "--project"}},
  };
  // Besides the golden text, a good run has to exit with 0, write nothing to err and, with colour
  // off, contain no escape byte.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.golden);
    const Output o = Gain(tc.args);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out.find('\x1b'), std::string::npos);
    ExpectGolden(tc.golden, o.out);
  }
}

TEST_F(GainTest, SmallCases) {
  // Without a period flag the CSV export has nothing to say.
  EXPECT_EQ(Gain({"--format", "csv"}).out, "");
  // The graph belongs to the summary: with a period flag only the table is printed.
  const Output daily = Gain({"--daily", "--graph", "--quota"});
  // Five rows from six records, because the two of 2026-03-04 share one. The plural is the
  // lower-case label plus "s", hence "dailys".
  EXPECT_TRUE(daily.out.starts_with("\nD Daily Breakdown (5 dailys)\n")) << daily.out;
  EXPECT_EQ(daily.out.find("Daily Savings"), std::string::npos);
  EXPECT_EQ(daily.out.find("Quota"), std::string::npos);
  // Another tier falls back to the Pro quota.
  EXPECT_NE(Gain({"--quota", "--tier=max"}).out.find("Subscription tier: Pro ($20/mo)\n"),
            std::string::npos);
  // Counterpart of the fallback above: a known tier keeps its own name and price.
  EXPECT_NE(Gain({"--quota", "--tier=5x"}).out.find("Max 5x ($100/mo)"), std::string::npos);

  // A project scope without records.
  const std::string empty = env_.Work() + "/empty";
  // No record's folder lies under this one, so moving here leaves the project scope with nothing
  // to report.
  std::filesystem::create_directories(empty);
  ASSERT_EQ(::chdir(empty.c_str()), 0);
  EXPECT_EQ(Gain({"--project"}).out,
            "No tracking data yet.\nRun some vexil commands to start tracking savings.\n");
  // The JSON export keeps its shape without data: a full summary of zeros instead of the hint
  // text, and an average of 0 rather than a division by zero.
  EXPECT_EQ(Gain({"--project", "--format", "json"}).out,
            "{\n  \"summary\": {\n    \"total_commands\": 0,\n    \"total_input\": 0,\n"
            "    \"total_output\": 0,\n    \"total_saved\": 0,\n    \"avg_savings_pct\": 0,\n"
            "    \"total_time_ms\": 0,\n    \"avg_time_ms\": 0\n  }\n}\n");
}

TEST_F(GainTest, HistoryErrors) {
  // A folder where the history should be: the summary and the export fail, the period tables
  // are silently left out.
  std::filesystem::remove(env_.History());
  // This needs the file from SetUp to be gone, since a folder cannot take a name that a file
  // holds.
  std::filesystem::create_directories(env_.History());
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"--format", "json"}, {"--failures"}}) {
    const Output o = Gain(args);
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(o.err.starts_with("vexil gain: read ")) << o.err;
    EXPECT_EQ(o.out, "");
  }
  const Output csv = Gain({"--format", "csv", "--all"});
  EXPECT_EQ(csv.code, 0);
  EXPECT_EQ(csv.out, "");

  // The override's path runs through h.json as if it were a folder, while the next line writes a
  // plain file of that name. Only the "vexil gain: " prefix is checked here, not the "read" that
  // the cases above expect.
  lumect::testsupport::ScopedEnv db("PLOV_DB_PATH", env_.History() + "/../h.json/x/h.json");
  env_.Write(env_.Data() + "/plov/h.json", "file, not folder");
  const Output o = Gain({});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("vexil gain: ")) << o.err;
}

TEST_F(GainTest, NoFailures) {
  // A null command list still loads: the expected text is the friendly message, not a read error.
  env_.Write(env_.History(), R"({"commands":null,"parse_failures":[]})");
  EXPECT_EQ(Gain({"--failures"}).out,
            "No parse failures recorded.\nThis means all commands parsed successfully (or "
            "fallback hasn't triggered yet).\n");
}

TEST_F(GainTest, ColourOn) {
  // SetUp switched colour off, so it has to be turned on before the report is made.
  SetColorEnabled(true);
  const Output o = Gain({});
  EXPECT_NE(o.out.find("\x1b[1;32mVEXIL Token Savings (Global Scope)\x1b[0m\n"), std::string::npos);
  // 7.5K of 136.8K saved is a low rate: red.
  EXPECT_NE(o.out.find("\x1b[31m"), std::string::npos);
  // The 16 characters of the command are padded to 24 inside the colour codes, so the escape bytes
  // do not count towards the column width.
  EXPECT_NE(o.out.find("\x1b[1;36mvexil git status        \x1b[0m"), std::string::npos) << o.out;

  // With 50 %, the meter has 12 cells of each kind and the figure is yellow.
  env_.Write(env_.History(), base::Marshal(base::ToJson(core::trackingDB{
                                 {Rec("2026-03-04T11:15:00Z", "x", 100, 50, app_, 1)}, {}})));
  // 50 of 100 tokens saved fills half of a 24-cell meter. The report picks up the record just
  // written because it reads the history again on each run.
  const std::string meter = "Efficiency meter: \x1b[32m" + Repeat("\u2588", 12) +
                            Repeat("\u2591", 12) + "\x1b[0m \x1b[33m50.0%\x1b[0m\n";
  EXPECT_NE(Gain({}).out.find(meter), std::string::npos) << Gain({}).out;
}

TEST(GainHelpers, ParseFlags) {
  const gainFlags none = parseGainFlags({});
  EXPECT_EQ(none.tier, "pro");
  EXPECT_EQ(none.format, "");
  // Covers a repeated flag, an unknown word, and both ways of giving a value: as the next word and
  // after "=".
  const gainFlags f = parseGainFlags({"--daily", "--daily", "x", "--tier", "20x", "--format=csv",
                                      "--project", "--failures", "--graph", "--tier"});
  EXPECT_TRUE(f.daily && f.project && f.failures && f.graph);
  EXPECT_FALSE(f.weekly || f.monthly || f.all || f.history || f.quota);
  EXPECT_EQ(f.tier, "20x");  // a trailing "--tier" has no value and changes nothing
  EXPECT_EQ(f.format, "csv");
  EXPECT_EQ(parseGainFlags({"--tier"}).tier, "pro");
  // An empty value after "=" counts as given and replaces the default, unlike a "--tier" at the
  // end.
  EXPECT_EQ(parseGainFlags({"--tier="}).tier, "");
  // The word after "--format" is taken as its value even when it looks like a flag.
  EXPECT_EQ(parseGainFlags({"--format", "--all"}).format, "--all");
}

TEST(GainHelpers, TextHelpers) {
  const std::string label30(30, 'x');
  // The three dots count towards the limit: 21 + 3 = 24 bytes.
  EXPECT_EQ(truncateStr(label30, 24), std::string(21, 'x') + "...");
  EXPECT_EQ(truncateStr(label30, 25), std::string(22, 'x') + "...");
  EXPECT_EQ(truncateStr("short", 5), "short");
  // A limit too small for any text leaves just the dots, here three bytes for a limit of 2.
  EXPECT_EQ(truncateStr("abcdef", 2), "...");

  // Paths of up to four parts stay whole, counting the empty part before a leading slash: "/a/b/c"
  // has four, "/Users/me/src/app" has five and keeps its last two.
  const std::pair<const char*, const char*> paths[] = {
      {"/Users/me/src/app", "/.../src/app"},
      {"/a/b/c", "/a/b/c"},
      {"a/b/c/d", "a/b/c/d"},
      {"a/b/c/d/e", "/.../d/e"},
      {"", ""},
  };
  for (const auto& [in, want] : paths) EXPECT_EQ(shortenPath(in), want) << in;

  // These tests have no fixture to reset the colour, and escape codes would break the comparisons
  // below.
  SetColorEnabled(false);
  EXPECT_EQ(miniBar(5, 10, 10), Repeat("\u2588", 5) + Repeat("\u2591", 5));
  EXPECT_EQ(miniBar(10, 10, 4), Repeat("\u2588", 4));
  // A negative value is drawn as an empty bar, while a zero maximum or width gives no bar at all.
  EXPECT_EQ(miniBar(-3, 10, 4), Repeat("\u2591", 4));
  EXPECT_EQ(miniBar(1, 0, 4), "");
  EXPECT_EQ(miniBar(1, 1, 0), "");
}

}  // namespace
}  // namespace vexil::cli
