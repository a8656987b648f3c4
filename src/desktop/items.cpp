/*
 * Turns a conversation's stored messages into display items and converts those items to and from
 * JSON. messagesToItems walks the history twice: the first pass maps call ids to tool names, the
 * second emits items in message order. That map labels tool results and lets
 * isDelegateNotification tell a real sub-agent report from a prompt that merely looks like one.
 * Nothing is kept between calls except the compiled report pattern.
 */
#include "desktop/items.h"

#include <re2/re2.h>

#include "base/strings.h"

namespace lumect::desktop {
namespace {

constexpr std::string_view kSummaryPrefix = "Here is a summary of our conversation so far:\n\n";
constexpr std::string_view kOlderSessionNotice =
    "This older session has no saved pre-compaction archive. Earlier messages are unavailable; "
    "the surviving summary is below.";
constexpr std::string_view kUnavailableSegment = "Earlier transcript segment is unavailable.";
constexpr std::string_view kDelegateTool = "delegate";
constexpr std::string_view kFullTraceLine = "\nFull trace: ";
constexpr std::string_view kAllFinished =
    "All sub-agents have finished. Present a combined summary of ALL results to the user.";
constexpr std::string_view kOneFinishedHead = "This sub-agent finished. ";
constexpr std::string_view kOneFinishedTail = "Present this result now.";

// The head of the report the agent feeds back for a finished background sub-agent; the one group
// is the sub-agent's id (the id of the delegate call that started it).
const RE2& DelegateReportHead() {
  // Compiled once, on first use, and kept for the life of the process. The quoted name may hold
  // escaped characters, as in "say \"hi\"", and the loose part after the status admits a reason
  // such as "failed: boom". The id ends at the first blank or closing bracket.
  static const RE2* re = new RE2(
      R"re(^\[Sub-agent "(?:[^"\\]|\\.)*" (?:completed|failed).* \(\d+ tool uses, \d+ chars\)\. ID: ([^\s\]]+)\]\nResult:\n)re");
  return *re;
}

// Stored messages are complete, so Done is set here; Expanded and Success stay false unless the
// caller changes them.
ConversationItem Item(std::string_view kind, std::string text) {
  ConversationItem item;
  item.Kind = std::string(kind);
  item.Text = std::move(text);
  item.Done = true;
  return item;
}

// The returned view points into the map, so it is valid only while that entry is unchanged. An
// unknown id gives an empty view.
std::string_view ToolNameOf(const std::map<std::string, std::string, std::less<>>& toolNames,
                            std::string_view callId) {
  auto it = toolNames.find(callId);
  return it == toolNames.end() ? std::string_view() : std::string_view(it->second);
}

// Content wins whenever it is not empty. Otherwise the text parts are joined with no separator, so
// "look " and "here" give "look here", and parts of other types are skipped.
std::string UserText(const provider::Message& m) {
  if (!m.Content.empty() || !m.Parts) return m.Content;
  std::string text;
  for (const auto& part : *m.Parts) {
    if (part.Type == provider::kPartText) text += part.Text;
  }
  return text;
}

}  // namespace

base::Json itemsToJSON(const std::vector<ConversationItem>& items) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  base::Json list = base::Json::array();
  for (const auto& item : items) {
    base::Json j;
    to_json(j, item);
    list.push_back(std::move(j));
  }
  return list;
}

void to_json(base::Json& j, const ConversationItem& item) {
  j = base::Json::object();
  if (item.ResponseMetrics) base::Put(j, "responseMetrics", *item.ResponseMetrics);
  base::Put(j, "kind", item.Kind);
  base::Put(j, "text", item.Text);
  base::PutOmitEmpty(j, "toolName", item.ToolName);
  base::PutOmitEmpty(j, "toolCallId", item.ToolCallID);
  base::Put(j, "done", item.Done);
  base::Put(j, "expanded", item.Expanded);
  base::Put(j, "success", item.Success);
}

base::Status from_json(const base::Json& j, ConversationItem& item) {
  base::Decoder d(j);
  d.Get("responseMetrics", item.ResponseMetrics)
      .Get("kind", item.Kind)
      .Get("text", item.Text)
      .Get("toolName", item.ToolName)
      .Get("toolCallId", item.ToolCallID)
      .Get("done", item.Done)
      .Get("expanded", item.Expanded)
      .Get("success", item.Success);
  return d.Finish();
}

