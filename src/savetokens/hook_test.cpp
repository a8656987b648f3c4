#include "savetokens/hook.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "savetokens/scrub.h"
#include "tests/support/scoped_env.h"
#include "vexil/test_env.h"

namespace lumect::savetokens {
namespace {

using testsupport::ScopedEnv;

std::string LabelOf(std::string_view command) {
  auto m = findCompressor(command);
  return m ? m->label : "<none>";
}

// Every row of the table, by the label it picks.
TEST(FindCompressorTest, Rows) {
  const struct {
    const char* command;
    const char* label;
  } cases[] = {
      {"curl -s https://x.test/api", "curl"},
      {"tree", "tree"},
      {"tree -L 2 src", "tree"},
      {"xcodebuild -scheme App build", "xcodebuild"},
      {"ls", "ls"},
      {"/bin/ls -la", "ls"},
      // git: the compactors for the summaries; a branch change or a push prints little.
      {"git status", "git status"},
      {"git -C repo diff", "git diff"},
      {"git --no-pager show HEAD", "git show"},
      {"git log --oneline", "git log"},
      {"git branch -a", "git branch"},
      {"git branch", "git branch"},
      {"git branch --contains abc", "git branch"},
      {"git branch -d old", "<none>"},
      {"git branch feature", "<none>"},
      {"git push", "<none>"},
      // The first word decides; no other row is tried.
      {"CI=1 pytest", "<none>"},
      {"cd app && tree", "<none>"},
      {"", "<none>"},
      {"   ", "<none>"},
      {"Tree", "<none>"},
      {"npx", "<none>"},
      {"ruff", "<none>"},
      {"go vet ./...", "go vet"},
      {"go build ./...", "go build"},
      {"/usr/lib/go-1.19/bin/go test -json ./...", "go test"},
      {"go test -v ./... -json", "go test"},
      {"go test ./...", "<none>"},
      {"go test --json ./...", "<none>"},
      {"go mod tidy", "<none>"},
      {"go", "<none>"},
      {"golangci-lint run --out-format=json", "golangci-lint"},
      {"golangci-lint run --out-format json", "golangci-lint"},
      {"golangci-lint run", "<none>"},
      {"golangci-lint run --out-format=text", "<none>"},
      {"vitest run", "vitest"},
      {"eslint .", "eslint"},
      {"tsc --noEmit", "tsc"},
      {"./node_modules/.bin/tsc -p .", "tsc"},
      {"prettier --check .", "prettier"},
      {"next build", "next build"},
      {"next lint", "<none>"},
      {"npm install", "npm"},
      {"npm", "npm"},
      {"pnpm install", "pnpm install"},
      {"pnpm outdated", "pnpm outdated"},
      {"pnpm typecheck", "pnpm typecheck"},
      {"pnpm add react", "<none>"},
      {"pnpm", "<none>"},
      {"npx tsc", "tsc"},
      {"npx next lint build", "next build"},
      {"npx next build", "next build"},
      {"npx next dev", "<none>"},
      {"npx eslint src", "eslint"},
      {"npx prettier .", "prettier"},
      {"npx vitest", "vitest"},
      {"npx playwright test", "playwright"},
      {"playwright test", "<none>"},
      {"npx ./node_modules/.bin/tsc", "<none>"},
      {"npx prisma generate", "prisma generate"},
      {"npx prisma migrate dev", "prisma migrate dev"},
      {"npx prisma migrate deploy", "prisma migrate deploy"},
      {"npx prisma migrate status", "prisma migrate status"},
      {"npx prisma db push", "prisma db push"},
      {"npx prisma migrate", "<none>"},
      {"npx prisma studio", "<none>"},
      // cargo, Python and Ruby tools; "cargo" and "pip" need their subcommand.
      {"/usr/local/bin/cargo test", "cargo test"},
      {"cargo build --release", "cargo build"},
      {"cargo check", "cargo check"},
      {"cargo clippy -- -D warnings", "cargo clippy"},
      {"cargo install ripgrep", "cargo install"},
      {"cargo nextest run", "cargo nextest"},
      {"cargo fmt", "<none>"},
      {"cargo", "<none>"},
      {"cargo Test", "<none>"},
      {"pytest -q", "pytest"},
      {"pytest", "pytest"},
      {"/usr/bin/mypy src", "mypy"},
      {"ruff check --output-format=json .", "ruff check"},
      {"ruff check . --output-format json", "ruff check"},
      {"ruff check .", "<none>"},
      {"ruff check --output-format=text .", "<none>"},
      {"ruff format --check .", "ruff format"},
      {"ruff version", "<none>"},
      {"pip list", "pip list"},
      {"pip3 list --outdated", "pip list"},
      {"/usr/bin/pip3 list", "pip list"},
      {"pip install x", "<none>"},
      {"pip", "<none>"},
      {"rake test", "rake"},
      {"rake db:migrate", "rake"},
      {"rspec spec", "rspec"},
      {"rubocop -A", "rubocop"},
  };
  for (const auto& c : cases) EXPECT_EQ(LabelOf(c.command), c.label) << c.command;
}

TEST(FindCompressorTest, GitSubcommandSkipsGlobalOptions) {
  const struct {
    std::vector<std::string> words;
    const char* sub;
  } cases[] = {
      {{"git", "-C", "repo", "status"}, "status"},
      {{"git", "--no-pager", "-c", "core.pager=cat", "status"}, "status"},
      {{"git", "--git-dir=.git", "--work-tree=.", "--bare", "log"}, "log"},
      {{"git", "--git-dir", ".git", "--literal-pathspecs", "--no-optional-locks", "diff"}, "diff"},
      {{"git", "push"}, "push"},
      {{"git", "-C"}, ""},
      {{"git"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gitSubcommand(c.words), c.sub) << c.words.size();
}

// The chosen function is the row's: ls carries its show-all flag, tree drops its count line.
TEST(FindCompressorTest, CompressorsOfTheRows) {
  const std::string listing =
      "total 8\ndrwxr-xr-x 2 u g 4096 Jan  1 10:00 .git\n"
      "-rw-r--r-- 1 u g 1536 Jan  1 10:00 notes.md\n";
  EXPECT_EQ(findCompressor("ls -l")->filterFn(listing), "notes.md  1.5K\n");
  for (const char* cmd : {"ls -la", "ls --all", "ls --classify", "ls -l -a"}) {
    EXPECT_EQ(findCompressor(cmd)->filterFn(listing), ".git/\nnotes.md  1.5K\n") << cmd;
  }
  EXPECT_EQ(findCompressor("tree")->filterFn(".\n└── a\n\n0 directories, 1 file\n"), ".\n└── a\n");
  EXPECT_EQ(findCompressor("xcodebuild")->filterFn(""), "xcodebuild: ok");
  EXPECT_EQ(findCompressor("curl x")->filterFn("{\"a\":1}"), "{\"a\":1}");
}

// The go and JavaScript rows, each told by what its compressor makes of a small input.
TEST(FindCompressorTest, GoAndJavaScriptRows) {
  const struct {
    const char* command;
    const char* input;
    const char* start;
  } cases[] = {
      {"go vet ./...", "", "Go vet: No issues found"},
      {"go build ./...", "", "Go build: Success"},
      {"go test -json ./...", "", "Go test: No tests found"},
      {"golangci-lint run --out-format=json", "{}", "golangci-lint: No issues found"},
      {"vitest run", " Tests  1 passed", "PASS (1) FAIL (0)"},
      {"npx vitest", " Tests  1 passed", "PASS (1) FAIL (0)"},
      {"npx playwright test", "  1 passed (2s)", "Playwright\n"},
      {"eslint .", "", "Lint: No issues found"},
      {"npx eslint .", "", "Lint: No issues found"},
      {"tsc", "", "TypeScript compilation completed"},
      {"npx tsc", "", "TypeScript compilation completed"},
      {"pnpm typecheck", "", "TypeScript compilation completed"},
      {"prettier --check .", "", "Error: prettier produced no output"},
      {"npx prettier --check .", "", "Error: prettier produced no output"},
      {"next build", "", "Next.js Build\n"},
      {"npx next build", "", "Next.js Build\n"},
      {"npm ci", "npm WARN x", "ok"},
      {"pnpm install", "Progress: 1", "ok"},
      {"pnpm outdated", "{}", "All packages up-to-date"},
      {"npx prisma generate", "", "Prisma Client generated"},
      {"npx prisma migrate dev", "", "Changes:"},
      {"npx prisma migrate deploy", "", "0 migration(s) deployed"},
      {"npx prisma migrate status", "", "Migrations: 0 applied, 0 pending"},
      {"npx prisma db push", "", "Schema pushed to database"},
  };
  for (const auto& c : cases) {
    auto m = findCompressor(c.command);
    ASSERT_TRUE(m) << c.command;
    EXPECT_TRUE(m->filterFn(c.input).starts_with(c.start)) << c.command;
  }
}

class HookTest : public ::testing::Test {
 protected:
  vexil::testing::Env env_;

  std::vector<vexil::core::trackingRecord> History() const {
    auto db = vexil::core::ReadHistory(env_.History());
    return db ? db->Commands : std::vector<vexil::core::trackingRecord>();
  }
  std::string Cached() const {
    return vexil::testing::Env::Read(env_.Data() + "/plov/cache/last_output.txt");
  }
};

const auto kStart = std::chrono::steady_clock::time_point{};

TEST_F(HookTest, FilterOutputLayouts) {
  const std::string thousand(1000, 'r');
  const std::string hundred(100, 'f');
  std::string seen;
  auto to100 = [&](std::string_view in) {
    seen = std::string(in);
    return hundred;
  };
  // The hook's pointer to the raw output is the cache, and it survives the scrub.
  const std::string footer =
      "[saved 1004 \u2192 113 chars (89%); raw output: `lumect save-tokens raw`]";

  // Both outputs: the condensed text, the raw error output, the footer.
  EXPECT_EQ(filterOutput("git status", "git status", to100, thousand, "boom", kStart),
            hundred + "\nSTDERR: boom\n" + footer);
  EXPECT_EQ(seen, thousand);
  EXPECT_EQ(ScrubOutput(hundred + "\n" + footer), hundred + "\n" + footer);

  // Only an error output: it is the main text, compressed, with no STDERR block.
  EXPECT_EQ(filterOutput(
                "tree", "tree", [](std::string_view in) { return "<" + std::string(in) + ">"; }, "",
                "boom", kStart),
            "<boom>");

  // Under one per cent saved: no footer. A compressor that leaves nothing gets no leading break.
  auto to995 = [](std::string_view) { return std::string(995, 'x'); };
  EXPECT_EQ(filterOutput("tree", "tree", to995, thousand, "", kStart), std::string(995, 'x'));
  auto nothing = [](std::string_view) { return std::string(); };
  EXPECT_EQ(filterOutput("tree", "tree", nothing, "", "", kStart), "");
  // A footer longer than the saving is left out.
  EXPECT_EQ(filterOutput("tree", "tree", nothing, std::string(10, 'r'), "e", kStart), "STDERR: e");
  // The main text alone is cached.
  EXPECT_EQ(Cached(), std::string(10, 'r'));
}

// A long listing of n files, as `ls -la` prints it.
std::string LongListing(int n) {
  std::string out = "total 8\n";
  for (int i = 0; i < n; ++i) {
    out += fmt::format("-rw-r--r-- 1 dev dev 1200 Dec 17 01:52 picture_{:04}.png\n", i);
  }
  return out;
}

TEST_F(HookTest, FilterOutputCachesRecordsAndHonoursTheSwitch) {
  const std::string listing = LongListing(100);
  {
    ScopedEnv off("VEXILOMPACT", "0");
    EXPECT_FALSE(FilterOutput("ls -la", listing, "").ok);
  }
  EXPECT_EQ(History().size(), 0u);
  for (const char* value : {"false", ""}) {
    ScopedEnv on("VEXILOMPACT", value);
    auto r = FilterOutput("ls -la", listing, "");
    ASSERT_TRUE(r.ok) << value;
    EXPECT_TRUE(r.text.starts_with("picture_0000.png  1.2K\n")) << r.text;
    EXPECT_NE(r.text.find("\n[saved "), std::string::npos) << r.text;
  }
  EXPECT_EQ(Cached(), listing);
  auto runs = History();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].OriginalCmd, "ls -la");
  EXPECT_EQ(runs[0].PLOVCmd, "ls");
  EXPECT_EQ(runs[0].InputTokens, (static_cast<int64_t>(listing.size()) + 3) / 4);

  // Nothing takes it: no result, nothing recorded.
  EXPECT_FALSE(FilterOutput("frobnicate --all", "x\n", "").ok);
  EXPECT_FALSE(FilterOutput("git push", "Everything up-to-date\n", "").ok);
  // Condensing would save little: the output stays as it is, nothing cached or recorded.
  EXPECT_FALSE(FilterOutput("ls -la", LongListing(3), "").ok);
  EXPECT_FALSE(FilterOutput("tree", ".\n├── a\n└── b\n\n0 directories, 2 files\n", "").ok);
  EXPECT_EQ(History().size(), 2u);
  EXPECT_EQ(Cached(), listing);

  // A declarative filter: both history fields hold the command line.
  std::string makeOut;
  for (int i = 0; i < 200; ++i)
    makeOut += fmt::format("make[1]: Entering directory '/src/m{}'\n", i);
  makeOut += "cc -c util.c -o util.o\n";
  auto made = FilterOutput("make -j2 all", makeOut, "");
  ASSERT_TRUE(made.ok);
  EXPECT_TRUE(made.text.starts_with("cc -c util.c -o util.o\n[saved ")) << made.text;
  runs = History();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[2].OriginalCmd, "make -j2 all");
  EXPECT_EQ(runs[2].PLOVCmd, "make -j2 all");
}

// A filter's success text never heads the output of a command that failed or wrote errors: the
// errors stand alone.
TEST_F(HookTest, SuccessTextNeverHeadsAFailure) {
  std::string progress;
  for (int i = 0; i < 200; ++i)
    progress += fmt::format("make[1]: Entering directory '/src/m{}'\n", i);
  const struct {
    const char* err;
    int exitCode;
    const char* want;
  } cases[] = {
      {"", 0, "make: ok\n[saved "},
      {"", 2, "[saved "},
      {"util.c:3:1: error: expected ';'\n", 0,
       "STDERR: util.c:3:1: error: expected ';'\n\n[saved "},
      {"util.c:3:1: error: expected ';'\n", 2,
       "STDERR: util.c:3:1: error: expected ';'\n\n[saved "},
  };
  for (const auto& c : cases) {
    auto r = FilterOutput("make all", progress, c.err, c.exitCode);
    ASSERT_TRUE(r.ok) << c.exitCode;
    EXPECT_TRUE(r.text.starts_with(c.want)) << r.text;
  }
}

// cargo prints its diagnostics on the error stream and exits 0 with warnings: they reach the
// compressor when they are the only output, and stand raw after it when a test run printed
// results too. A run with warnings is never reported as clean.
TEST_F(HookTest, CargoErrorStreamIsKept) {
  const std::string dir = std::string(LUMECT_SOURCE_DIR) + "/src/vexil/testdata/cmds/";
  const std::string clippy = vexil::testing::Env::Read(dir + "cargo_clippy_warnings.txt");
  auto lint = condense(*findCompressor("cargo clippy"), "", clippy, 0);
  EXPECT_TRUE(lint.text.starts_with("cargo clippy: 0 errors, 3 warnings\n")) << lint.text;

  const std::string out = vexil::testing::Env::Read(dir + "cargo_test_failing.stdout");
  const std::string err = vexil::testing::Env::Read(dir + "cargo_test_failing.stderr");
  auto test = condense(*findCompressor("cargo test"), out, err, 101);
  // One failure: the closing list of failed tests' names is no second one.
  EXPECT_TRUE(test.text.starts_with("FAILURES (1):\n")) << test.text;
  EXPECT_NE(test.text.find("\nSTDERR: warning: unused variable: `unused`\n"), std::string::npos)
      << test.text;

  // Each wired compressor is the row's own.
  EXPECT_EQ(findCompressor("pytest")->filterFn("2 passed in 0.01s"), "Pytest: 2 passed");
  EXPECT_EQ(findCompressor("mypy .")->filterFn(""), "mypy: No issues found");
  EXPECT_EQ(findCompressor("ruff check --output-format=json")->filterFn("[]"),
            "Ruff: No issues found");
  EXPECT_EQ(findCompressor("ruff format")->filterFn("3 files left unchanged"),
            "Ruff format: All files formatted correctly");
  EXPECT_EQ(findCompressor("pip list")->filterFn("[]"), "pip list: No packages installed");
  EXPECT_EQ(findCompressor("rake")->filterFn(""), "rake test: no tests ran");
  EXPECT_EQ(findCompressor("rspec")->filterFn(""), "RSpec: No output");
  EXPECT_EQ(findCompressor("rubocop")->filterFn("1 file inspected, no offenses detected"),
            "ok \u2713 rubocop (1 files)");
  EXPECT_EQ(findCompressor("cargo build")->filterFn(""), "cargo build (0 crates compiled)");
  EXPECT_EQ(findCompressor("cargo check")->filterFn(""), "cargo build (0 crates compiled)");
  EXPECT_EQ(findCompressor("cargo install x")->filterFn(""),
            "cargo install (package, 0 deps compiled)");
  EXPECT_EQ(findCompressor("cargo nextest run")->filterFn(""), "");
}

}  // namespace
}  // namespace lumect::savetokens
