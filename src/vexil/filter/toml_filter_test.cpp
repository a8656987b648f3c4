/*
 * Checks the path from TOML text to condensed output, holding it to exact texts, counts and
 * warnings. Filter files are either handed to the parser as strings or written below a test
 * environment and joined with the built-in set into a registry, from which a command line picks
 * its filter. Warnings and traces go to a string stream passed in by the test, so silence can be
 * checked as well as wording. The numbers of built-in filters and inline tests are fixed here and
 * must change together with that set.
 */
#include "vexil/filter/toml_filter.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/scoped_env.h"
#include "vexil/test_env.h"

namespace vexil::filter {
namespace {

// One filter compiled from the keys given in TOML.
CompiledFilter Compile(const std::string& keys) {
  std::ostringstream err;
  // The keys land in the table of filter f, the last one opened, so a caller may pass just the
  // keys of one filter.
  auto got = ParseAndCompile("schema_version = 1\n[filters.f]\n" + keys, "project", err);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Text());
  // A file that loads but whose filter was skipped leaves an empty list; the caller then gets a
  // default filter, which has no matchRegex.
  if (!got || got->size() != 1) return {};
  return std::move(got->front());
}

// The trust answer ignores the folder it is asked about, and the flag is captured by value because
// the rule is called after this function has returned. The user file belongs at
// config/vexil/filters.toml below the home root.
RegistrySources Sources(const testing::Env& env, bool trusted) {
  RegistrySources src;
  src.workDir = env.Work();
  src.userConfigDir = env.Home().Root() + "/config";
  src.trusted = [trusted](const std::string&) { return trusted; };
  src.builtinText = BuiltinFilterText();
  return src;
}

TEST(TomlFilterTest, FileErrors) {
  const struct {
    const char* text;
    const char* want;  // the error, or "" for a file that loads
  } cases[] = {
      {"schema_version = 2\n", "unsupported schema_version 2 in project (expected 1)"},
      {"[filters.a]\nmatch_command = \"^a\"\n",
       "unsupported schema_version 0 in project (expected 1)"},
      {"schema_version = 1\n[filters.mk]\nmatch_command = \"^mk\"\nmax_line = 3\n",
       "unknown fields in project: [filters.mk.max_line]"},
      {"schema_version = 1\nextra = 1\n[[tests.a]]\nname = \"x\"\nwhat = \"y\"\n",
       "unknown fields in project: [extra tests.a.what]"},
      {"schema_version = 1\n[filters.a]\nmax_lines = \"ten\"\n",
       "TOML parse error in project: line 3: filters.a.max_lines must be an integer"},
      {"schema_version = 1\n[filters.a\n", "TOML parse error in project: line 2"},
  };
  for (const auto& tc : cases) {
    std::ostringstream err;
    auto got = ParseAndCompile(tc.text, "project", err);
    ASSERT_FALSE(got.has_value()) << tc.text;
    // Comparing the start alone lets the syntax error case end at the line number, leaving the
    // parser's own wording open.
    EXPECT_TRUE(got.error().Text().starts_with(tc.want)) << got.error().Text();
  }
}

TEST(TomlFilterTest, BadFilterIsSkippedAlone) {
  const struct {
    const char* keys;
    const char* warning;
  } cases[] = {
      {"match_command = \"(\"",
       "[vexil] warning: filter 'bad' in project: invalid match_command regex: "},
      {"match_command = \"^x\"\nstrip_lines_matching = [\"a\"]\nkeep_lines_matching = [\"b\"]",
       "[vexil] warning: filter 'bad' in project: strip_lines_matching and keep_lines_matching are "
       "mutually exclusive"},
      {"match_command = \"^x\"\nreplace = [{ pattern = \"[\", replacement = \"\" }]",
       "[vexil] warning: filter 'bad' in project: invalid replace pattern '[': "},
      {"match_command = \"^x\"\nmatch_output = [{ pattern = \"ok\", message = \"m\", unless = "
       "\"(\" }]",
       "[vexil] warning: filter 'bad' in project: invalid match_output unless pattern '(': "},
      {"match_command = \"^x\"\nkeep_lines_matching = [\"a\", \"*\"]",
       "[vexil] warning: filter 'bad' in project: invalid keep_lines_matching regex: "},
  };
  for (const auto& tc : cases) {
    std::ostringstream err;
    // The bad table comes last so that the case's keys fall into it. The good filter must survive,
    // which shows that one failed compilation does not turn the file into an error.
    std::string text = std::string(
                           "schema_version = 1\n[filters.good]\nmatch_command = \"^make\"\n"
                           "[filters.bad]\n") +
                       tc.keys + "\n";
    auto got = ParseAndCompile(text, "project", err);
    ASSERT_TRUE(got.has_value()) << tc.keys;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().Name, "good");
    EXPECT_TRUE(err.str().starts_with(tc.warning)) << err.str();
  }
}

