// Lexical path handling for POSIX paths with Go's path/filepath semantics. Nothing here touches
// the file system except Abs (which reads the working folder) and ExpandHome (which reads HOME).
#pragma once

#include <concepts>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace lumect::base {

// The shortest equivalent path: repeated slashes collapse, "." elements go, "x/.." pairs go,
// ".." at the root goes, no trailing slash; "" becomes ".".
std::string Clean(std::string_view path);

// The non-empty elements of a slash-separated path ("/a//b/" gives "a" and "b").
std::vector<std::string> Elements(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string JoinPaths(std::span<const std::string_view> elems);
std::string JoinPaths(const std::vector<std::string>& elems);
template <typename... Parts>
requires(std::convertible_to<const Parts&, std::string_view>&&...) std::string
    Join(const Parts&... parts) {
  const std::string_view elems[] = {std::string_view(parts)..., std::string_view()};
  return JoinPaths(std::span<const std::string_view>(elems, sizeof...(Parts)));
}

// A relative path that joined to base gives target, lexically. Fails with
// "Rel: can't make <target> relative to <base>" when one is absolute and the other is not, or
// when the answer would need to know what ".." in base stands for.
Result<std::string> Rel(std::string_view base, std::string_view target);

// The last element, trailing slashes ignored: "a/b/" gives "b", "" gives ".", "///" gives "/".
std::string Base(std::string_view path);
// All but the last element, cleaned: "a/b" gives "a", "a" gives ".", "/a" gives "/".
std::string Dir(std::string_view path);
// Splits after the last slash: {"a/b/", "c"} for "a/b/c"; dir + file == path.
std::pair<std::string, std::string> Split(std::string_view path);
// The extension of the last element from its last dot: ".gz" for "a.tar.gz", "" for none.
std::string Ext(std::string_view path);
bool IsAbs(std::string_view path);
// The path made absolute against the working folder, cleaned.
Result<std::string> Abs(std::string_view path);

// "~" becomes HOME and "~/x" becomes HOME joined with "x"; anything else ("~user", "a/~")
// is returned unchanged, as is every path when HOME is unset or empty.
std::string ExpandHome(std::string_view path);
// The user's home folder: $HOME, else the password database's entry; "" when neither is known.
std::string HomeDir();

// Whether path is root or lies below it, compared lexically after cleaning both ("/a/bc" is not
// within "/a/b"). An absolute path is never within a relative root, nor the other way round.
bool IsWithin(std::string_view root, std::string_view path);

}  // namespace lumect::base
