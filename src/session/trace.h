// Sub-agent traces (the saved transcript of each sub-agent, beside its parent session) and
// compaction snapshots (the messages a compaction dropped), both in the session's companion folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "provider/message.h"
#include "session/session.h"

namespace lumect::session {

// One run of a sub-agent: its first task or a later follow-up.
struct Interaction {
  std::string Task;
  int64_t StartMsgIdx = 0;
  base::Time StartedAt;
  base::Time CompletedAt;  // the zero time while it runs
  std::string Status;
  int64_t ToolCount = 0;
  int64_t CharCount = 0;

  bool operator==(const Interaction&) const = default;
};

struct SubAgentTrace {
  std::string Name;
  std::string Error;
  std::string ID;
  std::string ParentID;
  std::string Task;
  int64_t Depth = 0;
  std::string Status;  // "running", "completed", "interrupted" or "failed"
  base::Time StartedAt;
  base::Time CompletedAt;  // the zero time while no run has ended
  int64_t ToolCount = 0;
  int64_t CharCount = 0;
  double CostUSD = 0;
  std::vector<provider::Message> Messages;
  std::vector<Interaction> Interactions;

  bool operator==(const SubAgentTrace&) const = default;
};

void to_json(base::Json& j, const Interaction& i);
base::Status from_json(const base::Json& j, Interaction& i);
void to_json(base::Json& j, const SubAgentTrace& t);
base::Status from_json(const base::Json& j, SubAgentTrace& t);

inline constexpr std::chrono::milliseconds kTraceDebounce{500};
inline constexpr size_t kCompactionCacheBudget = 32u << 20;

std::string SubAgentTracePath(const Store& store, std::string_view sessionId,
                              std::string_view traceId);
// Writes the trace now; a delayed write of the same trace that is still waiting is dropped.
base::Status SaveSubAgentTrace(const Store& store, std::string_view sessionId,
                               const SubAgentTrace& trace);
// Writes the trace 500 ms after the first delayed save of a quiet period (on the store's clock),
// with the latest copy handed over by then, on a writer thread of its own (never on the clock's
// timer thread). Errors of the delayed write are lost.
void SaveSubAgentTraceDebounced(const Store& store, std::string_view sessionId,
                                const SubAgentTrace& trace);
// All traces of the session, earliest start first; unreadable files are left out.
base::Result<std::vector<SubAgentTrace>> LoadSubAgentTraces(const Store& store,
                                                            std::string_view sessionId);
base::Result<SubAgentTrace> LoadSubAgentTrace(const Store& store, std::string_view sessionId,
                                              std::string_view traceId);

// Closes the traces that a killed process left "running": each trace file names the process that
// wrote it, and a running trace whose writer is gone becomes "interrupted" (its running
// interaction too), completed now. A trace whose writer is alive (another lumect working in the
// same session) stays as it is, and so does one that names no writer. Best effort over every
// session's companion folder; returns how many traces were closed.
size_t InterruptAbandonedSubAgentTraces(const Store& store);

// Archives messages under a fresh 32-hex-digit reference, atomically, mode 0600.
base::Result<std::string> SaveCompaction(const Store& store, std::string_view sessionId,
                                         const std::vector<provider::Message>& messages);
// Reads a snapshot back through the process-wide cache (32 MiB of file bytes, emptied wholesale
// when full); the caller gets its own copy.
base::Result<std::vector<provider::Message>> ReadCompaction(const Store& store,
                                                            std::string_view sessionId,
                                                            std::string_view ref);

// The history as the desktop shows and exports it: each compaction marker that names a snapshot
// is preceded by the snapshot's messages (markers inside them expanded in turn, each snapshot
// once, so a snapshot naming itself or an earlier one ends). A snapshot that cannot be read
// shows as the system message "Earlier transcript segment is unavailable.". A marker message is
// cut to the content it had when marked; text appended after that (the next prompt) follows as a
// user message of its own. Reads only; nothing stored changes.
std::vector<provider::Message> DisplayMessages(const Store& store, std::string_view conversationId,
                                               const std::vector<provider::Message>& messages);
// For a fork made from such a displayed history: everything before the last marker (less the
// system messages, and with the markers in it no longer naming a snapshot) goes into a new
// snapshot of the record's own id, and the record keeps the first system message, the marker
// (now naming the new snapshot) and what follows it. Without a marker the record is left alone.
// A failed snapshot write is returned and leaves the record as it was; the record is not saved.
base::Status PreserveForkCompactions(const Store& store, Session& session,
                                     const std::vector<provider::Message>& messages);

// The same on the store of the state folder.
inline base::Status SaveSubAgentTrace(std::string_view sessionId, const SubAgentTrace& trace) {
  return SaveSubAgentTrace(Store::Default(), sessionId, trace);
}
inline void SaveSubAgentTraceDebounced(std::string_view sessionId, const SubAgentTrace& trace) {
  SaveSubAgentTraceDebounced(Store::Default(), sessionId, trace);
}
inline base::Result<std::vector<SubAgentTrace>> LoadSubAgentTraces(std::string_view sessionId) {
  return LoadSubAgentTraces(Store::Default(), sessionId);
}
inline base::Result<SubAgentTrace> LoadSubAgentTrace(std::string_view sessionId,
                                                     std::string_view traceId) {
  return LoadSubAgentTrace(Store::Default(), sessionId, traceId);
}
inline base::Result<std::string> SaveCompaction(std::string_view sessionId,
                                                const std::vector<provider::Message>& messages) {
  return SaveCompaction(Store::Default(), sessionId, messages);
}
inline base::Result<std::vector<provider::Message>> ReadCompaction(std::string_view sessionId,
                                                                   std::string_view ref) {
  return ReadCompaction(Store::Default(), sessionId, ref);
}

inline std::vector<provider::Message> DisplayMessages(
    std::string_view conversationId, const std::vector<provider::Message>& messages) {
  return DisplayMessages(Store::Default(), conversationId, messages);
}
inline base::Status PreserveForkCompactions(Session& session,
                                            const std::vector<provider::Message>& messages) {
  return PreserveForkCompactions(Store::Default(), session, messages);
}

namespace detail {
// For tests: how many snapshot files were read and parsed so far, the cache's byte total and
// entry count, and emptying it.
size_t CompactionFileReads();
size_t CompactionCacheBytes();
size_t CompactionCacheEntries();
void ResetCompactionCache();
// For tests: a smaller budget than 32 MiB; returns the previous one.
size_t SetCompactionCacheBudget(size_t bytes);
// For tests: how many trace files were written so far.
size_t TraceWrites();
// For tests: waits until the delayed writes that fell due so far are done.
void WaitForDelayedTraceWrites();
// For tests: called on the writing thread just before each delayed write (empty: none).
void SetDelayedTraceWriteHook(std::function<void()> hook);
}  // namespace detail

}  // namespace lumect::session
