/*
 * Runs one agent behind a local server and lets clients create, attach, peek at and delete stored
 * sessions. runServe picks the start folder, assembles the agent, loads its record into the shared
 * state, installs the save hook, registers the callbacks and then blocks in ListenAndServe. The
 * callbacks share one state object, whose mutex guards the open record, since agent threads and
 * connection threads both reach it. Configuration text passes through a masking step on its way
 * out and an unmasking step on its way back, so clients see shortened API keys while the file
 * keeps the full ones.
 */
#include "cmd/lumect/serve_mode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/local_controls.h"
#include "app/agent.h"
#include "base/file.h"
#include "base/interrupt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "cmd/lumect/info_commands.h"
#include "cmd/lumect/session_sync.h"
#include "cmd/lumect/startup.h"
#include "config/config_yaml.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/secrets.h"
#include "remote/served_session.h"
#include "remote/server.h"
#include "remote/workspace.h"
#include "session/session.h"

namespace lumect::cli {

namespace {

// The runner's state, shared by the save hook (agent threads) and the session callbacks (the
// server's connection threads). mu guards the open record and every copy into it and save of it.
struct ServeState : SessionHost {
  // Decides which folders a session may use: the roots bound them and DefaultRoot stands in when a
  // new session has to be made without a folder from the client.
  remote::WorkspacePolicy policy;
  provider::Config prov;
};

// Brings the open record up to date from the agent, then copies its messages under the lock so the
// caller can use them while agent threads go on saving. During a switch the sync is skipped and
// the messages come from the record as it stands.
remote::CurrentSessionData currentSession(ServeState& st) {
  std::vector<provider::Message> msgs;
  {
    std::lock_guard lock(st.mu);
    if (!st.switching) syncPersistedSession(*st.agent, st.open);
    msgs = st.open.Messages;
  }
  return {st.agent->RemoteMetadata(), std::move(msgs)};
}

// Makes rec the open session and loads it into the agent.
remote::CurrentSessionData switchTo(ServeState& st, session::Session rec) {
  st.SwitchTo(std::move(rec));
  return currentSession(st);
}

// Attach, peek and delete call this before they act on a stored record, so a session whose folder
// lies outside the roots is refused by all three. The callers pass the worktree path when the
// record has one, and the plain directory otherwise.
base::Status checkFolder(const ServeState& st, const std::string& dir) {
  if (!remote::isWithinWorkspaceRoot(dir, st.policy.Roots)) {
    return base::Failf("workspace {} is outside allowed roots", base::Quote(dir));
  }
  return base::Ok();
}

// The folder is resolved against the policy first, and the new record is saved before it becomes
// the open one. If either step fails, the session that was open stays open.
base::Result<remote::CurrentSessionData> createSession(ServeState& st, const std::string& dir) {
  LUMECT_TRY_ASSIGN(std::string folder,
                    remote::resolveWorkspaceDir(dir, st.policy.DefaultRoot, st.policy.Roots));
  session::Session rec = st.store.New(st.prov.EffectiveName(), st.prov.ModelID, folder);
  LUMECT_TRY(st.store.SaveWithSuffix(rec, ""));
  return switchTo(st, std::move(rec));
}

// An id prefix is enough. The lookup and the folder check both come before the switch, so a
// failure in either leaves the open session as it was.
base::Result<remote::CurrentSessionData> attachSession(ServeState& st, const std::string& id) {
  LUMECT_TRY_ASSIGN(session::Session rec, st.store.FindByPrefixWithSuffix(id, ""));
  LUMECT_TRY(checkFolder(st, rec.Worktree ? rec.Worktree->Path : rec.Directory));
  return switchTo(st, std::move(rec));
}

// Reads the stored record without making it the open one. Only the messages come from that record;
// the metadata is the agent's current one.
base::Result<remote::CurrentSessionData> peekSession(ServeState& st, const std::string& id) {
  LUMECT_TRY_ASSIGN(session::Session rec, st.store.FindByPrefixWithSuffix(id, ""));
  LUMECT_TRY(checkFolder(st, rec.Worktree ? rec.Worktree->Path : rec.Directory));
  return remote::CurrentSessionData{st.agent->RemoteMetadata(), std::move(rec.Messages)};
}

// A session that is not open is simply deleted. The open one is first replaced by another record,
// then deleted, and the reply describes the replacement.
base::Result<remote::CurrentSessionData> deleteSession(ServeState& st, const std::string& id) {
  LUMECT_TRY_ASSIGN(session::Session rec, st.store.FindByPrefixWithSuffix(id, ""));
  LUMECT_TRY(checkFolder(st, rec.Worktree ? rec.Worktree->Path : rec.Directory));
  bool isOpen = false;
  {
    std::lock_guard lock(st.mu);
    isOpen = st.open.ID == rec.ID;
  }
  if (!isOpen) {
    LUMECT_TRY(st.store.DeleteWithSuffix(rec.ID, ""));
    return currentSession(st);
  }
  // Detach first: once another record is open, no save can write the deleted one back.
  LUMECT_TRY_ASSIGN(auto all, st.store.ListWithSuffix(""));
  // Takes the first listed session other than the one being deleted. With A open and B also
  // stored, B is opened and A removed; with A alone, a new session in the default root takes its
  // place.
  std::optional<session::Session> next;
  for (auto& s : all) {
    if (s.ID != rec.ID) {
      next = std::move(s);
      break;
    }
  }
  if (!next) {
    next = st.store.New(st.prov.EffectiveName(), st.prov.ModelID, st.policy.DefaultRoot);
    LUMECT_TRY(st.store.SaveWithSuffix(*next, ""));
  }
  auto data = switchTo(st, std::move(*next));
  // The switch has already happened here, so a failed delete returns an error while the
  // replacement stays open.
  LUMECT_TRY(st.store.DeleteWithSuffix(rec.ID, ""));
  return data;
}

// API keys in configuration text, as `api_key: value` at any depth.
const RE2& apiKeyLine() {
  // Group 1 is the indent, an optional list dash and the key name, 2 the opening quote, 3 the
  // value, 4 the closing quote. In `  - api_key: "abc"` group 3 is abc. The value needs at least
  // one character, so `api_key: ""` does not match and is not counted as a key. The pattern is
  // compiled once, on the first call.
  static const RE2 re(R"((?m)^(\s*(?:-\s+)?api_key:\s*)(["']?)([^"'\s#]+)(["']?))");
  return re;
}

// The text with every API key masked as the config command shows it.
std::string maskAPIKeys(std::string text) {
  std::string out;
  re2::StringPiece in(text);
  re2::StringPiece m[5];
  size_t pos = 0;
  while (pos <= text.size() && apiKeyLine().Match(in, pos, text.size(), RE2::UNANCHORED, m, 5)) {
    // The captures point into text itself, so subtracting its start gives an offset. For "a:
    // 1\napi_key: abc" the match starts at offset 5; the five characters before it are copied
    // unchanged and pos then moves past the match.
    size_t start = m[0].data() - text.data();
    out.append(text, pos, start - pos);
    out += std::string(m[1]) + std::string(m[2]) + MaskedKey(std::string(m[3])) + std::string(m[4]);
    pos = start + m[0].size();
    // An empty match would leave pos where it is and loop without end.
    if (m[0].empty()) break;
  }
  // Copies what follows the last key, or the whole text when there was none.
  out.append(text, pos, std::string::npos);
  return out;
}

// A key the client sent back masked is replaced by the stored key it stands for: the n-th key
// of the text by the n-th key of the stored file, when it reads as that key's mask (short keys
// all mask to "...", so the position tells them apart).
std::string unmaskAPIKeys(const std::string& text, const std::string& stored) {
  // The stored keys in file order; the index into this list is what pairs them with the keys of
  // the client's text.
  std::vector<std::string> keys;
  {
    re2::StringPiece in(stored);
    std::string k1, k2, k3, k4;
    while (RE2::FindAndConsume(&in, apiKeyLine(), &k1, &k2, &k3, &k4)) keys.push_back(k3);
  }
  std::string out;
  re2::StringPiece m[5];
  size_t pos = 0;
  size_t n = 0;
  while (pos <= text.size() && apiKeyLine().Match(text, pos, text.size(), RE2::UNANCHORED, m, 5)) {
    size_t start = m[0].data() - text.data();
    out.append(text, pos, start - pos);
    std::string value(m[3]);
    // A value that differs from the mask at its position is kept as typed, and so is one beyond
    // the stored keys. With K1 and K2 stored, a text holding a new key and then the mask of K2
    // comes out as the new key and K2.
    if (n < keys.size() && value == MaskedKey(keys[n])) value = keys[n];
    out += std::string(m[1]) + std::string(m[2]) + value + std::string(m[4]);
    pos = start + m[0].size();
    // Counts a key even when its value was left alone, so the later ones keep their positions.
    ++n;
    if (m[0].empty()) break;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// read and save belong together: read masks the keys, and save must put the stored ones back
// before writing, or the masks would replace the real keys in the file.
remote::ConfigAccess configAccess() {
  remote::ConfigAccess a;
  a.path = [] { return config::ConfigFilePath(); };
  a.read = []() -> base::Result<std::optional<std::string>> {
    LUMECT_TRY_ASSIGN(auto raw, config::ReadRaw());
    // A missing file is an empty optional, which the caller can tell apart from a read error.
    if (!raw.exists) return std::optional<std::string>();
    return std::optional<std::string>(maskAPIKeys(raw.text));
  };
  a.defaults = [] { return config::ConfigToYAML(config::DefaultConfig()); };
  a.validate = [](const std::string& text) -> base::Status {
    // The parsed configuration is thrown away; only whether the text parses matters.
    LUMECT_TRY(config::ParseYAML(text));
    return base::Ok();
  };
  a.save = [](const std::string& text) -> base::Status {
    std::string stored;
    // On a first save there is no file, so stored stays empty and the text is written as it was
    // sent.
    if (auto raw = config::ReadRaw(); raw && raw->exists) stored = raw->text;
    std::error_code ec;
    // A failure to create the folder is not reported here; the caller sees the result of SaveRaw.
    std::filesystem::create_directories(config::ConfigDir(), ec);
    return config::SaveRaw(unmaskAPIKeys(text, stored));
  };
  return a;
}

// The records come from the store with their messages, but a summary carries just the message
// count. The worktree fields are filled only for a session that has one.
base::Result<std::vector<remote::SessionSummary>> listSessions(const session::Store& store) {
  LUMECT_TRY_ASSIGN(auto all, store.ListWithSuffix(""));
  std::vector<remote::SessionSummary> out;
  for (const auto& s : all) {
    remote::SessionSummary sum;
    sum.ID = s.ID;
    sum.CreatedAt = s.CreatedAt;
    sum.UpdatedAt = s.UpdatedAt;
    sum.Provider = s.Provider;
    sum.Model = s.Model;
    sum.Directory = s.Directory;
    sum.Summary = s.Summary;
    sum.Title = s.Title;
    sum.ArchivedAt = s.ArchivedAt;
    sum.MessageCount = static_cast<int64_t>(s.Messages.size());
    if (s.Worktree) {
      sum.WorktreePath = s.Worktree->Path;
      sum.WorktreeBranch = s.Worktree->Branch;
    }
    out.push_back(std::move(sum));
  }
  return out;
}

// Uses the error code form, so a current folder that was removed gives an empty string instead of
// an exception.
std::string currentDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

// Points the default logger at the mode's log file for as long as it lives.
class ServeLog {
 public:
  // Keeps the previous logger before replacing it. If the log file cannot be opened, the default
  // logger stays as it was and the destructor has nothing to restore.
  ServeLog() : old_(base::DefaultLogger()) {
    std::string dir = config::LogDir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (auto sink = base::OpenLogFile(dir + "/lumect-serve.log")) {
      base::SetDefaultLogger(base::Logger(*sink));
      active_ = true;
    }
  }
  ~ServeLog() {
    if (active_) base::SetDefaultLogger(old_);
  }

 private:
  base::Logger old_;
  bool active_ = false;
};

}  // namespace

RunResult runServe(const ParsedCommand& cmd) {
  const int port = static_cast<int>(flagInt(cmd, "port"));
  const bool json = flagStr(cmd, "serve-info-format") == "json";
  std::chrono::nanoseconds idle{0};
  // A time-out that does not parse leaves idle at zero.
  if (auto d = base::ParseDuration(flagStr(cmd, "serve-idle-timeout"))) idle = *d;

  // Created before the secrets are loaded, so their warning already goes to the log file. Locals
  // are destroyed in reverse order, so the agent and the shared state declared below go away
  // before the old logger returns.
  ServeLog log;
  if (auto s = config::LoadSecrets(); !s) {
    base::LogWarn("failed to load secrets", {{"error", s.error()}});
  }
  auto cfg = config::Load();
  if (!cfg) return RunResult::Exit(1, base::Wrap(cfg.error(), "loading config"));

  const std::string resume = flagStr(cmd, "resume");
  // With both flags given, resume wins and fork is ignored.
  const std::string fork = resume.empty() ? flagStr(cmd, "fork") : std::string();
  const std::string cwd = currentDir();
  auto store = session::Store::Default();

  // The folder the agent starts in: the stored session's, or the default workspace root.
  std::string workDir;
  // A resumed or forked session starts in its worktree, else in its directory, else in the current
  // folder. The lookup comes before the agent is assembled, so an unknown id ends the start early.
  if (!resume.empty() || !fork.empty()) {
    auto found = !resume.empty() ? store.FindByPrefixWithSuffix(resume, "") : store.LoadFork(fork);
    if (!found) {
      return RunResult::Exit(
          1, base::Wrap(found.error(), !resume.empty() ? "resuming session" : "loading fork"));
    }
    if (found->Worktree && !found->Worktree->Path.empty()) {
      workDir = found->Worktree->Path;
    } else if (!found->Directory.empty()) {
      workDir = found->Directory;
    } else {
      workDir = cwd;
    }
  } else {
    // This policy only supplies the start folder. The one the callbacks use is worked out again
    // below, from the assembled agent's own folder and configuration.
    auto pol = remote::workspacePolicy(cwd, *cfg);
    if (!pol) return RunResult::Exit(1, base::Wrap(pol.error(), "resolving workspace policy"));
    workDir = pol->DefaultRoot;
  }

  app::Options opts;
  opts.Provider = {.Model = flagStr(cmd, "model"),
                   .Type = flagStr(cmd, "provider"),
                   .APIKey = flagStr(cmd, "api-key"),
                   .BaseURL = flagStr(cmd, "base-url")};
  opts.WorkingDir = workDir;
  opts.Resume = resume;
  opts.Fork = fork;
  opts.Tools = app::ToolSet::Server;
  opts.WebTools = !flagBool(cmd, "no-web");
  opts.Delegate = true;
  opts.AutoApprove = flagBool(cmd, "unsafe-auto-allow");
  // Notices go to standard error: standard output carries only the ready record.
  opts.Notice = [](const std::string& line) { WriteText(stderr, line + "\n"); };
  auto assembled = app::Assemble(opts);
  if (!assembled) return RunResult::Exit(1, std::move(assembled.error()));
  // A reference into assembled, which therefore has to live until the end of the function.
  app::Agent& built = **assembled;

  // Shared ownership, because the save hook and the server callbacks each hold the state and need
  // it to live as long as they do.
  auto st = std::make_shared<ServeState>();
  st->saveFailure = "failed to persist remote session";
  st->agent = built.Controls();
  st->prov = built.ProviderConfig();
  auto pol = remote::workspacePolicy(built.Dir(), built.Config());
  if (!pol) return RunResult::Exit(1, base::Wrap(pol.error(), "resolving workspace policy"));
  st->policy = std::move(*pol);
  {
    // The open record is read back from the store under the agent's session id, so the start fails
    // with exit code 1 when no such record can be found.
    auto rec = store.FindByPrefixWithSuffix(built.SessionID(), "");
    if (!rec) return RunResult::Exit(1, base::Wrap(rec.error(), "saving initial session"));
    st->open = std::move(*rec);
  }
  const config::Config& c = built.Config();
  st->agent->UpdateSettings([&](agent::SessionSettings& set) {
    set.SaveData = flagBool(cmd, "save-data");
    set.NoIncludeThinking = c.NoIncludeThinking;
    set.ThinkingStaleness = c.ThinkingStaleness;
  });
  // The open record must be filled by now. From here on agent threads may write to it, so the
  // reads below take the lock.
  InstallSaveHook(st);
  // The record's folder, worktree and totals, as a later attach would load them.
  {
    session::Session rec;
    {
      std::lock_guard lock(st->mu);
      rec = st->open;
    }
    // The agent works on a private copy, so the lock is not held during this call.
    st->agent->ApplyPersistedSession(&rec);
  }

  auto server = remote::NewServer(remote::ServeLocalSession(st->agent), port);
  if (!server) return RunResult::Exit(1, base::Wrap(server.error(), "creating server"));
  remote::Server& srv = **server;
  srv.SetIdleTimeout(idle);
  // Each callback captures st by value and works on the same state; the server calls them from its
  // connection threads.
  srv.SetSessionControl([st](const std::string& d) { return createSession(*st, d); },
                        [st](const std::string& id) { return attachSession(*st, id); },
                        [st](const std::string& id) { return peekSession(*st, id); },
                        [st](const std::string& id) { return deleteSession(*st, id); });
  srv.SetSessionQuery(
      [st]() -> base::Result<remote::CurrentSessionData> { return currentSession(*st); },
      [st] {
        return remote::WorkspacesData{st->policy.DefaultRoot, st->policy.Roots};
      });
  srv.SetConfigAccess(configAccess());
  srv.SetSessionLister([store] { return listSessions(store); });
  // Applies the same resolution as createSession, so a folder accepted here follows the same roots
  // and default.
  srv.SetWorkingDirCheck([st](const std::string& dir) {
    return remote::resolveWorkspaceDir(dir, st->policy.DefaultRoot, st->policy.Roots);
  });
  const std::string providerName = st->prov.EffectiveName();
  const std::string model = st->prov.ModelID;
  // Captures json, the two names and built by reference. That holds because the server is reset
  // before this function returns and they go out of scope.
  srv.SetOnReady([&, st](const remote::ReadyInfo& info) {
    std::string sessionID;
    {
      std::lock_guard lock(st->mu);
      sessionID = st->open.ID;
    }
    if (json) {
      base::Json j = base::Json::object();
      j["protocol_version"] = remote::kProtocolVersion;
      j["server_name"] = std::string(remote::kServerName);
      j["version"] = std::string(kVersion);
      j["provider"] = providerName;
      j["model"] = model;
      j["session_id"] = sessionID;
      j["working_dir"] = built.Dir();
      j["config_dir"] = config::ConfigDir();
      j["state_dir"] = config::StateDir();
      j["addr"] = info.Addr;
      j["websocket_url"] = info.WebSocketURL;
      j["token"] = info.Token;
      std::string line = base::Marshal(j) + "\n";
      // The record is one line and is flushed at once: standard output is fully buffered on a
      // pipe, and a program waiting for the address would otherwise not see it. A failed write is
      // logged and the server runs on.
      if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
          std::fflush(stdout) != 0) {
        base::LogWarn("failed to emit serve startup json", {{"error", "write failed"}});
      }
    } else {
      WriteText(stdout, fmt::format("lumect serve: provider={} model={} session={}\n", providerName,
                                    model, sessionID));
      WriteText(stdout, fmt::format("lumect serve: listening on {}\n", info.WebSocketURL));
    }
  });

  base::InterruptContext interrupt(base::Context::Background());
  // Blocks until the server stops. The result is kept rather than returned at once, so that the
  // teardown below also runs after a failure.
  base::Status served = srv.ListenAndServe(interrupt.Ctx());
  // A non-zero signal tells an interrupt apart from the other ways the server can stop, which
  // print nothing here.
  if (interrupt.Signal() != 0) WriteText(stdout, "\nlumect serve: shutting down\n");
  // The agent's close saves nothing of its own here (the save hook kept the record current); it
  // stops the session, the environment runtime and the shell tool.
  server->reset();
  (void)built.Close();
  if (!served) return RunResult::Exit(1, std::move(served.error()));
  return RunResult();
}

}  // namespace lumect::cli
