// The release feed: one JSON document on the release site that lists every published release
// with its files, their SHA-256 digests and sizes; the check that picks the newest release with
// a file for this machine; and the rules by which a release compares with the running version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace lumect::base {
class Context;
}

namespace lumect::update {

// This build's system and architecture, as release file names spell them.
inline constexpr std::string_view kOS = "linux";
#if defined(__aarch64__)
inline constexpr std::string_view kArch = "arm64";
#else
inline constexpr std::string_view kArch = "amd64";
#endif

// The release site. LUMECT_RELEASE_HOST replaces the host (a "host" or "host:port" text) and
// LUMECT_RELEASE_CA_BUNDLE the certificates its HTTPS answers are checked against, so that a
// private mirror, or a test's own server, can stand in for it.
inline constexpr std::string_view kDefaultReleaseHost = "lumect.dev";
inline constexpr std::string_view kReleaseHostEnv = "LUMECT_RELEASE_HOST";
inline constexpr std::string_view kReleaseCaBundleEnv = "LUMECT_RELEASE_CA_BUNDLE";
std::string ReleaseHost();
std::string ReleaseCaBundle();  // empty: the system's certificates

struct Asset {
  std::string Name;
  std::string URL;
  std::string BrowserDownloadURL;
  std::string Digest;  // "sha256:" and 64 hexadecimal digits
  int64_t Size = 0;
};
void to_json(base::Json& j, const Asset& a);
base::Status from_json(const base::Json& j, Asset& a);

struct Release {
  std::string TagName;
  base::Time PublishedAt;
  std::vector<Asset> Assets;
};
void to_json(base::Json& j, const Release& r);
base::Status from_json(const base::Json& j, Release& r);

struct CheckResult {
  bool Available = false;
  std::string CurrentVer;
  std::string LatestTag;
  update::Release Release;
};

// The release to offer, or none. With desktop set, the wanted file is the combined desktop
// archive; otherwise the terminal program's own file.
base::Result<std::optional<Release>> checkPublicRelease(const base::Context& ctx,
                                                        std::string_view currentVersion,
                                                        std::string_view arch, bool desktop);
base::Result<std::optional<Release>> CheckTerminal(const base::Context& ctx,
                                                   std::string_view currentVersion);

// Negative, zero or positive as a is older than, equal to or newer than b.
int comparePublicVersions(std::string_view a, std::string_view b);
// Dotted number lists; a component that is not all digits counts 0.
int compareSemver(std::string_view a, std::string_view b);
bool isCommitHash(std::string_view text);
bool isPublicAssetURL(std::string_view url);
bool isValidTag(std::string_view tag);
bool isValidAssetName(std::string_view name);
// The terminal program's file among a release's assets, or none.
const Asset* FindAsset(const std::vector<Asset>& assets, std::string_view os, std::string_view arch,
                       std::string_view version);
// "Lumect-<version>-linux-<arch>.tar.gz": the combined desktop archive of a release.
std::string DesktopArchiveName(std::string_view tag, std::string_view arch);
// The combined desktop archive among a release's assets, or none.
const Asset* FindDesktopAsset(const std::vector<Asset>& assets, std::string_view tag,
                              std::string_view arch);

}  // namespace lumect::update
