#include "cmd/lumect/headless.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "agent/agent_session.h"
#include "agent/events.h"
#include "app/agent.h"
#include "app/saver.h"
#include "base/file.h"
#include "base/interrupt.h"
#include "base/json.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cmd/lumect/root_command.h"
#include "cmd/lumect/shell_integration.h"
#include "cmd/lumect/startup.h"
#include "cmd/lumect/timing.h"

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
      // Each refused tool is named once, however often the model tries it.
      if (noticed_.insert(req->ToolCall.Name).second) WriteText(io_.err, notice + "\n");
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
  std::set<std::string> noticed_;
};

// Whether fd has data or its end within the wait.
bool readableWithin(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// The command that continues the session headless, on standard error, in the form the
// full-screen interface uses at its end.
void printResumeHint(const ParsedCommand& cmd, const app::Agent& agent, const HeadlessIO& io) {
  std::vector<std::string> args = {RunningName(), "exec"};
  auto resume = buildResumeArgs(cmd, agent.SessionID());
  args.insert(args.end(), resume.begin(), resume.end());
  // The run works in the folder it is started in: from elsewhere, the session's folder is named.
  auto here = base::Abs(".");
  if (!here || *here != agent.Dir()) args.insert(args.end(), {"--cwd", agent.Dir()});
  bool colour = ::isatty(::fileno(io.err)) != 0;
  WriteText(io.err, fmt::format("\n{}To resume this session:\n  {}{}\n\n", colour ? "\033[90m" : "",
                                shellJoin(args), colour ? "\033[0m" : ""));
}

}  // namespace

std::string headlessApprovalRefusal(const std::string& toolName) {
  return fmt::format(
      "Tool {} needs approval; this headless run cannot ask. Re-run with "
      "--dangerously-auto-approve to allow it.",
      base::Quote(toolName));
}

base::Result<bool> headlessJSONOutput(const ParsedCommand& cmd) {
  // Case is ignored: "JSON" asks for what "json" does rather than silently giving text.
  std::string value = flagStr(cmd, "output-format");
  if (base::AsciiEqualFold(value, "json")) return true;
  if (value.empty() || base::AsciiEqualFold(value, "text")) return false;
  return base::Failf("invalid value {} for -o/--output-format: use text or json",
                     base::Quote(value));
}

base::Result<std::string> buildHeadlessPrompt(const ParsedCommand& cmd, const HeadlessIO& io) {
  std::string p = flagStr(cmd, "prompt");
  std::string t;
  // Without a --prompt the pipe is the prompt and is read to its end; with one, piped text only
  // adds to it, so a pipe that never delivers anything is not waited for.
  if (!::isatty(io.in) && (p.empty() || readableWithin(io.in, io.stdinWait))) {
    auto text = base::ReadAll(io.in, "stdin");
    if (!text) return base::Fail(base::Wrap(text.error(), "reading stdin"));
    t = std::string(base::TrimSpace(*text));
  }
  if (!t.empty() && !p.empty()) return t + "\n\n" + p;
  if (!p.empty()) return p;
  if (!t.empty()) return t;
  return base::Fail(base::Error("headless mode requires a prompt (--prompt) or piped stdin",
                                base::ErrorKind::Invalid));
}

base::Status writeJSONResult(std::FILE* out, const std::string& result, uint64_t inputTokens,
                             uint64_t outputTokens, int64_t turns,
                             const std::optional<std::string>& error) {
  base::Json j = base::Json::object();
  j["result"] = result;
  j["tokens"] = base::Json::object();
  j["tokens"]["input_tokens"] = inputTokens;
  j["tokens"]["output_tokens"] = outputTokens;
  j["turns"] = turns;
  // A failed run must not pass for one whose answer was empty.
  if (error) j["error"] = *error;
  std::string text = base::MarshalIndent(j) + "\n";
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "write", "stdout"));
  }
  return base::Ok();
}

