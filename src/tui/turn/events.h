// The agent event listener: one background read of the agent's event channel at a time, turned
// into one loop message. Thinking starts and ends and a thought's first delta go at once; other
// events wait a short gathering window, then everything already queued is taken in one batch in
// which adjacent text deltas of one stream are merged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/events.h"
#include "base/channel.h"
#include "ui/msg.h"

namespace lumect::tui {

// About one frame at 60 frames per second.
inline constexpr std::chrono::nanoseconds agentEventGatherWindow{16'500'000};
// The capacity of the agent's event channel.
inline constexpr size_t agentEventBatchLimit = 4096;

using agentEventChannel = base::Channel<agent::Event>;

// A thinking start or end, or the first delta of a thought (its text is just that delta).
bool isImmediateThinkingEvent(const agent::Event& e);
// Both events come from the same stream source: the relayed session path, or for events of the
// session itself the sub-agent id their text payload names.
bool sameStreamSource(const agent::Event& a, const agent::Event& b);
// The event comes from a sub-agent, by its source or by the sub-agent id of its payload.
bool eventHasSubAgentID(const agent::Event& e);

// Merges e into the last entry when both carry text of the same kind and record from the same
// source (deltas joined, the latest full text kept), else appends it.
void appendCoalescedAgentEvent(std::vector<agent::Event>& list, agent::Event e);
// The first event and whatever is queued behind it, up to limit reads; a channel found closed
// adds a turn-done. Returns the merged list and the number of reads (plus one for the close).
std::pair<std::vector<agent::Event>, uint64_t> drainAgentEventBatch(agentEventChannel& ch,
                                                                    agent::Event first,
                                                                    size_t limit);
// The listener command's body: blocks for one event, then returns one of the three event
// messages. window is the gathering wait before a batch is drained.
ui::Msg receiveAgentEvents(agentEventChannel& ch,
                           std::chrono::nanoseconds window = agentEventGatherWindow);

}  // namespace lumect::tui