bool isDelegateNotification(std::string_view text,
                            const std::map<std::string, std::string, std::less<>>& toolNames) {
  re2::StringPiece id;
  // The pattern is anchored, so a report quoted later in a prompt does not match. The id is a view
  // into text, not a copy.
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), DelegateReportHead(), &id)) {
    return false;
  }
  if (ToolNameOf(toolNames, std::string_view(id.data(), id.size())) != kDelegateTool) return false;
  // Searches from the end because the result itself may contain such a line; the last one decides
  // where the closing starts.
  const size_t trace = text.rfind(kFullTraceLine);
  if (trace == std::string_view::npos) return false;
  // The match begins with its own newline, so the search starts one past it; otherwise it would
  // find that newline instead of the end of the trace line.
  const size_t lineEnd = text.find('\n', trace + 1);
  if (lineEnd == std::string_view::npos) return false;
  const std::string_view tail = base::TrimSpace(text.substr(lineEnd + 1));
  // Either the exact closing for all agents, or a fixed head and tail with free text between them,
  // such as how many agents still run.
  return tail == kAllFinished ||
         (tail.starts_with(kOneFinishedHead) && tail.ends_with(kOneFinishedTail));
}

std::vector<ConversationItem> messagesToItems(const std::vector<provider::Message>& messages) {
  std::map<std::string, std::string, std::less<>> toolNames;
  // A separate pass over the whole history, so names are known before any result or report is
  // looked at. If an id occurs twice, the later name wins.
  for (const auto& m : messages) {
    if (!m.ToolCalls) continue;
    for (const auto& call : *m.ToolCalls) toolNames[call.ID] = call.Name;
  }

  std::vector<ConversationItem> items;
  for (const auto& m : messages) {
    // Tested before the role: a compaction marker shows its summary alone, and its content and
    // tool calls are dropped.
    if (m.Compaction) {
      items.push_back(Item("summary", m.Compaction->Summary));
      continue;
    }
    if (m.Role == provider::kRoleAssistant) {
      // The answer goes before its tool calls; a message that only makes calls gets no empty
      // answer item.
      if (!m.Content.empty()) {
        ConversationItem& answer = items.emplace_back(Item("assistant", m.Content));
        answer.Expanded = true;
        answer.ResponseMetrics = m.ResponseMetrics;
      }
      if (m.ToolCalls) {
        for (const auto& call : *m.ToolCalls) {
          ConversationItem& item = items.emplace_back(Item("tool-call", call.Args));
          item.ToolName = call.Name;
          item.ToolCallID = call.ID;
        }
      }
    } else if (m.Role == provider::kRoleTool) {
      const std::string_view name = ToolNameOf(toolNames, m.ToolCallID);
      // The launch acknowledgement of a background sub-agent; its report comes later.
      if (name == kDelegateTool && !m.ToolCallID.empty() &&
          m.Content.starts_with("Sub-agent launched (ID: " + m.ToolCallID +
                                "). Running in the background")) {
        continue;
      }
      ConversationItem& item = items.emplace_back(Item("tool-result", m.Content));
      item.ToolName = std::string(name);
      item.ToolCallID = m.ToolCallID;
      item.Success = true;
    } else if (m.Role == provider::kRoleUser) {
      if (m.Content.starts_with(kSummaryPrefix)) {
        // A summary from before compactions kept their snapshots.
        if (items.empty()) items.push_back(Item("system", std::string(kOlderSessionNotice)));
        items.push_back(Item("summary", m.Content.substr(kSummaryPrefix.size())));
        continue;
      }
      std::string text = UserText(m);
      // A message without any text, such as one holding only an image, produces no item.
      if (text.empty() || isDelegateNotification(text, toolNames)) continue;
      items.emplace_back(Item("user", std::move(text))).Expanded = true;
    } else if (m.Role == provider::kRoleSystem && m.Content == kUnavailableSegment) {
      items.push_back(Item("system", m.Content));
    }
  }
  return items;
}

}  // namespace lumect::desktop