base::Status consumeHeadless(const base::Context& ctx, agent::AgentSession& session,
                             const std::string& prompt, const HeadlessRun& run,
                             const HeadlessIO& io, HeadlessEnd* endOut) {
  HeadlessEnd local;
  HeadlessEnd& end = endOut ? *endOut : local;
  session.Prompt(ctx, prompt);
  // The message being streamed, per source (the agent and each sub-agent stream on their own).
  std::map<std::string, std::string> messages;
  // Sources whose next text starts their message over: an attempt failed and is retried.
  std::set<std::string> restarting;
  std::string result;  // the last message that had text
  uint64_t inputTokens = 0;
  uint64_t outputTokens = 0;
  int64_t inferences = 0;
  int64_t retryShown = 0;
  bool midLine = false;    // standard output holds text after its last line break
  bool brokeLine = false;  // the last write to standard output was a line break of ours
  bool noticed = false;    // a retry was announced since the last text
  bool requested = false;  // the first request to the model has been told of
  Unattended unattended(io);

  auto print = [&](std::string_view text) {
    if (run.json || text.empty()) return;
    WriteText(io.out, text);
    midLine = text.back() != '\n';
    brokeLine = false;
    noticed = false;
  };
  // A retried answer starts on a line of its own, never glued to the failed attempt's text.
  auto breakLine = [&] {
    if (run.json || !midLine) return;
    WriteText(io.out, "\n");
    midLine = false;
    brokeLine = true;
  };
  auto fail = [&](std::string message) {
    if (!end.error) end.error = std::move(message);
  };
  auto finish = [&]() -> base::Status {
    if (!end.error && ctx.IsDone()) {
      std::string why = run.cancelReason ? run.cancelReason() : std::string("cancelled");
      WriteText(io.err, fmt::format("Error: {}\n", why));
      end.error = why;
    }
    if (run.flush) {
      if (auto st = run.flush(); !st) fail("saving session: " + st.error().Text());
    }
    if (run.json) {
      return writeJSONResult(io.out, result, inputTokens, outputTokens, inferences, end.error);
    }
    if (!brokeLine) WriteText(io.out, "\n");
    return base::Ok();
  };
  // A stop signal cancels the turn through ctx; the turn then reports that it is done, so the
  // events are read without it.
  for (;;) {
    auto ev = session.Events().Recv(base::Context::Background());
    if (!ev) {
      end.turnDone = true;
      std::string why = "the agent session closed before the turn ended";
      WriteText(io.err, fmt::format("Error: {}\n", why));
      fail(why);
      return finish();
    }
    if (unattended.Answer(*ev)) continue;
    const std::string& source = ev->Source.SessionID;
    switch (ev->Type) {
      case agent::EventInferenceStart:
        // Told just before the request leaves: what starts now no longer delays it.
        if (!requested && !ev->IsSubAgent() && run.firstRequest) run.firstRequest();
        requested = requested || !ev->IsSubAgent();
        break;
      case agent::EventMessageStart:
        if (auto it = messages.find(source); it != messages.end() && !it->second.empty()) {
          restarting.insert(source);
        }
        break;
      case agent::EventMessageDelta:
        if (const auto* m = ev->As<agent::MessageData>()) {
          std::string& so = messages[source];
          std::string text = m->Text.empty() ? so + m->Delta : m->Text;
          bool restart = restarting.erase(source) > 0 || (!so.empty() && !text.starts_with(so));
          if (restart) {
            breakLine();
            if (!run.json && !noticed) {
              WriteText(io.err, std::string(kAnswerRestartNotice) + "\n");
              noticed = true;
            }
            print(text);
          } else {
            print(std::string_view(text).substr(so.size()));
          }
          so = std::move(text);
        }
        break;
      case agent::EventMessageEnd: {
        std::string so = std::move(messages[source]);
        messages.erase(source);
        restarting.erase(source);
        std::string full = so;
        if (const auto* m = ev->As<agent::MessageData>(); m && !m->Text.empty()) full = m->Text;
        // Text whose deltas were dropped on the way arrives whole with the end.
        if (full.starts_with(so)) print(std::string_view(full).substr(so.size()));
        // The next step's answer starts on a line of its own.
        breakLine();
        if (!full.empty()) result = std::move(full);
        break;
      }
      case agent::EventInferenceEnd: {
        if (const auto* inf = ev->As<std::shared_ptr<const provider::InferenceEvent>>();
            inf && *inf) {
          inputTokens += (*inf)->InputTokens;
          outputTokens += (*inf)->OutputTokens;
          // A cut answer must not pass for a whole one.
          if ((*inf)->OutputCut) {
            breakLine();
            WriteText(io.err, std::string(kOutputCutNotice) + "\n");
          }
        }
        ++inferences;
        if (run.maxTurns > 0 && inferences >= run.maxTurns) {
          auto st = finish();
          if (!run.json) WriteText(io.err, fmt::format("\nMax turns ({}) reached\n", run.maxTurns));
          return st;
        }
        break;
      }
      case agent::EventRetryCountdown:
        // A failing service is retried for minutes; say so once per attempt, so the run does
        // not look hung.
        if (const auto* r = ev->As<agent::RetryData>(); r && r->Attempt != retryShown) {
          retryShown = r->Attempt;
          if (auto it = messages.find(source); it != messages.end() && !it->second.empty()) {
            restarting.insert(source);
          }
          breakLine();
          WriteText(io.err, fmt::format("Retrying in {}s (attempt {} of {}): {}\n", r->SecondsLeft,
                                        r->Attempt, r->MaxRetries, r->Error));
          noticed = true;
        }
        break;
      case agent::EventError: {
        std::string text = errorText(*ev);
        WriteText(io.err, fmt::format("Error: {}\n", text));
        // Errors of the agent itself end its turn; a sub-agent's are its parent's to handle.
        if (!ev->IsSubAgent()) fail(text);
        break;
      }
      case agent::EventExitSession:
        if (const auto* x = ev->As<agent::ExitSessionData>()) {
          WriteText(io.err, fmt::format("Session ended: {}\n", x->Reason));
        }
        return finish();
      case agent::EventTurnDone:
        if (ev->IsSubAgent()) break;
        end.turnDone = true;
        return finish();
      default:
        break;
    }
  }
}

