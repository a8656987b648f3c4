// What the window's bound object takes from one conversation to open another beside it.
#include "agent/agent_session.h"
#include "desktop/agent_link.h"
#include "desktop/app.h"
#include "environment/runtime.h"
#include "tools/environment.h"
#include "tools/registry.h"

namespace lumect::desktop {

// Everything is read under one hold of mu_, so the copied fields all belong to the same moment.
// The config comes from the live environment's published state when there is one, and from cfg_
// otherwise.
App::LocalSetup App::CopyLocalSetup() const {
  std::lock_guard lock(mu_);
  LocalSetup out;
  out.Config = liveEnvironment_ ? liveEnvironment_->Published().Config : cfg_;
  out.ProviderConfig = provCfg_;
  out.SystemPrompt = systemPrompt_;
  out.Mode = uiMode_;
  out.Version = startupVersion_;
  out.Notices = startupNotices_;
  out.AccountID = activeProfile_.AccountID;
  // A new environment object is built instead of handing out env_, so setting the working
  // directory on one does not move the other. With no env_, the copy keeps its defaults but is
  // still non-null.
  auto env = std::make_shared<tools::LocalEnvironment>();
  if (env_) {
    env->SetWorkingDir(env_->WorkingDir());
    env->AllowedPaths = env_->AllowedPaths;
    env->ShellSandbox = env_->ShellSandbox;
    env->SaveTokens = env_->SaveTokens;
    env->CompressCommands = env_->CompressCommands;
  }
  out.Env = std::move(env);
  // Only the static tools go across. Without a registry, the new one is built from an empty list.
  out.Registry = tools::NewRegistry(toolRegistry_ ? toolRegistry_->StaticTools()
                                                  : std::vector<tools::ToolPtr>{});
  return out;
}

void App::AdoptLocalSetup(const LocalSetup& setup) {
  std::lock_guard lock(mu_);
  // The new conversation starts on the local profile with the copied account.
  activeProfile_ = LocalProfile();
  // Must follow the assignment of LocalProfile(), which replaces the whole profile and would wipe
  // the account.
  activeProfile_.AccountID = setup.AccountID;
  provCfg_ = setup.ProviderConfig;
  // An empty mode falls back to "code", so uiMode_ is never left empty here.
  uiMode_ = setup.Mode.empty() ? "code" : setup.Mode;
  startupVersion_ = setup.Version;
  startupNotices_ = setup.Notices;
}

base::Result<std::string> App::ResolveSessionID(std::string_view idOrPrefix) const {
  std::string suffix;
  {
    // The suffix is read under mu_, and the block ends before findSession, so the lookup does not
    // hold up other users of the lock.
    std::lock_guard lock(mu_);
    suffix = sessionFileSuffixLocked();
  }
  auto record = findSession(idOrPrefix, suffix);
  if (!record) return base::Fail(std::move(record.error()));
  return record->ID;
}

bool App::HasActiveDelegates() const {
  std::lock_guard lock(mu_);
  // The null check comes first because agentSession_ is dereferenced; no session means no
  // delegates.
  return agentSession_ && detail::HasActiveDelegates(*agentSession_);
}

void App::ForgetDeletedSession() {
  std::lock_guard lock(mu_);
  draftSession_ = true;
}

base::Result<App::StopHandle> App::BeginStop() {
  std::lock_guard lock(mu_);
  // Test and set happen under the same lock, so two callers cannot both begin. After success
  // transitioning_ stays true until EndStop, and further calls are refused meanwhile.
  if (transitioning_ || remoteConn_) return base::Failf("{}", kStopRefusal);
  transitioning_ = true;
  return StopHandle{.TurnDone = turnDone_, .Session = agentSession_};
}

void App::EndStop(bool deleted) {
  if (!deleted) {
    // Called before mu_ is taken in this method; the deleted path below only clears the flag.
    endTransition();
    return;
  }
  std::lock_guard lock(mu_);
  transitioning_ = false;
}

base::Result<App::ForkSource> App::CopyForkSource() const {
  std::shared_ptr<agent::LocalControls> s;
  std::optional<ForkSource> out;
  {
    std::lock_guard lock(mu_);
    if (!sess_ || remoteConn_) return base::Failf("{}", kForkRefusal);
    // The stored messages are the fallback; they are replaced below when an agent session exists.
    out.emplace(ForkSource{.Record = *sess_,
                           .Messages = sess_->Messages,
                           .Suffix = sessionFileSuffixLocked(),
                           .Store = store_});
    // The shared pointer keeps the session alive after mu_ is released.
    s = agentSession_;
  }
  // Outside the lock: the agent session takes its own.
  if (s) out->Messages = detail::Front(s)->Messages();
  return std::move(*out);
}

}  // namespace lumect::desktop
