// One transcript item drawn as the user sees it: prompts on their tinted block, answers as
// markdown with the streaming cursor, notes, thinking blocks, tool calls with their titles and
// subjects, tool output with line numbers and diff bands, and errors. Task groups are drawn
// elsewhere.
//
// Everything that comes from outside (answers, thinking, tool output, names, error texts) is
// made safe to print before it reaches a line: colours stay, every other escape sequence and
// control character is shown inert. The program's own hyperlinks are added afterwards.
#pragma once

#include <string>
#include <string_view>

#include "tui/model/item.h"

namespace lumect::tui {

class model;

// The complete text of item index, every line ending in "\n"; empty when the item is not drawn
// (a blank answer, a skipped thinking block, a reply to the parent agent's result, a task group
// or an index outside the list). The widths come from the model's width: the content width is
// width - 4, at least 10. An answer's markdown cache in the item is refreshed here; the time is
// the model's clock.
std::string renderTranscriptItem(model& m, int index);
// What renderTranscriptItem draws for a growing reply, kept in the item (cachedDrawn) and so
// not copied; null for anything else.
const std::string* streamingReplyDrawing(model& m, int index);

// Vetoes a markdown re-render of a reply that is still streaming and ends mid-line, within
// 500 ms of the last render.
bool streamingSkipMidLine(bool done, bool sameWidth, int cachedLen, int currentLen,
                          std::string_view text, WallTime lastRender, WallTime now);

}  // namespace lumect::tui
