// The composed screen: one of the full-screen dialogs, or the transcript viewport over the bottom
// section (dialogs, prompts, composer, info line) with the scrollbar and the selection drawn over
// it. Composition reads the model only; what it leaves behind is the rendered frame with its hit
// regions, behind the model's frameState pointer.
#pragma once

#include "tui/model/model.h"
#include "ui/renderer.h"

namespace lumect::tui {

ui::View View(const model& m);

}  // namespace lumect::tui
