// Small helpers shared by the file tools' tests.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tools/tool.h"

namespace lumect::tools::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "filetools-XXXXXX").string();
    const char* made = ::mkdtemp(tmpl.data());
    path_ = made != nullptr ? made : "";
    // Canonical, so paths compared with the tools' answers match even when /tmp is a link.
    path_ = std::filesystem::canonical(path_).string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

inline void WriteText(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline Args MakeArgs(std::string_view json) {
  auto args = ParseArgs(json);
  EXPECT_TRUE(args.has_value()) << json;
  return args.value_or(Args{});
}

inline std::string TextOfResult(const base::Result<ResultPtr>& result) {
  if (!result) return "error: " + result.error().Text();
  return *result ? (*result)->String() : std::string();
}

inline std::string ErrorText(const base::Result<ResultPtr>& result) {
  return result ? std::string("(no error)") : result.error().Text();
}

}  // namespace lumect::tools::testing