TEST(TomlFilterTest, CommandWordWarning) {
  std::ostringstream err;
  // Without match_command the filter still loads and takes any command line, which is what the
  // warning is for.
  auto got = ParseAndCompile("schema_version = 1\n[filters.all]\n", "user-global", err);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE(FindFilterIn("anything at all", *got) != nullptr);
  EXPECT_TRUE(err.str().starts_with("[vexil] warning: filter 'all' match_command matches 'ls'"))
      << err.str();
  // The first line break is also the last character, so exactly one line was written although the
  // pattern matches other command words too.
  EXPECT_EQ(err.str().find('\n'), err.str().size() - 1);  // one line, first word only
}

TEST(TomlFilterTest, BuiltinSetLoadsQuietlyAndOrdersByName) {
  testing::Env env;
  std::ostringstream err;
  TomlFilterRegistry reg = BuildRegistry(Sources(env, false), err);
  EXPECT_EQ(err.str(), "");  // no command-word warning, no bad filter
  // An empty registry would let the loop below pass without comparing anything.
  ASSERT_FALSE(reg.Filters.empty());
  for (size_t i = 1; i < reg.Filters.size(); ++i) {
    // The strict comparison also rules out two built-in filters of the same name. The order
    // matters because the first match wins.
    EXPECT_LT(reg.Filters[i - 1].Name, reg.Filters[i].Name);
  }
}

TEST(TomlFilterTest, BuiltinRouting) {
  testing::Env env;
  std::ostringstream err;
  TomlFilterRegistry reg = BuildRegistry(Sources(env, false), err);
  // An expectation rather than an assertion, so the routing cases still run when the number is
  // off.
  EXPECT_EQ(reg.Filters.size(), 76u);
  const struct {
    const char* command;
    const char* want;  // "" when no built-in filter takes the command
  } cases[] = {
      {"clang-tidy main.cpp", "clang"},
      {"run-clang-tidy -p build", "clang-tidy"},
      {"./gradlew build", "gradle"},
      {"./gradlew test", "gradle"},
      {"gradle test", "gradle-test"},
      {"gradlew test", "gradle-test"},
      {"gradle build", ""},
      {"java -jar app.jar", "spring-boot"},
      {"pnpm nx build", "nx"},
      {"make -j4", "make"},
      {"cmake --build build", "cmake-build"},
      {"psql -c 'select 1'", ""},
      {"xcodebuild -scheme App", "xcodebuild"},
  };
  for (const auto& tc : cases) {
    const CompiledFilter* f = FindFilterIn(tc.command, reg.Filters);
    // A null result is compared as an empty name, which lets one table hold hits and misses.
    EXPECT_EQ(f ? f->Name : "", tc.want) << tc.command;
  }
}

TEST(TomlFilterTest, ProjectFilterNeedsTrustedFolder) {
  testing::Env env;
  // The backslash is escaped twice, once for C++ and once for TOML, so the pattern that reaches
  // the regex is ^make\b.
  testing::Env::Write(env.Work() + "/.vexil/filters.toml",
                      "schema_version = 1\n[filters.mymake]\nmatch_command = \"^make\\\\b\"\n");
  testing::Env::Write(
      env.Home().Root() + "/config/vexil/filters.toml",
      "schema_version = 1\n[filters.usermake]\nmatch_command = \"^make install\"\n");
  {
    std::ostringstream err;
    TomlFilterRegistry reg = BuildRegistry(Sources(env, true), err);
    // Both written filters match this command, so the name found shows which source is searched
    // first.
    const CompiledFilter* f = FindFilterIn("make install", reg.Filters);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Name, "mymake");
    EXPECT_NE(err.str().find("[vexil] using project filters from "), std::string::npos);
  }
  {
    std::ostringstream err;
    TomlFilterRegistry reg = BuildRegistry(Sources(env, false), err);
    // With the same two files but no trust, the project filter drops out and the user's one is
    // found, still ahead of the built-in make filter.
    const CompiledFilter* f = FindFilterIn("make install", reg.Filters);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Name, "usermake");
    EXPECT_NE(err.str().find("ignored: the folder is not trusted"), std::string::npos);
  }
  {
    // A trusted project file that fails to load costs its own filters and a warning; the registry
    // is still built from the other sources.
    testing::Env::Write(env.Work() + "/.vexil/filters.toml", "schema_version = 2\n");
    std::ostringstream err;
    TomlFilterRegistry reg = BuildRegistry(Sources(env, true), err);
    EXPECT_NE(err.str().find("[vexil] warning: .vexil/filters.toml: unsupported schema_version 2 "
                             "in project (expected 1)\n"),
              std::string::npos)
        << err.str();
    EXPECT_EQ(FindFilterIn("make install", reg.Filters)->Name, "usermake");
  }
  {
    testing::Env::Write(env.Home().Root() + "/config/vexil/filters.toml", "schema_version = [\n");
    std::ostringstream err;
    // The user's file does not depend on folder trust, so its syntax error is reported here too,
    // with its path and the source label user-global.
    BuildRegistry(Sources(env, false), err);
    EXPECT_NE(err.str().find("/config/vexil/filters.toml: TOML parse error in user-global: line 1"),
              std::string::npos)
        << err.str();
  }
}

