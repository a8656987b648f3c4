// Session exports: Markdown, JSON and a self-contained HTML page, of a session alone or of a
// bundle that adds the sub-agent traces and the current contents of the files the conversation
// wrote or edited.
//
// Texts of the conversation never become live markup: code blocks and the code spans around
// identifiers and paths are fenced by a backtick run longer than any inside them (a span is kept
// on one line), and the HTML page closes a block only on a fence of the same
// length, passes through only the details and summary lines the exporter writes itself, and
// escapes everything else. In the Markdown, "<" and "&" of message texts outside code are written
// as character references.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "session/session.h"
#include "session/trace.h"

namespace lumect::session {

inline constexpr size_t kArtifactMaxBytes = 262144;

struct Artifact {
  std::string Path;
  std::string Content;  // at most 262144 bytes
  bool Truncated = false;
  bool Binary = false;
  bool Missing = false;

  bool operator==(const Artifact&) const = default;
};

void to_json(base::Json& j, const Artifact& a);

struct ExportBundle {
  session::Session Session;
  std::vector<SubAgentTrace> SubAgentTraces;
  std::vector<Artifact> Artifacts;

  std::string Markdown() const;
  // The session's keys, then sub_agent_traces and artifacts (each omitted when empty), indented.
  base::Result<std::string> JSON() const;
  std::string HTML() const;
};

// The session with its traces (earliest first; none when they cannot be loaded) and artifacts.
ExportBundle BuildExportBundle(const Store& store, const Session& s);
ExportBundle BuildExportBundle(const Session& s);

std::string ExportMarkdown(const Session& s);
base::Result<std::string> ExportJSON(const Session& s);
std::string ExportHTML(const Session& s);

namespace detail {
size_t LongestBacktickRun(std::string_view text);
// The text with each line feed and carriage return replaced by a blank.
std::string OneLine(std::string_view text);
std::string MarkdownFenceLang(std::string_view path);
std::vector<Artifact> CollectArtifacts(const Session& s, const std::vector<SubAgentTrace>& traces);
std::string HTMLEscape(std::string_view text);
// "<" and "&" as character references outside fenced blocks and code spans.
std::string EscapeMarkdownText(std::string_view text);
}  // namespace detail

}  // namespace lumect::session
