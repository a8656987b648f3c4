/*
 * Keeps a project's notes as one Markdown file per entry, with a Markdown index beside them.
 * Store::WriteEntry checks the header values, creates the folder, settles the file name, writes
 * the file and then rebuilds the index from what is on disk, so text added to the index by hand is
 * lost at the next write. Reading runs through ReadEntry, which checks the name, loads the file
 * and hands the text to ParseEntry; ListEntries does this for each candidate in the folder.
 * LoadAllMemories uses the two index files alone and opens no entry.
 */
#include "memory/memory.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/paths.h"

namespace lumect::memory {

using base::TrimSpace;

namespace {

// Marshal and the message in CheckHeaderValue spell this out by hand, so a change here has to be
// made there too.
constexpr std::string_view kDelimiter = "---";

// A header value is written unquoted on its own line, and the reader ends the header at the first
// "---" anywhere: a value with a line break or "---" would not read back as written.
base::Status CheckHeaderValue(std::string_view field, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return base::Failf("invalid memory {} {}: must be a single line", field, base::Quote(value));
  }
  if (value.find(kDelimiter) != std::string_view::npos) {
    return base::Failf("invalid memory {} {}: must not contain \"---\"", field, base::Quote(value));
  }
  return base::Ok();
}

// Entry and index files are replaced whole, so a reader or a crash never sees half of one; a
// file that is a symbolic link (notes kept in another folder) stays one and its target is
// replaced.
base::Status WriteMemoryFile(const std::string& path, std::string_view text) {
  return base::WriteFileAtomic(path, text, {.newFileMode = 0644, .followSymlinks = true});
}

// Without HOME the result is empty, and ClaudeMemoryDir then yields a relative path.
std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

}  // namespace

namespace internal {

// Lower-cases ASCII letters, keeps digits and turns each run of other characters into one
// underscore: "Use Gofmt!" becomes "use_gofmt_" and, once trimmed, "use_gofmt".
std::string slugify(std::string_view name) {
  std::string slug;
  bool inRun = false;
  auto emit = [&](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(c);
      inRun = false;
    } else if (!inRun) {
      slug.push_back('_');
      inRun = true;
    }
  };
  while (!name.empty()) {
    // Decoding whole code points makes a multi-byte character count once. The loop ends only if
    // each step consumes at least one byte.
    base::DecodedRune r = base::DecodeRune(name);
    name.remove_prefix(static_cast<size_t>(r.size));
    char32_t c = r.rune;
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    // The two letters outside ASCII whose lower case is an ASCII letter.
    if (c == U'\u212A') c = 'k';  // KELVIN SIGN
    if (c == U'\u0130') c = 'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE
    // Anything outside ASCII is passed as NUL, which emit treats as a separator. A bare cast could
    // turn it into a letter: U+0161 cut to eight bits is 0x61, "a".
    emit(c < 0x80 ? static_cast<char>(c) : '\0');
  }
  size_t b = slug.find_first_not_of('_');
  // Reached for an empty name and for one without a usable character, such as "?!...".
  if (b == std::string::npos) return "untitled";
  size_t e = slug.find_last_not_of('_');
  slug = slug.substr(b, e - b + 1);
  // The slug is pure ASCII here, so the cut cannot split a character. As it follows the trim, 59
  // letters, a space and "b" give 61 characters, lose the "b" and end in an underscore.
  if (slug.size() > 60) slug.resize(60);
  return slug;
}

// Names are joined to the store's folder, so this runs before each read or write of an entry. ".."
// is looked for as a substring, which also refuses "x..md".
base::Status validateFilename(std::string_view name) {
  if (name.empty()) return base::Failf("empty filename");
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return base::Failf("invalid filename {}: must not contain path separators or '..'",
                       base::Quote(name));
  }
  if (base::Base(name) != name) return base::Failf("invalid filename {}", base::Quote(name));
  return base::Ok();
}

// The result names a folder on disk: hashing a different spelling of the path, or keeping another
// length, cuts a project off from the notes it already has.
std::string projectHash(std::string_view projectPath) {
  return base::Sha256Hex(projectPath).substr(0, 16);
}

}  // namespace internal

std::string MemoryDir(const std::string& projectPath) {
  return MemoryDir(projectPath, base::Join(config::ConfigDir(), "memory"));
}

std::string MemoryDir(const std::string& projectPath, const std::string& memoryRoot) {
  return base::Join(memoryRoot, internal::projectHash(projectPath));
}

std::string ClaudeMemoryDir(const std::string& projectPath) {
  std::string flat = projectPath;
  std::replace(flat.begin(), flat.end(), '/', '-');
  return base::Join(HomeDir(), ".claude", "projects", flat, "memory");
}

// Only the name is slugified; the type goes in as it stands, so WriteEntry has to validate the
// generated name as well.
std::string FilenameFor(std::string_view type, std::string_view name) {
  return fmt::format("{}_{}.md", type, internal::slugify(name));
}

// Values are written without quoting or escaping, so the caller must have checked them, as
// WriteEntry does.
std::string Entry::Marshal() const {
  return fmt::format("---\nname: {}\ndescription: {}\ntype: {}\n---\n\n{}\n", Name, Description,
                     Type, Content);
}

