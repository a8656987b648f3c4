// Project memory: notes the model keeps across conversations, one small Markdown file per entry
// in a folder per project, with a Markdown index (MEMORY.md) that the system prompt includes.
//
// An entry file is
//   ---
//   name: <name>
//   description: <description>
//   type: <type>
//   ---
//
//   <content>
// read and written without a YAML reader. Files are replaced atomically (mode 0644 when new; a
// symbolic link is written through to its target); there is no locking, so two writers at once
// can leave an index that misses one entry until the next write.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumect::memory {

// The kind of memory: "user", "feedback", "project" or "reference"; an entry read without one is
// "project".
using Type = std::string;
inline constexpr std::string_view kTypeProject = "project";

inline constexpr std::string_view kIndexFile = "MEMORY.md";

struct Entry {
  std::string Name;         // required
  std::string Description;  // one line, shown in the index
  memory::Type Type;
  std::string Content;
  std::string Filename;  // inside the memory folder; not stored in the file

  // The file text.
  std::string Marshal() const;

  bool operator==(const Entry&) const = default;
};

// The memory folder of a project: the first 8 bytes of the SHA-256 of the path as given, in hex,
// inside memoryRoot, by default the folder "memory" of the configuration folder.
std::string MemoryDir(const std::string& projectPath);
std::string MemoryDir(const std::string& projectPath, const std::string& memoryRoot);
// The Claude Code tool's memory folder of the project: ~/.claude/projects/<path with "/" as
// "-">/memory. Only its MEMORY.md is read.
std::string ClaudeMemoryDir(const std::string& projectPath);
// "<type>_<slug of name>.md".
std::string FilenameFor(std::string_view type, std::string_view name);
base::Result<Entry> ParseEntry(std::string_view text);
// Writes the index of the entries to path.
base::Status WriteIndex(const std::string& path, const std::vector<Entry>& entries);
// The own index, then the Claude Code one under a heading; empty when there is neither.
// Failures are never reported.
std::string LoadAllMemories(const std::string& projectPath);

// One project's memory folder.
class Store {
 public:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  // The store of the project's MemoryDir.
  static Store ForProject(const std::string& projectPath) { return Store(MemoryDir(projectPath)); }

  const std::string& Dir() const { return dir_; }

  // MEMORY.md; a missing index is empty.
  base::Result<std::string> ReadIndex() const;
  base::Result<Entry> ReadEntry(const std::string& filename) const;
  // Writes the entry (naming it with FilenameFor when Filename is empty; the caller's entry keeps
  // the name) and rebuilds the index. An entry without a name, or whose name, description or type
  // holds a line break or "---", is refused before anything is written: its header could not be
  // read back as written.
  base::Status WriteEntry(Entry& entry) const;
  // The entries that parse, by file name.
  base::Result<std::vector<Entry>> ListEntries() const;

 private:
  base::Status rebuildIndex() const;

  std::string dir_;
};

namespace internal {
std::string slugify(std::string_view name);
base::Status validateFilename(std::string_view name);
std::string projectHash(std::string_view projectPath);
}  // namespace internal

}  // namespace lumect::memory
