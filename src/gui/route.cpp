// The router of the conversations' events: the mirror of each conversation, what reaches the
// page, the unread marks, the notifications and the activity list.
#include <utility>

#include "crash/crash.h"
#include "gui/desktop.h"
#include "gui/page_events.h"
#include "webview/runtime.h"

namespace lumect::gui {
namespace {

namespace ev = events;

// Maps a start, delta or end event to its stream: a name containing "thinking" gives "thinking",
// anything else "assistant". The result serves both as the key of streamIndex and streamText and
// as the Kind of the item, so the two spellings must stay in step with the metrics search for
// "assistant" in reduce.
std::string_view streamOf(std::string_view name) {
  return name.find("thinking") != std::string_view::npos ? "thinking" : "assistant";
}

// Returns a pointer into value, so it must not outlive it. Null covers a non-object, a missing key
// and a non-string alike, while an empty string comes back as a real pointer; callers rely on that
// difference.
const std::string* textAt(const base::Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// A tool-call record as the agent sends it: an object with a text ID.
bool isToolCall(const base::Json& value) {
  return textAt(value, "ID") != nullptr;
}

// Text passes through unquoted and null becomes empty; other values are shown as their JSON.
std::string textForm(const base::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return base::Marshal(value);
}

bool isAttention(std::string_view name) {
  return name == ev::kDone || name == ev::kApprovalRequest || name == ev::kQuestionRequest ||
         name == ev::kError;
}

// Whether an open request belongs to the conversation's own agent.
bool ownAgent(const std::optional<base::Json>& request) {
  // Needs a subAgentId that is present and empty. A request without the field, or with a non-text
  // one, does not count as the agent's own and so survives kDone.
  if (!request) return false;
  const std::string* sub = textAt(*request, "subAgentId");
  return sub && sub->empty();
}

}  // namespace

// --- the mirror --------------------------------------------------------------------------------

void desktopConversation::flushStreams() {
  // Deltas gather in streamText and reach the items here or at the stream's end. Entries stay in
  // the maps after the end, so a repeated flush writes the same text again.
  for (const auto& [stream, text] : streamText) {
    auto at = streamIndex.find(stream);
    if (at != streamIndex.end() && at->second < items.size()) items[at->second].Text = text;
  }
}

std::vector<desktop::ConversationItem> desktopConversation::snapshot() {
  flushStreams();
  return items;
}

// Applies one event to the mirror without publishing anything. Names that match no branch leave it
// unchanged, and malformed values are mostly dropped rather than reported.
void desktopConversation::reduce(std::string_view name, const base::Json& value) {
  using desktop::ConversationItem;
  if (name == ev::kThinkingStart || name == ev::kMessageStart) {
    // Must come before the index moves: a stream that restarts without an end still holds text for
    // its old item. With "Hel" gathered for item 2 and five items present, the flush saves "Hel"
    // into item 2, then the stream points at 5 with empty text.
    flushStreams();
    std::string stream(streamOf(name));
    streamIndex[stream] = items.size();
    streamText[stream].clear();
    items.push_back(ConversationItem{.Kind = stream});
    return;
  }
  if (name == ev::kThinkingDelta || name == ev::kMessageDelta) {
    const std::string* piece = textAt(value, "Delta");
    auto stream = streamOf(name);
    auto at = streamIndex.find(stream);
    // A piece of a stream that never started has no item to go to.
    if (at == streamIndex.end() || at->second >= items.size()) return;
    if (piece) streamText[std::string(stream)] += *piece;
    return;
  }
  if (name == ev::kThinkingEnd || name == ev::kMessageEnd) {
    auto stream = streamOf(name);
    auto at = streamIndex.find(stream);
    if (at == streamIndex.end() || at->second >= items.size()) return;
    items[at->second].Done = true;
    items[at->second].Text = streamText[std::string(stream)];
    return;
  }
  if (name == ev::kToolCall) {
    if (!isToolCall(value)) return;
    const std::string& id = *textAt(value, "ID");
    auto args = value.find("Args");
    // Missing arguments are stored as the text "null", the same as an explicit JSON null.
    std::string json = args == value.end() ? std::string("null") : base::Marshal(*args);
    // A repeated ID refreshes the arguments of the existing item in place, so one call never shows
    // twice.
    if (auto at = toolIndex.find(id); at != toolIndex.end() && at->second < items.size()) {
      items[at->second].Text = std::move(json);
      return;
    }
    // Taken before the push, when size() is still the position the new item will get.
    toolIndex[id] = items.size();
    const std::string* tool = textAt(value, "Name");
    items.push_back(ConversationItem{.Kind = "tool-call",
                                     .Text = std::move(json),
                                     .ToolName = tool ? *tool : std::string(),
                                     .ToolCallID = id});
    return;
  }
  if (name == ev::kToolResult) {
    if (!isToolCall(value)) return;
    // This local hides the conversation's own id: here it is the tool call's ID.
    const std::string& id = *textAt(value, "ID");
    // Completes the matching call, if known. The result becomes an item of its own either way, so
    // a result whose call was never seen is still kept.
    if (auto at = toolIndex.find(id); at != toolIndex.end() && at->second < items.size()) {
      items[at->second].Done = true;
    }
    const std::string* result = textAt(value, "Result");
    const std::string* tool = textAt(value, "Name");
    const std::string* error = textAt(value, "Error");
    items.push_back(ConversationItem{.Kind = "tool-result",
                                     .Text = result ? *result : std::string(),
                                     .ToolName = tool ? *tool : std::string(),
                                     .ToolCallID = id,
                                     .Done = true,
                                     .Expanded = false,
                                     .Success = !error || error->empty()});
    return;
  }
  if (name == ev::kResponseMetrics) {
    if (!value.is_object() || !value.contains("tokens")) return;
    provider::ResponseMetrics metrics;
    if (!provider::from_json(value, metrics)) return;
    // Metrics go to the newest assistant item, even when tool items follow it; with no assistant
    // item they are dropped.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      if (it->Kind == "assistant") {
        it->ResponseMetrics = metrics;
        return;
      }
    }
    return;
  }
  if (name == ev::kCompactEnd) {
    const std::string* summary = textAt(value, "Summary");
    const std::string* error = textAt(value, "Error");
    // Only a compaction with a non-empty summary and no error leaves an item.
    if (!summary || summary->empty() || (error && !error->empty())) return;
    items.push_back(ConversationItem{.Kind = "summary", .Text = *summary, .Done = true});
    return;
  }
  if (name == ev::kError || name == ev::kEnvironmentWarning) {
    items.push_back(
        ConversationItem{.Kind = "error", .Text = textForm(value), .Done = true, .Expanded = true});
    return;
  }
  if (name == ev::kApprovalRequest) {
    approval = value;
    return;
  }
  if (name == ev::kApprovalClosed) {
    approval.reset();
    return;
  }
  if (name == ev::kQuestionRequest) {
    question = value;
    return;
  }
  if (name == ev::kQuestionClosed) {
    question.reset();
    return;
  }
  if (name == ev::kDone) {
    // A turn can finish with a stream still open, so the gathered text is written out before the
    // items are marked done.
    flushStreams();
    // A sub-agent's request outlives the turn of the conversation's own agent.
    if (ownAgent(approval)) approval.reset();
    if (ownAgent(question)) question.reset();
    busy = false;
    // Covers tool calls that never got a result as well, so nothing stays shown as running.
    for (auto& item : items) item.Done = true;
    return;
  }
  if (name == ev::kQueueChanged) {
    // The event carries the whole queue, not a change to it. It is taken entirely or not at all:
    // ["a", 3] leaves the queue empty, not holding "a".
    queue.clear();
    if (!value.is_array()) return;
    for (const auto& text : value) {
      if (!text.is_string()) {
        queue.clear();
        return;
      }
      queue.push_back(text.get<std::string>());
    }
    return;
  }
  if (name == ev::kQueueDelivered) {
    if (!value.is_string()) return;
    items.push_back(ConversationItem{
        .Kind = "user", .Text = value.get<std::string>(), .Done = true, .Expanded = true});
    return;
  }
  if (name == ev::kSessionCreated) {
    if (!value.is_object()) return;
    const std::string* created = textAt(value, "id");
    // Without a text id the conversation has an empty one, and activityLocked leaves it out of the
    // list.
    id = created ? *created : std::string();
    return;
  }
  if (name == ev::kSessionLoaded) {
    if (!value.is_object()) return;
    const std::string* loaded = textAt(value, "id");
    id = loaded ? *loaded : std::string();
    // The loaded list replaces the old items as a whole; one entry that cannot be read empties it.
    items.clear();
    if (auto list = value.find("items"); list != value.end() && list->is_array()) {
      for (const auto& j : *list) {
        ConversationItem item;
        if (!j.is_object() || !desktop::from_json(j, item)) {
          items.clear();
          break;
        }
        items.push_back(std::move(item));
      }
    }
    // Both index maps hold positions in the replaced items, so they cannot be kept. Tool calls are
    // indexed again so that a later result finds its call: with a tool-call "t1" as the third
    // item, toolIndex["t1"] is 2.
    toolIndex.clear();
    streamIndex.clear();
    streamText.clear();
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].Kind == "tool-call") toolIndex[items[i].ToolCallID] = i;
    }
    busy = false;
    approval.reset();
    question.reset();
    return;
  }
}