RunResult runHeadless(const ParsedCommand& cmd, std::function<void()> beside) {
  return runHeadlessWith(cmd, HeadlessIO{}, std::move(beside));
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

RunResult runHeadlessWith(const ParsedCommand& cmd, const HeadlessIO& io,
                          std::function<void()> beside) {
  // A run that never gets to its first request still does the work beside it.
  struct BesideAtEnd {
    std::function<void()> work;
    ~BesideAtEnd() {
      if (work) work();
    }
  } besideAtEnd{std::move(beside)};
  // A flag the run would ignore (a sandbox, a worktree, ...) must not pass for honoured.
  if (auto st = checkHeadlessFlags(cmd); !st) return RunResult::Usage(std::move(st.error()));
  auto json = headlessJSONOutput(cmd);
  if (!json) return RunResult::Usage(std::move(json.error()));
  auto prompt = buildHeadlessPrompt(cmd, io);
  if (!prompt) {
    if (base::Is(prompt.error(), base::ErrorKind::Invalid)) {
      return RunResult::Usage(std::move(prompt.error()));
    }
    return RunResult::Exit(1, std::move(prompt.error()));
  }
  // From here a stop signal cancels the run instead of killing the process, so what the turn
  // did is saved and its record closed.
  base::InterruptContext interrupt(base::Context::Background());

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
  opts.Clock = &RetryClock();
  opts.Notice = [err = io.err](const std::string& line) { WriteText(err, line + "\n"); };
  opts.ShellStartOnRequest = true;
  auto assembled = app::Assemble(opts);
  if (!assembled) return RunResult::Exit(1, std::move(assembled.error()));
  app::Agent& agent = **assembled;

  HeadlessRun run;
  run.maxTurns = opts.Limits.MaxTurns;
  run.json = *json;
  run.cancelReason = [&interrupt] {
    int sig = interrupt.Signal();
    return sig != 0 ? "cancelled by " + base::SignalName(sig) : std::string("cancelled");
  };
  run.flush = [&agent] { return agent.Saver().Flush(); };
  run.firstRequest = [&agent, &besideAtEnd] {
    agent.StartShell();
    if (auto work = std::exchange(besideAtEnd.work, nullptr)) work();
  };
  HeadlessEnd end;
  base::Status written = consumeHeadless(interrupt.Ctx(), agent.Front(), *prompt, run, io, &end);
  const int sig = interrupt.Signal();
  // A turn the run left behind (a turn limit) is stopped and waited for, and the last state of
  // the conversation written, before the process ends; a failed save was told on the way.
  base::Status closed = agent.Close();
  // Asked of the saver in place: a copy of a long conversation just to look would be costly.
  bool conversed =
      agent.Saver().AnyMessage([](const auto& m) { return m.Role == provider::kRoleUser; });
  if (conversed) printResumeHint(cmd, agent, io);

  // The error was told as it happened.
  if (end.error) return RunResult::Exit(sig != 0 ? 128 + sig : 1);
  if (!written) return RunResult::Exit(1, base::Wrap(written.error(), "writing the result"));
  if (!closed) return RunResult::Exit(1);
  return RunResult();
}

}  // namespace lumect::cli
