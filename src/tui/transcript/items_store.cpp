/*
 * Converts the transcript between its items, the stored JSON list and the provider messages of a
 * conversation. marshalItems and unmarshalItems are the two directions of the stored form;
 * rebuildItems derives a list from messages, with sub-agent traces filling in the calls of
 * delegations. Parent links are positions in the list, so wherever stored or transient items are
 * left out, the links are renumbered. saveItems writes the main transcript into the session, and
 * resetCompactedTranscript brings the model's id maps and positional state in line with the
 * current items.
 */
#include "tui/transcript/items_store.h"

#include <array>
#include <set>
#include <utility>

#include "base/json_time.h"
#include "base/strings.h"
#include "session/session.h"
#include "session/trace.h"
#include "tui/model/model.h"
#include "tui/transcript/toolfmt.h"

namespace lumect::tui {

namespace {

// A name's position is the numeric value of its itemKind, and casts in both directions rely on
// that. The order must follow the enum, and the names must stay as they are for stored lists to
// remain readable.
constexpr std::array<std::string_view, 8> kPersistedKindNames = {
    "user", "assistant", "system", "thinking", "tool_call", "tool_result", "error", "task_group"};

// An unknown name reads as a user item.
itemKind kindFromPersisted(std::string_view name) {
  for (size_t i = 0; i < kPersistedKindNames.size(); ++i) {
    if (kPersistedKindNames[i] == name) return static_cast<itemKind>(i);
  }
  return itemUser;
}

// The model's unset time is the epoch value; the file's is the zero time of year 1.
base::Time persistedTime(WallTime t) {
  return t == WallTime{} ? base::Time{} : base::Time::InUTC(t);
}
WallTime itemTimeOf(const base::Time& t) {
  return t.IsZero() ? WallTime{} : std::chrono::time_point_cast<WallTime::duration>(t.Point());
}

// The decoded arguments of a call; anything but an object counts as an empty one.
base::Json decodeStoredArgs(std::string_view text) {
  auto parsed = base::Parse(text);
  if (parsed && parsed->is_object()) return std::move(*parsed);
  return base::Json::object();
}

// A missing key and a value that is not a string both give an empty string, which lets
// rebuildItems try one key after another.
std::string stringArgOf(const base::Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Requiring the group's own parent to lie before it makes each step in normalizeModeRepliesIn go
// to a smaller index, so that loop ends.
bool isModeGroupIn(const std::vector<conversationItem>& items, int i) {
  if (i < 0 || i >= static_cast<int>(items.size())) return false;
  const auto& it = items[static_cast<size_t>(i)];
  return it.Kind == itemTaskGroup && it.ModeGroup && it.ToolID.empty() && it.ParentIdx < i;
}

// model::normalizeModeReplies on a list that is not shown yet (no caches to drop).
void normalizeModeRepliesIn(std::vector<conversationItem>& items) {
  for (int i = 0; i < static_cast<int>(items.size()); ++i) {
    auto& item = items[static_cast<size_t>(i)];
    if ((item.Kind != itemUser && item.Kind != itemAssistant) || !item.ToolID.empty()) continue;
    // Lifts a reply out of all the mode groups directly above it. With mode group 2 inside mode
    // group 0, a reply's parent goes from 2 to 0 to -1; the first parent that is not a mode group
    // stops the climb.
    for (int q = item.ParentIdx; q >= 0 && q < i && isModeGroupIn(items, q); q = item.ParentIdx) {
      item.ParentIdx = items[static_cast<size_t>(q)].ParentIdx;
    }
  }
}

// Gives the level for a stored entry that has no display_level, working from its expanded flag. A
// user item starts at 0 only when it has pasted texts and was not expanded.
DisplayLevel legacyDefaultLevel(itemKind kind, const persistedItem& p) {
  switch (kind) {
    case itemUser:
      return !p.PastedTexts.empty() && !p.Expanded ? 0 : 4;
    case itemThinking:
      return p.Expanded ? 4 : 0;
    case itemToolCall:
    case itemToolResult:
      return p.Expanded ? 4 : 3;
    case itemAssistant:
      return 3;
    case itemTaskGroup:
      return 1;
    default:
      return 4;
  }
}

bool isFullEditTool(std::string_view name) {
  return name == "edit_file" || name == "write_file";
}

}  // namespace

// A kind beyond the table gives an empty name, which kindFromPersisted would read back as a user
// item.
std::string_view persistedKindName(itemKind kind) {
  const auto i = static_cast<size_t>(kind);
  return i < kPersistedKindNames.size() ? kPersistedKindNames[i] : std::string_view{};
}

void to_json(base::Json& j, const persistedItem& p) {
  j = base::Json::object();
  // Written even when false: unmarshalItems treats a missing mode_group as unknown and then judges
  // by the title.
  j["mode_group"] = p.ModeGroup.value_or(false);
  j["kind"] = p.Kind;
  base::PutOmitEmpty(j, "text", p.Text);
  base::PutOmitEmpty(j, "tool_id", p.ToolID);
  base::PutOmitEmpty(j, "tool_name", p.ToolName);
  base::PutOmitEmpty(j, "done", p.Done);
  base::PutOmitEmpty(j, "is_error", p.IsError);
  // Also written at zero, because a missing level makes unmarshalItems choose a default instead of
  // level 0.
  j["display_level"] = p.DisplayLevel.value_or(0);
  // Zero is a real parent position, the first item, so it cannot be left out as empty.
  j["parent_idx"] = p.ParentIdx;
  base::PutOmitEmpty(j, "group_chars", p.GroupChars);
  base::PutTime(j, "group_start", p.GroupStart);
  base::PutOmitEmpty(j, "group_cost_usd", p.GroupCostUSD);
  base::PutOmitEmpty(j, "group_branch", p.GroupBranch);
  base::PutOmitEmpty(j, "pasted_texts", p.PastedTexts);
  base::PutTime(j, "tool_start", p.ToolStart);
}

// Reads expanded and collapsed although to_json writes neither; expanded still feeds
// legacyDefaultLevel. The status from Finish matters, as one entry that fails makes unmarshalItems
// give up the whole list.
base::Status from_json(const base::Json& j, persistedItem& p) {
  base::Decoder d(j);
  d.Get("mode_group", p.ModeGroup)
      .Get("kind", p.Kind)
      .Get("text", p.Text)
      .Get("tool_id", p.ToolID)
      .Get("tool_name", p.ToolName)
      .Get("done", p.Done)
      .Get("is_error", p.IsError)
      .Get("display_level", p.DisplayLevel)
      .Get("expanded", p.Expanded)
      .Get("parent_idx", p.ParentIdx)
      .Get("collapsed", p.Collapsed)
      .Get("group_chars", p.GroupChars);
  base::GetTime(d, "group_start", p.GroupStart);
  d.Get("group_cost_usd", p.GroupCostUSD)
      .Get("group_branch", p.GroupBranch)
      .Get("pasted_texts", p.PastedTexts);
  base::GetTime(d, "tool_start", p.ToolStart);
  return d.Finish();
}

std::string marshalItems(const std::vector<conversationItem>& items) {
  // Transient items are left out, so every kept item gets the index it will have on disk.
  std::vector<int> newIndex(items.size(), -1);
  // With a transient item at position 1 of three, the new indices are 0, -1 and 1. All of them are
  // settled before the second loop, so a link can be translated wherever its parent stands.
  int next = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].Transient) newIndex[i] = next++;
  }
  base::Json list = base::Json::array();
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    if (it.Transient) continue;
    persistedItem p;
    p.ModeGroup = it.ModeGroup;
    p.Kind = std::string(persistedKindName(it.Kind));
    p.Text = it.Text;
    p.ToolID = it.ToolID;
    p.ToolName = it.ToolName;
    p.Done = it.Done;
    p.IsError = it.IsError;
    p.DisplayLevel = it.DisplayLevel;
    p.ParentIdx = it.ParentIdx;
    // A child of a transient item, or of a position outside the list, is stored at top level.
    if (it.ParentIdx >= 0) {
      const auto parent = static_cast<size_t>(it.ParentIdx);
      p.ParentIdx = parent < newIndex.size() ? newIndex[parent] : -1;
    }
    p.GroupChars = it.GroupChars;
    p.GroupStart = persistedTime(it.GroupStart);
    p.GroupCostUSD = it.GroupCostUSD;
    p.GroupBranch = it.GroupBranch;
    p.PastedTexts = it.PastedTexts;
    p.ToolStart = persistedTime(it.ToolStart);
    base::Json element;
    to_json(element, p);
    list.push_back(std::move(element));
  }
  auto text = base::TryMarshal(list);
  return text ? std::move(*text) : std::string();
}