// --- routing -----------------------------------------------------------------------------------

void Desktop::publish(std::string_view name, const base::Json& value) const {
  // emitEvent_ takes precedence over the context; with neither set the event is dropped.
  if (emitEvent_) {
    emitEvent_(std::string(name), value);
  } else if (ctx_) {
    ctx_->EventsEmit(std::string(name), value);
  }
}

// Reads the state that route changes under mu_, so the caller must already hold that lock.
std::vector<events::ActivityEntry> Desktop::activityLocked() const {
  std::vector<events::ActivityEntry> out;
  for (const auto& c : conversations_) {
    if (c->id.empty()) continue;
    out.push_back({.ID = c->id,
                   .Busy = c->busy,
                   .Unread = c->unread,
                   .Waiting = c->approval.has_value() || c->question.has_value()});
  }
  return out;
}

// Brings the page up to a conversation's present state; the caller holds mu_. The loaded value is
// built from the id, key, items and busy flag only, so the queue and open requests follow as
// events of their own. The unread mark is cleared first, so that the activity list sent last
// already shows it as read.
void Desktop::activateLocked(const Conversation& c) {
  selected_ = c;
  c->unread = false;
  publish(ev::kSessionLoaded, ev::SessionLoadedValue(c->id, c->key, c->snapshot(), c->busy));
  publish(ev::kQueueChanged, ev::QueueValue(c->queue));
  if (c->approval) publish(ev::kApprovalRequest, *c->approval);
  if (c->question) publish(ev::kQuestionRequest, *c->question);
  publish(ev::kActivity, ev::ActivityValue(activityLocked()));
}

