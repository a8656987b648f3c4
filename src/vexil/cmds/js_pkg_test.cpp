/*
 * Pins down how the npm, pnpm and Prisma filters report success, change counts and failure. Stored
 * fixtures are compared with golden files, and tables of inline text cover the edge cases with
 * exact results. For pnpm's outdated report the tests also look at the parsed value and its tier,
 * since the printed text alone does not show which reader was used. A last test runs one failing
 * report through the five Prisma filters.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "vexil/cmds/fixtures_test.h"
#include "vexil/cmds/js.h"

namespace vexil::js {
namespace {

using parser::ParseTier;
using vexil::testing::ExpectCmdGolden;

TEST(JsPkgTest, Goldens) {
  // The filters share one signature, so a table of function pointers covers them all; a new filter
  // needs a fixture, a golden file and a row here.
  const struct {
    std::string (*fn)(std::string_view);
    const char* fixture;
    const char* golden;
  } cases[] = {
      {FilterNpmOutput, "npm_install.txt", "npm_install.golden"},
      {FilterNpmOutput, "npm_run_build.txt", "npm_run_build.golden"},
      {FilterPnpmInstall, "pnpm_install.txt", "pnpm_install.golden"},
      {FormatPnpmOutdated, "pnpm_outdated.json", "pnpm_outdated.golden"},
      {FormatPnpmOutdated, "pnpm_outdated_table.txt", "pnpm_outdated_table.golden"},
      {FilterPrismaGenerate, "prisma_generate.txt", "prisma_generate.golden"},
      {FilterPrismaGenerate, "prisma_generate_error.txt", "prisma_generate_error.golden"},
      {FilterMigrateDev, "prisma_migrate_dev.txt", "prisma_migrate_dev.golden"},
      {FilterMigrateDev, "prisma_migrate_dev_error.txt", "prisma_migrate_dev_error.golden"},
      {FilterMigrateDeploy, "prisma_migrate_deploy.txt", "prisma_migrate_deploy.golden"},
      {FilterMigrateDeploy, "prisma_migrate_deploy_error.txt",
       "prisma_migrate_deploy_error.golden"},
      {FilterDbPush, "prisma_db_push.txt", "prisma_db_push.golden"},
      {FilterDbPush, "prisma_db_push_error.txt", "prisma_db_push_error.golden"},
  };
  for (const auto& tc : cases) ExpectCmdGolden(tc.fn, tc.fixture, tc.golden);
}

TEST(JsPkgTest, NpmAndPnpmInstall) {
  // The first npm case loses all its lines and so becomes "ok". The second drops the banner with
  // "@" but keeps "> tsc". In the long pnpm case the indented "+ react" row is dropped, the error
  // keeps its leading blank and "dependencies:" loses its own.
  const struct {
    std::string (*fn)(std::string_view);
    const char* text;
    const char* want;
  } cases[] = {
      {FilterNpmOutput, "npm WARN deprecated x@1.0.0\n\n  npm WARN config\n", "ok"},
      {FilterNpmOutput, "> demo@1.0.0 build\n> tsc\n\nbuilt\n", "> tsc\nbuilt"},
      {FilterNpmOutput, "⸨░░░░⸩ idealTree\n...\nnpm notice New version\nadded 3 packages in 1s",
       "added 3 packages in 1s"},
      {FilterPnpmInstall,
       "Progress: resolved 10, reused 10\n+ react 18.2.0\n + react 18.2.0\n"
       " ERR_PNPM_FETCH_404 GET https://registry/x\n  dependencies:\nDone in 2s\n",
       "+ react 18.2.0\n ERR_PNPM_FETCH_404 GET https://registry/x\ndependencies:"},
      {FilterPnpmInstall, "Lockfile is up to date\n", "ok"},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.fn(tc.text), tc.want) << tc.text;
}

TEST(JsPkgTest, PnpmOutdated) {
  EXPECT_EQ(FormatPnpmOutdated(R"({"a":{"current":"1.0.0","latest":"1.0.0"}})"),
            "All packages up-to-date");
  // The same answer is reached in two ways: "{}" parses as a report without packages, whereas the
  // empty text below is no JSON and no table and ends as an empty passthrough.
  EXPECT_EQ(FormatPnpmOutdated("{}"), "All packages up-to-date");
  EXPECT_EQ(FormatPnpmOutdated(""), "All packages up-to-date");

  // Package a is behind and b is current, so the two counters have to differ: two in total, one
  // outdated.
  auto json = ParsePnpmOutdated(
      R"({"a":{"current":"1.0.0","latest":"2.0.0","dependencyType":"devDependencies"},
          "b":{"current":"3.0.0","latest":"3.0.0","wanted":"3.0.0"}})");
  EXPECT_EQ(json.tier, ParseTier::Full);
  // ASSERT ends the test here if there is no value, because the lines below dereference it.
  ASSERT_TRUE(json.value);
  EXPECT_EQ(json.value->TotalPackages, 2);
  EXPECT_EQ(json.value->OutdatedCount, 1);
  EXPECT_TRUE(json.value->Dependencies[0].DevDependency);
  // No "wanted" key in a's entry has to leave the optional unset rather than holding an empty
  // string.
  EXPECT_FALSE(json.value->Dependencies[0].WantedVersion);

  // The plain table of older pnpm versions, read by its fields.
  auto text =
      ParsePnpmOutdated("Package  Current  Wanted  Latest\nreact  17.0.2  17.0.2  18.2.0\n");
  EXPECT_EQ(text.tier, ParseTier::Degraded);
  // The same table through the formatter. The row reads current, wanted, latest, so 18.2.0 from
  // the last column must appear after the arrow.
  EXPECT_EQ(FormatPnpmOutdated("Package  Current  Wanted  Latest\nreact  17.0.2  17.0.2  18.2.0\n"),
            "1 outdated packages:\n═══════════════════════════════════════\n"
            "  react: 17.0.2 → 18.2.0");

  // The boxed table has "│" on every row: nothing is read and the text is handed on.
  auto boxed = ParsePnpmOutdated("│ react │ 17.0.2 │ 18.2.0 │\n");
  EXPECT_EQ(boxed.tier, ParseTier::Passthrough);
  // The text is well below the truncation limit and comes back unchanged.
  EXPECT_EQ(boxed.passthrough, "│ react │ 17.0.2 │ 18.2.0 │\n");
}

TEST(JsPkgTest, PrismaCounts) {
  // In the second generate case the "9 model" on the banner row must not count, so 3 is the
  // result. In the migrate case the name ends at a blank, so the closing backtick stays. The
  // 25-digit stamp has no blank behind it and is cut to 20 characters. For deploy, "Applying" does
  // not match "applied", which leaves two of three lines.
  const struct {
    std::string (*fn)(std::string_view);
    const char* text;
    const char* want;
  } cases[] = {
      {FilterPrismaGenerate, "✔ Generated Prisma Client\n", "Prisma Client generated"},
      {FilterPrismaGenerate,
       "█▀▀ 9 model generated\n3 model generated\n2 enum\n4 type\nto "
       "./node_modules/@prisma/client\n",
       "Prisma Client generated\n  • 3 models, 2 enums, 4 types\n"
       "  • Output: node_modules/@prisma/client"},
      {FilterMigrateDev, "Applying migration `20240101120000_init`\n",
       "Migration: 20240101120000_init`\n═══════════════════════════════════════\nChanges:"},
      {FilterMigrateDev,
       "CREATE TABLE \"User\" (\nCREATE TABLE \"Post\" (\nALTER TABLE \"Post\" ADD CONSTRAINT "
       "\"Post_authorId_fkey\" FOREIGN KEY (\"authorId\") REFERENCES \"User\"(\"id\");\n"
       "CREATE UNIQUE INDEX \"User_email_key\" ON \"User\"(\"email\");\n✓ done\n",
       "Changes:\n  + 2 table(s)\n  ~ 1 table(s) modified\n  + 1 relation(s)\n  ~ 1 index(es)\n\n"
       "Applied | Pending: 0"},
      {FilterMigrateStatus,
       "20240101120000_init applied\n20240102_add pending\nthe 20240103_fixedwidthnameislong "
       "applied",
       "Migrations: 2 applied, 1 pending\nLatest: 20240101120000_init"},
      {FilterMigrateStatus, "applied at 2024010112000000000000000",
       "Migrations: 1 applied, 0 pending\nLatest: 20240101120000000000"},
      {FilterMigrateDeploy, "Applying `a`\nMigration a applied\n✓ b\n", "2 migration(s) deployed"},
      {FilterMigrateDeploy, "ERROR: relation exists\nsyntax error at or near\n",
       "[FAIL] Deployment failed:\n  ERROR: relation exists\n  syntax error at or near"},
      {FilterDbPush, "Your database is now in sync\n", "Schema pushed to database"},
      {FilterDbPush, "CREATE TABLE a\nALTER TABLE b ADD COLUMN c\nDROP INDEX d\n",
       "Schema pushed to database\n  + 1 tables, ~ 1 columns, - 1 dropped"},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.fn(tc.text), tc.want) << tc.text;
}

// A failing Prisma run gets no success headline, and keeps its error lines.
TEST(JsPkgTest, PrismaFailuresAreNotSuccess) {
  // Holds an error behind an ordinary line, so a filter has to search the whole text and not just
  // its start.
  const std::string failure = "Datasource \"db\"\n\nError: P1001: Can't reach database server\n";
  // The second column is text that the filter prints on success and that must be absent here.
  const struct {
    std::string (*fn)(std::string_view);
    const char* success;
  } cases[] = {
      {FilterPrismaGenerate, "Prisma Client generated"},
      {FilterMigrateDev, "Applied"},
      {FilterMigrateStatus, "Migrations:"},
      {FilterMigrateDeploy, "deployed"},
      {FilterDbPush, "Schema pushed"},
  };
  for (const auto& tc : cases) {
    // The added line mentions an applied migration with a date, which would feed the success
    // counters. The error has to outweigh it, although it stands earlier in the text.
    std::string got = tc.fn(failure + "migration 20240101_init applied\n");
    EXPECT_EQ(got.find(tc.success), std::string::npos) << got;
    // FilterMigrateDev prints the changes it saw before the failure block, so "[FAIL] " may also
    // start a later line.
    EXPECT_TRUE(got.starts_with("[FAIL] ") || got.find("\n[FAIL] ") != std::string::npos) << got;
    EXPECT_NE(got.find("  Error: P1001: Can't reach database server"), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace vexil::js
