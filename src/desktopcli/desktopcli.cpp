#include "desktopcli/desktopcli.h"

#include <sys/stat.h>

#include <filesystem>

namespace lumect::desktopcli {

std::string Bundle(const std::string& executable) {
  namespace fs = std::filesystem;
  fs::path exe(executable);
  fs::path macos = exe.parent_path();
  fs::path contents = macos.parent_path();
  fs::path app = contents.parent_path();
  if (exe.filename() != "lumect-cli" || macos.filename() != "MacOS" ||
      contents.filename() != "Contents" || app.filename() != "Lumect.app") {
    return {};
  }
  struct stat st {};
  if (::stat((macos / "Lumect").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return app.string();
}

}  // namespace lumect::desktopcli
