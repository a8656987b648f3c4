/*
 * Checks the cron tools from the parser up to the text the model reads. The first two tests call
 * the parsing and formatting functions directly, and the next two go through executeCronTool with
 * an in-memory scheduler and with none. The long tool test is one story on one scheduler: ids, the
 * list and the job count in later steps depend on the creations and deletions before them, so its
 * steps cannot be reordered. The last test sends a job through JSON and back.
 */
#include "agent/own_tools/cron.h"

#include <gtest/gtest.h>

#include "agent/own_tools/duration_text.h"

namespace lumect::agent {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// An empty error string marks a row that must parse; otherwise the whole message has to match.
// Rows such as 48h and "-5m" succeed because the parser sets no limits.
TEST(CronParse, ExpressionTable) {
  const struct {
    const char* expr;
    nanoseconds want;  // 0 when an error is expected
    const char* error;
  } cases[] = {
      {"*/5 * * * *", 5min, ""},
      {"  0 */2 * * *  ", 2h, ""},
      {"*/5 */2 * * *", 2h, ""},
      {"0 0 */1 * *", 24h, ""},
      {"0 0 */2 * *", 48h, ""},
      {"90s", 90s, ""},
      {"1h30m", 90min, ""},
      {"1.5h", 90min, ""},
      {"-5m", -5min, ""},
      {"*/0 * * * *", 0ns, "invalid minute interval in \"*/0 * * * *\""},
      {"*/x * * * *", 0ns, "invalid minute interval in \"*/x * * * *\""},
      {"0 */-1 * * *", 0ns, "invalid hour interval in \"0 */-1 * * *\""},
      {"0 0 */ * *", 0ns, "invalid day interval in \"0 0 */ * *\""},
      {"0 9 * * 1", 0ns,
       "unsupported cron expression \"0 9 * * 1\"; month and day-of-week constraints are not "
       "supported"},
      {"0 0 1 */2 *", 0ns,
       "unsupported cron expression \"0 0 1 */2 *\"; month and day-of-week constraints are not "
       "supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto got = parseCronToInterval(c.expr);
    if (*c.error != '\0') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
  // The wording of these two is free, but each quotes the text.
  for (const char* expr : {"* * * * *", "0 0 * * * *", "every day", ""}) {
    SCOPED_TRACE(expr);
    auto got = parseCronToInterval(expr);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find(std::string("\"") + expr + "\""), std::string::npos);
  }
  // A step too large to hold is refused by the upper bound, not wrapped around.
  auto huge = parseCronToInterval("*/99999999999999999999 * * * *");
  ASSERT_TRUE(huge);
  EXPECT_GT(*huge, 24h);
}

// formatDuration uses a unit word only when the interval is a whole number of that unit; 1h + 15s
// is not, so it falls back to the duration text.
TEST(CronText, PhrasesAndDurationText) {
  EXPECT_EQ(formatDuration(24h), "Every day");
  EXPECT_EQ(formatDuration(48h), "Every 2 days");
  EXPECT_EQ(formatDuration(120min), "Every 2 hours");
  EXPECT_EQ(formatDuration(1h), "Every hour");
  EXPECT_EQ(formatDuration(1min), "Every minute");
  EXPECT_EQ(formatDuration(5min), "Every 5 minutes");
  EXPECT_EQ(formatDuration(10s), "Every 10s");
  EXPECT_EQ(formatDuration(90s), "Every 1m30s");
  EXPECT_EQ(formatDuration(1h + 15s), "Every 1h0m15s");
  EXPECT_EQ(formatDuration(10500ms), "Every 10.5s");

  EXPECT_EQ(FormatDurationText(850ms), "850ms");
  EXPECT_EQ(FormatDurationText(1500us), "1.5ms");
  // 500us is 500000 ns; padded to six digits and stripped of trailing zeros it leaves "5", hence
  // "0.5ms" rather than a smaller unit.
  EXPECT_EQ(FormatDurationText(500us), "0.5ms");
  EXPECT_EQ(FormatDurationText(0ns), "0ms");
  EXPECT_EQ(FormatDurationText(12500ms), "12.5s");
  EXPECT_EQ(FormatDurationText(2min + 3004ms), "2m3.004s");
  EXPECT_EQ(FormatDurationText(1h + 5s), "1h0m5s");
  EXPECT_EQ(FormatDurationText(5min), "5m0s");
}

// The half second shows that fractions survive into the JSON. A failed parse would give the zero
// time, and the expected texts below would then not match.
const base::Time kCreated = [] {
  auto t = base::ParseRFC3339("2026-12-15T10:00:00.5Z");
  return t ? *t : base::Time();
}();

TEST(CronTools, CreateListDeleteWithFakeScheduler) {
  FakeCronScheduler sched(kCreated);
  // A missing result is recorded as a failure and replaced by an empty string, so the comparison
  // at the call still runs.
  auto run = [&](std::string_view tool, const tools::Args& args) {
    auto got = executeCronTool(&sched, tool, args);
    EXPECT_TRUE(got.has_value());
    return got.value_or("");
  };

  // The rows follow the order of the checks: cron expression, prompt, parsing, then limits.
  // "24h1ns" is one nanosecond over the upper limit, and the number 5 counts as a missing string.
  const struct {
    tools::Args args;
    const char* want;
  } refusals[] = {
      {{{"prompt", "check"}}, "Error: cron expression is required."},
      {{{"cron", ""}, {"prompt", "check"}}, "Error: cron expression is required."},
      {{{"cron", 5}, {"prompt", "check"}}, "Error: cron expression is required."},
      {{{"cron", "5m"}}, "Error: prompt is required."},
      {{{"cron", "5m"}, {"prompt", ""}}, "Error: prompt is required."},
      {{{"cron", "0 9 * * 1"}, {"prompt", "p"}},
       "Error: unsupported cron expression \"0 9 * * 1\"; month and day-of-week constraints are "
       "not supported"},
      {{{"cron", "9s"}, {"prompt", "p"}}, "Error: interval must be at least 10s."},
      {{{"cron", "-5m"}, {"prompt", "p"}}, "Error: interval must be at least 10s."},
      {{{"cron", "0 0 */2 * *"}, {"prompt", "p"}}, "Error: interval must be at most 24h."},
      {{{"cron", "24h1ns"}, {"prompt", "p"}}, "Error: interval must be at most 24h."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(run("cron_create", r.args), r.want);
  }
  // No refusal may have left a job behind. This also means the first creation below gets id
  // 00000001.
  EXPECT_EQ(run("cron_list", {}), "No active cron jobs.");

  // Starts with the bracket that closes the interval phrase, which differs between the two
  // creations.
  const std::string suffix =
      "). Session-only (not written to disk, dies when session exits). Auto-expires after 7 "
      "days. Use cron_delete to cancel sooner.\n";
  // Exactly the lower limit, so it must be accepted; 10s is written as 10000000000 ns. A job that
  // has not fired shows the zero time as last_fire.
  EXPECT_EQ(run("cron_create", {{"cron", "10s"}, {"prompt", "check <build>"}}),
            "Scheduled recurring job 00000001 (Every 10s" + suffix +
                R"({"id":"00000001","interval":10000000000,"prompt":"check \u003cbuild\u003e",)"
                R"("created":"2026-12-15T10:00:00.5Z","last_fire":"0001-01-01T00:00:00Z"})");
  // Exactly the upper limit: 24h is 86400 seconds, or 86400000000000 ns.
  EXPECT_EQ(run("cron_create", {{"cron", "0 0 */1 * *"}, {"prompt", "daily"}}),
            "Scheduled recurring job 00000002 (Every day" + suffix +
                R"({"id":"00000002","interval":86400000000000,"prompt":"daily",)"
                R"("created":"2026-12-15T10:00:00.5Z","last_fire":"0001-01-01T00:00:00Z"})");

  // Only the second job is marked as fired, so the list must show a changed last_fire there and
  // the zero time on the first.
  ASSERT_TRUE(sched.Fire("00000002", kCreated));
  EXPECT_EQ(run("cron_list", {}),
            "Active cron jobs (2):\n"
            R"([{"id":"00000001","interval":10000000000,"prompt":"check \u003cbuild\u003e",)"
            R"("created":"2026-12-15T10:00:00.5Z","last_fire":"0001-01-01T00:00:00Z"},)"
            R"({"id":"00000002","interval":86400000000000,"prompt":"daily",)"
            R"("created":"2026-12-15T10:00:00.5Z","last_fire":"2026-12-15T10:00:00.5Z"}])");

  EXPECT_EQ(run("cron_delete", {}), "Error: id is required.");
  EXPECT_EQ(run("cron_delete", {{"id", 1}}), "Error: id is required.");
  EXPECT_EQ(run("cron_delete", {{"id", "00000001"}}), "Cancelled job 00000001.");
  // The same id a second time must fail, which proves that the first call removed the job.
  EXPECT_EQ(run("cron_delete", {{"id", "00000001"}}), "Error: cron job \"00000001\" not found.");
  EXPECT_EQ(sched.List().size(), 1u);

  // The scheduler's own refusal reaches the model as it stands.
  for (size_t i = sched.List().size(); i < FakeCronScheduler::kMaxJobs; ++i) {
    ASSERT_TRUE(sched.Create(1min, "filler").has_value());
  }
  EXPECT_EQ(run("cron_create", {{"cron", "1m"}, {"prompt", "one more"}}),
            "Error: maximum of 20 cron jobs reached");

  EXPECT_FALSE(executeCronTool(&sched, "task_list", {}).has_value());
}

// The arguments are empty too, yet the scheduler message must win because it is checked before any
// argument. An unrelated name still gives nullopt.
TEST(CronTools, NoScheduler) {
  for (const char* tool : {"cron_create", "cron_list", "cron_delete"}) {
    EXPECT_EQ(executeCronTool(nullptr, tool, {}), "Error: cron scheduler is not available.");
  }
  EXPECT_FALSE(executeCronTool(nullptr, "shell", {}).has_value());
}

TEST(CronJobJson, RoundTrip) {
  CronJobInfo job{"abcdef01", 10min, "p", kCreated, kCreated};
  CronJobInfo back;
  // The defaulted equality compares every field, so one that is lost or renamed on only one side
  // of the JSON code fails here.
  ASSERT_TRUE(base::Unmarshal(base::Marshal(base::ToJson(job)), back));
  EXPECT_EQ(back, job);
}

}  // namespace
}  // namespace lumect::agent
