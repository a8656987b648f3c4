/*
 * Exercises the download and extraction functions against a real local release site and real
 * archives written to a temporary folder. The download tests register a file with FeedSite,
 * describe it with AssetFor, then alter one property at a time and compare the resulting error
 * text. The extraction tests write an archive from a list of entries, unpack it, and check both
 * the answer and what is left on disk. Expected messages are compared literally, so rewording an
 * error in the tested code means changing it here too.
 */
#include "update/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/context.h"
#include "base/file.h"
#include "tests/support/temp_home.h"
#include "update/archive_test_util.h"
#include "update/feed_test_util.h"

namespace lumect::update {
namespace {

namespace fs = std::filesystem;

// Folds success and failure into one text, so that a single EXPECT_EQ covers both and a failing
// test prints the actual error.
std::string errorOf(const base::Status& st) {
  return st ? "ok" : st.error().Text();
}
template <typename T>
std::string errorOf(const base::Result<T>& r) {
  return r ? "ok" : r.error().Text();
}

class DownloadTest : public ::testing::Test {
 protected:
  // Clears got_ before each attempt, so it holds only what the latest call delivered. The writer
  // itself never fails, so every error comes from the download.
  base::Status download(const Asset& asset) {
    got_.clear();
    return DownloadDesktop(base::Context::Background(), asset, [this](std::string_view d) {
      got_.append(d);
      return base::Ok();
    });
  }
  FeedSite site_;
  std::string got_;
};

TEST_F(DownloadTest, VerifiesSizeAndDigest) {
  const std::string content = "the release file";
  const std::string name = "lumect-1.0.0-linux-amd64.tar.gz";
  site_.Serve("v1.0.0", name, content);
  // Digest and size are computed from the content passed here, not fetched from the site, so tag,
  // name and content must be the same as those given to Serve.
  Asset good = site_.AssetFor("v1.0.0", name, content);
  ASSERT_EQ(errorOf(download(good)), "ok");
  EXPECT_EQ(got_, content);
  auto reqs = site_.Http().Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().Header("Accept"), "application/octet-stream");
  EXPECT_EQ(reqs.back().Header("User-Agent"), "Lumect-desktop");

  // Each case starts from a fresh copy of the good asset, so a refusal can only come from the one
  // change made to it.
  auto with = [&](auto change) {
    Asset a = good;
    change(a);
    return errorOf(download(a));
  };
  // Drops the 7 characters of "sha256:" and leaves the 64 hexadecimal digits.
  std::string hex = good.Digest.substr(7);
  std::string upper = hex;
  // toupper is undefined for negative values other than EOF, hence the detour through unsigned
  // char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(with([&](Asset& a) { a.Digest = "sha256:" + upper; }), "ok");
  // The served text is 16 bytes long: an asset claiming 15 must fail just as one claiming 17 does.
  EXPECT_EQ(with([](Asset& a) { a.Size -= 1; }), "app download size mismatch");
  EXPECT_EQ(with([](Asset& a) { a.Size += 1; }), "app download size mismatch");
  // Well formed and with the right size, so this one gets as far as the comparison with the digest
  // of the received bytes.
  EXPECT_EQ(with([](Asset& a) { a.Digest = "sha256:" + std::string(64, '0'); }),
            "download SHA-256 mismatch");
  // In turn: no algorithm prefix, 63 digits, and 65 digits. These must be reported as malformed,
  // not as a mismatch.
  for (std::string bad : {hex, "sha256:" + hex.substr(1), "sha256:" + hex + "0"}) {
    EXPECT_EQ(with([&](Asset& a) { a.Digest = bad; }), "release asset has no valid SHA-256 digest");
  }
  EXPECT_EQ(with([](Asset& a) { a.Size = 0; }), "invalid app archive size");
  EXPECT_EQ(with([](Asset& a) { a.Size = (512ll << 20) + 1; }), "invalid app archive size");
  // The plain server does hold this file, so it is the address that is refused and not a missing
  // file.
  EXPECT_EQ(with([&](Asset& a) { a.URL = site_.Http().Url("/releases/v1.0.0/" + name); }),
            "untrusted release asset URL");
  // One folder too many between tag and name.
  EXPECT_EQ(with([&](Asset& a) { a.URL = site_.HttpsUrl("/releases/v1.0.0/x/" + name); }),
            "untrusted release asset URL");

