// Builds transcript items for the renderer's tests: one builder per item, and add() to append it
// to a model with its tool id indexed the way the controller does; and the golden files' helpers.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "tui/model/model.h"

namespace lumect::tui::testitems {

struct itemBuilder {
  conversationItem v;
  explicit itemBuilder(itemKind kind, std::string text = {}) {
    v.Kind = kind;
    v.Text = std::move(text);
  }
  itemBuilder& done(bool d = true) {
    v.Done = d;
    return *this;
  }
  itemBuilder& level(int l) {
    v.DisplayLevel = l;
    return *this;
  }
  itemBuilder& parent(int p) {
    v.ParentIdx = p;
    return *this;
  }
  itemBuilder& tool(std::string name, std::string id = {}) {
    v.ToolName = std::move(name);
    v.ToolID = std::move(id);
    return *this;
  }
  itemBuilder& id(std::string toolID) {
    v.ToolID = std::move(toolID);
    return *this;
  }
  itemBuilder& error() {
    v.IsError = true;
    return *this;
  }
  itemBuilder& paste(std::string label, std::string text) {
    v.PastedTexts[std::move(label)] = std::move(text);
    return *this;
  }
  itemBuilder& args(base::Json a) {
    v.ToolArgs = std::move(a);
    return *this;
  }
  itemBuilder& started(WallTime t) {
    v.ToolStart = t;
    return *this;
  }
};

// Appends the item; tool calls and results are found by their id afterwards.
inline int add(model& m, const itemBuilder& b) {
  const int i = static_cast<int>(m.items.size());
  m.items.push_back(b.v);
  if (b.v.Kind == itemToolCall && !b.v.ToolID.empty()) m.toolCallIndex[b.v.ToolID] = i;
  if (b.v.Kind == itemToolResult && !b.v.ToolID.empty()) m.toolResultIdx[b.v.ToolID] = i;
  return i;
}

// ESC shown as "␛" and BEL as "␇", so goldens and failures are readable.
inline std::string visibleEscapes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\x1b') {
      out += "␛";
    } else if (c == '\a') {
      out += "␇";
    } else {
      out += c;
    }
  }
  return out;
}

inline std::string readGolden(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace lumect::tui::testitems
