/*
 * Fetches the release feed, validates it and decides whether to offer a release to the running
 * version. checkPublicRelease drives the work: readFeed turns a bounded body into entries, which
 * are sorted newest first and checked one by one until one has a file for this machine, and
 * newerThanRunning then settles the answer. Versions are compared by number and prerelease,
 * development builds by their commit's place in the release's ancestor list. The host is read from
 * the environment on each use, so it must not change between building an asset's URL and checking
 * it with isPublicAssetURL.
 */
#include "update/release.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/context.h"
#include "base/http.h"
#include "base/json_time.h"
#include "base/quote.h"

namespace lumect::update {
namespace {

constexpr std::size_t kMaxFeedBytes = 8u << 20;
// 512 MiB. A single file above it makes checkPublicRelease reject the feed, not just skip the
// file.
constexpr int64_t kMaxAssetSize = 512ll << 20;
constexpr auto kCheckTimeout = std::chrono::seconds(30);

// Accepts v1.2.3 and v1.2.3-rc.1, but not 1.2.3, v1.2, v1.2.3- or a "+build" suffix. The
// expression is compiled once, on first use.
const RE2& tagPattern() {
  static const RE2 re(R"(^v\d+\.\d+\.\d+(?:-[a-zA-Z0-9-]+(?:\.[a-zA-Z0-9-]+)*)?$)");
  return re;
}
// Either case of the first letter is allowed because the desktop archive begins with "Lumect-" and
// the terminal files with "lumect-". No slash can match, so a name cannot add a folder to the URL
// built from it.
const RE2& assetNamePattern() {
  static const RE2 re(R"(^[lL]umect-[a-zA-Z0-9.-]+(?:\.dmg|\.zip|\.tar\.gz)$)");
  return re;
}
// Lowercase only, and without the "sha256:" prefix, which is added when the Asset is built.
const RE2& digestPattern() {
  static const RE2 re(R"(^[a-f0-9]{64}$)");
  return re;
}

std::string_view dropV(std::string_view s) {
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

// A variable that is set but empty counts as unset. The name is copied because getenv needs a
// terminated string, which a string_view does not promise.
std::string envOr(std::string_view name, std::string_view fallback) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

// One entry of the feed document.
struct FileRecord {
  std::string name;
  std::string sha256;
  int64_t size = 0;
};
base::Status from_json(const base::Json& j, FileRecord& f) {
  base::Decoder d(j);
  d.Get("name", f.name).Get("sha256", f.sha256).Get("size", f.size);
  return d.Finish();
}

struct ManifestEntry {
  std::string tag;
  base::Time publishedAt;
  std::vector<std::string> ancestors;
  std::vector<FileRecord> files;
};
base::Status from_json(const base::Json& j, ManifestEntry& e) {
  base::Decoder d(j);
  d.Get("tag", e.tag).Get("ancestors", e.ancestors).Get("files", e.files);
  base::GetTime(d, "publishedAt", e.publishedAt);
  return d.Finish();
}

// The first JSON value of the body's first 8 MiB; what follows it is never read.
base::Result<std::vector<ManifestEntry>> readFeed(base::BodyReader& body) {
  std::string data;
  char buf[64 * 1024];
  while (data.size() < kMaxFeedBytes) {
    // The last read is shortened to what is left of the limit, so data never grows past 8 MiB. A
    // longer body is cut there without an error of its own, and parses only if the array ended
    // before the cut.
    std::size_t want = std::min(sizeof buf, kMaxFeedBytes - data.size());
    auto n = body.Read(std::span<char>(buf, want));
    if (!n) return base::Fail(std::move(n.error()));
    if (*n == 0) break;
    data.append(buf, *n);
  }
  // One value, not strict: what follows the array is left alone.
  base::Json doc;
  bool parsed = false;
  try {
    // The second argument makes syntax errors throw, which is what the handler below turns into an
    // error result.
    nlohmann::detail::json_sax_dom_parser<base::Json> sax(doc, true);
    // The final false switches off the check for the end of input. Json::parse would insist on it
    // and reject anything that follows the array.
    parsed = base::Json::sax_parse(data.begin(), data.end(), &sax, base::Json::input_format_t::json,
                                   false);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Wrap(base::Error(e.what(), base::ErrorKind::Invalid),
                                 "invalid public update metadata"));
  }
  if (!parsed) {
    return base::Fail(base::Wrap(base::Error("unexpected end of input", base::ErrorKind::Invalid),
                                 "invalid public update metadata"));
  }
  std::vector<ManifestEntry> entries;
  // Wrapped in a lambda so that a wrong top-level type and a bad entry leave through the same
  // error prefix.
  auto st = [&]() -> base::Status {
    if (!doc.is_array()) return base::Failf("expected array, got {}", doc.type_name());
    return base::FromJson(doc, entries);
  }();
  if (!st) return base::Fail(base::Wrap(std::move(st.error()), "invalid public update metadata"));
  return entries;
}

// The feed carries no addresses. They are composed here from the configured host, so a feed entry
// cannot point elsewhere, and with a valid tag and name the result satisfies isPublicAssetURL.
std::string assetURL(std::string_view tag, std::string_view name) {
  return fmt::format("https://{}/releases/{}/{}", ReleaseHost(), tag, name);
}

// Whether the running version is older than the release: none (no offer), true (offer) or an
// error when a development build cannot be placed.
base::Result<bool> newerThanRunning(const ManifestEntry& entry, std::string_view current) {
  // "1.2.3" and "v1.2.3" both become "v1.2.3". An equal version compares as 0 and so gives no
  // offer.
  std::string normalized = "v" + std::string(dropV(current));
  if (isValidTag(normalized)) return comparePublicVersions(entry.tag, normalized) > 0;
  // Cuts a suffix off a development build's name: "abc1234-dirty" becomes "abc1234". Without a
  // dash the whole text stays.
  std::string_view commit = current.substr(0, current.find('-'));
  if (isCommitHash(commit)) {
    int matches = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < entry.ancestors.size(); ++i) {
      if (entry.ancestors[i].starts_with(commit)) {
        ++matches;
        at = i;
      }
    }
    // The abbreviated hash must fit exactly one ancestor; none or several end in the error below.
    // The order of the list matters: a match at index 0 means no offer, a match at any later index
    // means the release is newer.
    if (matches == 1) return at != 0;
  }
  return base::Failf(
      "cannot safely compare development build {} with public release {}; automatic downgrade "
      "is disabled",
      base::Quote(current), entry.tag);
}

// As Go's strings.Split: an empty text gives one empty piece.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// An empty piece is not a number, so compareSemver counts it as 0 and comparePublicVersions treats
// it as a word.
bool isNumeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int sign(int64_t v) {
  return v < 0 ? -1 : v > 0 ? 1 : 0;
}

}  // namespace

