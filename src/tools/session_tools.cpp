/*
 * Turns the sessions of the default store into plain text for the model: one tool lists them in
 * blocks, the other prints one of them as a transcript. Both drop system messages through
 * ConversationMessages, so the message count in the list and the offsets into a session's current
 * messages follow the same numbering. A transcript first picks its source, the session's messages
 * or a compaction snapshot, then clips the requested window, and renders message by message until
 * the window or the size limit ends it.
 */
#include "tools/session_tools.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "session/session.h"
#include "session/trace.h"

namespace lumect::tools {

namespace {

// read_session answers at most about this many bytes (plus the footer).
constexpr size_t kReadSessionMaxBytes = 100000;
// A longer tool result keeps its first 497 bytes and gets "...", which makes exactly 500; the 497
// in RenderSessionMessage has to change along with this value.
constexpr size_t kToolResultMaxBytes = 500;

// The pointers refer into the given vector, so it must outlive the result and must not be changed
// meanwhile. The order of the messages stays.
std::vector<const provider::Message*> ConversationMessages(
    const std::vector<provider::Message>& messages) {
  std::vector<const provider::Message*> out;
  for (const auto& m : messages) {
    if (m.Role != provider::kRoleSystem) out.push_back(&m);
  }
  return out;
}

}  // namespace

std::string SessionDate(const base::Time& t) {
  // RFC 3339 keeps the time's own offset; its first 19 bytes are the date and the clock time.
  std::string text = base::FormatRFC3339(t);
  // A shorter text comes back unchanged, which also keeps index 10 below in range; that byte is
  // the T that RFC 3339 puts between date and time.
  if (text.size() < 19) return text;
  text.resize(19);
  text[10] = ' ';
  return text;
}

std::string RenderSessionMessage(const provider::Message& m) {
  if (m.Role == provider::kRoleTool) {
    std::string content = m.Content;
    if (content.size() > kToolResultMaxBytes) content = content.substr(0, 497) + "...";
    if (!m.ToolCallID.empty()) return fmt::format("[tool:{}] {}\n", m.ToolCallID, content);
    return fmt::format("[tool] {}\n", content);
  }
  if (m.Role == provider::kRoleUser) {
    std::string text;
    // Parts, when set, replace Content altogether. Empty text parts and parts of other types
    // vanish, and an image leaves only a marker: "Look", an image and "Why?" become three lines,
    // of which only the first carries the [user] tag.
    if (m.Parts) {
      std::vector<std::string> pieces;
      for (const auto& p : *m.Parts) {
        if (p.Type == provider::kPartText) {
          if (!p.Text.empty()) pieces.push_back(p.Text);
        } else if (p.Type == provider::kPartImageBase64 || p.Type == provider::kPartImageURL) {
          pieces.push_back("[image]");
        }
      }
      text = fmt::format("{}", fmt::join(pieces, "\n"));
    } else {
      text = m.Content;
    }
    return fmt::format("[user] {}\n", text);
  }
  if (m.Role == provider::kRoleAssistant) {
    std::string out;
    // A turn made only of tool calls gets no [assistant] line, and one with neither text nor calls
    // renders as an empty string.
    if (!m.Content.empty()) out = fmt::format("[assistant] {}\n", m.Content);
    if (m.ToolCalls) {
      for (const auto& call : *m.ToolCalls) {
        out += fmt::format("  tool_call: {}({})\n", call.Name, call.Args);
      }
    }
    return out;
  }
  return fmt::format("[{}] {}\n", m.Role, m.Content);
}

std::string ListSessionsTool::Description() const {
  return "List saved conversation sessions. Returns session IDs, dates, provider/model, working "
         "directory, and a short summary. Use this to find a session before reading it with "
         "read_session.";
}

base::Result<ResultPtr> ListSessionsTool::Run(const base::Context&, Environment&, const Args&) {
  auto sessions = session::Store::Default().ListWithSuffix("");
  if (!sessions) return std::unexpected(base::Wrap(sessions.error(), "listing sessions"));
  if (sessions->empty()) return TextOf("No saved sessions.");
  std::string out = fmt::format("Found {} sessions (most recent first):\n\n", sessions->size());
  // Nothing here sorts: the order promised in the heading is the one the store hands over.
  for (const auto& s : *sessions) {
    out += fmt::format("ID: {}\n", s.ID);
    out += fmt::format("  Updated:   {}\n", SessionDate(s.UpdatedAt));
    out += fmt::format("  Provider:  {} ({})\n", s.Provider, s.Model);
    out += fmt::format("  Directory: {}\n", s.Directory);
    out += fmt::format("  Messages:  {}\n", ConversationMessages(s.Messages).size());
    // Half a cent is the least that two decimals show as $0.01; a smaller cost would print as
    // $0.00, so its line is left out.
    if (s.TotalCostUSD >= 0.005) out += fmt::format("  Cost:      ${:.2f}\n", s.TotalCostUSD);
    if (s.TotalInputTokens != 0 || s.TotalOutputTokens != 0) {
      out += fmt::format("  Tokens:    {} in / {} out\n", s.TotalInputTokens, s.TotalOutputTokens);
    }
    if (s.CompactionCount > 0) out += fmt::format("  Compacted: {}x\n", s.CompactionCount);
    if (!s.Summary.empty()) out += fmt::format("  Summary:   {}\n", s.Summary);
    out += "\n";
  }
  return TextOf(std::move(out));
}

std::string ReadSessionTool::Description() const {
  return "Read the conversation log from a saved session. Returns a formatted transcript of "
         "messages including user prompts, assistant responses, tool calls, and tool results. "
         "Use list_sessions first to find the session ID. Supports offset/limit for large "
         "conversations.";
}

std::vector<Param> ReadSessionTool::Params() const {
  // The names are the keys that Run looks up, so both must change together. Run rejects a missing
  // id itself and has defaults for the other three.
  return {
      {.Name = "id",
       .Type = ParamType::String,
       .Description = "Session ID or prefix (e.g. 'abc12345' or 'abc1')",
       .Required = true},
      {.Name = "archive",
       .Type = ParamType::String,
       .Description =
           "Optional compaction archive ID to read an older context segment, including from a "
           "sandbox"},
      {.Name = "offset",
       .Type = ParamType::Number,
       .Description = "Message index to start from (0-based, skips system messages)"},
      {.Name = "limit",
       .Type = ParamType::Number,
       .Description = "Maximum number of messages to return"},
  };
}

base::Result<ResultPtr> ReadSessionTool::Run(const base::Context&, Environment&, const Args& args) {
  std::string id = StringArg(args, "id").value_or("");
  if (id.empty()) return std::unexpected(base::Errorf("id is required"));
  session::Store store = session::Store::Default();
  auto found = store.FindByPrefixWithSuffix(id, "");
  if (!found) return std::unexpected(found.error());
  const session::Session& s = *found;

  // Declared out here because messages may hold pointers into it until the transcript is done;
  // inside the if it would be gone before rendering.
  std::vector<provider::Message> archived;
  const std::vector<provider::Message>* source = &s.Messages;
  if (std::string archive = StringArg(args, "archive").value_or(""); !archive.empty()) {
    // The id argument may be a mere prefix, so the snapshot is looked up by the full ID of the
    // session that was found.
    auto snapshot = session::ReadCompaction(store, s.ID, archive);
    if (!snapshot) return std::unexpected(snapshot.error());
    archived = std::move(*snapshot);
    source = &archived;
  }
  auto messages = ConversationMessages(*source);
  const int64_t total = static_cast<int64_t>(messages.size());

  // Non-positive numbers mean "from the start" and "everything".
  int64_t offset = 0;
  if (auto n = NumberArg(args, "offset"); n && *n > 0) offset = IntArg(args, "offset").value_or(0);
  int64_t limit = total;
  if (auto n = NumberArg(args, "limit"); n && *n > 0) limit = IntArg(args, "limit").value_or(0);

  // Has to come before the offset check, which with total 0 and offset 0 would report an offset
  // beyond the end.
  if (total == 0) {
    return TextOf(fmt::format("Session {} exists but has no conversation messages.", s.ID));
  }
  if (offset >= total) {
    return TextOf(
        fmt::format("(offset {} beyond end of conversation — {} messages total)", offset, total));
  }
  // limit can be huge; compare without overflowing offset + limit.
  const int64_t end = limit >= total - offset ? total : offset + limit;
  std::string out;
  out += fmt::format("Session: {}\n", s.ID);
  out += fmt::format("Created: {}\n", SessionDate(s.CreatedAt));
  out += fmt::format("Updated: {}\n", SessionDate(s.UpdatedAt));
  out += fmt::format("Provider: {} ({})\n", s.Provider, s.Model);
  out += fmt::format("Directory: {}\n", s.Directory);
  // The range is 1-based and inclusive: of 10 messages, offset 4 and limit 3 give end 7 and
  // "showing 5-7". It names the window asked for, even if the size limit stops the loop sooner.
  out += fmt::format("Messages: {} (showing {}-{})\n", total, offset + 1, end);
  out += "\n---\n\n";
  size_t size = out.size();
  for (int64_t i = offset; i < end; ++i) {
    std::string text = RenderSessionMessage(*messages[static_cast<size_t>(i)]);
    // The message is counted before it is added, so messages go in whole or not at all. The
    // heading counts towards the limit as well.
    size += text.size();
    if (size > kReadSessionMaxBytes) {
      // Message i was not printed, so the last one shown is number i when counted from 1, and that
      // same number is the offset to continue with.
      out += fmt::format(
          "\n({} messages total, showing {}-{} — hit size limit. Use offset and limit to read "
          "more.)\n",
          total, offset + 1, i);
      break;
    }
    out += text;
  }
  return TextOf(std::move(out));
}

}  // namespace lumect::tools
