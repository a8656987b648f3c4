/*
 * Carries agent events from the session's channel to the model. A listening command blocks for the
 * first event, passes a thought's start, end or first delta on at once, and otherwise waits a
 * short window, takes what has queued up and merges neighbouring text events. The message it
 * returns picks a handleAgentEventMessage() overload, which counts and applies the events.
 * eventListenerArmed keeps a single read outstanding: handing out a command sets it and the
 * returning message clears it.
 */
#include "tui/turn/events.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/log.h"
#include "tui/model/messages.h"
#include "tui/model/model.h"

namespace lumect::tui {

namespace {

// The source a merge compares: the relayed session path, or the payload's sub-agent id.
std::string coalesceSourceID(const agent::Event& e) {
  if (!e.Source.SessionID.empty()) return e.Source.SessionID;
  if (const auto* t = e.As<agent::ThoughtData>()) return t->SubAgentID;
  if (const auto* m = e.As<agent::MessageData>()) return m->SubAgentID;
  return {};
}

agent::Event closedChannelTurnDone() {
  return agent::MakeEvent(agent::EventTurnDone);
}

template <typename Data>
bool mergeTextInto(agent::Event& last, const agent::Event& e) {
  auto* into = std::get_if<Data>(&last.Data);
  const auto* from = e.As<Data>();
  if (!into || !from) return false;
  // Text is the whole so far, Delta the new piece: {"ab", "b"} then {"abc", "c"} gives {"abc",
  // "bc"}. It is built apart because into points into the Data replaced below.
  Data merged;
  merged.Text = from->Text;
  merged.Delta = into->Delta + from->Delta;
  merged.SubAgentID = from->SubAgentID;
  last.Data = std::move(merged);
  return true;
}

}  // namespace

bool isImmediateThinkingEvent(const agent::Event& e) {
  if (e.Type == agent::EventThoughtStart || e.Type == agent::EventThoughtEnd) return true;
  if (e.Type != agent::EventThoughtDelta) return false;
  const auto* t = e.As<agent::ThoughtData>();
  // In a first delta the text so far equals the delta, as with "Hm" and "Hm"; later ones can wait
  // for a batch.
  return t && !t->Delta.empty() && t->Text == t->Delta;
}

bool sameStreamSource(const agent::Event& a, const agent::Event& b) {
  return coalesceSourceID(a) == coalesceSourceID(b);
}

// Lets a sub-agent's events through while a cancelled turn drains; the payload's id is tried when
// the event itself is not marked.
bool eventHasSubAgentID(const agent::Event& e) {
  if (e.IsSubAgent()) return true;
  if (const auto* t = e.As<agent::ToolCallData>()) return !t->SubAgentID.empty();
  if (const auto* t = e.As<agent::ThoughtData>()) return !t->SubAgentID.empty();
  if (const auto* m = e.As<agent::MessageData>()) return !m->SubAgentID.empty();
  if (const auto* r = e.As<agent::ApprovalRequest>()) return !r->ToolCall.SubAgentID.empty();
  return false;
}

// Only the last entry is tried, so an event of another kind or source ends the run and arrival
// order is kept.
void appendCoalescedAgentEvent(std::vector<agent::Event>& list, agent::Event e) {
  if (!list.empty()) {
    agent::Event& last = list.back();
    if (last.Type == e.Type && sameStreamSource(last, e) &&
        (mergeTextInto<agent::ThoughtData>(last, e) ||
         mergeTextInto<agent::MessageData>(last, e))) {
      return;
    }
  }
  list.push_back(std::move(e));
}

std::pair<std::vector<agent::Event>, uint64_t> drainAgentEventBatch(agentEventChannel& ch,
                                                                    agent::Event first,
                                                                    size_t limit) {
  std::vector<agent::Event> list;
  list.push_back(std::move(first));
  // Counts events taken, merged ones included: three deltas merged into one entry give 3, and
  // limit bounds the reads, not the list.
  uint64_t count = 1;
  while (count < limit) {
    // Closed is read before the queue: closed and then empty means drained.
    const bool closed = ch.IsClosed();
    auto next = ch.TryRecv();
    if (next) {
      ++count;
      appendCoalescedAgentEvent(list, std::move(*next));
      continue;
    }
    // The added turn-done lets the model finish its turn without another read.
    if (closed) {
      list.push_back(closedChannelTurnDone());
      ++count;
    }
    break;
  }
  return {std::move(list), count};
}

ui::Msg receiveAgentEvents(agentEventChannel& ch, std::chrono::nanoseconds window) {
  auto first = ch.Recv(base::Context::Background());
  if (!first) {
    base::LogInfo("[listenForEvents] channel closed");
    agentEventMsg msg;
    static_cast<agent::Event&>(msg) = closedChannelTurnDone();
    return msg;
  }
  if (isImmediateThinkingEvent(*first)) {
    immediateAgentEventMsg msg;
    static_cast<agent::Event&>(msg) = std::move(*first);
    return msg;
  }
  // Whatever arrives meanwhile stays queued and is taken below in one go.
  if (window > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(window);
  auto [events, received] = drainAgentEventBatch(ch, std::move(*first), agentEventBatchLimit);
  return agentEventBatchMsg{std::move(events), received};
}

ui::Cmd model::listenForEvents() {
  // Within a batch the single events arm nothing; the batch does so once at its end. A returned
  // command must be run, since the flag set below blocks any further one.
  if (processingEventBatch || eventListenerArmed || !agentSession) return {};
  eventListenerArmed = true;
  ++eventListenersArmed;
  if (maxEventListeners == 0) maxEventListeners = 1;
  // The command holds the session, so the channel outlives a read still waiting on it; it
  // touches nothing else of the model.
  std::shared_ptr<agentEventChannel> ch(agentSession, &agentSession->Events());
  return [ch] { return receiveAgentEvents(*ch); };
}

ui::Cmd model::continueListening(std::vector<ui::Cmd> cmds) {
  cmds.push_back(listenForEvents());
  return ui::Batch(std::move(cmds));
}

ui::Cmd model::handleAgentEventMessage(const immediateAgentEventMsg& msg) {
  eventListenerArmed = false;
  ++eventsReceived;
  ++eventsReduced;
  // Comes first because handling the event already requests the render.
  markUrgentRender();
  return handleAgentEvent(msg);
}

ui::Cmd model::handleAgentEventMessage(const agentEventMsg& msg) {
  eventListenerArmed = false;
  ++eventsReceived;
  ++eventsReduced;
  return handleAgentEvent(msg);
}

ui::Cmd model::handleAgentEventMessage(const agentEventBatchMsg& msg) {
  eventListenerArmed = false;
  const uint64_t n = msg.events.size();
  // Never below n, so the unsigned t - n cannot wrap: received 0 with 2 events gives t = 2 and
  // none merged.
  const uint64_t t = std::max(msg.received, n);
  eventsReceived += t;
  eventsReduced += n;
  eventsCoalesced += t - n;

  std::vector<ui::Cmd> cmds;
  bool urgent = false;
  processingEventBatch = true;
  for (const auto& e : msg.events) {
    if (auto c = handleAgentEvent(e)) cmds.push_back(std::move(c));
    urgent = urgent || isImmediateThinkingEvent(e);
  }
  // Must be cleared before the tail, or listenForEvents() would return nothing and reading would
  // stop.
  processingEventBatch = false;
  if (urgent) markUrgentRender();
  cmds.push_back(requestRender());
  if ((busy || hasActiveSubAgents() || drainingCancelled) && !pendingApproval && !pendingQuestion) {
    cmds.push_back(listenForEvents());
  }
  return ui::Batch(std::move(cmds));
}

}  // namespace lumect::tui
