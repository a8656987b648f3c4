/*
 * Checks detection against real temporary folders and the two texts against exact strings.
 * ProjectFolder builds a folder from a list of names and deletes it when it goes out of scope;
 * Detect then runs on its path, and the whole DetectionResult is compared, so an unexpected label
 * fails a case as surely as a missing one. The text tests mostly fill a DetectionResult by hand,
 * while the golden test runs detection and rendering together.
 */
#include "projectdetect/projectdetect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"

namespace lumect::projectdetect {
namespace {

namespace fs = std::filesystem;
using List = std::vector<std::string>;

// A fresh project folder holding the given names: a name ending in "/" is made a folder.
class ProjectFolder {
 public:
  explicit ProjectFolder(const List& names) {
    std::string tmpl = (fs::temp_directory_path() / "lumect-detect-XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl itself, so it needs a writable buffer and not
    // a constant string.
    dir_ = ::mkdtemp(tmpl.data());
    for (const auto& n : names) {
      if (n.ends_with("/")) {
        fs::create_directories(dir_ + "/" + n);
      } else {
        // Names such as ".claude/CLAUDE.md" need their parent folder first, because ofstream does
        // not create folders.
        fs::create_directories(fs::path(dir_ + "/" + n).parent_path());
        std::ofstream(dir_ + "/" + n) << "x";
      }
    }
  }
  ~ProjectFolder() {
    // With an error code remove_all reports failure without throwing, which matters in a
    // destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

TEST(DetectTest, Table) {
  struct Case {
    const char* name;
    List files;
    DetectionResult want;
  };
  // Fields not named in an expected value stay empty or false and are compared too. In the
  // wrong-kind case, Makefile and CLAUDE.md are folders and .circleci is a file, so nothing at all
  // may be detected.
  const Case cases[] = {
      {"empty folder", {}, {}},
      {"three Python markers give one label, Bazel once",
       {"pyproject.toml", "requirements.txt", "setup.py", "BUILD", "WORKSPACE"},
       {.Languages = {"Python"}, .BuildSystems = {"Bazel"}, .TestRunners = {"pytest"}}},
      {"CMake alone",
       {"CMakeLists.txt"},
       {.Languages = {"C/C++"}, .BuildSystems = {"CMake"}, .TestRunners = {"CTest/GoogleTest"}}},
      {"folders and files of the wrong kind are no markers",
       {"Makefile/", ".circleci", "CLAUDE.md/"},
       {}},
      {"CI folders follow the CI files",
       {".github/workflows/", ".circleci/", "Jenkinsfile"},
       {.CI = {"Jenkins", "GitHub Actions", "CircleCI"}}},
      {"jest and vitest configs both refine",
       {"package.json", "jest.config.js", "vitest.config.ts"},
       {.Languages = {"JavaScript/TypeScript"}, .TestRunners = {"Jest", "Vitest"}}},
      {"conftest without a language", {"conftest.py"}, {.TestRunners = {"pytest"}}},
      {"rspec and phpunit",
       {"Gemfile", ".rspec", "composer.json", "phpunit.xml"},
       {.Languages = {"Ruby", "PHP"}, .TestRunners = {"RSpec", "PHPUnit"}}},
      {"Perl has no test runner", {"cpanfile", "Makefile.PL"}, {.Languages = {"Perl"}}},
      {"instruction file inside .claude", {".claude/CLAUDE.md"}, {.HasInstructionsFile = true}},
      {"every other table",
       {".golangci.yml", ".golangci.yaml", "ruff.toml", ".prettierrc", ".editorconfig", "yarn.lock",
        "uv.lock", "vite.config.ts", "app.json", "Dockerfile", ".dockerignore", "fly.toml",
        "AGENTS.md"},
       {.Linters = {"golangci-lint", "Ruff"},
        .Formatters = {"Prettier", "EditorConfig"},
        .PackageManagers = {"Yarn", "uv"},
        .Frameworks = {"Vite", "Expo/React Native"},
        .Containers = {"Docker", "Fly.io"},
        .HasInstructionsFile = true}},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder, so no marker carries over to the next one.
    ProjectFolder p(c.files);
    EXPECT_EQ(Detect(p.Dir()), c.want) << c.name;
  }
}

// go.mod points to an existing file and counts; Cargo.toml points to nothing, so stat fails and
// Rust must not appear.
TEST(DetectTest, LinksAreFollowedAndDanglingOnesAreAbsent) {
  ProjectFolder p({"real.mod"});
  fs::create_symlink(p.Dir() + "/real.mod", p.Dir() + "/go.mod");
  fs::create_symlink(p.Dir() + "/missing", p.Dir() + "/Cargo.toml");
  EXPECT_EQ(Detect(p.Dir()).Languages, List{"Go"});
}

TEST(SummaryTest, HeadingsInOrderAndTheWarning) {
  EXPECT_EQ(DetectionSummary({}), "Project detection results:\n\n");
  // Designated initializers must follow the declaration order of DetectionResult, in which
  // Frameworks comes after CI. The summary has its own order and prints Frameworks second.
  DetectionResult r{.Languages = {"Go", "Python"},
                    .TestRunners = {"go test"},
                    .CI = {"GitHub Actions"},
                    .Frameworks = {"Vite"},
                    .HasInstructionsFile = true};
  EXPECT_EQ(DetectionSummary(r),
            "Project detection results:\n\n"
            "  Languages: Go, Python\n"
            "  Frameworks: Vite\n"
            "  Test runners: go test\n"
            "  CI/CD: GitHub Actions\n"
            "\n  Warning: AGENTS.md (or CLAUDE.md) already exists in this project.\n");
}

TEST(TemplateTest, EmptyProject) {
  EXPECT_EQ(RenderTemplate({}),
            "# Project\n\n## Quick Reference\n\n```bash\n```\n\n"
            "## Project Structure\n\n<!-- TODO: describe key directories and their purpose -->\n\n"
            "## Conventions\n\n<!-- TODO: document coding style, naming, patterns -->\n");
}

// Every section, and the command blocks: JavaScript with the first of Yarn and pnpm, Java and
// Kotlin each with the make block.
TEST(TemplateTest, Golden) {
  // Three lock files give the managers npm, Yarn and pnpm in table order, so the JavaScript block
  // must use yarn. pom.xml and build.gradle.kts give Java and Kotlin, and the Makefile switches
  // both to the make block.
  ProjectFolder p({"package.json", "package-lock.json", "pnpm-lock.yaml", "yarn.lock", "pom.xml",
                   "build.gradle.kts", "Makefile", "go.mod", ".eslintrc", ".clang-format",
                   ".travis.yml", "Procfile", "next.config.js"});
  auto golden = base::ReadFile(std::string(LUMECT_TESTDATA) + "/template.golden.md");
  ASSERT_TRUE(golden) << golden.error().Text();
  EXPECT_EQ(RenderTemplate(Detect(p.Dir())), *golden);
}

TEST(TemplateTest, JavaWithoutMakeUsesGradle) {
  DetectionResult r{.Languages = {"Java"}};
  // The needle includes both fences, so it also proves that the Gradle block is the only one.
  EXPECT_NE(
      RenderTemplate(r).find("```bash\n# Build\n./gradlew build\n\n# Test\n./gradlew test\n```"),
      std::string::npos);
  // The assignment replaces the whole result, so Java is gone before the npm fallback is checked.
  r = {.Languages = {"JavaScript/TypeScript"}, .PackageManagers = {"npm"}};
  EXPECT_NE(RenderTemplate(r).find(
                "# Install\nnpm install\n\n# Test\nnpm test\n\n# Lint\nnpm run lint\n"),
            std::string::npos);
}

}  // namespace
}  // namespace lumect::projectdetect
