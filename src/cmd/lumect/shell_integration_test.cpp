#include "cmd/lumect/shell_integration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/scoped_env.h"

namespace lumect::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMarker = "# lumect: resume-command history hook";

// A temporary home with its own state folder.
class ShellIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "lumect-shell-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    home_env_.emplace("HOME", home_.string());
    state_env_.emplace("XDG_STATE_HOME", (home_ / "state").string());
    zshrc_ = (home_ / ".zshrc").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  void write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Names in the home folder other than the ones the test made (left-over temporary files).
  std::vector<std::string> strayFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home_)) {
      const std::string name = e.path().filename().string();
      if (name != ".zshrc" && name != "state") names.push_back(name);
    }
    return names;
  }

  fs::path home_;
  std::optional<testsupport::ScopedEnv> home_env_;
  std::optional<testsupport::ScopedEnv> state_env_;
  std::string zshrc_;
};

TEST_F(ShellIntegrationTest, RemovesTheOldHookBlock) {
  const struct {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"marker, blank line, two command lines",
       std::string("export PATH=/x\n") + kMarker +
           "\n\nprecmd() { lumect_resume; }\nadd-zsh-hook precmd lumect_resume\nalias ll='ls -l'\n",
       "export PATH=/x\nalias ll='ls -l'\n"},
      {"indented marker at the end of the file",
       std::string("a\n\n  ") + kMarker + "  \ncmd1\n\n\ncmd2\n\n\nb", "a\n\nb"},
      {"blank runs left behind collapse to one blank line",
       std::string("a\n\n") + kMarker + "\ncmd1\ncmd2\n\nb\n", "a\n\nb\n"},
      {"two hooks", std::string(kMarker) + "\nc1\nc2\nkeep\n" + kMarker + "\nc3\nc4\n", "keep\n"},
      {"marker with nothing after it", std::string("x\n") + kMarker, "x"},
  };
  for (const auto& c : cases) {
    write(zshrc_, c.before);
    removeResumeHookFrom(zshrc_);
    EXPECT_EQ(read(zshrc_), c.after) << c.name;
  }
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(ShellIntegrationTest, FileWithoutTheMarkerIsNotTouched) {
  const std::string text = "# my zshrc\n\n\n\nsource ~/.aliases";
  write(zshrc_, text);
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, zshrc_.c_str(), old, 0), 0);

  removeResumeHook();

  EXPECT_EQ(read(zshrc_), text);
  struct stat st {};
  ASSERT_EQ(::stat(zshrc_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(ShellIntegrationTest, RemovesHookAndResumeFileKeepingPrivateMode) {
  const std::string resumeFile = (home_ / "state" / "lumect" / "resume_cmd").string();
  write(resumeFile, "lumect --resume abc\n");
  write(zshrc_, std::string("export API_KEY=secret\n") + kMarker + "\nc1\nc2\n", 0600);

  removeResumeHook();

  EXPECT_EQ(read(zshrc_), "export API_KEY=secret\n");
  EXPECT_FALSE(fs::exists(resumeFile));
  struct stat st {};
  ASSERT_EQ(::stat(zshrc_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // a private file stays private
  EXPECT_TRUE(strayFiles().empty());

  // Nothing to do the second time, and a missing resume file or .zshrc is no failure.
  removeResumeHook();
  fs::remove(zshrc_);
  removeResumeHook();
  EXPECT_FALSE(fs::exists(zshrc_));
}

// The flags carried into a resume command, in their order; a boolean only when true, the key never.
TEST(ResumeArgsTest, CarriesTheGivenFlagsQuoted) {
  ParsedCommand cmd;
  cmd.values = {{"model", "big model"},       {"unsafe-auto-allow", "true"}, {"notify", "always"},
                {"save-data", "false"},       {"api-key", "sk-secret"},      {"provider", "openai"},
                {"base-url", "http://h:1/v1"}};
  cmd.changed = {"model", "unsafe-auto-allow", "notify", "save-data", "api-key"};
  EXPECT_EQ(buildResumeArgs(cmd, "ab12"),
            (std::vector<std::string>{"--resume", "ab12", "--model", "big model",
                                      "--unsafe-auto-allow", "--notify", "always"}));
  EXPECT_EQ(shellJoin({"lumect", "--resume", "ab12", "--model", "big model", "--cwd",
                       "/tmp/it's here", "--base-url", "http://h:1/v1", ""}),
            "lumect --resume ab12 --model 'big model' --cwd '/tmp/it'\\''s here' --base-url "
            "http://h:1/v1 ''");
}

}  // namespace
}  // namespace lumect::cli