std::string ReleaseHost() {
  return envOr(kReleaseHostEnv, kDefaultReleaseHost);
}

std::string ReleaseCaBundle() {
  return envOr(kReleaseCaBundleEnv, "");
}

void to_json(base::Json& j, const Asset& a) {
  base::Put(j, "name", a.Name);
  base::Put(j, "url", a.URL);
  base::Put(j, "browser_download_url", a.BrowserDownloadURL);
  base::Put(j, "digest", a.Digest);
  base::Put(j, "size", a.Size);
}

// Reads the same keys that to_json writes; the two must be changed together.
base::Status from_json(const base::Json& j, Asset& a) {
  base::Decoder d(j);
  d.Get("name", a.Name).Get("url", a.URL).Get("browser_download_url", a.BrowserDownloadURL);
  d.Get("digest", a.Digest).Get("size", a.Size);
  return d.Finish();
}

void to_json(base::Json& j, const Release& r) {
  base::Put(j, "tag_name", r.TagName);
  base::PutTime(j, "published_at", r.PublishedAt);
  base::Put(j, "assets", r.Assets);
}

base::Status from_json(const base::Json& j, Release& r) {
  base::Decoder d(j);
  d.Get("tag_name", r.TagName).Get("assets", r.Assets);
  base::GetTime(d, "published_at", r.PublishedAt);
  return d.Finish();
}

bool isValidTag(std::string_view tag) {
  return RE2::FullMatch(tag, tagPattern());
}

