/*
 * Runs the usage view on real files written into the session folder of a temporary home, and the
 * update switches on a real config.yaml. Most usage tests fix the time zone, write conversations,
 * and compare the whole list of days that GetUsage returns. The cache behind it lives as long as
 * the process, so the tests of repeated reads control file sizes and modification times to decide
 * when a file counts as changed. Separate tests cover the text estimate and the JSON form of the
 * records.
 */
#include "gui/usage.h"

#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "config/paths.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace lumect::gui {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempHome;

// A stored conversation as the session store writes it, reduced to what usage reads.
std::string conversation(std::string_view id, std::string_view created, std::string_view totals,
                         std::string_view messages = "[]") {
  // Doubled braces are the formatter's way to write one brace. The totals go in as raw text before
  // the messages key, so they must be empty or end with their own comma.
  return fmt::format(R"({{"id":"{}","created_at":"{}",{}"messages":{}}})", id, created, totals,
                     messages);
}

// Sets TZ for the test and puts the old zone back afterwards.
class LocalZone {
 public:
  // env_ is set before this body runs, so tzset makes the C library pick up the new zone.
  explicit LocalZone(const char* tz) : env_("TZ", tz) { ::tzset(); }
  ~LocalZone() { ::tzset(); }

 private:
  ScopedEnv env_;
};

class UsageTest : public ::testing::Test {
 protected:
  // Nothing creates this folder until the first Write, which the test of a missing folder depends
  // on.
  std::string Dir() const { return home_.Root() + "/state/lumect/sessions"; }
  std::string Path(std::string_view name) const { return Dir() + "/" + std::string(name); }
  void Write(std::string_view name, std::string_view text) { TempHome::Write(Path(name), text); }
  // Gives the file a fixed modification time, so a rewrite of the same size looks unchanged.
  void Stamp(std::string_view name, int secondsAfter = 0) {
    fs::last_write_time(Path(name), stamp_ + std::chrono::seconds(secondsAfter));
  }
  // A failed read is reported as a test failure and then gives an empty list, so the caller's
  // comparison can still run.
  std::vector<UsageDay> Read() {
    auto days = GetUsage(Dir());
    EXPECT_TRUE(days) << days.error().Text();
    return days ? *days : std::vector<UsageDay>{};
  }

  TempHome home_;
  // One day in the past and fixed for the whole test, so a stamped time stays well apart from the
  // time an ordinary write leaves.
  const fs::file_time_type stamp_ = fs::file_time_type::clock::now() - std::chrono::hours(24);
};

TEST_F(UsageTest, BucketsConversationsByLocalDayAndCountsOnlyInputAndOutput) {
  LocalZone zone("UTC+5");  // POSIX form: five hours west of UTC
  // 03:30 UTC on the sixth is 22:30 on the fifth here.
  Write("late.json", conversation("late", "2024-03-06T03:30:00Z",
                                  R"("total_input_tokens":10,"total_output_tokens":5,)"
                                  R"("total_cache_read_tokens":1000,)"));
  Write("noon.json", conversation("noon", "2024-03-05T12:00:00Z",
                                  R"("total_output_tokens":7,"total_cache_write_tokens":900,)"));
  // Only cache totals: no tokens counted, and not estimated although the messages hold text.
  Write("cached.json",
        conversation("cached", "2024-01-02T12:00:00Z", R"("total_cache_read_tokens":50,)",
                     R"([{"role":"user","content":"a long question here"}])"));
  Write("next.json", conversation("next", "2024-03-06T12:00:00Z", R"("total_input_tokens":1,)"));
  // Left out: no id, no creation time, not JSON by name, a folder, undecodable.
  Write("noid.json", conversation("", "2024-03-05T12:00:00Z", R"("total_input_tokens":1,)"));
  // Without created_at the time stays zero, and there is no day to put the conversation in.
  Write("zero.json", R"({"id":"zero","total_input_tokens":1})");
  Write("notes.txt", conversation("txt", "2024-03-05T12:00:00Z", R"("total_input_tokens":1,)"));
  // The name passes the .json filter, so it is the directory check that has to drop it.
  fs::create_directories(Path("sub.json"));
  Write("broken.json", "{\"id\":");
  Write("wrongtype.json",
        R"({"id":"w","created_at":"2024-03-05T12:00:00Z","total_input_tokens":"x"})");

  // The fifth of March holds late.json with 10 + 5 and noon.json with 7, which makes 22; the 1000
  // and 900 cache tokens do not appear.
  const std::vector<UsageDay> want = {
      {"2024-01-02", 1, 0, false},
      {"2024-03-05", 2, 22, false},
      {"2024-03-06", 1, 1, false},
  };
  EXPECT_EQ(Read(), want);
}