TEST(TomlFilterTest, DebugTrace) {
  TomlFilterRegistry reg;
  reg.Filters.push_back(Compile("match_command = \"^make\\\\b\""));
  // Set before the lookups, which write the trace to err. Compile used a stream of its own, so err
  // holds nothing but the two lookups, and quotes inside a command appear escaped.
  lumect::testsupport::ScopedEnv debug("VEXIL_TOML_DEBUG", "");
  std::ostringstream err;
  EXPECT_NE(FindMatchingFilterIn("make all", reg, err), nullptr);
  EXPECT_EQ(FindMatchingFilterIn("cmake \"x\"", reg, err), nullptr);
  EXPECT_EQ(err.str(),
            "[vexil:toml] looking up filter for: \"make all\" (1 filters loaded)\n"
            "[vexil:toml] matched filter: 'f'\n"
            "[vexil:toml] looking up filter for: \"cmake \\\"x\\\"\" (1 filters loaded)\n"
            "[vexil:toml] no filter matched \u2014 passthrough\n");
}

// The line limits work on split lines: "a\nb\n" is three, so max_lines = 2 cuts one, unless the
// blank line was stripped first. Head and tail of 2 omit one line of five and none of four. The
// omission marker counts towards max_lines: head_lines = 3 turns ten lines into three plus a
// marker, and max_lines = 3 then cuts that marker as "1 lines truncated". A negative head_lines
// keeps no line.
TEST(TomlFilterTest, Apply) {
  const struct {
    const char* keys;
    const char* input;
    const char* want;
  } cases[] = {
      {"on_empty = \"nothing\"", "", "nothing"},
      {"", "", ""},
      {"max_lines = 2", "a\nb\n", "a\nb\n... (1 lines truncated)"},  // the empty last line counts
      {"max_lines = 2\nstrip_lines_matching = [\"^\\\\s*$\"]", "a\nb\n", "a\nb"},
      {"head_lines = 2\ntail_lines = 2", "1\n2\n3\n4\n5", "1\n2\n... (1 lines omitted)\n4\n5"},
      {"head_lines = 2\ntail_lines = 2", "1\n2\n3\n4", "1\n2\n3\n4"},
      {"head_lines = 3\nmax_lines = 3", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10",
       "1\n2\n3\n... (1 lines truncated)"},
      {"tail_lines = 1", "a\r\nb\r\nc", "... (2 lines omitted)\nc"},
      {"head_lines = -1", "a\nb", "... (2 lines omitted)"},
      {"truncate_lines_at = 10",
       "abcdefghijkl\n0123456789\n\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       "abcdefg...\n0123456789\n\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
      {"truncate_lines_at = 2", "abc\nab", "...\nab"},
      {"truncate_lines_at = -1", "abc\n", "...\n..."},
      {"match_output = [{ pattern = \"done\", message = \"ok\", unless = \"error|failed\" }]\n"
       "keep_lines_matching = [\"fail\"]",
       "step failed\ndone", "step failed"},
      {"match_output = [{ pattern = \"done\", message = \"ok\", unless = \"error|failed\" }]",
       "all\ndone", "ok"},
      // match_output sees the text after strip_ansi and replace, before the line selection.
      {"strip_ansi = true\nreplace = [{ pattern = \"^X\", replacement = \"done\" }]\n"
       "strip_lines_matching = [\"done\"]\nmatch_output = [{ pattern = \"^done$\", message = \"m\" "
       "}]",
       "\x1b[1mX\x1b[0m", "m"},
      {"replace = [{ pattern = \"(?P<k>\\\\w+)=(\\\\d+)\", replacement = \"${2}:$k $$ $1x ${9}\" "
       "}]",
       "a=1 b=2", "1:a $   2:b $  "},
      {"replace = [{ pattern = \"x*\", replacement = \"-\" }]", "abxc", "-a-b-c-"},
  };
  // Truncation counts characters, not bytes, and the dots are part of the limit: twelve letters at
  // 10 become seven plus "...", while ten two-byte letters stay whole. Below 3 the dots alone
  // remain, and at -1 even an empty line is replaced. In a replacement, $1x is read as a group
  // named 1x, which does not exist and so yields nothing, as does ${9}, while $$ gives one dollar
  // sign. An empty match directly after a real one is not replaced, so "abxc" with x* has no
  // second dash before c.
  for (const auto& tc : cases) {
    CompiledFilter f = Compile(std::string("match_command = \"^t\"\n") + tc.keys + "\n");
    EXPECT_EQ(ApplyFilter(f, tc.input), tc.want) << tc.keys << " / " << tc.input;
  }
}

TEST(TomlFilterTest, InlineTests) {
  std::ostringstream err;
  std::vector<TestOutcome> out;
  // The text has no schema_version and its tests still run, unlike a file given to
  // ParseAndCompile.
  CollectTestOutcomes(
      "[filters.a]\nmatch_command = \"^a\"\nmax_lines = 1\n"
      "[filters.broken]\nmatch_command = \"(\"\n"
      "[[tests.a]]\nname = \"kept\"\ninput = \"x\\n\"\nexpected = \"x\\n... (1 lines truncated)\"\n"
      "[[tests.a]]\nname = \"final break\"\ninput = \"x\"\nexpected = \"x\\r\\n\\n\"\n"
      "[[tests.a]]\nname = \"wrong\"\ninput = \"x\\ny\"\nexpected = \"x\"\n"
      "[[tests.broken]]\nname = \"n\"\ninput = \"\"\nexpected = \"\"\n"
      "[[tests.make]]\nname = \"n\"\ninput = \"\"\nexpected = \"\"\n",
      out, err);
  // Just the three tests of filter a give outcomes; a group without a usable filter gives a
  // warning instead of a failed test.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[0].Passed);
  // The expected text ends in extra line breaks, which do not count in the comparison.
  EXPECT_TRUE(out[1].Passed);
  EXPECT_FALSE(out[2].Passed);
  EXPECT_EQ(out[2].Actual, "x\n... (1 lines truncated)");
  EXPECT_EQ(out[2].Expected, "x");
  EXPECT_NE(err.str().find("[vexil] warning: filter 'broken' compilation error: invalid "
                           "match_command regex: "),
            std::string::npos);
  // The broken filter is reported twice, once for its regex and once because its test group then
  // finds no filter.
  EXPECT_NE(err.str().find("[vexil] warning: [[tests.broken]] references unknown filter\n"),
            std::string::npos);
  // A group for a filter of another file (here a built-in one) has nothing to run.
  EXPECT_NE(err.str().find("[vexil] warning: [[tests.make]] references unknown filter\n"),
            std::string::npos);

  std::ostringstream bad;
  // There is no error to return, so a file that cannot be parsed shows up as a warning on the
  // stream.
  CollectTestOutcomes("[filters.a\n", out, bad);
  EXPECT_TRUE(bad.str().starts_with("[vexil] warning: TOML parse error during verify: line 1"));
}

TEST(TomlFilterTest, BuiltinInlineTestsPass) {
  testing::Env env;
  std::ostringstream err;
  std::vector<TestOutcome> out = RunFilterTests(Sources(env, false), err);
  // Silence also proves that no built-in test group names a filter that is missing or fails to
  // compile.
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(out.size(), 206u);
  for (const TestOutcome& o : out) {
    EXPECT_TRUE(o.Passed) << o.FilterName << " / " << o.TestName << "\n--- actual\n"
                          << o.Actual << "\n--- expected\n"
                          << o.Expected;
  }
}

// verify tests a project's filters only where they would load.
TEST(TomlFilterTest, ProjectTestsRunOnlyInATrustedFolder) {
  testing::Env env;
  testing::Env::Write(env.Work() + "/.vexil/filters.toml",
                      "schema_version = 1\n[filters.mine]\nmatch_command = \"^mytool\"\n"
                      "[[tests.mine]]\nname = \"same\"\ninput = \"a\"\nexpected = \"a\"\n");
  std::ostringstream untrustedErr, trustedErr;
  EXPECT_EQ(RunFilterTests(Sources(env, false), untrustedErr).size(), 206u);
  EXPECT_NE(untrustedErr.str().find("filters.toml not tested: the folder is not trusted"),
            std::string::npos);
  const auto out = RunFilterTests(Sources(env, true), trustedErr);
  // The 206 built-in tests plus the project's one; the assertion also guards the calls to back()
  // below.
  ASSERT_EQ(out.size(), 207u);
  // Project tests run after the built-in ones, the reverse of the lookup order.
  EXPECT_EQ(out.back().FilterName, "mine");
  EXPECT_TRUE(out.back().Passed);
  // Unlike BuildRegistry, a test run prints no notice that project filters are in use.
  EXPECT_EQ(trustedErr.str(), "");
}

}  // namespace
}  // namespace vexil::filter
