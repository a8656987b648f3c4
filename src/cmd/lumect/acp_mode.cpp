/*
 * Runs the agent as a protocol server for an editor, from taking over the standard streams to the
 * exit status. runACP first moves the protocol off descriptors 0 and 1, then assembles the agent,
 * looks up its stored session record and sets up the hooks through which the server loads, starts
 * and lists sessions. Those hooks and the save hook share one AcpState, whose mutex guards the
 * open record. SessionAgent passes the server's calls to the same agent controls.
 */
#include "cmd/lumect/acp_mode.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "acp/server.h"
#include "agent/local_controls.h"
#include "app/agent.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "cmd/lumect/session_sync.h"
#include "cmd/lumect/startup.h"
#include "config/paths.h"
#include "config/secrets.h"
#include "session/session.h"
#include "skills/skills.h"

namespace lumect::cli {

namespace {

// The runner's record and the lock every copy into it and save of it takes: the save hook runs
// on the turn's task and on the message tasks that load or start sessions.
struct AcpState : SessionHost {
  provider::Config prov;
};

void switchTo(AcpState& st, session::Session rec) {
  st.SwitchTo(std::move(rec));
}

// Other roles do not count, so NewSession still treats a conversation holding only a system
// message as unused.
bool hasUserMessage(const std::vector<provider::Message>& msgs) {
  for (const auto& m : msgs) {
    if (m.Role == provider::kRoleUser) return true;
  }
  return false;
}

// Adapter between the protocol server and the agent: each call goes straight to the shared
// controls, which this object keeps alive as long as the server holds it.
class SessionAgent : public acp::Agent {
 public:
  explicit SessionAgent(std::shared_ptr<agent::LocalControls> s) : s_(std::move(s)) {}
  void Prompt(const base::Context& ctx, const std::string& text) override { s_->Prompt(ctx, text); }
  base::Channel<agent::Event>& Events() override { return s_->Events(); }
  void SetWorkingDir(const std::string& dir) override { s_->SetWorkingDir(dir); }
  void SetPlanMode(bool on) override { s_->SetPlanMode(on); }
  void SetExploreMode(bool on) override { s_->SetExploreMode(on); }
  bool PlanMode() const override { return s_->PlanMode(); }
  bool ExploreMode() const override { return s_->ExploreMode(); }
  std::string SessionID() const override { return s_->SessionID(); }
  std::optional<base::Error> Compact(const base::Context& ctx,
                                     const std::vector<std::string>& focus) override {
    return s_->Compact(ctx, focus);
  }
  void InjectContext(const std::string& text) override { s_->InjectContext(text); }
  void ClearMessages() override { s_->ClearMessages(); }
  void LoadMessages(std::vector<provider::Message> messages) override {
    s_->LoadMessages(std::move(messages));
  }

 private:
  std::shared_ptr<agent::LocalControls> s_;
};

// Standard input and output carry the protocol. The process keeps its own copies, closed on exec,
// and descriptors 0 and 1 become /dev/null and standard error, so nothing a child or a stray
// print writes can reach the editor's stream.
struct ProtocolFds {
  int in = -1;
  int out = -1;
};

base::Result<ProtocolFds> takeStdio() {
  ProtocolFds fds;
  // The minimum of 3 keeps both copies clear of descriptors 0 to 2, two of which are replaced
  // below.
  fds.in = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  fds.out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (fds.in < 0 || fds.out < 0)
    return base::Fail(base::Errorf("duplicating standard input and output"));
  // Has to come before descriptor 1 is redirected, or buffered text would come out on standard
  // error.
  std::fflush(stdout);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 0);
    ::close(null);
  }
  ::dup2(2, 1);
  return fds;
}

// Sends the default log to a file while runACP runs. If the file cannot be opened, the previous
// logger stays in use. The destructor puts that logger back on every return path, also after
// runACP has switched to standard error.
class AcpLog {
 public:
  AcpLog() : old_(base::DefaultLogger()) {
    std::string dir = config::LogDir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (auto sink = base::OpenLogFile(dir + "/lumect-acp.log")) {
      base::SetDefaultLogger(base::Logger(*sink));
      active_ = true;
    }
  }
  ~AcpLog() { base::SetDefaultLogger(old_); }

 private:
  base::Logger old_;
  bool active_ = false;
};

}  // namespace

