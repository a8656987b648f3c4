// Streamed thinking and answer text become transcript items: one item per stream, made at its
// start, rewritten as deltas arrive and finished at its end. Streams are told apart by source,
// kind and number, so concurrent sub-agents never write into each other's items.
#include <mutex>
#include <string>
#include <string_view>

#include "session/session.h"
#include "tui/model/model.h"
#include "tui/transcript/items_store.h"

namespace lumect::tui {

namespace {

void dropStreamRenderCache(conversationItem& it) {
  it.cachedRender.clear();
  it.cachedRenderPiece.reset();
  it.cachedMarkdown.clear();
  it.cachedMarkdownLen = 0;
  it.cachedCompact.clear();
}

// The stream's source: the relayed path, or the sub-agent named in the payload; empty for the
// root agent.
std::string streamSourceID(const agent::Event& e) {
  if (!e.Source.SessionID.empty()) return e.Source.SessionID;
  if (const auto* t = e.As<agent::ThoughtData>()) return t->SubAgentID;
  if (const auto* m = e.As<agent::MessageData>()) return m->SubAgentID;
  return {};
}

// Adds n to a group's characters and to those of every group around it.
void addGroupChars(std::vector<conversationItem>& items, int g, int64_t n) {
  for (int i = g; i >= 0 && i < static_cast<int>(items.size());) {
    auto& it = items[static_cast<size_t>(i)];
    it.GroupChars += n;
    if (it.ParentIdx >= i) break;  // parents come first; anything else would loop
    i = it.ParentIdx;
  }
}

}  // namespace

projectionMapping projectionEvent(const agent::Event& e) {
  projectionMapping m;
  switch (e.Type) {
    case agent::EventThoughtStart:
    case agent::EventMessageStart:
      m.belongs = true;
      break;
    case agent::EventThoughtDelta:
      if (const auto* t = e.As<agent::ThoughtData>()) {
        m = {streamBlockKind::thinking, projectionStep::delta, t->Text, t->Delta, true};
      }
      return m;
    case agent::EventMessageDelta:
      if (const auto* d = e.As<agent::MessageData>()) {
        m = {streamBlockKind::message, projectionStep::delta, d->Text, d->Delta, true};
      }
      return m;
    case agent::EventThoughtEnd:
    case agent::EventMessageEnd:
      m.belongs = true;
      m.step = projectionStep::end;
      if (const auto* t = e.As<agent::ThoughtData>()) m.text = t->Text;
      if (const auto* d = e.As<agent::MessageData>()) m.text = d->Text;
      break;
    default:
      return m;
  }
  m.kind =
      e.Type >= agent::EventMessageStart ? streamBlockKind::message : streamBlockKind::thinking;
  // A thought's end carries a thought's text, a message's end a message's.
  if (m.step == projectionStep::end &&
      ((m.kind == streamBlockKind::thinking && !e.As<agent::ThoughtData>()) ||
       (m.kind == streamBlockKind::message && !e.As<agent::MessageData>()))) {
    m.text.clear();
  }
  return m;
}

projectionChanges conversationProjection::apply(const agent::Event& e) {
  projectionMapping m = projectionEvent(e);
  if (!m.belongs) return {};
  const projectionKey key{e.Source, m.kind};
  projectionChanges out;
  auto open = active.find(key);
  const auto openBlock = [&] {
    const uint64_t seq = ++next[key];
    projectionBlock b;
    b.id = {key.Source, key.Kind, seq};
    open = active.emplace(key, std::move(b)).first;
    out.push_back({projectionOp::open, open->second.id, {}});
  };
  switch (m.step) {
    case projectionStep::start:
      if (open == active.end()) openBlock();
      break;
    case projectionStep::delta: {
      if (open == active.end()) openBlock();
      auto& b = open->second;
      // A full text wins over the deltas, so merged batch entries come out right.
      if (!m.text.empty()) {
        b.text = std::move(m.text);
        b.incremental.clear();
      } else {
        if (b.incremental.empty()) b.incremental = b.text;
        b.incremental += m.delta;
        b.text = b.incremental;
      }
      out.push_back({projectionOp::text, b.id, b.text});
      break;
    }
    case projectionStep::end: {
      if (open == active.end()) return {};
      auto& b = open->second;
      if (!m.text.empty() && m.text != b.text) {
        b.text = std::move(m.text);
        out.push_back({projectionOp::text, b.id, b.text});
      }
      out.push_back({projectionOp::close, b.id, b.text});
      active.erase(open);
      break;
    }
  }
  return out;
}

void conversationProjection::reset() {
  next.clear();
  active.clear();
}

void conversationProjection::resetRoot() {
  std::erase_if(next, [](const auto& kv) { return kv.first.Source.SessionID.empty(); });
  std::erase_if(active, [](const auto& kv) { return kv.first.Source.SessionID.empty(); });
}

std::string model::cleanStreamedMessage(std::string_view text) {
  std::string out = parseTaskTags(text);
  if (sess && !hasLLMSummary) {
    std::string summary = extractSessionSummary(out);
    if (!summary.empty()) {
      // The agent's save hooks write the same record on their own task.
      if (!saveState) saveState = std::make_shared<sessionSaveState>();
      std::lock_guard lock(saveState->mu);
      sess->Summary = std::move(summary);
      hasLLMSummary = true;
    }
  }
  out = stripSessionSummary(out);
  // A summary still being streamed is not shown yet.
  if (const size_t cut = out.find("<session_summary"); cut != std::string::npos) {
    out.resize(cut);
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == '\t' || out.back() == ' ')) {
      out.pop_back();
    }
  }
  return out;
}

