#include "cmd/lumect/working_dir.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/path.h"
#include "base/quote.h"

namespace lumect::cli {

base::Result<std::string> resolveWorkingDir(const std::string& cwdFlag) {
  if (cwdFlag.empty()) return base::Abs(".");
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
