// The spinner: frames shown one after the other, driven by tick messages that carry the
// spinner's id and a counter, so that a spinner takes only its own latest tick: stray or
// duplicate ticks (another spinner's, or a second start) never speed it up.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "ui/msg.h"
#include "ui/program.h"
#include "ui/style.h"

namespace lumect::ui {

struct SpinnerTickMsg {
  int id = 0;   // the spinner's
  int tag = 0;  // which tick of that spinner
  base::TimePoint time{};
};

class Spinner {
 public:
  Spinner(std::vector<std::string> frames, std::chrono::nanoseconds interval, Style style = {});

  int ID() const { return id_; }
  const std::vector<std::string>& Frames() const { return frames_; }
  std::chrono::nanoseconds Interval() const { return interval_; }
  int FrameIndex() const { return frame_; }
  void SetFrameIndex(int i) { frame_ = i; }
  const Style& GetStyle() const { return style_; }
  void SetStyle(Style s) { style_ = std::move(s); }

  // Starts the animation: a tick delivered at once.
  Cmd Tick() const;
  // This spinner's current tick advances the frame and returns the next tick, one interval
  // later; any other message changes nothing and returns no command.
  Cmd Update(const Msg& msg);
  // The current frame in the spinner's style; "(error)" for a frame index outside the frames.
  std::string View() const;

 private:
  std::vector<std::string> frames_;
  std::chrono::nanoseconds interval_;
  Style style_;
  int id_;
  int tag_ = 0;
  int frame_ = 0;
};

}  // namespace lumect::ui
