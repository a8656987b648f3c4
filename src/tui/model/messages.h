// The loop messages of the full-screen interface, besides the terminal's own (keys, mouse,
// pastes, window sizes, focus) and the frame scheduler's timers. A message a timer delivers
// carries the counter that armed it, so a late one is recognised and ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/events.h"
#include "base/error.h"
#include "tui/model/item.h"
#include "tui/model/model.h"

namespace lumect::update {
struct CheckResult;
struct StartupPlan;
}  // namespace lumect::update

namespace lumect::tui {

// Agent event intake: the listener's three answers and the start-up request to arm it.
struct startAgentEventListenerMsg {};
// A thinking start or end, or a thought's first delta: delivered without the gathering window.
struct immediateAgentEventMsg : agent::Event {};
// Everything else, read in one gathering window and merged.
struct agentEventBatchMsg {
  std::vector<agent::Event> events;
  uint64_t received = 0;  // channel reads that gave a value, plus one for a closed channel
};
// The channel was found closed: a turn-done without payload.
struct agentEventMsg : agent::Event {};

// The frame scheduler's timer message, with the generation it was armed with.
struct renderTickMsg {
  uint64_t generation = 0;
};
// The controller's resize debounce message.
struct resizeRenderMsg {
  int seq = 0;
};

struct scrollbarHideMsg {};
// Text typed before the interface started.
struct PendingInputMsg {
  std::string Text;
};
struct externalEditorFinishedMsg {
  std::string text;
  std::optional<base::Error> err;
};
struct clipboardImageMsg {
  std::string Data;
  std::string MediaType;
  std::optional<base::Error> Err;
};
struct imageFileMsg {
  std::string Data;
  std::string MediaType;
  std::string Path;
  std::optional<base::Error> Err;
};
struct CronFireMsg {
  std::string JobID;
  std::string Prompt;
};
struct compactResultMsg {
  std::optional<base::Error> err;
  std::string summary;
};
struct shellPrefixResultMsg {
  std::string cmd;
  std::string output;
};
struct gitInfoMsg {
  std::shared_ptr<gitStatusInfo> info;  // absent clears it
};
struct gitInfoTickMsg {
  uint64_t gen = 0;  // the refresh generation that armed the timer
};
// A model of a live listing, as the picker reads it.
struct listedModel {
  std::string ID;
  bool Free = false;
  std::vector<std::string> ReasoningLevels;
  std::string DefaultReasoning;
  int64_t ContextWindow = 0;
  bool Reasoning = false;
  bool CapabilityKnown = false;
};
struct modelListRefreshedMsg {
  std::string providerRef;
  std::vector<listedModel> models;
  std::optional<base::Error> err;
};
// A resumed session's transcript, loaded off the loop.
struct sessionItemsMsg {
  std::vector<conversationItem> Items;
  bool HasSummary = false;
};
struct terminalUpdatePlanMsg {
  std::shared_ptr<const update::StartupPlan> plan;
  bool async = false;
};
struct terminalUpdateCheckedMsg {
  std::shared_ptr<const update::CheckResult> result;
  bool manual = false;
  std::optional<base::Error> err;
};
struct terminalUpdateInstalledMsg {
  std::optional<base::Error> err;
};

}  // namespace lumect::tui