TEST_F(UsageTest, ConversationsWithoutTotalsAreEstimatedFromTheirText) {
  LocalZone zone("UTC0");
  // Ten code points (twelve bytes): ceil(10 / 4) = 3.
  Write("a.json", conversation("a", "2024-05-01T10:00:00Z", "",
                               R"([{"role":"user","content":"héllo wörl"}])"));
  // A message without content gives an estimate of zero, so the day counts the session but is not
  // marked as estimated.
  Write("b.json", conversation("b", "2024-05-02T10:00:00Z", "", R"([{"role":"user"}])"));
  const std::vector<UsageDay> want = {
      {"2024-05-01", 1, 3, true},
      {"2024-05-02", 1, 0, false},
  };
  EXPECT_EQ(Read(), want);
}

TEST(EstimateUsageTextTest, CountsCodePointsOfTextsToolNamesAndArguments) {
  auto user = [](std::string content) {
    provider::Message m;
    m.Role = "user";
    m.Content = std::move(content);
    return m;
  };
  provider::Message parts = user("");
  // The image part carries text too, to show that the part's type decides what is counted: only
  // the four code points of "abcd" are, which gives one token.
  parts.Parts = std::vector<provider::ContentPart>{{"text", "abcd", "", ""},
                                                   {"image_url", "ignored text", "u", ""}};
  provider::Message call;
  call.Role = "assistant";
  // The id is left out of the count, while the name and the arguments go in.
  call.ToolCalls = std::vector<provider::ToolCallResult>{{"id-not-counted", "read", "{}"}};

  struct Case {
    const char* name;
    std::vector<provider::Message> messages;
    std::uint64_t want;
  };
  // The last row shows that rounding comes after the sum: 3 + 2 + 6 = 11 code points give 3
  // tokens, where rounding each message by itself would give 1 + 1 + 2 = 4.
  const std::vector<Case> cases = {
      {"nothing", {}, 0},
      {"one code point", {user("é")}, 1},
      {"four", {user("abcd")}, 1},
      {"five", {user("abcde")}, 2},
      {"text parts only", {parts}, 1},
      {"tool name and arguments", {call}, 2},  // "read" + "{}" = 6
      {"summed over messages", {user("abc"), user("de"), call}, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(estimateUsageText(c.messages), c.want) << c.name;
}

TEST_F(UsageTest, AFileIsDecodedAgainOnlyWhenItsSizeOrTimeChanged) {
  LocalZone zone("UTC0");
  // Every count passed in has two digits, so the rewritten files keep the same size and only the
  // modification time can reveal a change.
  const auto with = [](int tokens) {
    return conversation("c", "2024-05-01T10:00:00Z",
                        fmt::format(R"("total_input_tokens":{},)", tokens));
  };
  Write("c.json", with(11));
  Stamp("c.json");
  ASSERT_EQ(Read(), (std::vector<UsageDay>{{"2024-05-01", 1, 11, false}}));

  // Same size and time: the cached header stands.
  Write("c.json", with(22));
  Stamp("c.json");
  // The file says 22 by now; getting 11 proves that it was not decoded again.
  EXPECT_EQ(Read(), (std::vector<UsageDay>{{"2024-05-01", 1, 11, false}}));

  // A new time is read again.
  Stamp("c.json", 5);
  EXPECT_EQ(Read(), (std::vector<UsageDay>{{"2024-05-01", 1, 22, false}}));

  // A file that left the folder loses its entry: put back with the old size and time, it is
  // decoded afresh instead of matching what was cached.
  fs::remove(Path("c.json"));
  // This read is a needed step and not just a check: it is the call that finds the file gone and
  // drops its cache entry. Without it the next read would match the old size and time and return
  // 22.
  EXPECT_EQ(Read(), std::vector<UsageDay>{});
  Write("c.json", with(33));
  Stamp("c.json", 5);
  EXPECT_EQ(Read(), (std::vector<UsageDay>{{"2024-05-01", 1, 33, false}}));
}

TEST_F(UsageTest, ACorruptFileIsSkippedAndCountedOnceRepaired) {
  LocalZone zone("UTC0");
  const std::string good = conversation("r", "2024-05-01T10:00:00Z", R"("total_input_tokens":4,)");
  // Cutting five characters ends the text inside the "messages" key, so the file is no longer
  // valid JSON.
  Write("r.json", good.substr(0, good.size() - 5));
  Write("ok.json", conversation("ok", "2024-05-01T11:00:00Z", R"("total_output_tokens":1,)"));
  // The damaged file costs only its own figures; its neighbour from the same day is still counted.
  EXPECT_EQ(Read(), (std::vector<UsageDay>{{"2024-05-01", 1, 1, false}}));
  Write("r.json", good);
  // The failed decode left nothing in the cache, so the repaired file is read and the day becomes
  // 4 + 1 = 5 tokens over two sessions.
  EXPECT_EQ(Read(), (std::vector<UsageDay>{{"2024-05-01", 2, 5, false}}));
}

TEST_F(UsageTest, AMissingFolderIsEmptyAndAnUnlistableOneFails) {
  auto none = GetUsage(Dir());
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());

  // A plain file at the path gives a different system error from a missing folder, and only the
  // missing folder is turned into an empty list.
  const std::string notAFolder = home_.Root() + "/plain";
  TempHome::Write(notAFolder, "x");
  auto failed = GetUsage(notAFolder);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("read usage: ")) << failed.error().Text();
}

