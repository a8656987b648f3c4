// Compressors for JavaScript tooling: the test runners vitest and Playwright, ESLint, the
// TypeScript compiler, Prettier, `next build`, npm, pnpm and Prisma.
#pragma once

#include <string>
#include <string_view>

#include "vexil/parser/test_result.h"

namespace vexil::js {

// The run read from the JSON report, else from the text output, else the text itself (cut to
// 4000 characters).
parser::Parsed<parser::TestResult> ParseVitest(std::string_view text);
parser::Parsed<parser::TestResult> ParsePlaywrightJSON(std::string_view text);
std::string FormatVitestResult(std::string_view text);
std::string FormatPlaywrightResult(std::string_view text);

std::string FilterGenericLint(std::string_view text);
std::string FilterTscOutput(std::string_view text);
std::string FilterPrettierOutput(std::string_view text);
std::string FilterNextBuild(std::string_view text);

std::string FilterNpmOutput(std::string_view text);
std::string FilterPnpmInstall(std::string_view text);
parser::Parsed<parser::DependencyState> ParsePnpmOutdated(std::string_view text);
std::string FormatPnpmOutdated(std::string_view text);

std::string FilterPrismaGenerate(std::string_view text);
std::string FilterMigrateDev(std::string_view text);
std::string FilterMigrateStatus(std::string_view text);
std::string FilterMigrateDeploy(std::string_view text);
std::string FilterDbPush(std::string_view text);

}  // namespace vexil::js
