/*
 * Checks how versions are ordered, how commit hashes, asset URLs and archive names are recognised,
 * and how a release is chosen from a feed. The plain tests call the helpers directly. The fixture
 * tests install a JSON feed in a FeedSite, run the release check against it and mostly compare a
 * one-line summary: a tag, "none" or an error text. The feed has to be installed before the check
 * runs, since the check fetches it from that site.
 */
#include "update/release.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "update/feed_test_util.h"

namespace lumect::update {
namespace {

// Reduces a comparison to -1, 0 or 1, so that the tests depend on the sign alone and can negate it
// for swapped arguments.
int sgn(int v) {
  return v < 0 ? -1 : v > 0 ? 1 : 0;
}

TEST(VersionTest, ComparePublicVersions) {
  struct Case {
    const char* a;
    const char* b;
    // The expected sign of a against b. Numeric parts compare as numbers: rc.9 is below rc.16,
    // though as text "9" would sort after "1". Missing parts count as zero, and so does the
    // unparsable "2x", which makes 1.2x equal to 1.0.
    int want;
  } cases[] = {
      {"v0.5.0-rc.16", "v0.5.0-rc.16", 0},
      {"v0.5.0", "v0.5.0-rc.16", 1},
      {"v0.5.0-rc.9", "v0.5.0-rc.16", -1},
      {"v0.5.0-rc.16.1", "v0.5.0-rc.16", 1},
      {"1.2", "1.2.0", 0},
      {"1.10", "1.9", 1},
      {"1.2x", "1.0", 0},
      {"v1.0.0-alpha", "1.0.0-1", 1},
      {"1.0.0-alpha", "1.0.0-beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1},
      {"v2.0.0", "v1.99.99", 1},
      {"1.0.0-rc.1", "1.0.0-rc.01", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sgn(comparePublicVersions(c.a, c.b)), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, and equal versions must stay equal; sorting
    // relies on both.
    EXPECT_EQ(sgn(comparePublicVersions(c.b, c.a)), -c.want) << c.b << " vs " << c.a;
  }
  EXPECT_LT(compareSemver("13.6", "14"), 0);
  EXPECT_EQ(compareSemver("14", "14.0.0"), 0);
  EXPECT_GT(compareSemver("99999999999999999999999", "1"), 0);  // no overflow
}

TEST(VersionTest, NamesAndURLs) {
  testsupport::ScopedEnv host(std::string(kReleaseHostEnv), "rel.example");
  // Seven to forty hex digits of either case pass, with at most one leading v. Below, "abc123" has
  // six digits, "vv1234567" has one v too many, and 41 digits are over the limit.
  for (const std::string& h :
       std::vector<std::string>{"abc1234", "vabc1234", "ABCDEF0123", std::string(40, 'a')}) {
    EXPECT_TRUE(isCommitHash(h)) << h;
  }
  for (const char* h : {"abc123", "abc123g", "", "vv1234567"}) EXPECT_FALSE(isCommitHash(h)) << h;
  EXPECT_FALSE(isCommitHash(std::string(41, 'a')));

  EXPECT_TRUE(
      isPublicAssetURL("https://rel.example/releases/v1.2.3/lumect-1.2.3-linux-amd64.tar.gz"));
  EXPECT_TRUE(isPublicAssetURL("https://rel.example/releases/v1.2.3-rc.1/checksums.txt"));
  // Each URL breaks one rule: https, the configured host, a v before the version, no extra folder,
  // a .tar.gz or .zip ending, and the lumect- prefix.
  for (const char* u : {"http://rel.example/releases/v1.2.3/lumect-x.zip",
                        "https://other.example/releases/v1.2.3/lumect-x.zip",
                        "https://rel.example/releases/1.2.3/lumect-x.zip",
                        "https://rel.example/releases/v1.2.3/a/lumect-x.zip",
                        "https://rel.example/releases/v1.2.3/lumect-linux-amd64",
                        "https://rel.example/releases/v1.2.3/lumect-x.tgz",
                        "https://rel.example/releases/v1.2.3/other-x.zip"}) {
    EXPECT_FALSE(isPublicAssetURL(u)) << u;
  }

  auto asset = [](std::string name) { return Asset{name, "", "", "", 1}; };
  // The zip comes last yet wins for v1.4.0, so list position does not decide. For v1.5.0 no
  // versioned name fits, and the unversioned archive is the fallback.
  std::vector<Asset> assets = {asset("lumect-linux-amd64.tar.gz"),
                               asset("lumect-1.4.0-linux-amd64.tar.gz"),
                               asset("lumect-1.4.0-linux-amd64.zip")};
  ASSERT_NE(FindAsset(assets, "linux", "amd64", "v1.4.0"), nullptr);
  EXPECT_EQ(FindAsset(assets, "linux", "amd64", "v1.4.0")->Name, "lumect-1.4.0-linux-amd64.zip");
  EXPECT_EQ(FindAsset(assets, "linux", "amd64", "v1.5.0")->Name, "lumect-linux-amd64.tar.gz");
  EXPECT_EQ(FindAsset(assets, "linux", "arm64", "v1.4.0"), nullptr);
}

class CheckTest : public ::testing::Test {
 protected:
  // This build's own terminal file for a version.
  static std::string own(std::string_view v) {
    // Built from kOS and kArch, so the feed has a matching file on whichever platform the tests
    // run.
    return fmt::format("lumect-{}-{}-{}.tar.gz", v, kOS, kArch);
  }
  static std::string other(std::string_view v) {
    return fmt::format("lumect-{}-{}-other.tar.gz", v, kOS);
  }
  base::Result<std::optional<Release>> check(std::string feed, std::string_view current) {
    site_.SetFeed(std::move(feed));
    return CheckTerminal(base::Context::Background(), current);
  }
  // Folds the three outcomes into one string. The "error: " prefix keeps a failed check distinct
  // from a success without a release, which gives "none".
  std::string tagOf(std::string feed, std::string_view current) {
    auto r = check(std::move(feed), current);
    if (!r) return "error: " + r.error().Text();
    return *r ? (*r)->TagName : "none";
  }
  FeedSite site_;
};

TEST_F(CheckTest, PicksTheNewestEntryWithThisMachinesFile) {
  // Listed out of order: sorting by time puts v1.3.0 first, which has no file for us.
  std::string feed = "[" + FeedEntry("v1.2.0", "2026-01-02T00:00:00Z", FileRecord(own("1.2.0"))) +
                     "," + FeedEntry("v1.3.0", "2026-02-01T00:00:00Z", FileRecord(other("1.3.0"))) +
                     "," + FeedEntry("v1.1.0", "2026-01-01T00:00:00Z", FileRecord(own("1.1.0"))) +
                     "]";
  auto r = check(feed, "1.0.0");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->TagName, "v1.2.0");
  ASSERT_EQ((*r)->Assets.size(), 1u);
  const Asset& a = (*r)->Assets[0];
  EXPECT_EQ(a.URL, fmt::format("https://{}/releases/v1.2.0/{}", site_.Host(), own("1.2.0")));
  EXPECT_EQ(a.BrowserDownloadURL, a.URL);
  EXPECT_EQ(a.Digest, "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  // The running version may be written with or without the v. It equals the best match here and is
  // above it on the next line, so neither gets an offer.
  EXPECT_EQ(tagOf(feed, "v1.2.0"), "none");
  EXPECT_EQ(tagOf(feed, "1.3.0"), "none");  // never a downgrade

  // A malformed entry older than the chosen one is never examined; a newer one fails the check.
  std::string bad = FeedEntry("1.0", "2025-01-01T00:00:00Z", FileRecord(own("1.0")));
  EXPECT_EQ(tagOf("[" + FeedEntry("v1.2.0", "2026-01-02T00:00:00Z", FileRecord(own("1.2.0"))) +
                      "," + bad + "]",
                  "1.0.0"),
            "v1.2.0");
  std::string badNewer = FeedEntry("1.9", "2027-01-01T00:00:00Z", FileRecord(own("1.9")));
  // The 2027 entry sorts first, so its tag without a v is met before v1.2.0 can be chosen.
  EXPECT_EQ(tagOf("[" + FeedEntry("v1.2.0", "2026-01-02T00:00:00Z", FileRecord(own("1.2.0"))) +
                      "," + badNewer + "]",
                  "1.0.0"),
            "error: invalid public release tag");
}

TEST_F(CheckTest, PreReleasesAgainstTheRunningVersion) {
  struct Case {
    const char* tag;
    const char* want;
  } cases[] = {{"v0.5.0-rc.16", "none"},
               {"v0.5.0", "v0.5.0"},
               {"v0.5.0-rc.9", "none"},
               {"v0.5.0-rc.16.1", "v0.5.0-rc.16.1"}};
  for (const auto& c : cases) {
    // Archive names carry the version without the v: the tag v0.5.0 needs a file for 0.5.0.
    std::string v = std::string(c.tag).substr(1);
    EXPECT_EQ(tagOf("[" + FeedEntry(c.tag, "2026-01-01T00:00:00Z", FileRecord(own(v))) + "]",
                    "0.5.0-rc.16"),
              c.want)
        << c.tag;
  }
}

// The hash before "-dirty" is looked up as a prefix in the release's ancestor list. A match in
// first place gives no offer, a match further down makes the release newer, and no match or more
// than one is an error.
TEST_F(CheckTest, DevelopmentBuildsAreComparedByAncestors) {
  std::string devErr =
      "error: cannot safely compare development build \"{}\" with public release v1.0.0; "
      "automatic downgrade is disabled";
  auto feed = [](std::string ancestors) {
    return "[" + FeedEntry("v1.0.0", "2026-01-01T00:00:00Z", FileRecord(own("1.0.0")), ancestors) +
           "]";
  };
  EXPECT_EQ(tagOf(feed(R"(["abc1234ffff","1111111"])"), "abc1234-dirty"), "none");
  EXPECT_EQ(tagOf(feed(R"(["2222222","abc1234ffff"])"), "abc1234-dirty"), "v1.0.0");
  EXPECT_EQ(tagOf(feed(R"(["2222222"])"), "abc1234-dirty"),
            fmt::format(fmt::runtime(devErr), "abc1234-dirty"));
  EXPECT_EQ(tagOf(feed(R"(["abc1234a","abc1234b"])"), "abc1234"),
            fmt::format(fmt::runtime(devErr), "abc1234"));
  // The v is not removed for the lookup: without it, abc1234 would match in first place and give
  // "none".
  EXPECT_EQ(tagOf(feed(R"(["abc1234a"])"), "vabc1234"),
            fmt::format(fmt::runtime(devErr), "vabc1234"));
  EXPECT_EQ(tagOf(feed(R"(["abc1234a"])"), "ABC1234"),
            fmt::format(fmt::runtime(devErr), "ABC1234"));  // case-sensitive prefix
}

TEST_F(CheckTest, BadFeedsFail) {
  const std::string metaErr = "error: invalid public release asset metadata";
  // Sizes run from above zero to 512 MiB inclusive: 536870912 passes and one byte more fails. A
  // digest needs 64 lower-case hex digits. A lumect- name without an archive ending spoils the
  // whole entry even beside a good file, while checksums.txt does not.
  struct Case {
    std::string files;
    std::string want;
  } cases[] = {
      {FileRecord(own("1.0.0"), 0), metaErr},
      {FileRecord(own("1.0.0"), 536870913), metaErr},
      {FileRecord(own("1.0.0"), 536870912), "v1.0.0"},
      {FileRecord(own("1.0.0"), 10, std::string(64, 'A')), metaErr},
      {FileRecord(own("1.0.0"), 10, std::string(63, 'a')), metaErr},
      {FileRecord(own("1.0.0")) + "," + FileRecord("lumect-linux-amd64"), metaErr},
      {FileRecord(own("1.0.0")) + "," + FileRecord("checksums.txt"), "v1.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tagOf("[" + FeedEntry("v1.0.0", "2026-01-01T00:00:00Z", c.files) + "]", "0.9.0"),
              c.want)
        << c.files;
  }
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the detail after it open.
  EXPECT_EQ(tagOf("{}", "0.9.0").rfind("error: invalid public update metadata: ", 0), 0u);
  EXPECT_EQ(tagOf("[{\"tag\": 5}]", "0.9.0").rfind("error: invalid public update metadata: ", 0),
            0u);
  // Trailing data after the array is not read.
  EXPECT_EQ(tagOf("[] trailing", "0.9.0"), "none");

  // More than 8 MiB: the array is cut at the limit.
  std::string huge = "[" + FeedEntry("v1.0.0", "2026-01-01T00:00:00Z", FileRecord(own("1.0.0"))) +
                     "," + std::string(8u << 20, ' ') + "]";
  EXPECT_EQ(tagOf(huge, "0.9.0").rfind("error: invalid public update metadata: ", 0), 0u);

  // The check is called directly after this, because the fixture's check() would install a feed
  // again first.
  site_.Http().On("GET", "/releases/updates.json",
                  [](const auto&) { return testsupport::ScriptedResponse::Text(503, "down"); });
  auto r = CheckTerminal(base::Context::Background(), "0.9.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "public update service returned HTTP 503");
}

TEST_F(CheckTest, DesktopArchiveAndUntrustedCertificates) {
  site_.SetFeed(
      "[" +
      FeedEntry("v2.0.0", "2026-01-01T00:00:00Z",
                FileRecord("Lumect-2.0.0-linux-arm64.tar.gz") + "," + FileRecord(own("2.0.0"))) +
      "]");
  // The architecture is given explicitly, so the outcome does not depend on kArch. The last
  // argument asks for the desktop archive, whose name starts with a capital L.
  auto r = checkPublicRelease(base::Context::Background(), "1.0.0", "arm64", true);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->TagName, "v2.0.0");
  // No matching desktop archive is a success with an empty optional, not an error. The terminal
  // file in the same entry does not stand in for it.
  auto none = checkPublicRelease(base::Context::Background(), "1.0.0", "x86_64", true);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Without the test authority the server is not trusted.
  testsupport::ScopedEnv noCa(std::string(kReleaseCaBundleEnv), nullptr);
  EXPECT_FALSE(CheckTerminal(base::Context::Background(), "1.0.0"));
}

}  // namespace
}  // namespace lumect::update
