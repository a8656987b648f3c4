/*
 * Finds files by pattern: braces are expanded into plain patterns, each of these is split at its
 * slashes, and a walk from "/" matches one path element per level. All the expanded patterns are
 * checked before the disk is touched, and they share one result list and one set, so a path found
 * twice is kept once. The tool joins the pattern to the search folder, filters the matches through
 * the environment's path rules, sorts them and prints them relative to that folder.
 */
#include "tools/glob_tool.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/glob.h"
#include "base/path.h"
#include "tools/environment.h"
#include "tools/read_file.h"

namespace lumect::tools {

namespace {

// Shared by unclosed braces and malformed elements, so both give the caller the same message and
// error kind.
base::Error BadPattern() {
  return base::Error("syntax error in pattern", base::ErrorKind::Invalid);
}

// The position of the "}" closing the group that opens at open, and the positions of its
// top-level commas; npos when the group is not closed.
size_t CloseBrace(std::string_view p, size_t open, std::vector<size_t>& commas) {
  // The first character read is the "{" at open, which raises the depth to 1. In "{a,{b,c}}" the
  // comma at 2 is recorded, the one at 5 is skipped at depth 2, and 8 is returned.
  int depth = 0;
  bool inClass = false;
  for (size_t i = open; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      // An escaped character has no special meaning, so it is skipped whatever it is.
      ++i;
    } else if (inClass) {
      if (c == ']') inClass = false;
    } else if (c == '[') {
      inClass = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return i;
    } else if (c == ',' && depth == 1) {
      commas.push_back(i);
    }
  }
  return std::string_view::npos;
}

// Expands the first group and calls itself on each resulting text, which takes care of nested and
// later groups: "{a,b}.{c,d}" gives a.c, a.d, b.c, b.d. The number of patterns is thus the product
// of the group sizes. After a failure, out may hold part of the result.
base::Status Expand(std::string_view p, std::vector<std::string>& out) {
  bool inClass = false;
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    // Inside a character class a brace is an ordinary character, so "[{]" opens no group.
    if (inClass) {
      if (c == ']') inClass = false;
      continue;
    }
    if (c == '[') {
      inClass = true;
      continue;
    }
    if (c != '{') continue;
    std::vector<size_t> commas;
    const size_t close = CloseBrace(p, i, commas);
    if (close == std::string_view::npos) return base::Fail(BadPattern());
    const std::string_view prefix = p.substr(0, i);
    const std::string_view suffix = p.substr(close + 1);
    size_t from = i + 1;
    // Treating the closing brace as a last separator lets one loop handle the final alternative
    // too. An empty alternative is kept: "a{,b}" gives "a" and "ab".
    commas.push_back(close);
    for (size_t end : commas) {
      std::string alt(prefix);
      alt.append(p.substr(from, end - from));
      alt.append(suffix);
      if (auto s = Expand(alt, out); !s) return s;
      from = end + 1;
    }
    return base::Ok();
  }
  // No group is left, so the text is a finished pattern. A "}" without an opening brace gets here
  // unchanged.
  out.emplace_back(p);
  return base::Ok();
}

// The backslash counts as well: an element with an escape has to go through the matcher, since
// looking it up literally would search for a name containing the backslash.
bool HasMeta(std::string_view element) {
  return element.find_first_of("*?[\\") != std::string_view::npos;
}