TEST(UsageJsonTest, RecordsKeepTheirKeyOrder) {
  EXPECT_EQ(base::Marshal(base::ToJson(UsageDay{"2024-03-05", 2, 30, true})),
            R"({"date":"2024-03-05","sessions":2,"tokens":30,"estimated":true})");
  EXPECT_EQ(base::Marshal(base::ToJson(UpdatePreferences{true, false})),
            R"({"enabled":true,"async":false})");
  UpdatePreferences p;
  // The input leaves out async on purpose: the member must keep its default of true.
  ASSERT_TRUE(base::Unmarshal(R"({"enabled":false})", p));
  EXPECT_EQ(p, (UpdatePreferences{false, true}));
}

TEST(UpdatePreferencesTest, UnsetMeansOnAndSavingEditsTheFileInPlace) {
  TempHome home;
  auto unset = GetUpdatePreferences();
  ASSERT_TRUE(unset) << unset.error().Text();
  EXPECT_EQ(*unset, (UpdatePreferences{true, true}));

  const std::string file = config::ConfigFilePath();
  // The file now exists but names neither switch, which must read the same as having no file at
  // all.
  TempHome::Write(file, "# mine\nstyle: dark\n");
  auto stillUnset = GetUpdatePreferences();
  ASSERT_TRUE(stillUnset) << stillUnset.error().Text();
  EXPECT_EQ(*stillUnset, (UpdatePreferences{true, true}));

  ASSERT_TRUE(SaveUpdatePreferences({false, true}));
  auto saved = GetUpdatePreferences();
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(*saved, (UpdatePreferences{false, true}));
  auto text = base::ReadFile(file);
  ASSERT_TRUE(text);
  // The comment line would be lost if saving wrote the configuration out anew, so finding it shows
  // that the text was edited in place.
  EXPECT_NE(text->find("# mine"), std::string::npos) << *text;
  EXPECT_NE(text->find("enable_updates: false"), std::string::npos) << *text;

  TempHome::Write(file, "style: [unclosed\n");
  // A file that does not parse must come back as an error and not as the default switches.
  EXPECT_FALSE(GetUpdatePreferences());
}

}  // namespace
}  // namespace lumect::gui