  // AssetFor registers nothing with the server. The name and address are well formed, so the
  // request is really sent and the server's 404 is what comes back.
  Asset missing = site_.AssetFor("v1.0.0", "lumect-9-linux-amd64.zip", content);
  EXPECT_EQ(errorOf(download(missing)), "app download returned HTTP 404");
}

TEST_F(DownloadTest, RedirectsStayOnHttpsAndAreBounded) {
  const std::string content = "redirected file";
  // The target lies outside /releases/: the path rules for an asset's own URL are not applied to
  // the place a redirect leads to.
  site_.Http().On("GET", "/cdn/file", [content](const auto&) {
    return testsupport::ScriptedResponse::Text(200, content, "application/octet-stream");
  });
  auto asset = [&](const std::string& name) {
    Asset a = site_.AssetFor("v1.0.0", name, content);
    return a;
  };
  // Nine redirects make ten requests: allowed. Ten would make an eleventh: refused.
  site_.Http().RedirectChain("/releases/v1.0.0/lumect-nine.zip", 9, "/cdn/file");
  EXPECT_EQ(errorOf(download(asset("lumect-nine.zip"))), "ok");
  EXPECT_EQ(got_, content);
  site_.Http().RedirectChain("/releases/v1.0.0/lumect-ten.zip", 10, "/cdn/file");
  EXPECT_EQ(errorOf(download(asset("lumect-ten.zip"))), "invalid asset redirect");

  site_.Http().Enqueue("*", "/releases/v1.0.0/lumect-plain.zip",
                       testsupport::ScriptedResponse::Redirect(site_.Http().Url("/cdn/file")));
  EXPECT_EQ(errorOf(download(asset("lumect-plain.zip"))), "invalid asset redirect");
  // Nothing of the plain HTTP target may reach the writer, not even bytes that would be discarded
  // later.
  EXPECT_TRUE(got_.empty());
}

class ExtractTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return home_.Root() + "/" + name; }
  // Extracts a desktop archive of the entries into a fresh folder.
  std::string desktop(const std::vector<TestEntry>& entries) {
    // The counter is raised here and used again for dest, so repeated calls within one test never
    // meet files of an earlier extraction. That matters because an existing file makes the
    // extraction fail.
    std::string tgz = path("app" + std::to_string(++n_) + ".tar.gz");
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns a string.
    EXPECT_TRUE(WriteTestArchive(tgz, entries, true));
    std::string dest = path("dest" + std::to_string(n_));
    fs::create_directories(dest);
    auto r = ExtractDesktop(base::Context::Background(), tgz, dest);
    return r ? "ok " + fs::relative(*r, dest).string() : r.error().Text();
  }
  static TestEntry exe() { return {"Lumect/Lumect", "#!app", AE_IFREG, 0755}; }
  testsupport::TempHome home_;
  int n_ = 0;
};

