/*
 * Turns the names found at the top of a project folder into label lists, and those lists into two
 * texts. Detect runs each marker table through detectSignals, then derives the test runners from
 * the languages found and sharpens them with runner config files. DetectionSummary and
 * RenderTemplate read only the finished DetectionResult and never touch the disk. The tables are
 * constant, so calls share no changing state. The labels also serve as keys: kTestRunners, refine
 * and commandBlock compare them as exact strings, so a renamed label must change in every place
 * that compares it.
 */
#include "projectdetect/projectdetect.h"

#include <sys/stat.h>

#include <algorithm>

namespace lumect::projectdetect {
namespace {

// Row order is the order of the labels in the result, and several markers may share a label, as
// the three Python rows do. Each language label is also looked up in kTestRunners and
// commandBlock; one that matches neither is still listed, but brings no runner and no commands.
const std::vector<Signal> kLanguages = {
    {"go.mod", "Go"},
    {"package.json", "JavaScript/TypeScript"},
    {"Cargo.toml", "Rust"},
    {"pyproject.toml", "Python"},
    {"requirements.txt", "Python"},
    {"setup.py", "Python"},
    {"Gemfile", "Ruby"},
    {"pom.xml", "Java"},
    {"build.gradle", "Java"},
    {"build.gradle.kts", "Kotlin"},
    {"mix.exs", "Elixir"},
    {"pubspec.yaml", "Dart"},
    {"Package.swift", "Swift"},
    {"composer.json", "PHP"},
    {"CMakeLists.txt", "C/C++"},
    {"Makefile.PL", "Perl"},
    {"cpanfile", "Perl"},
    {"project.clj", "Clojure"},
    {"build.sbt", "Scala"},
    {"deno.json", "TypeScript (Deno)"},
    {"bun.lockb", "TypeScript (Bun)"},
};

// "Make" is more than display text: commandBlock looks for it to choose between make and Gradle
// for Java and Kotlin. CMakeLists.txt also stands in kLanguages, so that one file yields both a
// language and a build system.
const std::vector<Signal> kBuildSystems = {
    {"Makefile", "Make"},        {"justfile", "Just"},       {"Taskfile.yml", "Task"},
    {"CMakeLists.txt", "CMake"}, {"build.zig", "Zig Build"}, {"nx.json", "Nx"},
    {"turbo.json", "Turborepo"}, {"BUILD", "Bazel"},         {"BUILD.bazel", "Bazel"},
    {"WORKSPACE", "Bazel"},      {"meson.build", "Meson"},   {"SConstruct", "SCons"},
    {"Rakefile", "Rake"},        {"Gruntfile.js", "Grunt"},  {"gulpfile.js", "Gulp"},
};

const std::vector<Signal> kLinters = {
    {".golangci.yml", "golangci-lint"},
    {".golangci.yaml", "golangci-lint"},
    {".eslintrc", "ESLint"},
    {".eslintrc.js", "ESLint"},
    {".eslintrc.json", "ESLint"},
    {".eslintrc.yml", "ESLint"},
    {".eslintrc.yaml", "ESLint"},
    {"eslint.config.js", "ESLint"},
    {"eslint.config.mjs", "ESLint"},
    {".flake8", "Flake8"},
    {"ruff.toml", "Ruff"},
    {".rubocop.yml", "RuboCop"},
    {"clippy.toml", "Clippy"},
    {".pylintrc", "Pylint"},
    {"mypy.ini", "mypy"},
    {".stylelintrc", "Stylelint"},
    {"biome.json", "Biome"},
};

const std::vector<Signal> kFormatters = {
    {".prettierrc", "Prettier"},       {".prettierrc.js", "Prettier"},
    {".prettierrc.json", "Prettier"},  {".prettierrc.yml", "Prettier"},
    {"rustfmt.toml", "rustfmt"},       {".editorconfig", "EditorConfig"},
    {".clang-format", "clang-format"}, {"fourmolu.yaml", "Fourmolu"},
};

// commandBlock compares the labels "Yarn" and "pnpm" to choose the JavaScript command. Because the
// yarn.lock row comes first, a folder with both lock files is treated as a Yarn project.
const std::vector<Signal> kPackageManagers = {
    {"go.sum", "Go Modules"},   {"package-lock.json", "npm"}, {"yarn.lock", "Yarn"},
    {"pnpm-lock.yaml", "pnpm"}, {"Cargo.lock", "Cargo"},      {"poetry.lock", "Poetry"},
    {"Pipfile.lock", "Pipenv"}, {"Gemfile.lock", "Bundler"},  {"composer.lock", "Composer"},
    {"uv.lock", "uv"},
};

const std::vector<Signal> kFrameworks = {
    {"next.config.js", "Next.js"},
    {"next.config.mjs", "Next.js"},
    {"next.config.ts", "Next.js"},
    {"nuxt.config.ts", "Nuxt"},
    {"nuxt.config.js", "Nuxt"},
    {"svelte.config.js", "SvelteKit"},
    {"astro.config.mjs", "Astro"},
    {"remix.config.js", "Remix"},
    {"angular.json", "Angular"},
    {"vue.config.js", "Vue CLI"},
    {"vite.config.ts", "Vite"},
    {"vite.config.js", "Vite"},
    {"webpack.config.js", "Webpack"},
    {"rollup.config.js", "Rollup"},
    {"gatsby-config.js", "Gatsby"},
    {"expo-cli.json", "Expo"},
    {"app.json", "Expo/React Native"},
    {"tailwind.config.js", "Tailwind CSS"},
    {"tailwind.config.ts", "Tailwind CSS"},
};

const std::vector<Signal> kContainers = {
    {"Dockerfile", "Docker"},
    {"docker-compose.yml", "Docker Compose"},
    {"docker-compose.yaml", "Docker Compose"},
    {".dockerignore", "Docker"},
    {"Containerfile", "Podman"},
    {"Procfile", "Heroku/Procfile"},
    {"fly.toml", "Fly.io"},
    {"render.yaml", "Render"},
    {"railway.json", "Railway"},
};

const std::vector<Signal> kCIFiles = {
    {".gitlab-ci.yml", "GitLab CI"},
    {"Jenkinsfile", "Jenkins"},
    {".travis.yml", "Travis CI"},
    {"bitbucket-pipelines.yml", "Bitbucket Pipelines"},
    {"azure-pipelines.yml", "Azure Pipelines"},
    {"buildkite.yml", "Buildkite"},
};

// Kept apart from kCIFiles because these markers must be folders: Detect tests them with
// dirExists, while detectSignals accepts only non-folders. A plain file named .circleci therefore
// gives no label.
const std::vector<Signal> kCIFolders = {
    {".github/workflows", "GitHub Actions"},
    {".circleci", "CircleCI"},
};

// The first column holds labels from kLanguages, not file names. Perl has no row, so a Perl
// project gets no runner from here.
const std::vector<Signal> kTestRunners = {
    {"Go", "go test"},
    {"JavaScript/TypeScript", "jest/vitest"},
    {"Rust", "cargo test"},
    {"Python", "pytest"},
    {"Ruby", "rspec/minitest"},
    {"Java", "JUnit/Maven Surefire"},
    {"Kotlin", "JUnit/Gradle"},
    {"Elixir", "ExUnit"},
    {"Dart", "dart test"},
    {"Swift", "XCTest"},
    {"PHP", "PHPUnit"},
    {"Clojure", "clojure.test"},
    {"Scala", "ScalaTest"},
    {"C/C++", "CTest/GoogleTest"},
    {"TypeScript (Deno)", "deno test"},
    {"TypeScript (Bun)", "bun test"},
};

bool contains(const std::vector<std::string>& list, std::string_view label) {
  return std::find(list.begin(), list.end(), label) != list.end();
}

// A repeated label keeps its first position, so the marker met first decides the order.
void appendOnce(std::vector<std::string>& list, std::string_view label) {
  if (!contains(list, label)) list.emplace_back(label);
}

// Replaces the first `from` by `to`, or appends `to` (once) when there is none.
void refine(std::vector<std::string>& list, std::string_view from, std::string_view to) {
  // Replacing in place keeps the runner's position in the list. For example, {"go test",
  // "jest/vitest"} refined to "Jest" becomes {"go test", "Jest"}; the generic label is then gone,
  // so a later refine to "Vitest" takes the other branch and appends.
  auto it = std::find(list.begin(), list.end(), from);
  if (it != list.end()) {
    *it = std::string(to);
  } else {
    appendOnce(list, to);
  }
}

std::string join(const std::vector<std::string>& list) {
  std::string out;
  // The separator depends on whether anything has been written yet, so {"Go", "Python"} gives "Go,
  // Python" and an empty list gives "".
  for (const auto& l : list) out += (out.empty() ? "" : ", ") + l;
  return out;
}

void listSection(std::string& out, std::string_view heading, const std::vector<std::string>& list) {
  // An empty list leaves out the heading too. The heading is added as it stands, so the caller
  // must include its line feeds.
  if (list.empty()) return;
  out += heading;
  for (const auto& l : list) out += "- " + l + "\n";
  out += "\n";
}

// Returns lines for the inside of RenderTemplate's bash fence. Each block ends with a line feed so
// that the next block or the closing fence starts on its own line; a language without a block
// gives an empty string.
std::string commandBlock(const std::string& language, const DetectionResult& r) {
  if (language == "Go")
    return "# Build\ngo build ./...\n\n# Test\ngo test ./...\n\n# Lint\ngo vet ./...\n";
  if (language == "Rust")
    return "# Build\ncargo build\n\n# Test\ncargo test\n\n# Lint\ncargo clippy\n";
  if (language == "Python") return "# Test\npytest\n\n# Lint\nruff check .\n";
  if (language == "Ruby") return "# Test\nbundle exec rspec\n\n# Lint\nbundle exec rubocop\n";
  if (language == "Java" || language == "Kotlin") {
    if (contains(r.BuildSystems, "Make")) return "# Build & Test\nmake\n";
    return "# Build\n./gradlew build\n\n# Test\n./gradlew test\n";
  }
  if (language == "JavaScript/TypeScript") {
    // npm is the fallback, also when no package manager was found. The first Yarn or pnpm in list
    // order wins: {"npm", "Yarn", "pnpm"} passes over npm and stops at yarn.
    std::string pm = "npm";
    for (const auto& p : r.PackageManagers) {
      if (p == "Yarn" || p == "pnpm") {
        pm = p == "Yarn" ? "yarn" : "pnpm";
        break;
      }
    }
    return "# Install\n" + pm + " install\n\n# Test\n" + pm + " test\n\n# Lint\n" + pm +
           " run lint\n";
  }
  return {};
}

}  // namespace

bool fileExists(const std::string& path) {
  struct stat st {};
  // The mode is read only after stat succeeds. A dangling link makes stat fail and so counts as
  // absent.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool dirExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> detectSignals(const std::string& folder,
                                       const std::vector<Signal>& table) {
  std::vector<std::string> labels;
  for (const auto& [marker, label] : table) {
    if (fileExists(folder + "/" + std::string(marker))) appendOnce(labels, label);
  }
  return labels;
}

DetectionResult Detect(const std::string& folder) {
  DetectionResult r;
  auto has = [&folder](std::string_view name) {
    return fileExists(folder + "/" + std::string(name));
  };
  // These names only set the flag; no file is opened, so an empty instruction file counts as well.
  r.HasInstructionsFile = has("AGENTS.md") || has(".claude/CLAUDE.md") || has("CLAUDE.md");
  r.Languages = detectSignals(folder, kLanguages);
  r.BuildSystems = detectSignals(folder, kBuildSystems);
  r.Linters = detectSignals(folder, kLinters);
  r.Formatters = detectSignals(folder, kFormatters);
  r.PackageManagers = detectSignals(folder, kPackageManagers);
  r.Frameworks = detectSignals(folder, kFrameworks);
  r.Containers = detectSignals(folder, kContainers);
  r.CI = detectSignals(folder, kCIFiles);
  // Runs after the file table, so folder services follow file services in the list.
  for (const auto& [marker, label] : kCIFolders) {
    if (dirExists(folder + "/" + std::string(marker))) appendOnce(r.CI, label);
  }
  // Needs r.Languages filled in already. Each language is matched against the whole runner table.
  for (const auto& language : r.Languages) {
    for (const auto& [lang, runner] : kTestRunners) {
      if (lang == language) appendOnce(r.TestRunners, runner);
    }
  }
  // The order of these two steps shows in the result: with package.json and both configs,
  // "jest/vitest" first becomes "Jest", then "Vitest" is appended. Without package.json there is
  // no generic label, and both are appended.
  if (has("jest.config.js") || has("jest.config.ts")) refine(r.TestRunners, "jest/vitest", "Jest");
  if (has("vitest.config.ts") || has("vitest.config.js")) {
    refine(r.TestRunners, "jest/vitest", "Vitest");
  }
  // Appending is enough here, since the table's Python label is already "pytest"; the step matters
  // when no Python marker was found.
  if (has("pytest.ini") || has("conftest.py")) appendOnce(r.TestRunners, "pytest");
  if (has(".rspec")) refine(r.TestRunners, "rspec/minitest", "RSpec");
  if (has("phpunit.xml") || has("phpunit.xml.dist")) appendOnce(r.TestRunners, "PHPUnit");
  return r;
}

std::string DetectionSummary(const DetectionResult& r) {
  std::string out = "Project detection results:\n\n";
  // The row order is the order of the printed lines. The rows hold pointers into r, so no list is
  // copied.
  const std::pair<std::string_view, const std::vector<std::string>*> rows[] = {
      {"Languages", &r.Languages},
      {"Frameworks", &r.Frameworks},
      {"Build systems", &r.BuildSystems},
      {"Test runners", &r.TestRunners},
      {"Linters", &r.Linters},
      {"Formatters", &r.Formatters},
      {"CI/CD", &r.CI},
      {"Package managers", &r.PackageManagers},
      {"Containers", &r.Containers},
  };
  for (const auto& [heading, list] : rows) {
    if (!list->empty()) out += "  " + std::string(heading) + ": " + join(*list) + "\n";
  }
  if (r.HasInstructionsFile) {
    out += "\n  Warning: AGENTS.md (or CLAUDE.md) already exists in this project.\n";
  }
  return out;
}

std::string RenderTemplate(const DetectionResult& r) {
  std::string out = "# Project\n\n";
  listSection(out, "## Language(s)\n\n", r.Languages);
  listSection(out, "## Framework(s)\n\n", r.Frameworks);
  out += "## Quick Reference\n\n```bash\n";
  // Blocks follow one another in language order. With no known language the fence is still
  // written, but empty.
  for (const auto& language : r.Languages) out += commandBlock(language, r);
  out += "```\n\n";
  listSection(out, "## Build System\n\n", r.BuildSystems);
  listSection(out, "## Test Runner(s)\n\n", r.TestRunners);
  // Linters and formatters share one heading and carry a suffix, so listSection does not fit; the
  // heading appears when either list has an entry.
  if (!r.Linters.empty() || !r.Formatters.empty()) {
    out += "## Code Quality\n\n";
    for (const auto& l : r.Linters) out += "- " + l + " (linter)\n";
    for (const auto& f : r.Formatters) out += "- " + f + " (formatter)\n";
    out += "\n";
  }
  listSection(out, "## CI/CD\n\n", r.CI);
  listSection(out, "## Deployment\n\n", r.Containers);
  listSection(out, "## Package Manager(s)\n\n", r.PackageManagers);
  out += "## Project Structure\n\n<!-- TODO: describe key directories and their purpose -->\n\n";
  out += "## Conventions\n\n<!-- TODO: document coding style, naming, patterns -->\n";
  return out;
}

}  // namespace lumect::projectdetect