base::Result<Entry> ParseEntry(std::string_view text) {
  text = TrimSpace(text);
  if (!text.starts_with(kDelimiter)) return base::Failf("missing frontmatter delimiter");
  std::string_view rest = text.substr(kDelimiter.size());
  // The first match closes the header, so a later "---" in the content stays plain text.
  size_t close = rest.find(kDelimiter);
  if (close == std::string_view::npos) return base::Failf("missing closing frontmatter delimiter");
  std::string_view front = TrimSpace(rest.substr(0, close));
  Entry e;
  e.Content = std::string(TrimSpace(rest.substr(close + kDelimiter.size())));
  // Goes line by line; a repeated key overwrites the earlier value, and lines without a colon or
  // with an unknown key are skipped.
  while (!front.empty()) {
    size_t nl = front.find('\n');
    std::string_view line = TrimSpace(front.substr(0, nl));
    front = nl == std::string_view::npos ? std::string_view() : front.substr(nl + 1);
    // Splitting at the first colon lets values contain more of them: "name: Build: make" gives
    // "Build: make".
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, colon));
    std::string value(TrimSpace(line.substr(colon + 1)));
    if (key == "name") {
      e.Name = std::move(value);
    } else if (key == "description") {
      e.Description = std::move(value);
    } else if (key == "type") {
      e.Type = std::move(value);
    }
  }
  if (e.Name.empty()) return base::Failf("frontmatter missing 'name' field");
  if (e.Type.empty()) e.Type = std::string(kTypeProject);
  return e;
}

base::Status WriteIndex(const std::string& path, const std::vector<Entry>& entries) {
  std::string text = "# Memory Index\n\n";
  if (entries.empty()) {
    text += "No memories stored yet.\n";
  } else {
    for (const auto& e : entries) {
      text += fmt::format("- [{}]({}) \u2014 {}\n", e.Filename, e.Filename, e.Description);
    }
  }
  return WriteMemoryFile(path, text);
}

base::Result<std::string> Store::ReadIndex() const {
  auto text = base::ReadFile(base::Join(dir_, kIndexFile));
  if (!text) {
    // Only a missing file counts as an empty index; other failures reach the caller.
    if (base::Is(text.error(), base::ErrorKind::NotFound)) return std::string();
    return base::Fail(text.error());
  }
  return text;
}

base::Result<Entry> Store::ReadEntry(const std::string& filename) const {
  if (auto st = internal::validateFilename(filename); !st) return base::Fail(st.error());
  auto text = base::ReadFile(base::Join(dir_, filename));
  if (!text) return base::Fail(base::Wrapf(text.error(), "reading memory {}", filename));
  auto entry = ParseEntry(*text);
  if (!entry) return base::Fail(base::Wrapf(entry.error(), "parsing memory {}", filename));
  // The name is not part of the file text, so it is filled in from the argument.
  entry->Filename = filename;
  return entry;
}

base::Status Store::WriteEntry(Entry& entry) const {
  if (entry.Name.empty()) return base::Failf("memory entry needs a name");
  // Content needs no such check, because ParseEntry stops looking for the delimiter once the
  // header is closed.
  for (auto [field, value] : {std::pair<std::string_view, std::string_view>{"name", entry.Name},
                              {"description", entry.Description},
                              {"type", entry.Type}}) {
    if (auto st = CheckHeaderValue(field, value); !st) return st;
  }
  if (auto st = base::MkdirAll(dir_, 0755); !st) {
    return base::Fail(base::Wrap(st.error(), "creating memory dir"));
  }
  if (entry.Filename.empty()) entry.Filename = FilenameFor(entry.Type, entry.Name);
  if (auto st = internal::validateFilename(entry.Filename); !st) return st;
  if (auto st = WriteMemoryFile(base::Join(dir_, entry.Filename), entry.Marshal()); !st) {
    return base::Fail(base::Wrapf(st.error(), "writing memory {}", entry.Filename));
  }
  // Must come after the file is in place, since the index is built from the folder. A failure here
  // is returned although the entry itself has been written.
  return rebuildIndex();
}

base::Result<std::vector<Entry>> Store::ListEntries() const {
  std::vector<Entry> out;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return base::Fail(base::Error::FromErrno(errno, "open", dir_));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == kIndexFile || !name.ends_with(".md")) continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not report a type. lstat, like d_type, describes a link itself, so a
    // link is kept as a candidate. If lstat fails the name is kept too, and ReadEntry decides.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::lstat(base::Join(dir_, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order; sorting keeps the index the same from one rebuild to the next.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // One unreadable or damaged file is left out rather than failing the whole list, and with it
    // the index.
    if (auto entry = ReadEntry(name)) out.push_back(std::move(*entry));
  }
  return out;
}

base::Status Store::rebuildIndex() const {
  auto entries = ListEntries();
  if (!entries) return base::Fail(base::Wrap(entries.error(), "listing entries for index"));
  return WriteIndex(base::Join(dir_, kIndexFile), *entries);
}

std::string LoadAllMemories(const std::string& projectPath) {
  std::string own;
  if (auto text = Store(MemoryDir(projectPath)).ReadIndex(); text && !text->empty()) own = *text;
  std::string claude;
  if (auto text = base::ReadFile(base::Join(ClaudeMemoryDir(projectPath), kIndexFile));
      text && !text->empty()) {
    claude = *text;
  }
  // The heading is added only when there is own text before it; the other index alone is returned
  // unchanged.
  if (own.empty()) return claude;
  if (claude.empty()) return own;
  return own + "\n\n## Claude Code Memories\n" + claude;
}

}  // namespace lumect::memory
