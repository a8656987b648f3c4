// The message loop's own handlers: the start-up commands, the loading of a resumed transcript,
// and the messages that keep the screen in step with the terminal and the clocks (window size,
// focus, frame timer, spinner, scrollbar timer).
#pragma once

#include <chrono>
#include <memory>

#include "agent/agent_session.h"
#include "tui/model/messages.h"
#include "tui/model/model.h"
#include "ui/key.h"
#include "ui/program.h"
#include "ui/spinner.h"

namespace lumect::session {
struct Session;
}

namespace lumect::tui {

// After the last of a burst of resizes, the transcript is wrapped once more this much later.
inline constexpr std::chrono::milliseconds kResizeRenderDelay{250};
// A resumed transcript keeps this many newest items drawn in full at first.
inline constexpr int kResumeRenderedItems = 30;

// Reads a stored session into the local agent session (when given) and returns its transcript.
sessionItemsMsg loadTranscript(agent::AgentSession* local, const session::Session& record);
// loadTranscript as a command off the loop.
// With saveState, the record is read under its save lock.
ui::Cmd transcriptLoader(std::shared_ptr<agent::AgentSession> local,
                         std::shared_ptr<session::Session> record,
                         std::shared_ptr<sessionSaveState> saveState = nullptr);
// A resumed transcript arrives: it goes before what the transcript already holds.
void applySessionItems(model& m, sessionItemsMsg msg);

ui::Cmd handleWindowSize(model& m, const ui::WindowSizeMsg& msg);
void handleResizeRender(model& m, const resizeRenderMsg& msg);
void handleFocus(model& m);
void handleBlur(model& m);
void handleRenderTick(model& m, const renderTickMsg& msg);
ui::Cmd handleSpinnerTick(model& m, const ui::SpinnerTickMsg& msg);
void handleScrollbarHide(model& m);
// Whether anything runs that the spinner shows: a turn, a compaction, an update check or a
// streaming sub-agent.
bool spinnerWanted(const model& m);

}  // namespace lumect::tui
