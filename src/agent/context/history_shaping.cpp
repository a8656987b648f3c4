/*
 * Edits a conversation's message list where tool calls and reasoning are concerned, and turns the
 * images of a tool result into a message. The two thinking filters follow the same path: they find
 * the calls to remove and note their ids, then walk the whole list, skip tool messages with those
 * ids and move the rest into a new list. A call and its result must leave together, or one would
 * refer to a partner that is gone. The repair works the other way and inserts results in place. No
 * state is kept between calls.
 */
#include "agent/context/history_shaping.h"

#include <set>
#include <string>

#include <fmt/format.h>

namespace lumect::agent {

namespace {

constexpr std::string_view kThinkTool = "think";
// What a call that never got to run answers, as in a turn that stopped before it.
constexpr std::string_view kInterruptedCallResult = "Cancelled by user.";

bool HasThinkCall(const provider::Message& m) {
  if (!m.ToolCalls) return false;
  for (const auto& call : *m.ToolCalls) {
    if (call.Name == kThinkTool) return true;
  }
  return false;
}

// Removes the calls for which drop answers true; an emptied list becomes absent, so no provider
// receives an empty tool-call list.
template <typename Pred>
void DropCalls(provider::Message& m, Pred drop) {
  if (!m.ToolCalls) return;
  std::erase_if(*m.ToolCalls, drop);
  // Callers rely on this reset: after a drop they test only whether ToolCalls is absent to see
  // that no call is left.
  if (m.ToolCalls->empty()) m.ToolCalls.reset();
}

}  // namespace

// Works step by step, a step being an assistant message with calls plus everything up to the next
// assistant message. For q, assistant [A] [B], result A, typed text, the step ends at 4, B is
// missing, and its result goes in at index 3, before the text.
size_t repairInterruptedToolCalls(std::vector<provider::Message>& messages) {
  size_t added = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& asked = messages[i];
    if (asked.Role != provider::kRoleAssistant || !asked.ToolCalls || asked.ToolCalls->empty()) {
      continue;
    }
    // The step runs to the next assistant message; text injected while a tool ran may stand
    // between its results.
    size_t end = i + 1;
    std::set<std::string> answered;
    while (end < messages.size() && messages[end].Role != provider::kRoleAssistant) {
      if (messages[end].Role == provider::kRoleTool) answered.insert(messages[end].ToolCallID);
      ++end;
    }
    std::vector<provider::Message> missing;
    for (const auto& call : *asked.ToolCalls) {
      // The insert succeeds only for an id not seen yet, so it finds the unanswered calls and also
      // gives two calls with the same id a single result.
      if (answered.insert(call.ID).second) {
        missing.push_back(provider::Message{.Role = std::string(provider::kRoleTool),
                                            .Content = std::string(kInterruptedCallResult),
                                            .ToolCallID = call.ID});
      }
    }
    if (missing.empty()) {
      // The loop's own increment then lands on end, the next assistant message or the end of the
      // list.
      i = end - 1;
      continue;
    }
    // Steps back over the user messages that close the step but stops at a tool message, so text
    // standing between two results stays where it is.
    size_t at = end;
    while (at > i + 1 && messages[at - 1].Role == provider::kRoleUser) --at;
    added += missing.size();
    // The insertion may reallocate the list, which leaves the reference asked dangling; it must
    // not be used from here on.
    messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(at),
                    std::make_move_iterator(missing.begin()),
                    std::make_move_iterator(missing.end()));
    // The next assistant message has moved back by the number of inserted results, so the index
    // moves with it.
    i = end + missing.size() - 1;
  }
  return added;
}

