/*
 * Serves an agent to an editor over a line-framed JSON-RPC connection. Serve starts the connection
 * and a relay thread: each request or notification is handled on a task of its own, while the
 * relay turns the agent's events into notifications through MapEvent. A prompt request ties the
 * two sides together, as it starts a turn and then waits on a channel that the relay closes when
 * the turn ends. The prompt fields shared by these threads are guarded by promptMu_, the session
 * id by idMu_ and the task list by tasksMu_. Teardown cancels first, then joins the relay, then
 * the tasks.
 */
#include "acp/server.h"

#include <chrono>

#include <fmt/format.h>

#include "base/log.h"
#include "base/timefmt.h"
#include "crash/crash.h"
#include "jsonrpc/conn.h"
#include "jsonrpc/message.h"

namespace lumect::acp {

namespace {

using base::Json;

// Both the names of other agents' tools and this agent's own, so an editor shows a real kind.
struct ToolRow {
  std::string_view name;
  std::string_view kind;
  // Key looked up in the call's arguments; its value must be a string to be shown.
  std::string_view arg;      // empty: no argument in the title
  std::string_view withArg;  // "{}" stands for the argument's text, "{:?}" for it quoted
  // Title used when the argument is absent, is not a string, or the row names none.
  std::string_view withoutArg;
};

// Names match exactly and case counts, hence the paired rows. A withArg is used as a run-time
// format string with one argument, so a row that names an arg needs exactly one placeholder there.
// Tools not listed get kind "other" and the title "Running <name>".
constexpr ToolRow kToolRows[] = {
    {"Glob", "read", "pattern", "Searching for {}", "Searching files"},
    {"glob", "read", "pattern", "Searching for {}", "Searching files"},
    {"Grep", "read", "pattern", "Searching for {:?}", "Searching content"},
    {"grep", "read", "pattern", "Searching for {:?}", "Searching content"},
    {"Read", "read", "file_path", "Reading {}", "Reading file"},
    {"read_file", "read", "path", "Reading {}", "Reading file"},
    {"LSP", "read", "", "", "Running LSP"},
    {"lsp", "read", "operation", "LSP {}", "Running LSP"},
    {"Bash", "execute", "command", "Running: {}", "Running command"},
    {"shell", "execute", "command", "Running: {}", "Running command"},
    {"Edit", "edit", "file_path", "Editing {}", "Editing file"},
    {"edit_file", "edit", "path", "Editing {}", "Editing file"},
    {"Write", "edit", "file_path", "Writing {}", "Writing file"},
    {"write_file", "edit", "path", "Writing {}", "Writing file"},
    {"Think", "think", "", "", "Thinking"},
    {"think", "think", "", "", "Thinking"},
    {"WebFetch", "fetch", "url", "Fetching {}", "Fetching URL"},
    {"web_fetch", "fetch", "url", "Fetching {}", "Fetching URL"},
    {"WebSearch", "fetch", "query", "Searching: {}", "Web search"},
    {"web_search", "fetch", "query", "Searching: {}", "Web search"},
    {"delegate", "other", "task", "Delegating: {}", "Delegating a task"},
};

// The pointer leads into the static table, so it stays valid; null means the tool has no row.
const ToolRow* findTool(std::string_view name) {
  for (const auto& row : kToolRows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

bool isShell(std::string_view tool) {
  return tool == "Bash" || tool == "shell";
}

Json textBlock(const std::string& text) {
  return Json{{"type", "text"}, {"text", text}};
}

// Wraps a body in the envelope that session/update notifications share: the session's id beside
// the update itself.
Json update(const std::string& sessionID, Json body) {
  return Json{{"sessionId", sessionID}, {"update", std::move(body)}};
}

// A member of the wrong JSON type is the parameters' error; absent members are empty.
struct Params {
  // A reference, not a copy: the request's parameters must outlive this object.
  const Json& j;
  // Keeps the first error only. Callers read all the strings they need and then check this once,
  // before they act on any of them.
  std::string err;
  std::string str(const char* key) {
    // Null parameters count as having no members, so each key reads as empty without an error; a
    // list or a number in their place is an error.
    if (!j.is_object()) {
      if (!j.is_null() && err.empty()) err = "parameters must be an object";
      return {};
    }
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) {
      if (err.empty()) err = fmt::format("{}: expected a string", key);
      return {};
    }
    return it->get<std::string>();
  }
};

// The ids here are the same strings that applyMode compares with and currentMode returns, so a new
// mode has to be added in all three places. Both the mode list and the "mode" configuration option
// are built from this table.
constexpr struct {
  std::string_view id, name, description, optionDescription;
} kModes[] = {
    {"code", "Code", "Full agent with code editing capabilities", "Full agent mode"},
    {"plan", "Plan", "Read-only planning mode", "Read-only planning"},
    {"explore", "Explore", "Read-only exploration with shell and web access",
     "Read-only exploration with shell and web"},
};

}  // namespace

std::string ToolKind(std::string_view tool) {
  const ToolRow* row = findTool(tool);
  return row ? std::string(row->kind) : "other";
}

// Picks the row's wording by whether its argument is there as a string. For example, grep with
// {"pattern": "a b"} gives: Searching for "a b", with the quotes, while grep with no pattern
// gives: Searching content.
std::string ToolTitle(std::string_view tool, const Json& args) {
  const ToolRow* row = findTool(tool);
  if (!row) return fmt::format("Running {}", tool);
  if (!row->arg.empty() && args.is_object()) {
    auto it = args.find(std::string(row->arg));
    if (it != args.end() && it->is_string()) {
      std::string text = it->get<std::string>();
      // Only shell commands are shortened. A command of 60 bytes is kept whole; one of 61 becomes
      // its first 57 bytes and three dots, 60 bytes again.
      if (isShell(tool) && text.size() > 60) text = text.substr(0, 57) + "...";
      if (row->withArg.find("{:?}") != std::string_view::npos) {
        return fmt::format(fmt::runtime(row->withArg), std::string_view(text));
      }
      return fmt::format(fmt::runtime(row->withArg), text);
    }
  }
  return std::string(row->withoutArg);
}

// Gives the notifications for one event, in the order they are to be sent; an event of another
// type, or one whose data is not of the type expected here, gives none. The state carries the last
// token counts from one call to the next, so one stream of events must keep using the same state.
std::vector<Outgoing> MapEvent(const agent::Event& ev, const std::string& sid, RelayState& state) {
  std::vector<Outgoing> out;
  auto send = [&](Json body) { out.push_back({"session/update", update(sid, std::move(body))}); };
  switch (ev.Type) {
    case agent::EventThoughtStart:
    case agent::EventThoughtDelta:
      // Start and delta events are treated alike because a start may already carry text; an empty
      // delta would only send an empty chunk.
      if (auto* d = ev.As<agent::ThoughtData>(); d && !d->Delta.empty()) {
        send({{"sessionUpdate", "agent_thought_chunk"}, {"content", textBlock(d->Delta)}});
      }
      break;
    case agent::EventMessageStart:
    case agent::EventMessageDelta:
      if (auto* d = ev.As<agent::MessageData>(); d && !d->Delta.empty()) {
        send({{"sessionUpdate", "agent_message_chunk"}, {"content", textBlock(d->Delta)}});
      }
      break;
    case agent::EventToolCallStart:
      if (auto* d = ev.As<agent::ToolCallData>()) {
        Json body{{"sessionUpdate", "tool_call"},
                  {"toolCallId", d->ID},
                  {"title", ToolTitle(d->Name, d->Args)},
                  {"kind", ToolKind(d->Name)},
                  {"status", "in_progress"}};
        // Arguments that are not an object are left out instead of being sent as rawInput.
        if (d->Args.is_object()) body["rawInput"] = d->Args;
        send(std::move(body));
      }
      break;
    case agent::EventToolResult:
      if (auto* d = ev.As<agent::ToolCallData>()) {
        // Carries the same toolCallId as the earlier tool_call, which is how the client finds the
        // entry to update.
        Json body{{"sessionUpdate", "tool_call_update"},
                  {"toolCallId", d->ID},
                  {"status", d->Error.empty() ? "completed" : "failed"}};
        // An error replaces the result text, so a failed call shows only "Error: ..." even if it
        // also has a result. With neither, the update has a status and no content.
        std::string text = !d->Error.empty() ? "Error: " + d->Error : d->Result;
        if (!text.empty()) {
          body["content"] = Json::array({Json{{"type", "content"}, {"content", textBlock(text)}}});
        }
        send(std::move(body));
      }
      break;
    case agent::EventContextUsage:
      if (auto* d = ev.As<agent::ContextData>()) {
        // Remembered for EventCost, whose data is not read for token counts although its
        // usage_update has to state them.
        state.usedTokens = d->UsedTokens;
        state.maxTokens = d->MaxTokens;
        send({{"sessionUpdate", "usage_update"},
              {"used", std::max<int64_t>(0, d->UsedTokens)},
              {"size", std::max<int64_t>(0, d->MaxTokens)}});
        // The update above clamps negative counts to 0; this one passes the agent's figures on as
        // they are, along with the percentage and the estimate flag.
        out.push_back({"_lumect/context_usage", Json{{"sessionId", sid},
                                                     {"used", d->UsedTokens},
                                                     {"max", d->MaxTokens},
                                                     {"percent", d->Percent},
                                                     {"estimated", d->IsEstimated}}});
      }
      break;
    case agent::EventPlanMode:
    case agent::EventExploreMode:
      if (auto* on = ev.As<bool>()) {
        // Switching either mode off is reported as "code". The event's type matters only when the
        // flag is true.
        std::string mode = !*on ? "code" : ev.Type == agent::EventPlanMode ? "plan" : "explore";
        send({{"sessionUpdate", "current_mode_update"}, {"currentModeId", mode}});
      }
      break;
    case agent::EventTasksChanged:
      if (auto* tasks = ev.As<std::vector<agent::Task>>()) {
        Json entries = Json::array();
        for (const auto& t : *tasks) {
          // Any status other than the two known ones is shown as pending.
          std::string status = t.Status == "completed"     ? "completed"
                               : t.Status == "in_progress" ? "in_progress"
                                                           : "pending";
          entries.push_back(
              Json{{"content", t.Description}, {"priority", "medium"}, {"status", status}});
        }
        send({{"sessionUpdate", "plan"}, {"entries", std::move(entries)}});
      }
      break;
    case agent::EventCost:
      if (auto* c = ev.As<agent::CostData>()) {
        // Repeats the counts of the last context event, so that the cost does not reset the usage
        // shown. Before the first such event they are whatever RelayState starts with, raised to 0
        // if negative.
        send({{"sessionUpdate", "usage_update"},
              {"used", std::max<int64_t>(0, state.usedTokens)},
              {"size", std::max<int64_t>(0, state.maxTokens)},
              {"cost", Json{{"amount", c->SessionCostUSD}, {"currency", "USD"}}}});
        auto usage = [](const agent::TurnUsage& u) {
          return Json{
              {"ReasoningTokens", u.ReasoningTokens},   {"InputTokens", u.InputTokens},
              {"OutputTokens", u.OutputTokens},         {"CacheReadTokens", u.CacheReadTokens},
              {"CacheWriteTokens", u.CacheWriteTokens}, {"CostUSD", u.CostUSD}};
        };
        out.push_back({"_lumect/cost_breakdown",
                       Json{{"sessionId", sid},
                            {"details", Json{{"TurnCostUSD", c->TurnCostUSD},
                                             {"SessionCostUSD", c->SessionCostUSD},
                                             {"TurnUsage", usage(c->TurnUsage)},
                                             {"SessionTokens", usage(c->SessionTokens)},
                                             {"SessionTurns", c->SessionTurns}}}}});
      }
      break;
    case agent::EventWorkingDirChanged:
      if (auto* dir = ev.As<std::string>()) {
        send({{"sessionUpdate", "session_info_update"},
              {"title", *dir},
              {"updatedAt", base::FormatRFC3339(base::Time::Now().UTC())}});
      }
      break;
    default:
      break;
  }
  return out;
}

Json PermissionOptions() {
  return Json::array(
      {Json{{"optionId", "allow_once"}, {"name", "Allow"}, {"kind", "allow_once"}},
       Json{{"optionId", "allow_always"}, {"name", "Always allow"}, {"kind", "allow_always"}},
       Json{{"optionId", "reject_once"}, {"name", "Deny"}, {"kind", "reject_once"}}});
}

// Approval needs a clear choice of one of the two allow ids. An error answer, unreadable JSON, a
// cancelled outcome, an unknown id and "reject_once" all end in the default response, with neither
// flag set here.
agent::ApprovalResponse DecidePermission(const jsonrpc::Response& answer) {
  if (answer.error) return {};
  auto parsed = base::Parse(answer.result);
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find("outcome");
  if (it == parsed->end()) return {};
  std::string choice;
  if (it->is_string()) {
    choice = it->get<std::string>();  // the bare option id some clients send
  } else if (it->is_object()) {
    auto kind = it->find("outcome");
    auto id = it->find("optionId");
    // The object form counts only when its own outcome is "selected" and the id is a string, as in
    // {"outcome": {"outcome": "selected", "optionId": "allow_once"}}.
    if (kind != it->end() && *kind == "selected" && id != it->end() && id->is_string()) {
      choice = id->get<std::string>();
    }
  }
  if (choice == "allow_once") return {.Approved = true};
  if (choice == "allow_always") return {.Approved = true, .AlwaysAllow = true};
  return {};
}

// A request's own copy of its fields, because the task that handles it may run after the
// connection's callback has returned.
struct Server::Incoming {
  jsonrpc::Id id;
  std::string method;
  Json params;
};

Server::Server(std::shared_ptr<Agent> agent, std::string version, Hooks hooks)
    : agent_(std::move(agent)), version_(std::move(version)), hooks_(std::move(hooks)) {}

Server::~Server() {
  std::lock_guard lock(tasksMu_);
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
}

// Returns a copy taken under the lock: the relay reads the id for each event it maps while a
// request task may be replacing it.
std::string Server::sessionID() const {
  std::lock_guard lock(idMu_);
  return sessionID_;
}

void Server::setSessionID(std::string id) {
  std::lock_guard lock(idMu_);
  sessionID_ = std::move(id);
}

// Finished threads stay in tasks_ until Serve or the destructor joins them. Nothing started here
// is detached, so a task may use this object for as long as it runs.
void Server::spawn(std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  tasks_.emplace_back([fn = std::move(fn)] { crash::Guard(fn); });
}

// A failed write is logged and goes no further, so the caller carries on as if the message had
// been sent.
void Server::notify(const std::string& method, const Json& params) {
  if (auto st = conn_->Notify(method, params); !st) {
    base::LogError("acp: write error", {{"error", st.error()}});
  }
}

// Blocks until the connection ends or ctx is done, and returns only after the relay and the tasks
// have been joined.
base::Status Server::Serve(const base::Context& ctx, base::PipeEnd input, base::PipeEnd output) {
  auto [sctx, cancel] = base::WithCancel(ctx);
  jsonrpc::Options opts;
  opts.framing = jsonrpc::Framing::Line;
  // Handling runs off the connection's callback so that a long prompt does not hold up later
  // messages, above all the session/cancel meant to stop it. In return, two requests may overlap
  // and finish in either order.
  opts.onRequest = [this, sctx](jsonrpc::Connection&, const jsonrpc::Request& r) {
    auto in = std::make_shared<Incoming>(Incoming{r.id, r.method, r.params});
    spawn([this, sctx, in] { handleRequest(sctx, *in); });
  };
  opts.onNotification = [this](jsonrpc::Connection&, const jsonrpc::Request& r) {
    auto in = std::make_shared<Incoming>(Incoming{r.id, r.method, r.params});
    spawn([this, in] { handleNotification(*in); });
  };
  // A line that is not a message is answered and reading goes on.
  opts.onInvalid = [](jsonrpc::Connection& c, const base::Error&) -> base::Status {
    (void)c.RespondError(jsonrpc::Id(), {jsonrpc::kParseError, "parse error", {}});
    return base::Ok();
  };
  auto conn = jsonrpc::Connection::Start(std::move(input), std::move(output), std::move(opts));
  if (!conn) return base::Fail(conn.error());
  conn_ = *conn;
  // Held apart from tasks_ so that it can be joined first; the relay itself spawns permission
  // tasks.
  std::thread relayTask([this, sctx] { crash::Guard([&] { relay(sctx); }); });

  base::Status waited = conn_->Wait(sctx);
  // Ends what waits on sctx or on a context made from it: the relay's Recv, a running prompt and
  // the permission calls. Without it the joins below could wait for good.
  cancel();
  relayTask.join();
  {
    std::vector<std::thread> tasks;
    // The list is swapped out and joined without the lock, so a spawn that comes meanwhile can
    // still add its thread. The loop repeats until a round finds nothing new.
    for (;;) {
      {
        std::lock_guard lock(tasksMu_);
        tasks.swap(tasks_);
      }
      if (tasks.empty()) break;
      for (auto& t : tasks) t.join();
      tasks.clear();
    }
  }
  conn_->Close();
  // The caller's own cancellation is reported ahead of a transport error, which may be no more
  // than its consequence.
  if (ctx.IsDone()) return base::Fail(*ctx.Err());
  if (!waited) return base::Fail(base::Wrap(waited.error(), "reading transport"));
  return base::Ok();
}

// Plan mode wins if the agent should have both flags set.
std::string Server::currentMode() const {
  if (agent_->PlanMode()) return "plan";
  if (agent_->ExploreMode()) return "explore";
  return "code";
}

// The other mode is cleared before the wanted one is set, so a switch does not pass through a
// state with both on. A name that is none of the three leaves the flags as they are.
void Server::applyMode(const std::string& mode) {
  if (mode == "code") {
    agent_->SetPlanMode(false);
    agent_->SetExploreMode(false);
  } else if (mode == "plan") {
    agent_->SetExploreMode(false);
    agent_->SetPlanMode(true);
  } else if (mode == "explore") {
    agent_->SetPlanMode(false);
    agent_->SetExploreMode(true);
  }
}

Json Server::configOptions() const {
  Json values = Json::array();
  for (const auto& m : kModes) {
    values.push_back(Json{{"value", m.id}, {"name", m.name}, {"description", m.optionDescription}});
  }
  return Json::array({Json{{"id", "mode"},
                           {"name", "Mode"},
                           {"category", "mode"},
                           {"type", "select"},
                           {"currentValue", currentMode()},
                           {"options", std::move(values)}}});
}

Json Server::sessionResult(const std::string& id) const {
  Json modes = Json::array();
  for (const auto& m : kModes) {
    modes.push_back(Json{{"id", m.id}, {"name", m.name}, {"description", m.description}});
  }
  return Json{{"sessionId", id},
              {"modes", Json{{"currentModeId", currentMode()}, {"availableModes", modes}}},
              {"configOptions", configOptions()}};
}

void Server::handleNotification(const Incoming& in) {
  if (in.method != "session/cancel") {
    base::LogDebug("acp: unknown notification", {{"method", in.method}});
    return;
  }
  std::function<void()> cancel;
  {
    // The function is copied under the lock and called outside it, so promptMu_ is not held while
    // the cancellation takes effect. It is empty when no prompt is running, and the notification
    // then does nothing.
    std::lock_guard lock(promptMu_);
    cancel = promptCancel_;
  }
  if (cancel) cancel();
}

void Server::handleRequest(const base::Context& ctx, const Incoming& in) {
  auto reply = [&](const Json& result) {
    if (auto st = conn_->Respond(in.id, result); !st) {
      base::LogError("acp: respond error", {{"error", st.error()}});
    }
  };
  auto fail = [&](int code, std::string message) {
    if (auto st = conn_->RespondError(in.id, {code, std::move(message), {}}); !st) {
      base::LogError("acp: respond error", {{"error", st.error()}});
    }
  };
  // Refers to in.params, which lives as long as this call.
  Params p{in.params};
  const std::string& m = in.method;
  if (m == "initialize") {
    if (!in.params.is_null() && !in.params.is_object()) {
      return fail(jsonrpc::kInvalidParams, "parameters must be an object");
    }
    Json sessionCaps = Json::object();
    // A capability is announced only when its hook is set, which matches the "not supported"
    // errors given below when it is not.
    if (hooks_.ListSessions) sessionCaps["list"] = Json::object();
    reply(Json{{"protocolVersion", 1},
               {"agentCapabilities",
                Json{{"loadSession", static_cast<bool>(hooks_.LoadSession)},
                     {"promptCapabilities",
                      Json{{"image", false}, {"audio", false}, {"embeddedContext", false}}},
                     {"mcpCapabilities", Json{{"http", false}, {"sse", false}}},
                     {"sessionCapabilities", std::move(sessionCaps)}}},
               {"agentInfo", Json{{"name", "lumect"}, {"title", "lumect"}, {"version", version_}}},
               {"authMethods", Json::array()}});
  } else if (m == "session/new") {
    std::string cwd = p.str("cwd");
    // Checked before the hook runs, so that a bad cwd does not leave a new session behind.
    if (!p.err.empty()) return fail(jsonrpc::kInvalidParams, p.err);
    std::string id;
    if (hooks_.NewSession) {
      auto made = hooks_.NewSession();
      if (!made) return fail(jsonrpc::kInternalError, "new session: " + made.error().Message());
      id = *made;
    }
    if (!cwd.empty()) agent_->SetWorkingDir(cwd);
    // The id comes from the hook if it gave one, else from the agent, else from the clock as
    // "sess_" and the nanoseconds since the epoch, so the client does not get an empty id.
    if (id.empty()) id = agent_->SessionID();
    if (id.empty()) {
      id = fmt::format("sess_{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
    }
    setSessionID(id);
    // Answered before the commands are announced, since the client learns from this answer which
    // session the update belongs to.
    reply(sessionResult(id));
    Json commands =
        Json::array({Json{{"name", "compact"}, {"description", "Compact conversation context"}},
                     Json{{"name", "clear"}, {"description", "Clear conversation history"}}});
    for (const auto& [name, desc] : hooks_.Skills) {
      commands.push_back(Json{{"name", name}, {"description", desc}});
    }
    notify("session/update", update(id, Json{{"sessionUpdate", "available_commands_update"},
                                             {"availableCommands", std::move(commands)}}));
  } else if (m == "session/load") {
    std::string id = p.str("sessionId");
    std::string cwd = p.str("cwd");
    if (!p.err.empty()) return fail(jsonrpc::kInvalidParams, p.err);
    if (!hooks_.LoadSession) return fail(jsonrpc::kInternalError, "session loading not supported");
    auto rec = hooks_.LoadSession(id);
    if (!rec) return fail(jsonrpc::kInternalError, "loading session: " + rec.error().Message());
    // Set before the history is replayed, so that events relayed from here on carry the loaded
    // session's id. The record's own id is used, not the one asked for.
    setSessionID(rec->ID);
    if (!cwd.empty()) agent_->SetWorkingDir(cwd);
    // Replays the conversation as message chunks ahead of the answer. Empty messages are skipped,
    // and every role but "user" is shown as the agent's.
    for (const auto& msg : rec->Messages) {
      if (msg.Content.empty()) continue;
      notify("session/update",
             update(rec->ID, Json{{"sessionUpdate", msg.Role == "user" ? "user_message_chunk"
                                                                       : "agent_message_chunk"},
                                  {"content", textBlock(msg.Content)}}));
    }
    reply(sessionResult(rec->ID));
  } else if (m == "session/list") {
    if (!hooks_.ListSessions) return fail(jsonrpc::kInternalError, "session listing not supported");
    auto all = hooks_.ListSessions();
    if (!all) return fail(jsonrpc::kInternalError, "listing sessions: " + all.error().Message());
    Json sessions = Json::array();
    for (const auto& s : *all) {
      if (s.ArchivedAt) continue;
      std::string title = !s.Title.empty()     ? s.Title
                          : !s.Summary.empty() ? s.Summary
                                               : "(empty session)";
      sessions.push_back(Json{{"sessionId", s.ID},
                              {"cwd", s.Directory},
                              {"title", title},
                              {"updatedAt", base::FormatRFC3339(s.UpdatedAt)}});
    }
    reply(Json{{"sessions", std::move(sessions)}});
  } else if (m == "session/prompt") {
    prompt(ctx, in);
  } else if (m == "session/set_mode") {
    std::string mode = p.str("modeId");
    if (!p.err.empty()) return fail(jsonrpc::kInvalidParams, p.err);
    applyMode(mode);
    reply(Json::object());
  } else if (m == "session/set_config_option") {
    std::string option = p.str("configId");
    // The option's name is accepted under either key, with configId first. An option other than
    // "mode" changes nothing, and the answer shows the values now in force.
    if (option.empty()) option = p.str("optionId");
    std::string value = p.str("value");
    if (!p.err.empty()) return fail(jsonrpc::kInvalidParams, p.err);
    if (option == "mode") applyMode(value);
    reply(Json{{"configOptions", configOptions()}});
  } else if (!m.starts_with("_lumect/") || !extension(in)) {
    fail(jsonrpc::kMethodNotFound, "unknown method: " + m);
  }
}

// Returns true once the request has been answered, be it with a result or an error, and false for
// an unknown name, which is left for the caller to answer.
bool Server::extension(const Incoming& in) {
  auto reply = [&](const Json& result) {
    if (auto st = conn_->Respond(in.id, result); !st) {
      base::LogError("acp: respond error", {{"error", st.error()}});
    }
  };
  auto fail = [&](int code, std::string message) {
    if (auto st = conn_->RespondError(in.id, {code, std::move(message), {}}); !st) {
      base::LogError("acp: respond error", {{"error", st.error()}});
    }
  };
  Params p{in.params};
  const std::string name = in.method.substr(std::string_view("_lumect/").size());
  if (name == "compact") {
    std::string focus = p.str("focusText");
    // The comma gives true after the error is sent: the request is answered, though it failed.
    if (!p.err.empty()) return fail(jsonrpc::kInvalidParams, p.err), true;
    std::vector<std::string> focusTexts;
    if (!focus.empty()) focusTexts.push_back(focus);
    // Not tied to the connection's context, so the end of the connection does not cancel a
    // compaction through it; Serve still waits for this task.
    auto err = agent_->Compact(base::Context::Background(), focusTexts);
    reply(err ? Json{{"error", err->Message()}} : Json::object());
  } else if (name == "inject_context") {
    std::string text = p.str("text");
    if (!p.err.empty()) return fail(jsonrpc::kInvalidParams, p.err), true;
    agent_->InjectContext(text);
    reply(Json::object());
  } else if (name == "clear_messages") {
    agent_->ClearMessages();
    reply(Json::object());
  } else if (name == "load_messages") {
    if (!in.params.is_null() && !in.params.is_object()) {
      return fail(jsonrpc::kInvalidParams, "parameters must be an object"), true;
    }
    auto it = in.params.is_object() ? in.params.find("messages") : in.params.end();
    // A missing list is an error, but {"messages": null} passes and loads an empty history, just
    // as [] does.
    if (!in.params.is_object() || it == in.params.end()) {
      return fail(jsonrpc::kInvalidParams, "invalid messages: messages missing"), true;
    }
    std::vector<provider::Message> msgs;
    if (!it->is_null()) {
      if (!it->is_array()) {
        return fail(jsonrpc::kInvalidParams, "invalid messages: expected a list of messages"), true;
      }
      // All messages are decoded before any is handed over, so one bad item leaves the agent's
      // history as it was.
      for (const auto& item : *it) {
        provider::Message msg;
        if (auto st = from_json(item, msg); !st) {
          return fail(jsonrpc::kInvalidParams, "invalid messages: " + st.error().Message()), true;
        }
        msgs.push_back(std::move(msg));
      }
    }
    agent_->LoadMessages(std::move(msgs));
    reply(Json::object());
  } else if (name == "set_working_dir") {
    std::string dir = p.str("dir");
    if (!p.err.empty()) return fail(jsonrpc::kInvalidParams, p.err), true;
    agent_->SetWorkingDir(dir);
    reply(Json::object());
  } else if (name == "get_current_session" || name == "get_server_status" ||
             name == "list_workspaces" || name == "get_config") {
    // The operations behind these belong to a server owner that serves several sessions.
    fail(jsonrpc::kInternalError, name + " not supported");
  } else if (name == "validate_config" || name == "save_config") {
    (void)p.str("yaml");
    // The value is read only for its type: a wrong one is reported as invalid parameters, anything
    // else as not supported.
    if (!p.err.empty()) return fail(jsonrpc::kInvalidParams, p.err), true;
    fail(jsonrpc::kInternalError, name + " not supported");
  } else if (name == "peek_session" || name == "delete_session") {
    (void)p.str("targetSessionId");
    if (!p.err.empty()) return fail(jsonrpc::kInvalidParams, p.err), true;
    fail(jsonrpc::kInternalError, name + " not supported");
  } else {
    return false;
  }
  return true;
}

// Stays in this call for the whole turn and sends the answer at its end; updates reach the client
// meanwhile from the relay thread.
void Server::prompt(const base::Context& ctx, const Incoming& in) {
  auto fail = [&](int code, std::string message) {
    if (auto st = conn_->RespondError(in.id, {code, std::move(message), {}}); !st) {
      base::LogError("acp: respond error", {{"error", st.error()}});
    }
  };
  std::string text;
  if (in.params.is_object()) {
    auto it = in.params.find("prompt");
    if (it != in.params.end() && !it->is_null()) {
      if (!it->is_array()) return fail(jsonrpc::kInvalidParams, "prompt: expected a list");
      for (const auto& item : *it) {
        if (!item.is_object()) return fail(jsonrpc::kInvalidParams, "prompt: expected objects");
        auto type = item.find("type");
        // Blocks of other types are passed over, so a prompt made up of nothing else ends as
        // "empty prompt".
        if (type == item.end() || *type != "text") continue;
        auto t = item.find("text");
        std::string piece = t != item.end() && t->is_string() ? t->get<std::string>() : "";
        // Blocks are joined by line breaks: "a" and "b" give "a\nb". A text block without a string
        // text counts as empty but still adds its break after earlier text.
        if (!text.empty()) text += "\n";
        text += piece;
      }
    }
  } else if (!in.params.is_null()) {
    return fail(jsonrpc::kInvalidParams, "parameters must be an object");
  }
  if (text.empty()) return fail(jsonrpc::kInvalidParams, "empty prompt");

  auto [pctx, cancel] = base::WithCancel(ctx);
  auto done = std::make_shared<base::Channel<bool>>(1);
  {
    std::lock_guard lock(promptMu_);
    // One prompt at a time: there is a single set of prompt fields, and the relay could not tell
    // whose turn has ended. The second request is refused and the running one is left alone.
    if (promptRunning_) {
      cancel();
      return fail(jsonrpc::kInternalError, "a prompt is already running");
    }
    promptRunning_ = true;
    promptCancel_ = cancel;
    promptDone_ = done;
    promptCtx_ = pctx;
  }
  // Started only after the fields above are set. Otherwise a quick turn could end before the relay
  // finds promptDone_, and the wait below would miss it.
  agent_->Prompt(pctx, text);
  (void)base::Select(pctx, *done);
  std::string stop = "end_turn";
  // A cancel that came first decides, even when the turn's end was taken just after it.
  if (!done->IsClosed() || pctx.IsDone()) {
    // Answered once the cancelled turn has ended, so its end cannot finish the next prompt.
    stop = "cancelled";
    (void)base::Select(ctx, *done);
  }
  {
    // Cleared before the answer is sent, so a client that sends its next prompt as soon as it sees
    // the answer is not told that one is still running.
    std::lock_guard lock(promptMu_);
    promptRunning_ = false;
    promptCancel_ = nullptr;
    promptDone_.reset();
    promptCtx_.reset();
  }
  // Also ends permission calls of this turn that are still waiting on its context.
  cancel();
  if (auto st = conn_->Respond(in.id, Json{{"stopReason", stop}}); !st) {
    base::LogError("acp: respond error", {{"error", st.error()}});
  }
}

// Runs on a task of its own and blocks there until the editor answers or ctx ends. The request is
// held by value because the relay has moved on to other events by then.
void Server::askPermission(const base::Context& ctx, agent::ApprovalRequest req) {
  const auto& call = req.ToolCall;
  Json params{{"sessionId", sessionID()},
              {"toolCall", Json{{"toolCallId", call.ID},
                                {"title", ToolTitle(call.Name, call.Args)},
                                {"kind", ToolKind(call.Name)},
                                {"status", "pending"}}},
              {"options", PermissionOptions()}};
  agent::ApprovalResponse resp;
  // A failed or cancelled call leaves the default response, which is still sent below so that the
  // agent's side gets an answer.
  if (auto answer = conn_->Call(ctx, "session/request_permission", params)) {
    resp = DecidePermission(*answer);
  }
  if (req.Respond) req.Respond->TrySend(resp);
}

void Server::relay(const base::Context& ctx) {
  // Used by this thread alone, so it needs no lock.
  RelayState state;
  for (;;) {
    auto ev = agent_->Events().Recv(ctx);
    // Recv gives nothing more once ctx is done, which is how Serve stops this loop.
    if (!ev) return;
    switch (ev->Type) {
      case agent::EventApprovalRequest:
        if (auto* req = ev->As<agent::ApprovalRequest>()) {
          // On a task of its own, so other events flow while the editor decides; the wait ends
          // with the prompt.
          base::Context waitCtx = ctx;
          {
            std::lock_guard lock(promptMu_);
            if (promptCtx_) waitCtx = *promptCtx_;
          }
          spawn([this, waitCtx, r = *req] { askPermission(waitCtx, r); });
        }
        break;
      case agent::EventUserQuestion:
        if (auto* q = ev->As<agent::UserQuestionRequest>()) {
          base::LogInfo("acp: user question dismissed", {{"question", q->Question}});
          // The question is not passed to the editor; it is dismissed at once so that the turn
          // does not wait for an answer.
          if (q->Respond) q->Respond->TrySend(agent::UserQuestionResponse{.Dismissed = true});
        }
        break;
      case agent::EventTurnDone: {
        std::lock_guard lock(promptMu_);
        // Events are taken one by one, so the updates of a turn are sent before its end releases
        // prompt(). A turn's end with no prompt waiting is ignored, and the check keeps a second
        // one from closing the channel again.
        if (promptDone_ && !promptDone_->IsClosed()) promptDone_->Close();
        break;
      }
      default:
        for (auto& o : MapEvent(*ev, sessionID(), state)) notify(o.method, o.params);
    }
  }
}

}  // namespace lumect::acp