// Covers which entry names and kinds are accepted. The expected "ok Lumect" means that the
// returned path is dest/Lumect, one level down, although the program's entry is named
// Lumect/Lumect.
TEST_F(ExtractTest, DesktopArchiveNamesAndEntries) {
  EXPECT_EQ(desktop({{"Lumect/", "", AE_IFDIR, 0755},
                     exe(),
                     {"Lumect/lumect-cli", "#!cli", AE_IFREG, 0755},
                     {"Lumect/share/icon.png", "png"}}),
            "ok Lumect");
  struct Case {
    std::string name;
    std::string want;
  } unsafe[] = {
      {"Lumect/../x", "unsafe app archive path: \"Lumect/../x\""},
      {"Lumect/./x", "unsafe app archive path: \"Lumect/./x\""},
      {"Lumect//x", "unsafe app archive path: \"Lumect//x\""},
      {"/Lumect/x", "unsafe app archive path: \"/Lumect/x\""},
      {"Lumectx/y", "unsafe app archive path: \"Lumectx/y\""},
      {"Lumect\\..\\x", "unsafe app archive path: \"Lumect\\\\..\\\\x\""},
      {"../escape", "unsafe app archive path: \"../escape\""},
  };
  // The valid program comes first in each archive, so the failure can only be due to the second
  // entry's name. "Lumectx/y" shows that the folder name must match whole and not just as a
  // prefix.
  for (const auto& c : unsafe) EXPECT_EQ(desktop({exe(), {c.name, "x"}}), c.want) << c.name;
  // Each dest folder lies directly under the home, so "../escape" would have landed exactly here.
  EXPECT_FALSE(fs::exists(path("escape")));

  // Links of either kind, wherever they point, and other special files are refused.
  EXPECT_EQ(desktop({{"Lumect/link", "", AE_IFLNK, 0777, "/etc/passwd"}, exe()}),
            "unsupported app archive entry");
  EXPECT_EQ(desktop({{"Lumect/up", "", AE_IFLNK, 0777, "../../outside"}, exe()}),
            "unsupported app archive entry");
  EXPECT_EQ(desktop({{"Lumect/fifo", "", AE_IFIFO, 0644}, exe()}), "unsupported app archive entry");
  // The second entry of one name finds the first one's file.
  EXPECT_EQ(desktop({exe(), exe()}).rfind("open ", 0), 0u);
  // The same file as exe() but with mode 0644: without an execute bit it does not count as the
  // app.
  EXPECT_EQ(desktop({{"Lumect/Lumect", "#!app", AE_IFREG, 0644}}),
            "archive has no executable Lumect app");
  EXPECT_EQ(desktop({{"Lumect/Lumect", "", AE_IFDIR, 0755}}),
            "archive has no executable Lumect app");
  // A zip (the other systems' archive) is not a desktop release file here.
  std::string zip = path("app.zip");
  ASSERT_TRUE(WriteTestArchive(zip, {exe()}));
  auto r = ExtractDesktop(base::Context::Background(), zip, home_.Root());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Unrecognized archive format");
}

TEST_F(ExtractTest, DesktopArchiveEntryCount) {
  // 19999 folders and the program make 20000 entries, the largest accepted number. Repeating one
  // folder name is fine, unlike repeating a file.
  std::vector<TestEntry> entries(19999, TestEntry{"Lumect/share", "", AE_IFDIR, 0755});
  entries.push_back(exe());
  // Captures entries by reference, so the second call sees the entry added in between, the
  // 20001st.
  auto extract = [&](const std::string& name) {
    EXPECT_TRUE(WriteTestArchive(path(name + ".tar.gz"), entries, true));
    fs::create_directories(path(name));
    auto r = ExtractDesktop(base::Context::Background(), path(name + ".tar.gz"), path(name));
    return r ? "ok" : r.error().Text();
  };
  EXPECT_EQ(extract("exact"), "ok");
  entries.push_back({"Lumect/last", ""});
  EXPECT_EQ(extract("over"), "too many archive entries");
  // Refused before anything was written.
  EXPECT_FALSE(fs::exists(path("over/Lumect")));
}

TEST_F(ExtractTest, DesktopArchiveHonoursCancellation) {
  std::string tgz = path("c.tar.gz");
  ASSERT_TRUE(WriteTestArchive(tgz, {exe()}, true));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the extraction starts, so the result does not depend on timing.
  cancel();
  auto r = ExtractDesktop(ctx, tgz, home_.Root());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrorKind::Cancelled));
}

