#include "app/agent.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agent/permissions/command_check.h"
#include "agent/session/live_env.h"
#include "agent/session/session.h"
#include "agent/subagents/subagent_gate.h"
#include "agent/subagents/subagents.h"
#include "app/compression.h"
#include "app/saver.h"
#include "base/curl_loader.h"
#include "base/http.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "config/load.h"
#include "config/secrets.h"
#include "environment/runtime.h"
#include "git/git.h"
#include "guide/guide.h"
#include "prompts/prompts.h"
#include "provider/registry.h"
#include "runlog/runlog.h"
#include "session/session.h"
#include "skills/skills.h"
#include "tools/configure_tool.h"
#include "tools/delegate.h"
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
#include "tools/web_fetch.h"
#include "tools/web_search.h"
#include "tools/write_file.h"

namespace lumect::app {
namespace {

void notify(const Options& opts, const std::string& text) {
  if (opts.Notice) opts.Notice(text);
}

// Whether the URL's path ends in a version segment such as "/v1".
bool endsInVersion(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  auto slash = url.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view last = url.substr(slash + 1);
  if (last.size() < 2 || last[0] != 'v') return false;
  return std::all_of(last.begin() + 1, last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

base::Result<provider::Config> ApplyProviderOverrides(provider::Config prov,
                                                      const ProviderOverrides& o) {
  if (!o.Type.empty() && o.Type != prov.Type && o.Model.empty()) {
    // The configured model belongs to the configured provider. A preset names the default of its
    // own; otherwise the adapter picks one.
    auto preset = provider::Preset(o.Type);
    prov.ModelID = preset ? preset->ModelID : std::string();
  }
  if (!o.Model.empty()) prov.ModelID = o.Model;
  if (!o.Type.empty()) prov.Type = o.Type;
  if (!o.APIKey.empty()) prov.APIKey = o.APIKey;
  if (!o.BaseURL.empty()) {
    prov.BaseURL = o.BaseURL;
    // Said at once rather than after a run of failed requests.
    if (prov.Type == "bedrock") {
      return base::Failf(
          "--base-url is not used by the bedrock provider, which reaches the AWS endpoint of its "
          "region; leave it out, or choose an OpenAI-compatible provider with --provider openai");
    }
    if (prov.Type == "anthropic" && endsInVersion(o.BaseURL)) {
      return base::Failf(
          "--base-url {} ends in a version path, as an OpenAI-compatible address does, but the "
          "provider is anthropic, which adds /v1/messages to it; use --provider openai for an "
          "OpenAI-compatible service, or give the address without the version path",
          o.BaseURL);
    }
  }
  return prov;
}

std::vector<tools::ToolPtr> StaticTools(ToolSet set, std::shared_ptr<tools::ShellTool> shell) {
  std::vector<tools::ToolPtr> all = {std::move(shell),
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
  if (set == ToolSet::Server) std::erase_if(all, [](const auto& t) { return t->Name() == "lsp"; });
  if (set != ToolSet::Headless) all.push_back(std::make_shared<tools::ConfigureTool>());
  return all;
}

base::Result<session::Session> OpenPersistedSession(
    const std::string& resume, const std::string& fork, const provider::Config& prov,
    const std::string& dir, session::SessionLock& lock, std::string& announce) {
  auto store = session::Store::Default();
  if (!resume.empty()) {
    auto found = store.FindByPrefixWithSuffix(resume, "");
    if (!found) return base::Fail(base::Wrap(found.error(), "resuming session"));
    auto held = store.Lock(found->ID, "");
    if (!held) return base::Fail(std::move(held.error()));
    lock = std::move(*held);
    if (!session::detail::FileUnchanged(store.FilePathWithSuffix(found->ID, ""))) {
      found = store.LoadWithSuffix(found->ID, "");
      if (!found) return base::Fail(base::Wrap(found.error(), "resuming session"));
    }
    announce = fmt::format("Resuming session {}", found->ID);
    return found;
  }
  session::Session fresh = store.New(prov.EffectiveName(), prov.ModelID, dir);
  if (!fork.empty()) {
    auto source = store.LoadFork(fork);
    if (!source) {
      // No forks folder yet, or nothing in it with that prefix: any saved session (those the
      // history lists) may be forked as well.
      const base::Error& err = source.error();
      if (!base::Is(err, base::ErrorKind::NotFound) &&
          !err.Message().starts_with("no fork matching")) {
        return base::Fail(base::Wrap(err, "loading fork"));
      }
      source = store.FindByPrefixWithSuffix(fork, "");
      if (!source) {
        if (source.error().Message().starts_with("no session matching") ||
            base::Is(source.error(), base::ErrorKind::NotFound)) {
          return base::Failf("fork {} not found", fork);
        }
        return base::Fail(base::Wrap(source.error(), "loading fork"));
      }
    }
    fresh.SetMessages(source->Messages);
    announce = fmt::format("Forked from session {} → new session {}", source->ID, fresh.ID);
  }
  auto held = store.Lock(fresh.ID, "");
  if (!held) return base::Fail(std::move(held.error()));
  lock = std::move(*held);
  return fresh;
}

std::shared_ptr<tools::LocalEnvironment> NewToolEnvironment(const config::Config& cfg,
                                                            const std::string& dir) {
  auto env = std::make_shared<tools::LocalEnvironment>();
  env->Dir = dir;
  env->AllowedPaths = cfg.Tools.AllowedPaths;
  env->ShellSandbox = cfg.Tools.SandboxShell;
  env->SaveTokens = cfg.SaveTokensEnabled();
  env->CompressCommands = cfg.CompressCommandsEnabled();
  InstallCompressionHook();
  return env;
}

std::shared_ptr<environment::Runtime> StartEnvironmentRuntime(
    const std::string& dir, std::shared_ptr<tools::Registry> registry,
    std::shared_ptr<skills::Registry> skills, const config::Config& cfg,
    std::vector<std::string>* notices) {
  auto [runtime, envErr] =
      environment::Runtime::New(dir, std::move(registry), std::move(skills), cfg);
  if (!envErr) {
    base::LogWarn("environment startup error", {{"error", envErr.error()}});
    if (notices) {
      std::istringstream lines(envErr.error().Text());
      for (std::string line; std::getline(lines, line);) {
        if (line.find("untrusted project settings ignored") != std::string::npos) {
          notices->push_back(line);
        }
      }
    }
  }
  if (runtime) runtime->Start(base::Context::Background());
  return runtime;
}

base::Result<provider::Config> ApplyInteractiveOverrides(const config::Config& cfg,
                                                         const ProviderOverrides& o) {
  provider::Config prov = cfg.Provider;
  ProviderOverrides rest = o;
  if (o.Type == "codex") {
    prov = provider::ResolveModelRef("codex", cfg.SavedProviders, prov);
    rest.Type.clear();
  }
  // The type after the provider's override decides how the model is read.
  if (!o.Model.empty() && (rest.Type.empty() ? prov.Type : rest.Type) == "codex") {
    prov = provider::ResolveModelRef(o.Model, {}, prov);
    rest.Type.clear();
    rest.Model.clear();
  }
  return ApplyProviderOverrides(std::move(prov), rest);
}

std::shared_ptr<agent::LocalControls> NewLocalAgentSession(SessionParts parts) {
  return NewAgentSession(std::move(parts));
}

std::shared_ptr<agent::Session> NewAgentSession(SessionParts parts) {
  if (parts.Delegate && parts.Registry && !parts.Registry->Get("delegate")) {
    const bool web = parts.Registry->Get("web_search") || parts.Registry->Get("web_fetch");
    parts.Registry->Add(tools::NewDelegateTool(web));
    parts.Registry->Add(tools::NewTeamCreateTool());
    parts.Registry->Add(tools::NewTeamStatusTool());
    parts.Registry->Add(tools::NewTeamResultTool());
  }
  auto s = agent::NewSession(std::move(parts.Provider), std::move(parts.Registry),
                             std::move(parts.Env), std::move(parts.SystemPrompt));
  // The delegate and team tools are answered by the delegation layer; the messaging and
  // sub-agent control tools are its own and are offered once there are children.
  if (parts.Delegate) agent::EnableDelegation(*s);
  agent::EnableLiveEnvironment(*s);
  return s;
}

base::Result<std::string> ResolveWorkingDir(const std::string& dir) {
  if (dir.empty()) return base::Abs(".");
  auto abs = base::Abs(dir);
  if (!abs) return base::Fail(base::Wrap(abs.error(), "invalid --cwd path"));
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) return base::Failf("--cwd directory does not exist: {}", *abs);
    return base::Fail(base::Wrapf(base::Error::FromErrno(e, "stat", *abs), "checking --cwd path {}",
                                  base::Quote(*abs)));
  }
  if (!S_ISDIR(st.st_mode)) return base::Failf("--cwd must be a directory: {}", *abs);
  return *abs;
}

void ConfigureWebTools(bool web, tools::Registry& registry) {
  if (web) {
    registry.Add(tools::NewWebSearchTool());
    registry.Add(tools::NewWebFetchTool());
  } else {
    registry.Remove("web_search");
    registry.Remove("web_fetch");
  }
  if (registry.Get("delegate")) registry.Add(tools::NewDelegateTool(web));
}

Agent::~Agent() {
  (void)Close();
}

void Agent::StartShell() {
  // The bash of the first shell command starts while the first inference runs, so that command
  // costs what later ones do, and the checks a command passes first are compiled then too.
  // Without a thread both happen with that command.
  if (!shellEnv_ || shellStart_.joinable() || closed_) return;
  try {
    shellStart_ = std::thread([shell = shell_, env = shellEnv_] {
      shell->StartDefaultSession(*env);
      agent::PrepareCommandChecks();
    });
  } catch (const std::system_error&) {
  }
}

agent::AgentSession& Agent::Front() const {
  return *session_;
}

std::shared_ptr<agent::LocalControls> Agent::Controls() const {
  return session_;
}

base::Status Agent::Close() {
  if (closed_) return base::Ok();
  closed_ = true;
  // The session first: a turn left running may still hand over a history to save.
  if (session_) session_->Close();
  base::Status st = saver_ ? saver_->Close() : base::Ok();
  if (lock_) lock_->Release();
  if (shellStart_.joinable()) shellStart_.join();
  if (shell_) (void)shell_->Close();
  if (runtime_) runtime_->Close();
  return st;
}

base::Result<std::unique_ptr<Agent>> Assemble(const Options& opts) {
  // The system prompt's git queries run beside the configuration and the provider's start.
  auto early = ResolveWorkingDir(opts.WorkingDir);
  if (early) git::PrefetchContext(*early);
  std::unique_ptr<Agent> a(new Agent());
  if (opts.LoadSecrets) {
    if (auto st = config::LoadSecrets(); !st) return base::Fail(std::move(st.error()));
  }
  // The skills of the folder load beside the configuration, the provider and the tools; later the
  // system prompt and the session's file are made beside the environment runtime's start. Where
  // no thread can be had, each runs when its result is asked for.
  constexpr auto kBeside = std::launch::async | std::launch::deferred;
  std::future<std::shared_ptr<skills::Registry>> skillsAhead;
  if (early) skillsAhead = std::async(kBeside, [dir = *early] { return skills::NewRegistry(dir); });
  auto cfg = config::Load();
  if (!cfg) return base::Fail(base::Wrap(cfg.error(), "loading config"));
  a->cfg_ = std::move(*cfg);
  auto overridden = ApplyProviderOverrides(a->cfg_.Provider, opts.Provider);
  if (!overridden) return base::Fail(std::move(overridden.error()));
  provider::Config prov = std::move(*overridden);
  a->prov_ = prov;

  auto model = provider::New(prov);
  if (!model) return base::Fail(base::Wrap(model.error(), "creating provider"));

  a->shell_ = std::make_shared<tools::ShellTool>();
  auto registry = tools::NewRegistry(StaticTools(opts.Tools, a->shell_));

  auto dir = ResolveWorkingDir(opts.WorkingDir);
  if (!dir) return base::Fail(std::move(dir.error()));
  a->dir_ = *dir;

  auto env = NewToolEnvironment(a->cfg_, a->dir_);

  if (opts.Delegate) {
    // The team tools come with delegation; the messaging and sub-agent control tools are the
    // agent's own and are offered once there are children.
    registry->Add(tools::NewDelegateTool(opts.WebTools));
    registry->Add(tools::NewTeamCreateTool());
    registry->Add(tools::NewTeamStatusTool());
    registry->Add(tools::NewTeamResultTool());
  }
  // The guide tool, then the web tools; the environment runtime adds its own after them.
  registry->Add(guide::NewGuideSectionTool());
  ConfigureWebTools(opts.WebTools, *registry);
  // The system prompt (its git queries on their way) and the session's file: neither needs the
  // environment runtime, nor it them. Read here only once the task has ended.
  a->lock_ = std::make_unique<session::SessionLock>();
  std::string systemPrompt, announce;
  // Asked before the runtime adds its tools, as it always was.
  const bool web = prompts::registryHasWeb(registry.get());
  auto persist = [&]() -> base::Result<session::Session> {
    systemPrompt = prompts::DefaultSystemWithOptions(a->dir_, web);
    auto rec = OpenPersistedSession(opts.Resume, opts.Fork, prov, a->dir_, *a->lock_, announce);
    if (!rec) return rec;
    // A resumed session's file already holds this history: it is written again once it changes.
    // A new record has no answer to lose yet: its first write does not wait for the disk.
    if (opts.Resume.empty()) {
      if (auto saved = session::Store::Default().SaveFirst(*rec); !saved) {
        return base::Fail(base::Wrap(saved.error(), "saving initial session"));
      }
    }
    return rec;
  };
  auto persistedAhead = std::async(kBeside, persist);

  // The skills loaded ahead are those of the agent's folder unless the folder changed meanwhile.
  a->skills_ =
      skillsAhead.valid() && *early == a->dir_ ? skillsAhead.get() : skills::NewRegistry(a->dir_);
  // The environment runtime of the working folder: the skill and environment_status tools, the
  // plugin and MCP tools under their owners, and the live configuration, kept current while the
  // agent runs. Its start-up problems are only logged: the agent runs with what it could load.
  config::Config initial = a->cfg_;
  initial.Provider = prov;
  a->runtime_ = StartEnvironmentRuntime(a->dir_, registry, a->skills_, initial);

  auto rec = persistedAhead.get();
  if (!rec) return base::Fail(std::move(rec.error()));
  if (!announce.empty()) notify(opts, announce);
  a->sessionID_ = rec->ID;
  // The history moves to the agent; the saver starts without it (it writes nothing until a
  // history is handed over), so a large session is not held twice.
  std::vector<provider::Message> history = std::move(rec->Messages);
  rec->Messages.clear();
  a->saver_ = std::make_shared<SessionSaver>(std::move(*rec), opts.Notice);

  auto s = NewAgentSession({.Provider = *model,
                            .Registry = registry,
                            .Env = env,
                            .SystemPrompt = systemPrompt,
                            .Delegate = opts.Delegate});
  a->session_ = s;
  if (opts.RunLedger) s->SetRunStore(opts.RunLedger);
  if (opts.Clock) s->SetClock(*opts.Clock);
  s->SetSessionID(a->sessionID_);
  s->SetProviderConfig(prov);
  if (!history.empty()) s->LoadMessages(std::move(history));
  bool autoApprove = opts.AutoApprove || a->cfg_.Tools.DangerousAutoApproveAll;
  const config::Config& c = a->cfg_;
  s->UpdateSettings([&](agent::SessionSettings& set) {
    set.SubagentProfiles = c.SubagentProfiles;
    set.ToolsConfig = c.Tools;
    set.CompactionCfg = c.Compaction;
    set.CacheMissCfg = c.CacheMiss;
    set.AutoApprove = autoApprove;
  });
  // The process-wide gate of sub-agent runs follows the configured limit; unset keeps it.
  agent::SetSubAgentConcurrencyLimit(c.Tools.SubagentLimit);
  if (c.Tools.MaxDelegateDepth > 0) s->SetMaxDelegateDepth(c.Tools.MaxDelegateDepth);
  std::weak_ptr<SessionSaver> saver = a->saver_;
  s->SetOnMessagesChanged([saver](const std::vector<provider::Message>& msgs) {
    if (auto sv = saver.lock()) sv->Submit(msgs);
  });
  // The answer that ends a turn is on disk before the turn's record may say it completed: a save
  // that fails then (a full disk) fails the turn. States in passing are not waited for.
  s->SetOnCheckpoint([saver](const std::vector<provider::Message>& msgs) -> base::Status {
    auto sv = saver.lock();
    if (!sv || msgs.empty() || msgs.back().Role != provider::kRoleAssistant ||
        (msgs.back().ToolCalls && !msgs.back().ToolCalls->empty())) {
      return base::Ok();
    }
    return sv->Flush();
  });
  if (registry->Get("shell")) a->shellEnv_ = env;
  if (!opts.ShellStartOnRequest) a->StartShell();
  // libcurl loads in the background, so the first request finds it ready, unless the model
  // service is a plain-HTTP server on this machine, which is reached without it. Last: while a
  // library loads no thread can start.
  if (prov.BaseURL.empty() || !base::BypassesHttpLibrary(prov.BaseURL)) base::PreloadHttpLibrary();
  return a;
}

}  // namespace lumect::app
