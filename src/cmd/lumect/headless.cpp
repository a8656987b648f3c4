#include "cmd/lumect/headless.h"

#include <unistd.h>

#include <memory>
#include <set>

#include <fmt/format.h>

#include "agent/agent_session.h"
#include "agent/events.h"
#include "app/agent.h"
#include "base/file.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cmd/lumect/interrupt.h"
#include "cmd/lumect/root_command.h"

namespace lumect::cli {
namespace {

std::string errorText(const agent::Event& ev) {
  if (const auto* s = ev.As<std::string>()) return *s;
  if (const auto* e = ev.As<base::Error>()) return e->Text();
  return {};
}

// Answers the requests that would need a person: the run never waits for one.
class Unattended {
 public:
  explicit Unattended(const HeadlessIO& io) : io_(io) {}

  // True when the event was such a request.
  bool Answer(const agent::Event& ev) {
    if (const auto* req = ev.As<agent::ApprovalRequest>()) {
      std::string notice = headlessApprovalRefusal(req->ToolCall.Name);
      if (!noticed_) {
        noticed_ = true;
        WriteText(io_.err, notice + "\n");
      }
      agent::ApprovalResponse resp;
      resp.Approved = false;
      resp.Message = notice;
      if (req->Respond) req->Respond->TrySend(std::move(resp));
      return true;
    }
    if (const auto* q = ev.As<agent::UserQuestionRequest>()) {
      if (q->Respond) q->Respond->TrySend(agent::UserQuestionResponse{.Dismissed = true});
      return true;
    }
    if (const auto* s = ev.As<agent::SteeringRequest>()) {
      if (s->Reply) s->Reply->TrySend(false);
      return true;
    }
    return false;
  }

 private:
  const HeadlessIO& io_;
  bool noticed_ = false;
};

}  // namespace

std::string headlessApprovalRefusal(const std::string& toolName) {
  return fmt::format(
      "Tool {} needs approval; this headless run cannot ask. Re-run with "
      "--dangerously-auto-approve to allow it.",
      base::Quote(toolName));
}

base::Result<std::string> buildHeadlessPrompt(const ParsedCommand& cmd, const HeadlessIO& io) {
  std::string p = flagStr(cmd, "prompt");
  std::string t;
  if (!::isatty(io.in)) {
    auto text = base::ReadAll(io.in, "stdin");
    if (!text) return base::Fail(base::Wrap(text.error(), "reading stdin"));
    t = std::string(base::TrimSpace(*text));
  }
  if (!t.empty() && !p.empty()) return t + "\n\n" + p;
  if (!p.empty()) return p;
  if (!t.empty()) return t;
  return base::Failf("headless mode requires a prompt (--prompt) or piped stdin");
}

base::Status writeJSONResult(std::FILE* out, const std::string& result, uint64_t inputTokens,
                             uint64_t outputTokens, int64_t turns) {
  base::Json j = base::Json::object();
  j["result"] = result;
  j["tokens"] = base::Json::object();
  j["tokens"]["input_tokens"] = inputTokens;
  j["tokens"]["output_tokens"] = outputTokens;
  j["turns"] = turns;
  std::string text = base::MarshalIndent(j) + "\n";
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "write", "stdout"));
  }
  return base::Ok();
}

