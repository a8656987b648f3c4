// Test helpers for the transcript pipeline: a model on a fake clock with a plain theme, and
// short forms of the item builder for the items these tests use most.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "tui/model/model.h"
#include "tui/transcript/test_items.h"
#include "ui/text.h"

namespace lumect::tui::testing {

inline conversationItem item(itemKind kind, std::string text, int parent = -1, bool done = true) {
  return testitems::itemBuilder(kind, std::move(text)).parent(parent).done(done).v;
}

inline conversationItem call(std::string tool, std::string args, std::string id, int parent = -1) {
  return testitems::itemBuilder(itemToolCall, std::move(args))
      .tool(std::move(tool), std::move(id))
      .parent(parent)
      .done()
      .v;
}

// A sub-agent's group (a mode group has no id).
inline conversationItem group(std::string title, int level, int parent = -1, bool done = true) {
  const std::string id = "sub-" + title;
  return testitems::itemBuilder(itemTaskGroup, std::move(title))
      .level(level)
      .parent(parent)
      .done(done)
      .id(id)
      .v;
}

struct Transcript {
  base::FakeClock clock;
  model m;

  explicit Transcript(int width = 80, int height = 20) {
    m.clock = &clock;
    m.width = width;
    m.viewport.SetWidth(width);
    m.viewport.SetHeight(height);
  }
  int W() const { return m.width - 4 < 10 ? 10 : m.width - 4; }
  // Appends an item, indexing a tool call or result by its id.
  int add(conversationItem it) {
    testitems::itemBuilder b(it.Kind);
    b.v = std::move(it);
    return testitems::add(m, b);
  }
  // A finished item whose text is already cached at the current width, so a pass copies it
  // as it is, whatever the item renderers would draw.
  int addCached(std::string rendered, itemKind kind = itemAssistant) {
    const int i = add(item(kind, "cached"));
    setCached(i, std::move(rendered));
    return i;
  }
  // Replaces an item's cached text, as a renderer refilling it would.
  void setCached(int i, std::string rendered) {
    conversationItem& it = m.items[static_cast<size_t>(i)];
    it.cachedRender = std::move(rendered);
    it.cachedRenderWidth = W();
    int lines = 0;
    for (char c : it.cachedRender) lines += c == '\n';
    it.cachedRenderLines = lines;
    it.cachedRenderPiece.reset();
  }
  std::string plain() const { return ui::Strip(m.vpContent); }
  // The screen rows of an item.
  int rowsOf(int index) const {
    int n = 0;
    for (int e : m.itemLines) n += e == index;
    return n;
  }
  int firstRowOf(int index) const {
    for (size_t k = 0; k < m.itemLines.size(); ++k) {
      if (m.itemLines[k] == index) return static_cast<int>(k);
    }
    return -1;
  }
};

}  // namespace lumect::tui::testing