std::vector<provider::Message> stripOldThinking(std::vector<provider::Message> messages,
                                                int staleness) {
  const size_t keep = staleness > 0 ? static_cast<size_t>(staleness) : 3;

  // Think calls by message index and position, oldest first.
  struct ThinkCall {
    size_t message;
    size_t position;
  };
  std::vector<ThinkCall> calls;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (m.Role != provider::kRoleAssistant || !m.ToolCalls) continue;
    for (size_t k = 0; k < m.ToolCalls->size(); ++k) {
      if ((*m.ToolCalls)[k].Name == kThinkTool) calls.push_back({i, k});
    }
  }
  if (calls.empty()) return messages;
  size_t staleCount = calls.size() - 1;
  // Counts the messages after the one holding the newest think call. With five messages and the
  // call at index 1 that is 5 - 1 - 1 = 3, which reaches the default limit; with four messages it
  // is 2 and the call stays.
  if (messages.size() - calls.back().message - 1 >= keep) staleCount = calls.size();
  if (staleCount == 0) return messages;

  // A stale call's result goes with it; results are matched by id, so an empty id matches none.
  std::set<std::string> staleIDs;
  // Calls are marked by place and not by id, so a think call with an empty id is still removed.
  std::set<std::pair<size_t, size_t>> stale;
  for (size_t s = 0; s < staleCount; ++s) {
    stale.insert({calls[s].message, calls[s].position});
    const auto& id = (*messages[calls[s].message].ToolCalls)[calls[s].position].ID;
    if (!id.empty()) staleIDs.insert(id);
  }

  std::vector<provider::Message> out;
  out.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    auto& m = messages[i];
    if (m.Role == provider::kRoleTool && staleIDs.contains(m.ToolCallID)) continue;
    if (m.Role == provider::kRoleAssistant && m.ToolCalls && HasThinkCall(m)) {
      // Counts the calls as the predicate visits them, to recover each one's original index. It is
      // captured by reference because the predicate may be copied, and all copies must share one
      // count.
      size_t position = 0;
      DropCalls(m, [&](const provider::ToolCallResult&) {
        return stale.contains({i, position++});
      });
      if (!m.ToolCalls && m.Content.empty()) continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<provider::Message> stripThinkingBeforeTurns(std::vector<provider::Message> messages,
                                                        int turns) {
  if (turns <= 0) return messages;
  // The (turns + 1)-th user message from the end marks where reasoning stops being kept.
  size_t boundary = 0;
  bool found = false;
  int seen = 0;
  // Tests before it decrements, so the unsigned index covers 0 and does not wrap. With user
  // messages at 0, 4 and 7 and turns 1, the second one met is 4, which becomes the boundary.
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].Role == provider::kRoleUser && ++seen == turns + 1) {
      boundary = i;
      found = true;
      break;
    }
  }
  if (!found || boundary == 0) return messages;

  // Looks before building anything, so that a history with nothing to remove comes back in its own
  // storage.
  bool changes = false;
  for (size_t i = 0; i < boundary && !changes; ++i) {
    const auto& m = messages[i];
    changes = m.Role == provider::kRoleAssistant && (!m.CodexReasoning.empty() || HasThinkCall(m));
  }
  if (!changes) return messages;

  std::set<std::string> thinkIDs;
  for (size_t i = 0; i < boundary; ++i) {
    const auto& m = messages[i];
    if (m.Role != provider::kRoleAssistant || !m.ToolCalls) continue;
    for (const auto& call : *m.ToolCalls) {
      if (call.Name == kThinkTool && !call.ID.empty()) thinkIDs.insert(call.ID);
    }
  }

  std::vector<provider::Message> out;
  out.reserve(messages.size());
  // Covers the whole list, not just the part before the boundary, because a result may stand after
  // it while its call stands before.
  for (size_t i = 0; i < messages.size(); ++i) {
    auto& m = messages[i];
    if (m.Role == provider::kRoleTool && thinkIDs.contains(m.ToolCallID)) continue;
    if (i < boundary && m.Role == provider::kRoleAssistant) {
      m.CodexReasoning.clear();
      DropCalls(m, [](const provider::ToolCallResult& c) { return c.Name == kThinkTool; });
      // A message that carries content parts is not empty even when its text is, so it stays.
      const bool noParts = !m.Parts || m.Parts->empty();
      if (m.Content.empty() && noParts && !m.ToolCalls) continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

void ShapeRequestHistory(std::vector<provider::Message>& messages, bool noIncludeThinking,
                         int staleness, int retentionTurns) {
  // This pass drops no user messages, so the turn boundary found by the next one is the same as in
  // the full history.
  if (noIncludeThinking) messages = stripOldThinking(std::move(messages), staleness);
  if (retentionTurns > 0) messages = stripThinkingBeforeTurns(std::move(messages), retentionTurns);
}

std::optional<provider::Message> toolImageMessage(const tools::Result* result) {
  // Borrows pointers into result, which must outlive the call. A null result fails both casts and
  // leaves this list empty.
  std::vector<const tools::ImageResult*> images;
  if (const auto* multi = dynamic_cast<const tools::MultiResult*>(result)) {
    for (const auto& image : multi->Images) images.push_back(&image);
  } else if (const auto* image = dynamic_cast<const tools::ImageResult*>(result)) {
    images.push_back(image);
  }
  if (images.empty()) return std::nullopt;

  provider::Message msg;
  msg.Role = std::string(provider::kRoleUser);
  std::vector<provider::ContentPart> parts;
  parts.push_back(
      {.Type = std::string(provider::kPartText), .Text = "Images from the preceding tool result:"});
  for (const auto* image : images) {
    // The file name goes in as text right before its image; an image without a path gets no label.
    if (!image->FilePath.empty()) {
      parts.push_back({.Type = std::string(provider::kPartText),
                       .Text = fmt::format("Image from {}:", image->FilePath)});
    }
    parts.push_back({.Type = std::string(provider::kPartImageBase64),
                     .ImageURL = image->Base64,
                     .MediaType = image->MediaType});
  }
  msg.Parts = std::move(parts);
  return msg;
}

}  // namespace lumect::agent