// Adds a slash only where none is present, so "/" and "etc" give "/etc" and not "//etc".
std::string Child(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

struct Entry {
  std::string name;
  bool dir = false;   // a real folder
  bool link = false;  // a symbolic link
};

// A folder that cannot be opened yields an empty list, so the walk passes over it instead of
// failing. Sorting makes the order of results independent of the file system.
std::vector<Entry> ReadDir(const std::string& dir) {
  std::vector<Entry> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry entry{std::string(name)};
    unsigned char type = e->d_type;
    // Some file systems do not report a type with the entry. lstat then supplies it without
    // following links; everything that is neither a folder nor a link is treated as a plain file,
    // as the walk needs no finer distinction.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(Child(dir, name).c_str(), &st) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    entry.dir = type == DT_DIR;
    entry.link = type == DT_LNK;
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// Follows links, so a link to a folder counts as one, and a dangling link does not.
bool IsDirFollowing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Matches one split pattern, one element per folder level. The list and the set belong to the
// caller and must outlive the walker; sharing them is what removes duplicates across patterns.
class Walker {
 public:
  Walker(std::vector<std::string> elements, std::vector<std::string>& out,
         std::set<std::string>& seen)
      : elems_(std::move(elements)), out_(out), seen_(seen) {}

  // dir exists and is a folder, or idx is past the last element and dir exists.
  void Walk(const std::string& dir, size_t idx, const std::vector<Entry>* listing = nullptr) {
    if (idx == elems_.size()) {
      Emit(dir);
      return;
    }
    const std::string& elem = elems_[idx];
    const bool last = idx + 1 == elems_.size();
    if (elem == "**") {
      std::vector<Entry> own;
      // A listing passed in describes this same folder, which spares a second read when "**" hands
      // its folder to the next element. A list read here stays alive through the calls that use
      // it.
      if (listing == nullptr) {
        own = ReadDir(dir);
        listing = &own;
      }
      // No folder at all: what follows is matched right here.
      Walk(dir, idx + 1, listing);
      for (const Entry& e : *listing) {
        const std::string child = Child(dir, e.name);
        if (e.dir) {
          Walk(child, idx);
        } else if (last) {
          Emit(child);
        }
      }
      return;
    }
    // A literal name is looked up directly, without listing the folder, so this also works where a
    // folder may be entered but not listed.
    if (!HasMeta(elem)) {
      const std::string child = Child(dir, elem);
      if (last) {
        struct stat st {};
        // lstat accepts a dangling link as a match, because the name itself exists.
        if (::lstat(child.c_str(), &st) == 0) Emit(child);
      } else if (IsDirFollowing(child)) {
        Walk(child, idx + 1);
      }
      return;
    }
    std::vector<Entry> own;
    if (listing == nullptr) {
      own = ReadDir(dir);
      listing = &own;
    }
    for (const Entry& e : *listing) {
      if (!base::GlobMatch(elem, e.name).value_or(false)) continue;
      const std::string child = Child(dir, e.name);
      if (last) {
        // As the last element, a match is reported whatever its kind. Earlier elements have to
        // lead to a folder, and here, unlike under "**", links to folders are followed.
        Emit(child);
      } else if (e.dir || (e.link && IsDirFollowing(child))) {
        Walk(child, idx + 1);
      }
    }
  }

 private:
  // The set's insert reports whether the path is new, so the first find fixes its position and
  // later ones are dropped, as with "{a,*}" in a folder holding "a".
  void Emit(const std::string& path) {
    if (seen_.insert(path).second) out_.push_back(path);
  }

  std::vector<std::string> elems_;
  std::vector<std::string>& out_;
  std::set<std::string>& seen_;
};

}  // namespace

base::Result<std::vector<std::string>> ExpandBraces(std::string_view pattern) {
  std::vector<std::string> out;
  if (auto s = Expand(pattern, out); !s) return base::Fail(s.error());
  return out;
}

base::Result<std::vector<std::string>> GlobPaths(std::string_view pattern) {
  // Braces are expanded before the split at slashes, so an alternative may span levels: "/{a/b,c}"
  // gives /a/b and /c.
  auto patterns = ExpandBraces(pattern);
  if (!patterns) return base::Fail(patterns.error());
  std::vector<std::vector<std::string>> split;
  for (const std::string& p : *patterns) {
    if (!base::IsAbs(p)) return base::Failf("pattern must be absolute: {}", p);
    split.push_back(base::Elements(base::Clean(p)));
    for (const std::string& elem : split.back()) {
      // Matching against an empty name serves only to reveal a syntax error; whether it matches is
      // ignored. The walk can then treat a failed match as no match.
      if (HasMeta(elem) && !base::GlobMatch(elem, "").has_value()) return base::Fail(BadPattern());
    }
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& elems : split) {
    Walker walker(std::move(elems), out, seen);
    walker.Walk("/", 0);
  }
  return out;
}

std::string GlobTool::Description() const {
  return "Find files by name/path pattern. Returns one matching file path per line.\n\n- Use ** "
         "for recursive matching: \"**/*.go\", \"src/**/*.{ts,tsx}\"\n- Add directory prefixes "
         "to narrow scope: \"internal/tui/*.go\" instead of \"**/*.go\"";
}

std::vector<Param> GlobTool::Params() const {
  return {
      {.Name = "pattern",
       .Type = ParamType::String,
       .Description = "Glob pattern (e.g. '**/*.go', 'src/*.ts')",
       .Required = true},
      {.Name = "path",
       .Type = ParamType::String,
       .Description = "Directory to search in (defaults to working directory)"},
      {.Name = "sort",
       .Type = ParamType::String,
       .Description = "Sort order: 'mtime' (default, most recent first) or 'name' (alphabetical)"},
  };
}

base::Result<ResultPtr> GlobTool::Run(const base::Context&, Environment& env, const Args& args) {
  const std::string pattern = StringArg(args, "pattern").value_or("");
  if (pattern.empty()) return base::Failf("pattern is required");
  std::string folder = env.WorkingDir();
  if (auto p = StringArg(args, "path"); p && !p->empty()) folder = resolvePath(*p, folder);
  // The folder is checked before anything is listed, so a forbidden one gives an error instead of
  // an empty result.
  if (!env.IsPathAllowed(folder)) return base::Failf("path not allowed: {}", folder);

  auto found = GlobPaths(base::Join(folder, pattern));
  if (!found) return base::Fail(base::Wrap(found.error(), "glob"));
  std::vector<std::string> matches;
  matches.reserve(found->size());
  for (auto& m : *found) {
    // Checked again for each match, because ".." in the pattern or a link on the way can lead out
    // of the folder approved above.
    if (env.IsPathAllowed(m)) matches.push_back(std::move(m));
  }
  // Finding nothing is a normal result, and matches dropped by the filter look the same as none at
  // all.
  if (matches.empty()) return TextOf("No matches found");

  const std::string order = StringArg(args, "sort").value_or("");
  // Newest first is also the default for a missing or empty value. A value other than "mtime" or
  // "name" leaves the matches in walk order.
  if (order.empty() || order == "mtime") {
    std::vector<std::pair<std::string, struct timespec>> dated;
    std::vector<std::string> undated;
    for (auto& m : matches) {
      struct stat st {};
      // stat follows links, so a link is dated by its target. Where that fails, as for a dangling
      // link, the path is kept and placed after all dated ones.
      if (::stat(m.c_str(), &st) == 0) {
        dated.emplace_back(std::move(m), st.st_mtim);
      } else {
        undated.push_back(std::move(m));
      }
    }
    // Seconds decide first, then nanoseconds. The sort is stable, so files with equal times stay
    // in walk order.
    std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) {
      if (a.second.tv_sec != b.second.tv_sec) return a.second.tv_sec > b.second.tv_sec;
      return a.second.tv_nsec > b.second.tv_nsec;
    });
    // The strings were moved into the two lists, so what remains here are emptied shells to be
    // cleared before refilling.
    matches.clear();
    for (auto& d : dated) matches.push_back(std::move(d.first));
    for (auto& u : undated) matches.push_back(std::move(u));
  } else if (order == "name") {
    std::sort(matches.begin(), matches.end());
  }

  std::string out;
  for (const auto& m : matches) {
    // Falls back to the full path when no relative one can be formed.
    auto rel = base::Rel(folder, m);
    out += rel ? *rel : m;
    out += '\n';
  }
  return TextOf(std::move(out));
}

}  // namespace lumect::tools
