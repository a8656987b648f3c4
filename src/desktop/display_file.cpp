// Files shown inline in the transcript (images, PDF, video), handed to the page as data URLs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <utility>

#include "base/encoding.h"
#include "base/file.h"
#include "base/quote.h"
#include "desktop/app.h"

namespace lumect::desktop {
namespace {

struct DisplayType {
  std::string_view extension;
  std::string_view mediaType;
};

constexpr std::array<DisplayType, 10> kDisplayTypes = {{
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
    {".pdf", "application/pdf"},
    {".mp4", "video/mp4"},
    {".m4v", "video/mp4"},
    {".webm", "video/webm"},
    {".mov", "video/quicktime"},
}};

}  // namespace

// The type is settled from the name alone, before the file system is asked about the file. The
// size is checked next, so a file already over kMaxDisplayFileBytes is refused without being read.
base::Result<std::string> ReadFileForDisplay(std::string_view given) {
  std::string path(given);
  if (!path.starts_with('/')) {
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      return base::Fail(base::Error::FromErrno(errno, "getwd"));
    }
    // getcwd ends the name with a NUL inside the 4096-byte buffer; without this cut the unused
    // rest would stay between the folder and the appended name.
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    path = cwd + "/" + path;
  }
  std::string_view name = path;
  // Only the last component is searched for a dot: "/a.b/readme" has no extension, rather than
  // ".b/readme".
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string ext;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) ext = name.substr(dot);
  // The table is in lower case, so ".JPG" has to become ".jpg" to match. Taking unsigned char
  // keeps tolower defined for bytes above 127.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto type = std::find_if(kDisplayTypes.begin(), kDisplayTypes.end(),
                           [&](const DisplayType& t) { return t.extension == ext; });
  if (ext.empty() || type == kDisplayTypes.end()) {
    return base::Failf("unsupported extension {}", base::Quote(ext));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return base::Fail(base::Error::FromErrno(errno, "stat", path));
  if (st.st_size > kMaxDisplayFileBytes) {
    return base::Failf("file too large ({} bytes)", static_cast<int64_t>(st.st_size));
  }
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(std::move(data.error()));
  return "data:" + std::string(type->mediaType) + ";base64," + base::Base64Encode(*data);
}

}  // namespace lumect::desktop
