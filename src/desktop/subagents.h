// The caches behind the sub-agent list and the journey map of a conversation: parsed trace files
// while they are unchanged, and the display labels that the `delegate` calls gave each sub-agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "session/trace.h"

namespace lumect::desktop {

// A file as a status query saw it; unset when the query failed.
struct fileState {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeNanos = 0;

  bool operator==(const fileState&) const = default;
};

// The state of a path, or the query's error.
base::Result<fileState> statFile(const std::string& path);

// Both states known and naming the same unchanged file.
bool sameLabelSource(const std::optional<fileState>& a, const std::optional<fileState>& b);

struct subagentLabel {
  std::string name;
  std::string parent;  // the sub-agent whose messages hold the call; empty for the conversation
};

struct subagentLabelCache {
  std::map<std::string, subagentLabel> labels;
  // By sub-agent id for a trace file, "" for the conversation's session file.
  std::map<std::string, fileState> scanned;
};

struct cachedGUITrace {
  fileState info;
  std::shared_ptr<const session::SubAgentTrace> trace;
  std::chrono::steady_clock::time_point used;
};

inline constexpr size_t kTraceCacheEntries = 32;
inline constexpr int64_t kTraceCacheBytes = 16 * 1024 * 1024;
inline constexpr size_t kLabelCacheConversations = 32;
inline constexpr size_t kSubagentNameLimit = 60;

// Whether the id may name a trace or a conversation: one path element, not "." or "..".
bool validTraceID(std::string_view id);

// The first limit code points of the text followed by "…" when it is longer.
std::string cutRunes(std::string_view text, size_t limit);

}  // namespace lumect::desktop
