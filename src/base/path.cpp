/*
 * Works on paths as text, with Clean at the centre: joining, Dir, Rel, Abs and IsWithin bring
 * paths to its normal form, so that equal paths have equal text and can be compared or cut by
 * position. Outside state comes in at a few points: Abs asks for the working folder, and
 * ExpandHome and HomeDir read the environment, HomeDir falling back to the password database.
 */
#include "base/path.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace lumect::base {

std::vector<std::string> Elements(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  // The bound includes path.size() because i may land there after a trailing slash; that pass
  // finds an empty element and moves i past the end. "." and ".." are kept as ordinary elements.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Reads the path once, building the result in out and cutting it back at "..": "abc/def/../ghi"
// grows to "abc/def", shrinks to "abc" and ends as "abc/ghi".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // dotdot is where ".." may no longer remove an element: after the root or leading ".."s.
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // Reading path[r + 1] in the test above is in range, because a "." at the very end was taken
      // by the branch before.
      r += 2;
      if (out.size() > dotdot) {
        // Cuts back to the slash before the last element, or to dotdot if there is none: "a/b"
        // becomes "a", "a" becomes empty, and "/a" keeps its root slash.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path has nothing left to remove, so the ".." stays and dotdot moves past it;
        // a later ".." then can't cancel it. A rooted path drops it instead.
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // The slash goes in before an element, not after it, so the result never ends in one except
      // as the root.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPaths(std::span<const std::string_view> elems) {
  // Leading empty elements must be skipped, or {"", "b"} would join to "/b" and turn absolute.
  // Later ones only double a slash, which Clean collapses.
  std::size_t first = 0;
  while (first < elems.size() && elems[first].empty()) ++first;
  // Returned here because Clean would turn "" into ".".
  if (first == elems.size()) return "";
  std::string joined;
  for (std::size_t i = first; i < elems.size(); ++i) {
    if (i > first) joined.push_back('/');
    joined.append(elems[i]);
  }
  return Clean(joined);
}

std::string JoinPaths(const std::vector<std::string>& elems) {
  std::vector<std::string_view> views(elems.begin(), elems.end());
  return JoinPaths(std::span<const std::string_view>(views));
}

Result<std::string> Rel(std::string_view basePath, std::string_view targPath) {
  std::string base = Clean(basePath);
  const std::string targ = Clean(targPath);
  if (targ == base) return std::string(".");
  // An empty base has no elements to climb out of, so the whole target is the answer.
  if (base == ".") base.clear();
  auto cannot = [&] {
    // The message shows both paths as the caller gave them, not cleaned.
    return Fail(Error(fmt::format("Rel: can't make {} relative to {}", targPath, basePath),
                      ErrorKind::Invalid));
  };
  const bool baseSlashed = !base.empty() && base[0] == '/';
  const bool targSlashed = !targ.empty() && targ[0] == '/';
  if (baseSlashed != targSlashed) return cannot();
  // Move base[b0:bi] and targ[t0:ti] to the first elements that differ.
  const std::size_t bl = base.size(), tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // Compares whole elements, so "cd" and "cde" differ. The loop must end: equal paths returned
    // above, so at some element one path differs or has run out.
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // What ".." in base stands for is unknown lexically.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    // Elements of base are left: go up past each before going down into target.
    std::string out = "..";
    // One ".." for the first element left and one more for each slash. From "/a/b/c" to "/a/c/d",
    // "b/c" is left, giving "../..", and the target's rest makes it "../../c/d".
    for (std::size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') out += "/..";
    }
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the cut so that "/a" gives "/"; without it Clean would get "" and return
  // ".".
  return Clean(path.substr(0, slash + 1));
}

std::pair<std::string, std::string> Split(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t at = slash == std::string_view::npos ? 0 : slash + 1;
  return {std::string(path.substr(0, at)), std::string(path.substr(at))};
}

std::string Ext(std::string_view path) {
  // Stopping at the slash keeps a folder's dot out of it: "a.d/b" has no extension.
  for (std::size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) {
  return !path.empty() && path[0] == '/';
}

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  std::string cwd(256, '\0');
  // ERANGE means the buffer is too small, so it doubles and tries again; other errors are
  // returned.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Fail(Error::FromErrno(errno, "getwd"));
    cwd.resize(cwd.size() * 2);
  }
  // Drops the unused NULs after the text, which would otherwise end up inside the joined path.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return Join(cwd, path);
}

std::string ExpandHome(std::string_view path) {
  if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) {
    return std::string(path);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::string(path);
  if (path.size() == 1) return home;
  return Join(std::string_view(home), path.substr(2));
}

std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  passwd pw{};
  passwd* result = nullptr;
  char buf[4096];
  // A user without an entry gives return value 0 and a null result, so both are tested. The
  // strings lie in buf, and the return copies the folder out of it.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return result->pw_dir;
  }
  return {};
}

bool IsWithin(std::string_view root, std::string_view path) {
  const std::string r = Clean(root);
  const std::string p = Clean(path);
  if (IsAbs(r) != IsAbs(p)) return false;
  if (p == r) return true;
  // The root already ends in a slash, so the test for a slash after the prefix would fail for
  // "/x".
  if (r == "/") return true;
  // In a cleaned relative path ".." can stand only at the front, so looking at the start is
  // enough. A name such as "..x" still counts as inside.
  if (r == ".") return p != ".." && !p.starts_with("../");
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

}  // namespace lumect::base
