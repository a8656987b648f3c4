/*
 * Makes, saves and finds forks: new sessions that continue from a copy of another session's
 * messages. NewConversationFork only builds the record in memory; it reaches the disk when
 * SaveFork writes it to the forks folder, apart from the ordinary sessions. LoadFork finds it
 * again by the start of its file name and insists on a single match.
 */
#include <algorithm>
#include <filesystem>

#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"
#include "session/session.h"

namespace lumect::session {

Session NewConversationFork(const Store& store, const Session& parent,
                            const std::vector<provider::Message>& messages,
                            const base::RawJson& items, int64_t turn) {
  // New draws a fresh ID. Title, summary and token totals of the parent are not carried over.
  Session fork = store.New(parent.Provider, parent.Model, parent.Directory);
  fork.SetMessages(messages);
  fork.RawItems = items;
  fork.Worktree = parent.Worktree;
  fork.Sandbox = parent.Sandbox;
  fork.OriginalDir = parent.OriginalDir;
  fork.ForkedFrom = parent.ID;
  fork.ForkedThroughTurn = turn;
  return fork;
}

Session NewConversationFork(const Session& parent, const std::vector<provider::Message>& messages,
                            const base::RawJson& items, int64_t turn) {
  return NewConversationFork(Store::Default(), parent, messages, items, turn);
}

base::Status Store::SaveFork(Session& s) const {
  if (auto st = base::MkdirAll(forksDir_, 0755); !st) {
    return base::Fail(base::Wrap(st.error(), "creating forks dir"));
  }
  // Also changes the caller's record. Unlike Store::save, this takes over no metadata from the
  // disk and derives no summary.
  s.UpdatedAt = Now();
  auto data = EncodeSession(s);
  if (!data) return base::Fail(base::Wrap(data.error(), "marshaling session for fork"));
  // Atomic, so a crash in the middle never leaves a fork that cannot be loaded.
  base::WriteFileOptions opts;
  opts.mode = 0644;
  return base::WriteFileAtomic(base::Join(forksDir_, detail::SanitizeID(s.ID) + ".json"), *data,
                               opts);
}

base::Result<Session> Store::LoadFork(std::string_view prefix) const {
  std::error_code ec;
  std::filesystem::directory_iterator it(forksDir_, ec);
  if (ec) {
    return base::Fail(
        base::Wrap(base::Error::FromErrno(ec.value(), "open", forksDir_), "reading forks dir"));
  }
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code typeEc;
    // The type check has an error code of its own, so it cannot overwrite the one that ends the
    // loop.
    if (it->is_directory(typeEc)) continue;
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    return base::Fail(
        base::Wrap(base::Error::FromErrno(ec.value(), "readdir", forksDir_), "reading forks dir"));
  }
  std::sort(names.begin(), names.end());
  std::vector<Session> found;
  for (const auto& name : names) {
    if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
    std::string_view stem(name.data(), name.size() - 5);
    // substr stops at the end, so a stem shorter than the prefix simply differs. An empty prefix
    // matches every stem.
    if (stem.substr(0, prefix.size()) != prefix) continue;
    // A file that cannot be loaded is skipped and does not make a prefix ambiguous.
    if (auto s = detail::LoadPath(base::Join(forksDir_, name))) found.push_back(std::move(*s));
  }
  if (found.size() == 1) return std::move(found.front());
  if (found.empty()) return base::Failf("no fork matching {}", base::Quote(prefix));
  std::string ids;
  for (const auto& f : found) {
    if (!ids.empty()) ids += ", ";
    ids += f.ID;
  }
  return base::Failf("ambiguous fork prefix {} matches: {}", base::Quote(prefix), ids);
}

}  // namespace lumect::session
