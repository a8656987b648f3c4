// The compressors on what the real tools print: ls, tree and wc over a small folder, curl against
// a local HTTP server, and psql against a throw-away PostgreSQL server on a socket in a temporary
// folder. The condensed texts are compared with golden files (LUMECT_UPDATE_GOLDEN=1 rewrites).
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "tests/support/http_server.h"
#include "vexil/cmds/compressors.h"

namespace vexil::cmds {
namespace {

namespace fs = std::filesystem;
namespace base = lumect::base;
using lumect::testsupport::HttpServer;
using lumect::testsupport::ScriptedResponse;

void CompareGolden(const std::string& name, const std::string& got) {
  const std::string path = std::string(LUMECT_TESTDATA) + "/" + name;
  if (std::getenv("LUMECT_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(base::WriteFile(path, got));
  }
  auto want = base::ReadFile(path);
  ASSERT_TRUE(want) << path;
  EXPECT_EQ(got, *want) << name;
}

// The tool's standard output; a tool that is missing or fails fails the test.
std::string RunTool(std::vector<std::string> argv, const std::string& dir = {},
                    std::vector<std::pair<std::string, std::string>> env = {}) {
  base::Command cmd;
  cmd.argv = std::move(argv);
  cmd.dir = dir;
  cmd.Setenv("LC_ALL", "C.UTF-8");
  for (auto& [k, v] : env) cmd.Setenv(k, v);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto out = base::Output(ctx, cmd);
  cancel();
  EXPECT_TRUE(out) << cmd.argv[0] << ": " << (out ? "" : out.error().Text());
  if (!out) return {};
  EXPECT_TRUE(out->status.Success()) << cmd.argv[0] << ": " << out->stdErr;
  return out->stdOut;
}

class TempDir {
 public:
  explicit TempDir(const char* stem) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A text file of that many bytes, in lines of 20 and words of 5.
void WriteSized(const fs::path& p, size_t bytes) {
  fs::create_directories(p.parent_path());
  std::string text(bytes, 'x');
  for (size_t i = 0; i < bytes; ++i) {
    if (i % 20 == 19) {
      text[i] = '\n';
    } else if (i % 5 == 4) {
      text[i] = ' ';
    }
  }
  std::ofstream(p) << text;
}

// A small project: sources, notes, a large (sparse) file, a link, and the build and version
// control folders a listing leaves out.
class RealListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    const fs::path d = dir_.Path();
    WriteSized(d / "src/main.c", 120);
    WriteSized(d / "src/util/strings.c", 2048);
    WriteSized(d / "src/util/strings.h", 300);
    WriteSized(d / "notes.md", 1536);
    WriteSized(d / ".env", 12);
    WriteSized(d / "node_modules/left-pad/index.js", 40);
    fs::create_directories(d / ".git/objects");
    std::ofstream(d / "big.bin").close();
    fs::resize_file(d / "big.bin", 3 * 1048576 + 5);
    fs::create_symlink("notes.md", d / "readme");
  }
  TempDir dir_{"vexil-listing"};
};

TEST_F(RealListingTest, LsLongHumanAndPlain) {
  const std::string& d = dir_.Path();
  CompareGolden("ls_l.txt", CompactLS(RunTool({"ls", "-l"}, d), false));
  CompareGolden("ls_lah.txt", CompactLS(RunTool({"ls", "-lah"}, d), true));
  const std::string plain = RunTool({"ls"}, d);
  EXPECT_EQ(CompactLS(plain, false), plain);
}

TEST_F(RealListingTest, TreeAndWc) {
  if (!base::LookPath("tree")) GTEST_SKIP() << "tree is not installed (Debian package tree)";
  const std::string& d = dir_.Path();
  const std::string tree = RunTool({"tree", "-n", "src"}, d);
  ASSERT_NE(tree.find("directories"), std::string::npos) << tree;
  CompareGolden("tree.txt", FilterTreeOutput(tree));
  CompareGolden(
      "wc_l.txt",
      FilterWcOutput(
          RunTool({"wc", "-l", "src/main.c", "src/util/strings.c", "src/util/strings.h"}, d),
          DetectWcMode({"-l"})));
  CompareGolden("wc_full.txt",
                FilterWcOutput(RunTool({"wc", "notes.md", "src/main.c"}, d), DetectWcMode({})));
}

TEST(RealCurlTest, JsonAndHtmlFromALocalServer) {
  if (!base::LookPath("curl")) GTEST_SKIP() << "curl is not installed (Debian package curl)";
  HttpServer server;
  std::string items = R"({"items":[)";
  for (int i = 0; i < 40; ++i) {
    items += fmt::format(R"({}{{"id":{},"name":"item {}","homepage":"https://example.test/{}",)"
                         R"("price":{}.5,"created":"2026-12-{:02}"}})",
                         i ? "," : "", i, i, i, i, i % 28 + 1);
  }
  items += R"(],"next":null,"total":40})";
  server.Enqueue("GET", "/items", ScriptedResponse::Json(200, items));
  server.Enqueue("GET", "/ping", ScriptedResponse::Json(200, R"({"ok":true,"version":"1.4.2"})"));
  std::string page = "<!doctype html>\n<html>\n<head><title>Docs</title></head>\n<body>\n";
  for (int i = 1; i <= 41; ++i) page += fmt::format("<p>Paragraph {} of the guide.</p>\n", i);
  page += "</body>\n</html>\n";
  server.Enqueue("GET", "/docs", ScriptedResponse::Text(200, page, "text/html"));
  server.Start();

  CompareGolden("curl_json.txt", FilterCurlOutput(RunTool({"curl", "-s", server.Url("/items")})));
  CompareGolden("curl_html.txt", FilterCurlOutput(RunTool({"curl", "-s", server.Url("/docs")})));
  // A small answer is what was asked for: it stays as it came.
  EXPECT_EQ(FilterCurlOutput(RunTool({"curl", "-s", server.Url("/ping")})),
            R"({"ok":true,"version":"1.4.2"})");
}

// ---- psql against a server of its own ----

// The newest installed server binaries, or empty.
std::string PostgresBinDir() {
  std::string best;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    if (fs::exists(e.path() / "bin/initdb") && fs::exists(e.path() / "bin/pg_ctl") &&
        e.path().string() > best) {
      best = e.path().string();
    }
  }
  return best.empty() ? best : best + "/bin";
}

// One server for every psql case: initdb and start cost most of a second or two. It listens only
// on a socket in its own folder, so it needs no port and nothing else can reach it.
class RealPsqlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bin_ = PostgresBinDir();
    if (bin_.empty()) {
      skip_ = "PostgreSQL server binaries not installed (Debian package postgresql)";
      return;
    }
    // The socket path must stay short; a long or spaced temporary folder is not used.
    fs::path tmp = fs::temp_directory_path();
    if (tmp.string().size() > 60 || tmp.string().find(' ') != std::string::npos) tmp = "/tmp";
    std::string tmpl = (tmp / "vexil-pg-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      skip_ = "cannot make a temporary folder";
      return;
    }
    dir_ = tmpl;
    // The server refuses to run as root: it then runs as the package's own user.
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("postgres");
      if (pw == nullptr || !base::LookPath("setpriv")) {
        skip_ = "running as root without a postgres user or setpriv";
        return;
      }
      if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        skip_ = "cannot hand the temporary folder to the postgres user";
        return;
      }
      asUser_ = {"setpriv", "--reuid=" + std::to_string(pw->pw_uid),
                 "--regid=" + std::to_string(pw->pw_gid), "--clear-groups"};
    }
    if (!Server({bin_ + "/initdb", "-D", dir_ + "/data", "-A", "trust", "-U", "postgres",
                 "--no-sync", "--no-instructions", "-E", "UTF8", "--locale=C"}) ||
        !Server({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/log", "-w", "-s", "-o",
                 "-c listen_addresses='' -k " + dir_ + " -F", "start"})) {
      skip_ = "the PostgreSQL server did not start: " + lastError_;
      return;
    }
    started_ = true;
    Psql({"-q", "-c",
          "CREATE TABLE items (id int PRIMARY KEY, name text, price numeric(6,2));"
          "INSERT INTO items SELECT i, 'item ' || i, i * 1.25 FROM generate_series(1, 35) i;"});
  }

  static void TearDownTestSuite() {
    if (started_) {
      (void)Server({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "-s", "stop"});
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    started_ = false;
    dir_.clear();
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // Runs a server program (as the postgres user when we are root).
  static bool Server(std::vector<std::string> argv) {
    std::vector<std::string> full = asUser_;
    full.insert(full.end(), argv.begin(), argv.end());
    base::Command cmd;
    cmd.argv = std::move(full);
    cmd.Setenv("LC_ALL", "C");
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    auto out = base::Output(ctx, cmd);
    cancel();
    if (!out) {
      lastError_ = out.error().Text();
      return false;
    }
    if (!out->status.Success()) {
      lastError_ = out->stdErr + out->stdOut;
      return false;
    }
    return true;
  }

  static std::string Psql(std::vector<std::string> args) {
    std::vector<std::string> argv = {bin_ + "/psql", "-X",       "-h", dir_,
                                     "-U",           "postgres", "-d", "postgres"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(std::move(argv), {}, {{"PGCONNECT_TIMEOUT", "10"}});
  }

  static inline std::string bin_, dir_, skip_, lastError_;
  static inline std::vector<std::string> asUser_;
  static inline bool started_ = false;
};

TEST_F(RealPsqlTest, TableAndExpandedListings) {
  CompareGolden("psql_table.txt",
                FilterPsqlOutput(Psql({"-c", "SELECT id, name, price FROM items ORDER BY id"})));
  CompareGolden("psql_expanded.txt",
                FilterPsqlOutput(
                    Psql({"-x", "-c", "SELECT id, name FROM items WHERE id <= 25 ORDER BY id"})));
  EXPECT_EQ(FilterPsqlOutput(Psql({"-c", "SELECT id, name FROM items WHERE false"})), "id\tname");
  const std::string insert = Psql({"-c", "INSERT INTO items VALUES (99, 'x', 1)"});
  EXPECT_EQ(FilterPsqlOutput(insert), insert);
}

}  // namespace
}  // namespace vexil::cmds