RunResult runACP(const ParsedCommand& cmd) {
  auto fds = takeStdio();
  if (!fds) return RunResult::Exit(1, std::move(fds.error()));
  base::PipeEnd in(fds->in), out(fds->out);

  AcpLog log;
  if (auto s = config::LoadSecrets(); !s) {
    base::LogWarn("failed to load secrets", {{"error", s.error()}});
  }
  app::Options opts;
  opts.Provider = {.Model = flagStr(cmd, "model"),
                   .Type = flagStr(cmd, "provider"),
                   .APIKey = flagStr(cmd, "api-key"),
                   .BaseURL = flagStr(cmd, "base-url")};
  opts.Tools = app::ToolSet::FullScreen;
  opts.WebTools = !flagBool(cmd, "no-web");
  opts.Delegate = true;
  opts.AutoApprove = flagBool(cmd, "unsafe-auto-allow");
  opts.Notice = [](const std::string& line) { base::LogInfo(line); };
  auto assembled = app::Assemble(opts);
  if (!assembled) return RunResult::Exit(1, std::move(assembled.error()));
  app::Agent& built = **assembled;

  auto st = std::make_shared<AcpState>();
  st->saveFailure = "failed to persist ACP session";
  st->agent = built.Controls();
  st->prov = built.ProviderConfig();
  {
    // The agent's session has to be in the store by now; a failed lookup ends the run with status
    // 1 before any hook is installed.
    auto rec = st->store.FindByPrefixWithSuffix(built.SessionID(), "");
    if (!rec) return RunResult::Exit(1, base::Wrap(rec.error(), "saving initial session"));
    st->open = std::move(*rec);
  }
  const config::Config& c = built.Config();
  st->agent->UpdateSettings([&](agent::SessionSettings& set) {
    set.NoIncludeThinking = c.NoIncludeThinking;
    set.ThinkingStaleness = c.ThinkingStaleness;
  });
  InstallSaveHook(st);

  acp::Hooks hooks;
  // A failed lookup returns before the switch, so the session that was open stays open. switchTo
  // gets a copy, since the record also goes back to the server.
  hooks.LoadSession = [st](const std::string& prefix) -> base::Result<session::Session> {
    LUMECT_TRY_ASSIGN(session::Session rec, st->store.FindByPrefixWithSuffix(prefix, ""));
    switchTo(*st, rec);
    return rec;
  };
  hooks.NewSession = [st]() -> base::Result<std::string> {
    // The start-up record serves the first session as long as nothing was said in it.
    {
      // One lock covers both the message check and the reading of the ID. Its scope ends before
      // switchTo, which replaces the record it guards.
      std::lock_guard lock(st->mu);
      // Before the first prompt, two calls in a row both return the ID that is already open.
      if (!hasUserMessage(st->agent->Messages())) return st->open.ID;
    }
    session::Session rec = st->store.New(st->prov.EffectiveName(), st->prov.ModelID,
                                         st->agent->RemoteMetadata().WorkingDir);
    // Saved before the switch: when saving fails the old session stays open, and an ID given to
    // the editor is already in the store.
    LUMECT_TRY(st->store.SaveWithSuffix(rec, ""));
    switchTo(*st, rec);
    return rec.ID;
  };
  hooks.ListSessions = [st] { return st->store.ListWithSuffix(""); };
  if (built.Skills()) {
    for (const auto& sk : built.Skills()->All()) hooks.Skills.emplace_back(sk.Name, sk.Description);
  }

  base::LogInfo("lumect ACP agent starting", {{"version", std::string(kVersion)},
                                              {"provider", st->prov.EffectiveName()},
                                              {"model", st->prov.ModelID}});
  // From here on records go to standard error, where the editor shows them.
  base::SetDefaultLogger(base::Logger(base::StderrSink()));

  acp::Server server(std::make_shared<SessionAgent>(st->agent), std::string(kVersion),
                     std::move(hooks));
  base::InterruptContext interrupt(base::Context::Background());
  // Blocks until serving ends. The agent is closed before the status is looked at, so a failed run
  // closes it too.
  base::Status served = server.Serve(interrupt.Ctx(), std::move(in), std::move(out));
  (void)built.Close();
  if (!served) return RunResult::Exit(1, std::move(served.error()));
  return RunResult();
}

}  // namespace lumect::cli