void model::removeItemShifting(int r) {
  if (r < 0 || r >= static_cast<int>(items.size())) return;
  const int removedParent = items[static_cast<size_t>(r)].ParentIdx;
  items.erase(items.begin() + r);
  // An index past r moves down; one naming r itself (nothing should) falls back to r's parent.
  const auto shift = [&](int& v) {
    if (v > r) {
      --v;
    } else if (v == r) {
      v = removedParent;
    }
  };
  const auto shiftMap = [&](auto& m) {
    for (auto it = m.begin(); it != m.end();) {
      if (it->second == r) {
        it = m.erase(it);
        continue;
      }
      if (it->second > r) --it->second;
      ++it;
    }
  };
  for (auto& it : items) shift(it.ParentIdx);
  shiftMap(toolCallIndex);
  shiftMap(toolResultIdx);
  shiftMap(streamItems);
  shiftMap(subAgentGroups);
  shiftMap(taskCreatedAt);
  shift(activeTaskGroup);
  shift(planGroupIdx);
  shift(exploreGroupIdx);
  for (auto& [id, level] : delegateLaunchLevel) shift(level);
  for (auto& c : pendingCompletions) shift(c.launchLevel);
  for (auto& [id, range] : taskItemRanges) {
    if (range.first > r) --range.first;
    if (range.second > r) --range.second;  // 0 runs to the end and stays
  }
  if (screen.clickPinActive) {
    if (screen.clickPinItem == r) {
      screen.clickPinActive = false;
    } else if (screen.clickPinItem > r) {
      --screen.clickPinItem;
    }
  }
  if (deferredRenderEnd > r) --deferredRenderEnd;
  if (distantFoldEnd > r) --distantFoldEnd;
  if (deferredNextTurn > r) --deferredNextTurn;
  ++renderOrderVersion;
  invalidateSettled();
}

void model::applyConversationProjection(const agent::Event& e) {
  const std::string src = streamSourceID(e);
  if (e.Type == agent::EventMessageStart && src.empty()) {
    for (int i = static_cast<int>(items.size()) - 1; i >= 0; --i) {
      const auto& it = items[static_cast<size_t>(i)];
      if (it.Kind == itemSystem && it.IsRetry) {
        removeItemShifting(i);
        break;
      }
    }
    tagOpensSeen = 0;
    tagClosesSeen = 0;
  }
  // The continued sub-agent whose own conversation is on screen streams into that view, at its
  // top level: its group's index is one of the main transcript's.
  const bool ownView =
      !src.empty() && isDetachedSubagentConversation() && src == activeConversation;
  if (e.Type == agent::EventThoughtDelta || e.Type == agent::EventMessageDelta) {
    int64_t n = 0;
    if (const auto* t = e.As<agent::ThoughtData>()) n = static_cast<int64_t>(t->Delta.size());
    if (const auto* m = e.As<agent::MessageData>()) n = static_cast<int64_t>(m->Delta.size());
    if (!src.empty()) {
      if (auto st = subagentStreamState.find(src); st != subagentStreamState.end() && st->second) {
        st->second->TurnChars += n;
        st->second->TurnModelChar += n;
      }
      if (auto g = subAgentGroups.find(src); g != subAgentGroups.end()) {
        addGroupChars(ownView ? mainItems : items, g->second, n);
      }
    } else {
      turnChars += n;
      turnModelChar += n;
    }
  }

  agent::Event keyed = e;
  keyed.Source.SessionID = src;
  for (auto& ch : projection.apply(keyed)) {
    switch (ch.op) {
      case projectionOp::open: {
        conversationItem it;
        it.Kind = ch.id.Kind == streamBlockKind::message ? itemAssistant : itemThinking;
        it.ToolID = src;
        it.ParentIdx = activeTaskGroup;
        if (ownView) {
          it.ParentIdx = -1;
        } else if (!src.empty()) {
          if (auto g = subAgentGroups.find(src); g != subAgentGroups.end())
            it.ParentIdx = g->second;
        }
        items.push_back(std::move(it));
        streamItems[ch.id] = static_cast<int>(items.size()) - 1;
        break;
      }
      case projectionOp::text: {
        auto found = streamItems.find(ch.id);
        if (found == streamItems.end() || found->second < 0 ||
            found->second >= static_cast<int>(items.size())) {
          break;
        }
        std::string text = ch.id.Kind == streamBlockKind::message && ch.id.Source.SessionID.empty()
                               ? cleanStreamedMessage(ch.text)
                               : std::move(ch.text);
        // parseTaskTags may have appended groups, but never moves existing items.
        auto& it = items[static_cast<size_t>(found->second)];
        if (text != it.Text) {
          it.Text = std::move(text);
          dropStreamRenderCache(it);
        }
        break;
      }
      case projectionOp::close: {
        auto found = streamItems.find(ch.id);
        if (found == streamItems.end()) break;
        if (found->second >= 0 && found->second < static_cast<int>(items.size())) {
          items[static_cast<size_t>(found->second)].Done = true;
        }
        streamItems.erase(found);
        break;
      }
    }
  }
}

}  // namespace lumect::tui