void Desktop::route(const Conversation& c, const std::string& name, const base::Json& value) {
  std::lock_guard lock(mu_);
  if (closing_) return;
  // The mirror is updated for background conversations too, which is what lets activateLocked show
  // them later without replaying events.
  c->reduce(name, value);
  if (name == ev::kSessionLoaded) {
    // The page gets the value rebuilt from the mirror, not the incoming one, so both hold the same
    // items.
    auto page = ev::SessionLoadedValue(c->id, c->key, c->snapshot(), c->busy);
    if (c == selected_) publish(name, page);
  } else if (c == selected_ || name == ev::kSessionDeleted) {
    publish(name, value);
  }
  const bool attention = isAttention(name);
  // Events in the selected conversation of a focused window raise no mark: a kDone there only
  // refreshes the activity list, while the same event in another conversation sets unread and may
  // notify.
  if (attention && (c != selected_ || windowUnfocused_)) {
    c->unread = true;
    const std::string_view kind = name == ev::kDone ? ev::kKindFinished : ev::kKindAttention;
    const bool wanted = kind == ev::kKindFinished ? finishNotifications_ : attentionNotifications_;
    if (wanted) {
      publish(ev::kNotification, ev::NotificationValue(c->id, kind));
      // The page is told even when no notifier is set. The task captures copies, since it may run
      // after the lock is released.
      if (notify_) {
        // On a task of its own: a slow notification service never holds mu_ or the App.
        crash::SafeGo([notify = notify_, id = c->id, body = "Conversation " + std::string(kind)] {
          notify(id, std::string(kNotificationTitle), body);
        });
      }
    }
  }
  // Comes after the unread mark is set, so the published list includes it.
  if (attention || name == ev::kSessionCreated) {
    publish(ev::kActivity, ev::ActivityValue(activityLocked()));
  }
}

}  // namespace lumect::gui
