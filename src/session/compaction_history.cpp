// The compaction-aware views of a history: snapshots put back in place for display, and the
// older part of a fork archived again under the fork.
#include <deque>
#include <set>

#include "base/strings.h"
#include "session/trace.h"

namespace lumect::session {
namespace {

constexpr std::string_view kUnavailableSegment = "Earlier transcript segment is unavailable.";

provider::Message Placeholder() {
  provider::Message m;
  m.Role = provider::kRoleSystem;
  m.Content = std::string(kUnavailableSegment);
  return m;
}

// Puts out a marker message cut to the content it had when it was marked, and what was appended
// to it later as a user message of its own.
void PutMarkerMessage(const provider::Message& msg, std::vector<provider::Message>& out) {
  provider::Message copy = msg;
  const int64_t length = msg.Compaction->ContentLength;
  std::string rest;
  if (length >= 0 && static_cast<uint64_t>(length) <= msg.Content.size()) {
    rest = std::string(base::TrimSpace(std::string_view(msg.Content).substr(length)));
    copy.Content.resize(static_cast<size_t>(length));
  }
  out.push_back(std::move(copy));
  if (!rest.empty()) {
    provider::Message user;
    user.Role = provider::kRoleUser;
    user.Content = std::move(rest);
    out.push_back(std::move(user));
  }
}

}  // namespace

std::vector<provider::Message> DisplayMessages(const Store& store, std::string_view conversationId,
                                               const std::vector<provider::Message>& messages) {
  struct Frame {
    const std::vector<provider::Message>* list;
    size_t next = 0;
  };
  // Snapshots and held-back marker messages; a deque keeps the frames' pointers valid.
  std::deque<std::vector<provider::Message>> owned;
  std::vector<Frame> stack{{&messages}};
  std::set<std::string, std::less<>> expanded;
  std::vector<provider::Message> out;
  out.reserve(messages.size());
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.list->size()) {
      stack.pop_back();
      continue;
    }
    const provider::Message& msg = (*top.list)[top.next++];
    if (!msg.Compaction) {
      out.push_back(msg);
      continue;
    }
    const std::string& ref = msg.Compaction->ID;
    if (!ref.empty() && !expanded.contains(ref)) {
      expanded.insert(ref);
      if (auto archived = ReadCompaction(store, conversationId, ref)) {
        // The snapshot's messages come out first, this marker after them.
        const std::vector<provider::Message>& held = owned.emplace_back(1, msg);
        const std::vector<provider::Message>& snapshot = owned.emplace_back(std::move(*archived));
        stack.push_back({&held});
        stack.push_back({&snapshot});
        continue;
      }
      out.push_back(Placeholder());
    }
    PutMarkerMessage(msg, out);
  }
  return out;
}

base::Status PreserveForkCompactions(const Store& store, Session& session,
                                     const std::vector<provider::Message>& messages) {
  size_t marker = messages.size();
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].Compaction) {
      marker = i;
      break;
    }
  }
  if (marker == messages.size()) return base::Ok();

  std::vector<provider::Message> archive;
  const provider::Message* firstSystem = nullptr;
  for (size_t i = 0; i < marker; ++i) {
    const provider::Message& m = messages[i];
    if (m.Role == provider::kRoleSystem) {
      if (firstSystem == nullptr) firstSystem = &m;
      continue;
    }
    provider::Message& kept = archive.emplace_back(m);
    // The snapshot the marker named belongs to the source conversation, not to the fork.
    if (kept.Compaction) kept.Compaction->ID.clear();
  }
  auto ref = SaveCompaction(store, session.ID, archive);
  if (!ref) return base::Fail(std::move(ref.error()));

  std::vector<provider::Message> kept;
  kept.reserve(messages.size() - marker + 1);
  if (firstSystem != nullptr) kept.push_back(*firstSystem);
  kept.insert(kept.end(), messages.begin() + static_cast<std::ptrdiff_t>(marker), messages.end());
  kept[firstSystem != nullptr ? 1 : 0].Compaction->ID = *ref;
  session.SetMessages(kept);
  return base::Ok();
}

}  // namespace lumect::session