// Loads all or nothing: text that is not a JSON array, or a single entry that cannot be decoded,
// gives an empty list. Otherwise the entries are numbered, built with their new links, and then
// adjusted as a whole list.
std::vector<conversationItem> unmarshalItems(std::string_view data) {
  if (data.empty()) return {};
  auto parsed = base::Parse(data);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<persistedItem> stored(parsed->size());
  for (size_t i = 0; i < stored.size(); ++i) {
    if (!from_json((*parsed)[i], stored[i])) return {};
  }
  // The decoded copy is all that is needed from here on.
  *parsed = base::Json();
  // Earlier versions stored this notice; it no longer holds.
  constexpr std::string_view kOldWebNotice = "Web search is disabled";
  std::vector<int> newIndex(stored.size(), -1);
  int next = 0;
  for (size_t i = 0; i < stored.size(); ++i) {
    // Dropping a notice moves the later items up: with one at position 1, the entry at 2 becomes
    // 1, and links to it must follow.
    const bool oldNotice = kindFromPersisted(stored[i].Kind) == itemSystem &&
                           stored[i].Text.starts_with(kOldWebNotice);
    if (!oldNotice) newIndex[i] = next++;
  }
  std::vector<conversationItem> items;
  items.reserve(static_cast<size_t>(next));
  for (size_t i = 0; i < stored.size(); ++i) {
    if (newIndex[i] < 0) continue;
    persistedItem& p = stored[i];
    conversationItem it;
    it.Kind = kindFromPersisted(p.Kind);
    it.ParentIdx = -1;
    // The parent's number is looked up in the stored positions and translated; a dropped or
    // invalid parent leaves the item at top level.
    if (p.ParentIdx >= 0 && static_cast<size_t>(p.ParentIdx) < stored.size()) {
      it.ParentIdx = newIndex[static_cast<size_t>(p.ParentIdx)];
    }
    if (p.DisplayLevel) {
      it.DisplayLevel = *p.DisplayLevel;
      // A finished group opens at its summary line, however deep it was left.
      if (it.Kind == itemTaskGroup && p.Done && it.DisplayLevel > 1) it.DisplayLevel = 1;
    } else {
      it.DisplayLevel = legacyDefaultLevel(it.Kind, p);
      // Top-level edits open fully whatever their expanded flag says, the same level rebuildItems
      // gives them.
      if (it.Kind == itemToolCall && it.ParentIdx == -1 && isFullEditTool(p.ToolName)) {
        it.DisplayLevel = 4;
      }
    }
    it.IsError = p.IsError;
    // A stored error flag on a tool result is checked against its text again, so loading can clear
    // the flag but not set it. This reads p.Text and so must stay before the text is moved away.
    if (it.Kind == itemToolResult && p.IsError) it.IsError = detectToolError(p.Text);
    // Without a stored flag, an unfinished task group with no tool id and one of the two mode
    // titles counts as a mode group. This too needs the text and id before they are moved.
    it.ModeGroup = p.ModeGroup ? *p.ModeGroup
                               : p.Kind == "task_group" && !p.Done && p.ToolID.empty() &&
                                     (p.Text == "Plan" || p.Text == "Explore");
    // Each stored entry is read for the last time here: its texts move.
    it.Text = std::move(p.Text);
    it.ToolID = std::move(p.ToolID);
    it.ToolName = std::move(p.ToolName);
    it.GroupChars = p.GroupChars;
    it.GroupStart = itemTimeOf(p.GroupStart);
    it.GroupCostUSD = p.GroupCostUSD;
    it.GroupBranch = std::move(p.GroupBranch);
    it.PastedTexts = std::move(p.PastedTexts);
    it.ToolStart = itemTimeOf(p.ToolStart);
    items.push_back(std::move(it));
  }
  // Runs on the finished list because it follows links in the new numbering and reads the
  // ModeGroup flags set above.
  normalizeModeRepliesIn(items);
  // Nothing loaded is still running. A thinking item left open would otherwise make requestRender
  // use the spacing of a streaming one.
  for (auto& it : items) it.Done = true;
  return items;
}

