#include "cmd/lumect/working_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/path.h"
#include "base/quote.h"

namespace lumect::cli {

base::Result<std::string> resolveWorkingDir(const std::string& cwdFlag) {
  if (cwdFlag.empty()) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      return base::Fail(base::Error::FromErrno(errno, "getwd", ""));
    }
    return std::string(buf);
  }
  auto abs = base::Abs(cwdFlag);
  if (!abs) return base::Fail(base::Wrap(abs.error(), "invalid --cwd path"));
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) return base::Failf("--cwd directory does not exist: {}", *abs);
    return base::Fail(base::Wrapf(base::Error::FromErrno(e, "stat", *abs), "checking --cwd path {}",
                                  base::Quote(*abs)));
  }
  if (!S_ISDIR(st.st_mode)) return base::Failf("--cwd must be a directory: {}", *abs);
  return *abs;
}

}  // namespace lumect::cli
