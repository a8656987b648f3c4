// A release site for tests: the scripted HTTP server behind an HTTPS front with its own
// certificate authority, and the environment pointing the feed's host and certificates at it.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "tests/support/http_server.h"
#include "tests/support/https_front.h"
#include "tests/support/scoped_env.h"
#include "update/release.h"

namespace lumect::update {

class FeedSite {
 public:
  FeedSite() {
    http_.Start();
    https_ = std::make_unique<testsupport::HttpsFront>(http_.Port());
    host_.emplace(std::string(kReleaseHostEnv), https_->Host());
    ca_.emplace(std::string(kReleaseCaBundleEnv), https_->CaFile());
  }

  testsupport::HttpServer& Http() { return http_; }
  std::string Host() const { return https_->Host(); }
  std::string HttpsUrl(std::string_view path) const { return https_->Url(path); }
  const std::string& CaFile() const { return https_->CaFile(); }

  void SetFeed(std::string json) {
    http_.On("GET", "/releases/updates.json", [json = std::move(json)](const auto&) {
      return testsupport::ScriptedResponse::Json(200, json);
    });
  }
  // Serves content as a release file and returns its feed record.
  std::string Serve(std::string_view tag, std::string_view name, std::string content) {
    std::string record = fmt::format(R"({{"name":"{}","sha256":"{}","size":{}}})", name,
                                     base::Sha256Hex(content), content.size());
    http_.On("GET", fmt::format("/releases/{}/{}", tag, name), [content](const auto&) {
      return testsupport::ScriptedResponse::Text(200, content, "application/octet-stream");
    });
    return record;
  }
  // The asset the check would build for a served file.
  Asset AssetFor(std::string_view tag, std::string_view name, const std::string& content) const {
    std::string url = https_->Url(fmt::format("/releases/{}/{}", tag, name));
    return {std::string(name), url, url, "sha256:" + base::Sha256Hex(content),
            static_cast<int64_t>(content.size())};
  }

 private:
  testsupport::HttpServer http_;
  std::unique_ptr<testsupport::HttpsFront> https_;
  std::optional<testsupport::ScopedEnv> host_;
  std::optional<testsupport::ScopedEnv> ca_;
};

// One feed entry.
inline std::string FeedEntry(std::string_view tag, std::string_view published,
                             std::string_view files, std::string_view ancestors = "[]") {
  return fmt::format(R"({{"tag":"{}","publishedAt":"{}","ancestors":{},"files":[{}]}})", tag,
                     published, ancestors, files);
}

inline std::string FileRecord(
    std::string_view name, int64_t size = 10,
    std::string_view sha =
        std::string_view("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")) {
  return fmt::format(R"({{"name":"{}","sha256":"{}","size":{}}})", name, sha, size);
}

}  // namespace lumect::update