// Goes over the messages twice: first for the titles of delegations, then to append items in
// message order. The variable p holds the parent for new items, which is -1 at top level or the
// mode group entered last. Tool results are matched to their calls by id, to skip some and to
// choose the level of others.
std::vector<conversationItem> rebuildItems(const std::vector<provider::Message>& messages,
                                           std::string_view sessionID) {
  // The group title of every delegation, by call id.
  std::map<std::string, std::string, std::less<>> delegations;
  for (const auto& m : messages) {
    if (m.Role != provider::kRoleAssistant || !m.ToolCalls) continue;
    for (const auto& call : *m.ToolCalls) {
      if (call.Name != "delegate") continue;
      const base::Json args = decodeStoredArgs(call.Args);
      // The title is the task, else the name, else a fixed word, so a delegation whose arguments
      // cannot be decoded still gets a group title.
      std::string title = stringArgOf(args, "task");
      if (title.empty()) title = stringArgOf(args, "name");
      if (title.empty()) title = "Task";
      delegations[call.ID] = std::move(title);
    }
  }

  std::vector<conversationItem> items;
  // Returns the position and not a reference, since a later append can move the vector's elements.
  auto append = [&items](itemKind kind, std::string text, DisplayLevel level, int parent) {
    conversationItem it;
    it.Kind = kind;
    it.Text = std::move(text);
    it.Done = true;
    it.DisplayLevel = level;
    it.ParentIdx = parent;
    items.push_back(std::move(it));
    return static_cast<int>(items.size()) - 1;
  };
  int p = -1;
  int planGroup = -1;
  int exploreGroup = -1;
  // Results of calls in the first two sets are not shown; results of calls in fullEdits open at
  // level 4 like the calls themselves.
  std::set<std::string, std::less<>> hidden, modeCalls, fullEdits;
  const session::Store store = session::Store::Default();

  for (const auto& m : messages) {
    if (m.Role == provider::kRoleUser) {
      // A sub-agent's report fed back to the model is not the user's prompt.
      if (base::TrimSpace(m.Content).starts_with("[Sub-agent ")) continue;
      append(itemUser, m.Content, 0, p);
    } else if (m.Role == provider::kRoleAssistant) {
      if (!m.Content.empty()) {
        append(itemAssistant, session::detail::StripSessionSummaryTag(m.Content), 0, p);
      }
      if (!m.ToolCalls) continue;
      for (const auto& call : *m.ToolCalls) {
        const std::string& name = call.Name;
        if (name == "delegate") {
          const int group = append(itemTaskGroup, delegations[call.ID], 1, p);
          items[static_cast<size_t>(group)].ToolID = call.ID;
          hidden.insert(call.ID);
          // The group is already in the list here, so without a session id or a trace it simply
          // stays empty.
          if (sessionID.empty()) continue;
          auto trace = session::LoadSubAgentTrace(store, sessionID, call.ID);
          if (!trace) continue;
          // This reference is used only before the appends below, which may invalidate it; from
          // there on the position in group is used.
          auto& g = items[static_cast<size_t>(group)];
          g.GroupStart = itemTimeOf(trace->StartedAt);
          g.GroupCostUSD = trace->CostUSD;
          g.GroupChars = trace->CharCount;
          // Only the sub-agent's tool calls become children; its own texts and tool results are
          // left out.
          for (const auto& tm : trace->Messages) {
            if (tm.Role != provider::kRoleAssistant || !tm.ToolCalls) continue;
            for (const auto& tc : *tm.ToolCalls) {
              base::Json args = decodeStoredArgs(tc.Args);
              const int child = append(itemToolCall, formatToolArgs(args), 0, group);
              auto& c = items[static_cast<size_t>(child)];
              c.ToolID = tc.ID;
              c.ToolName = tc.Name;
              c.ToolArgs = std::move(args);
            }
          }
        } else if (name == "enter_plan_mode" || name == "enter_explore_mode") {
          modeCalls.insert(call.ID);
          const bool plan = name == "enter_plan_mode";
          const int group = append(itemTaskGroup, plan ? "Plan" : "Explore", 1, p);
          items[static_cast<size_t>(group)].ModeGroup = true;
          (plan ? planGroup : exploreGroup) = group;
          // Everything appended from now on hangs below this group until the matching exit call.
          p = group;
        } else if (name == "exit_plan_mode" || name == "exit_explore_mode") {
          modeCalls.insert(call.ID);
          int& open = name == "exit_plan_mode" ? planGroup : exploreGroup;
          // Leaving a mode returns to the parent its group had, so a group opened inside another
          // goes back to the outer one. An exit without an open group leaves the parent unchanged.
          if (open >= 0) p = items[static_cast<size_t>(open)].ParentIdx;
          open = -1;
        } else if (name == "kill_subagent" || name == "message_child" || name == "list_subagents" ||
                   name == "interrupt_subagent" || name == "summarize_subagent" ||
                   name == "get_subagent_result") {
          hidden.insert(call.ID);
        } else {
          base::Json args = decodeStoredArgs(call.Args);
          DisplayLevel level = 3;
          // Only an edit at top level opens fully; inside a mode group it stays at level 3, and so
          // does its result.
          if (isFullEditTool(name) && p == -1) {
            fullEdits.insert(call.ID);
            level = 4;
          }
          const int at = append(itemToolCall, formatToolArgs(args), level, p);
          auto& c = items[static_cast<size_t>(at)];
          c.ToolID = call.ID;
          c.ToolName = name;
          c.ToolArgs = std::move(args);
        }
      }
    } else if (m.Role == provider::kRoleTool) {
      const std::string& id = m.ToolCallID;
      // The group stands for a delegation or mode change, and the calls in hidden that only manage
      // sub-agents have no item at all, so their results would have nothing to belong to.
      if (hidden.contains(id) || delegations.contains(id) || modeCalls.contains(id)) continue;
      const int at = append(itemToolResult, m.Content, fullEdits.contains(id) ? 4 : 3, p);
      auto& r = items[static_cast<size_t>(at)];
      r.ToolID = id;
      r.IsError = detectToolError(m.Content);
    }
  }
  return items;
}