TEST_F(ExtractTest, TerminalBinary) {
  // Returns the extracted file's content or the error text. The asset name, not the name on disk,
  // selects the archive format: t.tar.gz is also read under a .tgz name below.
  auto extract = [&](const std::string& file, const std::string& asset) -> std::string {
    auto r = ExtractBinary(path(file), asset);
    if (!r) return r.error().Text();
    auto data = base::ReadFile(*r);
    return data ? *data : data.error().Text();
  };
  // The link has the binary's name and comes first. Here it is passed over in favour of the
  // regular file, whereas ExtractDesktop refuses an archive containing a link.
  ASSERT_TRUE(WriteTestArchive(path("t.tar.gz"),
                               {{"dist", "", AE_IFDIR, 0755},
                                {"dist/lumect", "", AE_IFLNK, 0777, "/etc/passwd"},
                                {"dist/lumect", "#!new", AE_IFREG, 0755}},
                               true));
  EXPECT_EQ(extract("t.tar.gz", "lumect-1.0.0-linux-amd64.tar.gz"), "#!new");
  EXPECT_EQ(extract("t.tar.gz", "lumect-1.0.0-linux-amd64.tgz"), "#!new");
  // Names that climb out of the archive or lie deeper than its one folder are not the binary:
  // an extra file of the same name in a release is passed over.
  ASSERT_TRUE(WriteTestArchive(path("extra.tar.gz"),
                               {{"../lumect", "#!escape"},
                                {"dist/completions/lumect", "#compdef lumect"},
                                {"dist/../lumect", "#!climb"},
                                {"./dist/lumect", "#!real"}},
                               true));
  // The three entries to be skipped precede the right one and differ in content, so a looser match
  // would show up as another text. A leading "./" does not count as a folder.
  EXPECT_EQ(extract("extra.tar.gz", "x.tar.gz"), "#!real");
  ASSERT_TRUE(WriteTestArchive(path("out.tar.gz"), {{"../lumect", "#!escape"}}, true));
  EXPECT_EQ(extract("out.tar.gz", "x.tar.gz"), "binary 'lumect' not found in archive");
  ASSERT_TRUE(WriteTestArchive(path("none.tar.gz"), {{"lumect-other", "x"}}, true));
  EXPECT_EQ(extract("none.tar.gz", "x.tar.gz"), "binary 'lumect' not found in archive");
  WriteBytes(path("big.tar.gz"), TarHeaderOnly("lumect", (512ll << 20) + 1));
  EXPECT_EQ(extract("big.tar.gz", "x.tar.gz"), "binary archive is too large");
  WriteBytes(path("junk.tar.gz"), "not gzip at all");
  EXPECT_EQ(extract("junk.tar.gz", "x.tar.gz").rfind("gzip reader: ", 0), 0u);

  // A folder with the binary's name and a file whose name merely begins with it must both be
  // passed over.
  ASSERT_TRUE(WriteTestArchive(path("t.zip"), {{"bin/lumect.exe", "", AE_IFDIR, 0755},
                                               {"bin/lumect.exe2", "no"},
                                               {"lumect.exe", "#!zip"}}));
  EXPECT_EQ(extract("t.zip", "x.zip"), "#!zip");
  ASSERT_TRUE(WriteTestArchive(path("d.zip"), {{"bin/lumect.exe", "", AE_IFDIR, 0755}}));
  EXPECT_EQ(extract("d.zip", "x.zip"), "binary lumect.exe not found in archive");

  WriteBytes(path("bare"), "#!bare");
  auto same = ExtractBinary(path("bare"), "lumect-linux-amd64");
  ASSERT_TRUE(same);
  // A file that is no archive is returned under its own path, without a copy.
  EXPECT_EQ(*same, path("bare"));

  // Every extracted file is a private temporary file beside the archive; no failure leaves one.
  int extracted = 0;
  for (const auto& e : fs::directory_iterator(home_.Root())) {
    if (e.path().filename().string().rfind(".lumect-extracted-", 0) != 0) continue;
    ++extracted;
    // Mode 0600, although the tar entries for the binary in t.tar.gz carry 0755: the archive's
    // mode is not taken over.
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // t.tar.gz twice, extra.tar.gz and t.zip: each success makes its own file, even for the same
  // archive.
  EXPECT_EQ(extracted, 4);
}

}  // namespace
}  // namespace lumect::update
