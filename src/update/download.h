// Fetching a release file, proving it is the file the feed describes (exact size and SHA-256
// digest), and taking the executable or the application bundle out of it without letting a
// crafted archive write outside its destination or without bound.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/release.h"

namespace lumect::base {
class Context;
class Sha256Hasher;
}  // namespace lumect::base

namespace lumect::update {

// Receives every downloaded byte before the digest is known: what it wrote is unverified until
// the download returns without error, and must be discarded otherwise.
using Writer = std::function<base::Status(std::string_view)>;

// DownloadDesktop without a deadline of its own.
base::Status DownloadAsset(const Asset& asset, const Writer& out);
base::Status DownloadDesktop(const base::Context& ctx, const Asset& asset, const Writer& out);
base::Status verifyDigest(std::string_view digest, base::Sha256Hasher& state);

// The path of the executable inside the downloaded file: a new temporary file beside it for an
// archive, the download itself otherwise.
base::Result<std::string> ExtractBinary(const std::string& path, std::string_view assetName);
// Extracts the desktop archive (a gzip-compressed tar of the folder "Lumect") into dest and
// returns the path of its "Lumect".
base::Result<std::string> ExtractDesktop(const base::Context& ctx, const std::string& archive,
                                         const std::string& dest);

}  // namespace lumect::update
