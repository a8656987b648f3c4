#include "cmd/lumect/headless.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "agent/events.h"
#include "agent/session.h"
#include "base/file.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cmd/lumect/interrupt.h"
#include "cmd/lumect/root_command.h"
#include "cmd/lumect/web_tools.h"
#include "cmd/lumect/working_dir.h"
#include "config/load.h"
#include "prompts/prompts.h"
#include "provider/registry.h"
#include "session/session.h"
#include "tools/environment.h"
#include "tools/glob_tool.h"
#include "tools/grep_tool.h"
#include "tools/lsp_tool.h"
#include "tools/memory_tools.h"
#include "tools/read_file.h"
#include "tools/registry.h"
#include "tools/session_tools.h"
#include "tools/shell_tool.h"
#include "tools/think_tool.h"
#include "tools/write_file.h"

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

// The persisted record, written from the agent's task as the conversation changes.
struct PersistedSession {
  std::mutex mu;
  session::Session record;
};

std::vector<tools::ToolPtr> staticTools(std::shared_ptr<tools::ShellTool> shell) {
  return {std::move(shell),
          std::make_shared<tools::ReadTool>(),
          std::make_shared<tools::WriteTool>(),
          std::make_shared<tools::EditTool>(),
          std::make_shared<tools::GlobTool>(),
          std::make_shared<tools::GrepTool>(),
          tools::NewLSPTool(),
          std::make_shared<tools::ThinkTool>(),
          std::make_shared<tools::ListSessionsTool>(),
          std::make_shared<tools::ReadSessionTool>(),
          std::make_shared<tools::MemoryReadTool>(),
          std::make_shared<tools::MemoryWriteTool>()};
}

base::Result<session::Session> persistedSession(const ParsedCommand& cmd,
                                                const provider::Config& prov,
                                                const std::string& dir, std::FILE* err) {
  auto store = session::Store::Default();
  if (std::string resume = flagStr(cmd, "resume"); !resume.empty()) {
    auto found = store.FindByPrefixWithSuffix(resume, "");
    if (!found) return base::Fail(base::Wrap(found.error(), "resuming session"));
    WriteText(err, fmt::format("Resuming session {}\n", found->ID));
    return found;
  }
  if (std::string fork = flagStr(cmd, "fork"); !fork.empty()) {
    auto source = store.LoadFork(fork);
    if (!source) return base::Fail(base::Wrap(source.error(), "loading fork"));
    auto fresh = store.New(prov.EffectiveName(), prov.ModelID, dir);
    fresh.SetMessages(source->Messages);
    WriteText(err, fmt::format("Forked from session {} → new session {}\n", source->ID, fresh.ID));
    return fresh;
  }
  return store.New(prov.EffectiveName(), prov.ModelID, dir);
}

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

base::Status consumeHeadless(const base::Context& ctx, agent::Session& session,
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

  auto cfg = config::Load();
  if (!cfg) return base::Fail(base::Wrap(cfg.error(), "loading config"));
  provider::Config prov = cfg->Provider;
  if (auto v = flagStr(cmd, "model"); !v.empty()) prov.ModelID = v;
  if (auto v = flagStr(cmd, "provider"); !v.empty()) prov.Type = v;
  if (auto v = flagStr(cmd, "api-key"); !v.empty()) prov.APIKey = v;
  if (auto v = flagStr(cmd, "base-url"); !v.empty()) prov.BaseURL = v;

  auto model = provider::New(prov);
  if (!model) return base::Fail(base::Wrap(model.error(), "creating provider"));

  auto shell = std::make_shared<tools::ShellTool>();
  struct ShellCloser {
    std::shared_ptr<tools::ShellTool> shell;
    ~ShellCloser() { (void)shell->Close(); }
  } shellCloser{shell};
  auto registry = tools::NewRegistry(staticTools(shell));

  auto dir = resolveWorkingDir(flagStr(cmd, "cwd"));
  if (!dir) return base::Fail(std::move(dir.error()));

  auto env = std::make_shared<tools::LocalEnvironment>();
  env->Dir = *dir;
  env->AllowedPaths = cfg->Tools.AllowedPaths;
  env->ShellSandbox = cfg->Tools.SandboxShell;
  env->SaveTokens = cfg->SaveTokensEnabled();
  env->CompressCommands = cfg->CompressCommandsEnabled();

  // The skills registry and the guide tool join the registry here, before the web tools, and
  // the environment runtime starts after them, once those packages are part of the build.
  configureWebTools(cmd, *registry);

  std::string systemPrompt = prompts::DefaultSystemForRegistry(*dir, registry.get());

  auto persisted = std::make_shared<PersistedSession>();
  {
    auto rec = persistedSession(cmd, prov, *dir, io.err);
    if (!rec) return base::Fail(std::move(rec.error()));
    persisted->record = std::move(*rec);
  }
  if (auto saved = persisted->record.Save(); !saved) {
    return base::Fail(base::Wrap(saved.error(), "saving initial session"));
  }

  auto agentSession = agent::NewSession(*model, registry, env, systemPrompt);
  agentSession->SetSessionID(persisted->record.ID);
  agentSession->SetProviderConfig(prov);
  if (!persisted->record.Messages.empty()) agentSession->LoadMessages(persisted->record.Messages);
  bool autoApprove = flagBool(cmd, "dangerously-auto-approve") ||
                     flagBool(cmd, "unsafe-auto-allow") || cfg->Tools.DangerousAutoApproveAll;
  agentSession->UpdateSettings([&](agent::SessionSettings& s) {
    s.SubagentProfiles = cfg->SubagentProfiles;
    s.ToolsConfig = cfg->Tools;
    s.CompactionCfg = cfg->Compaction;
    s.CacheMissCfg = cfg->CacheMiss;
    s.AutoApprove = autoApprove;
  });
  // The process-wide sub-agent limit (tools.subagent_limit) is applied here once sub-agents are
  // part of the build.
  if (cfg->Tools.MaxDelegateDepth > 0)
    agentSession->SetMaxDelegateDepth(cfg->Tools.MaxDelegateDepth);
  agentSession->SetOnMessagesChanged([persisted](const std::vector<provider::Message>& msgs) {
    std::lock_guard lock(persisted->mu);
    persisted->record.SetMessages(msgs);
    (void)persisted->record.Save();
  });

  int64_t maxTurns = flagInt(cmd, "max-turns");
  bool jsonOutput = flagStr(cmd, "output-format") == "json";

  base::Status status;
  {
    InterruptContext interrupt(base::Context::Background());
    status = consumeHeadless(interrupt.Ctx(), *agentSession, *prompt, maxTurns, jsonOutput, io);
  }
  // A turn the run left behind (a turn limit) is stopped and waited for, so the process does not
  // end under a turn that is writing the session.
  agentSession->Close();
  return status;
}

}  // namespace lumect::cli