base::Status consumeHeadless(const base::Context& ctx, agent::AgentSession& session,
                             const std::string& prompt, int64_t maxTurns, bool jsonOutput,
                             const HeadlessIO& io, HeadlessEnd* end) {
  session.Prompt(ctx, prompt);
  std::string message;  // the message being streamed
  std::string result;   // the last message that had text
  uint64_t inputTokens = 0;
  uint64_t outputTokens = 0;
  int64_t inferences = 0;
  int64_t retryShown = 0;
  Unattended unattended(io);
  auto finish = [&]() -> base::Status {
    if (jsonOutput) return writeJSONResult(io.out, result, inputTokens, outputTokens, inferences);
    WriteText(io.out, "\n");
    return base::Ok();
  };
  // The interrupt cancels the turn through ctx; the turn then reports that it is done, so the
  // events are read without it.
  for (;;) {
    auto ev = session.Events().Recv(base::Context::Background());
    if (!ev) {
      if (end) end->turnDone = true;
      // A script reading the JSON form still gets a result.
      return jsonOutput ? finish() : base::Ok();
    }
    if (unattended.Answer(*ev)) continue;
    switch (ev->Type) {
      case agent::EventMessageDelta:
        if (const auto* m = ev->As<agent::MessageData>()) {
          if (!jsonOutput) WriteText(io.out, m->Delta);
          message = m->Text;
        }
        break;
      case agent::EventMessageEnd:
        if (!message.empty()) {
          result = std::move(message);
          message.clear();
        }
        break;
      case agent::EventInferenceEnd: {
        if (const auto* inf = ev->As<std::shared_ptr<const provider::InferenceEvent>>();
            inf && *inf) {
          inputTokens += (*inf)->InputTokens;
          outputTokens += (*inf)->OutputTokens;
        }
        ++inferences;
        if (maxTurns > 0 && inferences >= maxTurns) {
          if (jsonOutput) return finish();
          WriteText(io.out, "\n");
          WriteText(io.err, fmt::format("\nMax turns ({}) reached\n", maxTurns));
          return base::Ok();
        }
        break;
      }
      case agent::EventRetryCountdown:
        // A failing service is retried for minutes; say so once per attempt, so the run does
        // not look hung.
        if (const auto* r = ev->As<agent::RetryData>(); r && r->Attempt != retryShown) {
          retryShown = r->Attempt;
          WriteText(io.err, fmt::format("Retrying in {}s (attempt {} of {}): {}\n", r->SecondsLeft,
                                        r->Attempt, r->MaxRetries, r->Error));
        }
        break;
      case agent::EventError:
        WriteText(io.err, fmt::format("Error: {}\n", errorText(*ev)));
        break;
      case agent::EventExitSession:
        if (const auto* x = ev->As<agent::ExitSessionData>()) {
          WriteText(io.err, fmt::format("Session ended: {}\n", x->Reason));
        }
        return finish();
      case agent::EventTurnDone:
        if (end) end->turnDone = true;
        return finish();
      default:
        break;
    }
  }
}

base::Status runHeadless(const ParsedCommand& cmd) {
  return runHeadlessWith(cmd, HeadlessIO{});
}

base::Status checkHeadlessFlags(const ParsedCommand& cmd) {
  static const std::set<std::string, std::less<>> kRead = {
      "prompt",           "model",     "provider",      "api-key",
      "base-url",         "cwd",       "resume",        "fork",
      "no-web",           "max-turns", "output-format", "dangerously-auto-approve",
      "unsafe-auto-allow"};
  for (const auto& f : PersistentFlags()) {
    if (kRead.contains(f.name) || !flagChanged(cmd, f.name)) continue;
    // A flag given with its default value asks for nothing this run leaves undone.
    std::string value = flagStr(cmd, f.name);
    if (value == f.defaultValue) continue;
    if (f.kind == FlagSpec::Kind::Duration) {
      auto given = base::ParseDuration(value);
      auto fallback = base::ParseDuration(f.defaultValue);
      if (given && fallback && *given == *fallback) continue;
    }
    return base::Failf("--{} is not supported by this mode yet", f.name);
  }
  return base::Ok();
}

base::Status runHeadlessWith(const ParsedCommand& cmd, const HeadlessIO& io) {
  // A flag the run would ignore (a sandbox, a worktree, ...) must not pass for honoured.
  if (auto st = checkHeadlessFlags(cmd); !st) return st;
  auto prompt = buildHeadlessPrompt(cmd, io);
  if (!prompt) return base::Fail(std::move(prompt.error()));

  app::Options opts;
  opts.Provider = {.Model = flagStr(cmd, "model"),
                   .Type = flagStr(cmd, "provider"),
                   .APIKey = flagStr(cmd, "api-key"),
                   .BaseURL = flagStr(cmd, "base-url")};
  opts.WorkingDir = flagStr(cmd, "cwd");
  opts.Resume = flagStr(cmd, "resume");
  opts.Fork = flagStr(cmd, "fork");
  opts.Tools = app::ToolSet::Headless;
  opts.WebTools = !flagBool(cmd, "no-web");
  opts.AutoApprove =
      flagBool(cmd, "dangerously-auto-approve") || flagBool(cmd, "unsafe-auto-allow");
  opts.Limits.MaxTurns = flagInt(cmd, "max-turns");
  opts.Notice = [err = io.err](const std::string& line) { WriteText(err, line + "\n"); };
  auto assembled = app::Assemble(opts);
  if (!assembled) return base::Fail(std::move(assembled.error()));
  app::Agent& agent = **assembled;

  bool jsonOutput = flagStr(cmd, "output-format") == "json";
  base::Status status;
  {
    InterruptContext interrupt(base::Context::Background());
    status = consumeHeadless(interrupt.Ctx(), agent.Front(), *prompt, opts.Limits.MaxTurns,
                             jsonOutput, io);
  }
  // A turn the run left behind (a turn limit) is stopped and waited for, and the last state of
  // the conversation written, before the process ends; a failed save was told on the way.
  (void)agent.Close();
  return status;
}

}  // namespace lumect::cli
