/*
 * Runs the animation as a chain: an accepted tick advances the frame and schedules its successor.
 */
#include "ui/spinner.h"

#include <atomic>

namespace lumect::ui {
namespace {
// Atomic, so spinners created on different threads still get distinct ids.
std::atomic<int> nextSpinnerId{1};
}

Spinner::Spinner(std::vector<std::string> frames, std::chrono::nanoseconds interval, Style style)
    : frames_(std::move(frames)),
      interval_(interval),
      style_(std::move(style)),
      id_(nextSpinnerId.fetch_add(1)) {}

// Leaves tag_ alone, so two starts carry the same tag; Update accepts the first and drops the
// second.
Cmd Spinner::Tick() const {
  return Cmd::Message(SpinnerTickMsg{id_, tag_, std::chrono::steady_clock::now()});
}

Cmd Spinner::Update(const Msg& msg) {
  const auto* tick = msg.As<SpinnerTickMsg>();
  if (!tick || tick->id != id_ || tick->tag != tag_) return {};
  if (!frames_.empty()) frame_ = (frame_ + 1) % static_cast<int>(frames_.size());
  // Raised before the capture below, so the scheduled tick matches and older ones no longer do.
  ++tag_;
  return ui::Tick(interval_, [id = id_, tag = tag_](base::TimePoint t) -> Msg {
    return SpinnerTickMsg{id, tag, t};
  });
}

std::string Spinner::View() const {
  if (frame_ < 0 || frame_ >= static_cast<int>(frames_.size())) return "(error)";
  return style_.Render(frames_[static_cast<size_t>(frame_)]);
}

}  // namespace lumect::ui