// checksums.txt is let through by name because one unacceptable file name would otherwise fail the
// whole check.
bool isValidAssetName(std::string_view name) {
  return name == "checksums.txt" || RE2::FullMatch(name, assetNamePattern());
}

// Between 7 and 40 hexadecimal digits after an optional "v". Text made of digits alone, such as
// "1234567", qualifies as well.
bool isCommitHash(std::string_view text) {
  text = dropV(text);
  if (text.size() < 7 || text.size() > 40) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

int compareSemver(std::string_view a, std::string_view b) {
  auto as = splitOn(a, '.');
  auto bs = splitOn(b, '.');
  auto number = [](const std::vector<std::string_view>& parts, std::size_t i) -> int64_t {
    if (i >= parts.size() || !isNumeric(parts[i])) return 0;
    int64_t v = 0;
    for (char c : parts[i]) {
      // Checked before multiplying: up to this bound, v * 10 + 9 still fits. Beyond it the
      // component is capped at the maximum, so two different oversized numbers compare as equal
      // instead of overflowing.
      if (v > (std::numeric_limits<int64_t>::max() - 9) / 10)
        return std::numeric_limits<int64_t>::max();
      v = v * 10 + (c - '0');
    }
    return v;
  };
  for (std::size_t i = 0; i < std::max(as.size(), bs.size()); ++i) {
    int64_t x = number(as, i);
    int64_t y = number(bs, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

int comparePublicVersions(std::string_view a, std::string_view b) {
  a = dropV(a);
  b = dropV(b);
  // Splits at the first dash only, so 1.2.3-rc-1 has the prerelease "rc-1". The flag records
  // whether there was a dash at all.
  auto split = [](std::string_view v) {
    auto dash = v.find('-');
    if (dash == std::string_view::npos) return std::tuple(v, std::string_view(), false);
    return std::tuple(v.substr(0, dash), v.substr(dash + 1), true);
  };
  auto [ac, ap, aHas] = split(a);
  auto [bc, bp, bHas] = split(b);
  if (int c = compareSemver(ac, bc); c != 0) return c;
  // With equal numbers, the version without a prerelease is the newer: 1.2.0 is above 1.2.0-rc.1.
  if (!aHas || !bHas) return aHas == bHas ? 0 : aHas ? -1 : 1;
  auto ai = splitOn(ap, '.');
  auto bi = splitOn(bp, '.');
  for (std::size_t i = 0; i < std::min(ai.size(), bi.size()); ++i) {
    std::string_view x = ai[i];
    std::string_view y = bi[i];
    if (x == y) continue;
    bool xn = isNumeric(x);
    bool yn = isNumeric(y);
    if (xn && yn) {
      // Compares digits by length and then as text, which needs no conversion and cannot overflow:
      // "10" is above "9" because it is longer. This relies on numbers written without leading
      // zeros.
      if (x.size() != y.size())
        return sign(static_cast<int64_t>(x.size()) - static_cast<int64_t>(y.size()));
      return x < y ? -1 : 1;
    }
    // A number ranks below a word, so rc.1 is older than rc.beta.
    if (xn) return -1;
    if (yn) return 1;
    return x < y ? -1 : 1;
  }
  // All shared pieces are equal, so the longer list is the newer: 1.0.0-rc is older than
  // 1.0.0-rc.1.
  return sign(static_cast<int64_t>(ai.size()) - static_cast<int64_t>(bi.size()));
}

bool isPublicAssetURL(std::string_view url) {
  // The slash after the host is part of the prefix, so a longer host name that merely begins with
  // the configured one does not match.
  std::string prefix = fmt::format("https://{}/releases/", ReleaseHost());
  if (!url.starts_with(prefix)) return false;
  auto parts = splitOn(url.substr(prefix.size()), '/');
  // Exactly a tag and a file name. An extra folder, a trailing slash or a query string fails one
  // of the three conditions.
  return parts.size() == 2 && isValidTag(parts[0]) && isValidAssetName(parts[1]);
}

const Asset* FindAsset(const std::vector<Asset>& assets, std::string_view os, std::string_view arch,
                       std::string_view version) {
  std::string v(dropV(version));
  const std::string candidates[] = {
      fmt::format("lumect-{}-{}", os, arch),
      fmt::format("lumect-{}-{}-{}.zip", v, os, arch),
      fmt::format("lumect-{}-{}-{}.tar.gz", v, os, arch),
      fmt::format("lumect-{}-{}-{}.tgz", v, os, arch),
      fmt::format("lumect-{}-{}.tar.gz", os, arch),
  };
  // The candidates form the outer loop, so their order decides and not the order of the assets: a
  // .zip wins over a .tar.gz listed before it. The result points into the caller's vector and is
  // valid only while that stays unchanged.
  for (const auto& name : candidates) {
    for (const auto& a : assets) {
      if (a.Name == name) return &a;
    }
  }
  return nullptr;
}

std::string DesktopArchiveName(std::string_view tag, std::string_view arch) {
  return fmt::format("Lumect-{}-linux-{}.tar.gz", dropV(tag), arch);
}

const Asset* FindDesktopAsset(const std::vector<Asset>& assets, std::string_view tag,
                              std::string_view arch) {
  const std::string want = DesktopArchiveName(tag, arch);
  for (const auto& a : assets) {
    // Case counts: the capital L keeps the terminal program's archive from being taken for the
    // desktop one.
    if (a.Name == want) return &a;
  }
  return nullptr;
}

base::Result<std::optional<Release>> checkPublicRelease(const base::Context& ctx,
                                                        std::string_view currentVersion,
                                                        std::string_view arch, bool desktop) {
  base::HttpOptions opts;
  opts.timeout = kCheckTimeout;
  opts.caBundle = ReleaseCaBundle();
  base::HttpClient client(opts);
  base::Request req;
  req.url = fmt::format("https://{}/releases/updates.json", ReleaseHost());
  auto resp = client.DoStream(ctx, std::move(req));
  if (!resp) return base::Fail(std::move(resp.error()));
  if (resp->status != 200) {
    return base::Fail(base::Error::Http(
        resp->status, fmt::format("public update service returned HTTP {}", resp->status)));
  }
  auto entries = readFeed(*resp->stream);
  resp->stream.reset();
  if (!entries) return base::Fail(std::move(entries.error()));
  // Newest first by publication time, not by version. Being stable, the sort leaves entries with
  // the same time in the feed's order.
  std::stable_sort(entries->begin(), entries->end(),
                   [](const auto& x, const auto& y) { return x.publishedAt > y.publishedAt; });

  for (const auto& entry : *entries) {
    // Entries are checked only as they are reached. A bad one ahead of the matching release fails
    // the whole check, while one after it goes unnoticed.
    if (!isValidTag(entry.tag)) return base::Failf("invalid public release tag");
    Release rel;
    rel.TagName = entry.tag;
    rel.PublishedAt = entry.publishedAt;
    for (const auto& f : entry.files) {
      if (!isValidAssetName(f.name) || f.size < 1 || f.size > kMaxAssetSize ||
          !RE2::FullMatch(f.sha256, digestPattern())) {
        return base::Failf("invalid public release asset metadata");
      }
      std::string url = assetURL(entry.tag, f.name);
      rel.Assets.push_back({f.name, url, url, "sha256:" + f.sha256, f.size});
    }
    // Used only to learn whether a file for this machine exists. The release is returned with all
    // its assets, so the caller has to look the file up again.
    const Asset* found = desktop ? FindDesktopAsset(rel.Assets, entry.tag, arch)
                                 : FindAsset(rel.Assets, kOS, arch, entry.tag);
    // A release without a file for this machine does not end the search; the next older one is
    // tried.
    if (found == nullptr) continue;
    auto newer = newerThanRunning(entry, currentVersion);
    if (!newer) return base::Fail(std::move(newer.error()));
    // The first release with a fitting file decides. If it is not newer than the running version,
    // older entries are not consulted.
    if (!*newer) return std::optional<Release>();
    return std::optional<Release>(std::move(rel));
  }
  // No release has a fitting file. The caller gets the same empty answer as when it is up to date,
  // not an error.
  return std::optional<Release>();
}

base::Result<std::optional<Release>> CheckTerminal(const base::Context& ctx,
                                                   std::string_view currentVersion) {
  return checkPublicRelease(ctx, currentVersion, kArch, false);
}

}  // namespace lumect::update