void model::saveItems() {
  if (!sess) return;
  // The main transcript, also while a sub-agent's conversation is on screen.
  // While an event is applied the two are swapped, and items holds the main one.
  const auto& list = activeConversation.empty() || mainTranscriptSwapped ? items : mainItems;
  // The text is built before the lock is taken, so the mutex is held only for handing it over and
  // writing the record.
  std::string data = marshalItems(list);
  // Counts the whole list, transient items included, so it can be larger than the number of stored
  // entries.
  savedItemCount = static_cast<int>(list.size());
  if (!saveState) saveState = std::make_shared<sessionSaveState>();
  // Covers both the assignment and the write, so no other holder of this mutex can run between the
  // two.
  std::lock_guard lock(saveState->mu);
  sess->RawItems = base::RawJson(std::move(data));
  // A failure is not shown: the next save writes the whole record again.
  (void)sess->SaveWithSuffix("");
}

// Rebuilds the two id maps from items and drops the remaining state that refers to the transcript.
// It reads items as they stand, so the new list must be in place before the call.
void model::resetCompactedTranscript() {
  toolCallIndex.clear();
  toolResultIdx.clear();
  // When an id occurs twice for the same kind, the later position wins.
  for (int i = 0; i < static_cast<int>(items.size()); ++i) {
    const auto& it = items[static_cast<size_t>(i)];
    if (it.ToolID.empty()) continue;
    if (it.Kind == itemToolCall) toolCallIndex[it.ToolID] = i;
    if (it.Kind == itemToolResult) toolResultIdx[it.ToolID] = i;
  }
  projection = conversationProjection{};
  streamItems.clear();
  // A position kept from an earlier list could now name an unrelated item, so the group positions
  // go back to -1, meaning none.
  activeTaskGroup = -1;
  planGroupIdx = -1;
  exploreGroupIdx = -1;
  subAgentGroups.clear();
  delegateLaunchLevel.clear();
  // Pending completions stay queued and lose only their launch level.
  for (auto& pc : pendingCompletions) pc.launchLevel = -1;
  taskItemRanges.clear();
  taskCreatedAt.clear();
  deferredRenderEnd = 0;
  ++renderOrderVersion;
  invalidateSettled();
}

}  // namespace lumect::tui
