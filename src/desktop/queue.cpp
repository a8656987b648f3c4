// The prompt queue of a conversation and the composer's slash commands.
#include "desktop/queue.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "agent/agent_session.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "desktop/agent_link.h"
#include "desktop/app.h"
#include "environment/runtime.h"
#include "remote/client.h"
#include "skills/commands.h"
#include "skills/skills.h"
#include "tools/environment.h"

namespace lumect::desktop {
namespace {

template <typename T, typename U>
bool sameOwner(const std::weak_ptr<T>& a, const std::weak_ptr<U>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

bool isPageCommand(std::string_view name) {
  return std::find(kPageCommands.begin(), kPageCommands.end(), name) != kPageCommands.end();
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The first word of the text, split at white space; empty when there is none.
std::string_view firstWord(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  size_t end = start;
  while (end < text.size() && !isSpace(text[end])) ++end;
  return text.substr(start, end - start);
}

}  // namespace

void to_json(base::Json& j, const SlashCompletion& c) {
  j = base::Json{
      {"name", c.Name}, {"description", c.Description}, {"skill", c.Skill}, {"profile", c.Profile}};
}

std::string SkillPromptBlock(std::string_view name, std::string_view content,
                             std::string_view rest) {
  return fmt::format("<skill name={}>\n{}\n</skill>\n\n{}", base::Quote(name), content, rest);
}

// --- the queue ---------------------------------------------------------------------------------

bool App::queueIsCurrentLocked() const {
  return sameOwner(queueSession_, std::weak_ptr<agent::LocalControls>(agentSession_)) &&
         sameOwner(queueConnection_, std::weak_ptr<const void>(remoteConn_));
}

base::Status App::QueuePrompt(std::string_view text) {
  std::lock_guard lock(mu_);
  if (transitioning_ || (!agentSession_ && std::weak_ptr<const void>(remoteConn_).expired())) {
    return base::Failf("{}", kQueueInactiveRefusal);
  }
  if (base::TrimSpace(text).empty()) return base::Failf("message cannot be empty");
  if (!queueIsCurrentLocked()) {
    queuedPrompts_.clear();
    queueSession_ = agentSession_;
    queueConnection_ = std::weak_ptr<const void>(remoteConn_);
  }
  queuedPrompts_.emplace_back(text);
  emit("queue:changed", base::Json(queuedPrompts_));
  return base::Ok();
}

std::vector<std::string> App::TakeQueuedPrompts() {
  std::lock_guard lock(mu_);
  std::vector<std::string> taken;
  if (queueIsCurrentLocked()) taken = std::move(queuedPrompts_);
  queuedPrompts_.clear();
  emit("queue:changed", base::Json::array());
  return taken;
}

bool App::deliverQueuedPrompts() {
  std::shared_ptr<agent::LocalControls> session;
  {
    std::lock_guard lock(mu_);
    // A remote conversation's queue is sent by the page after its turn.
    if (!std::weak_ptr<const void>(remoteConn_).expired() || !agentSession_ ||
        queuedPrompts_.empty() || !queueIsCurrentLocked() || !cancelAgent_ || turnCtx_.IsDone()) {
      return false;
    }
    session = agentSession_;
  }
  // The agent sends no event while it waits here, so once the pump has emitted what came before,
  // the delivery shows after the tool results the model has before it.
  awaitPumpCaughtUp(detail::Front(session)->Events());
  std::lock_guard lock(mu_);
  if (agentSession_ != session || queuedPrompts_.empty() || !queueIsCurrentLocked() ||
      turnCtx_.IsDone()) {
    return false;
  }
  std::string joined;
  for (size_t i = 0; i < queuedPrompts_.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += queuedPrompts_[i];
  }
  queuedPrompts_.clear();
  detail::InjectUserContext(*agentSession_, joined);
  emit("queue:changed", base::Json::array());
  emit("queue:delivered", base::Json(joined));
  return true;
}

void App::awaitPumpCaughtUp(base::Channel<agent::Event>& events) {
  std::unique_lock progress(pumpProgressMu_);
  // Sub-agents may add events meanwhile; only those already sent are waited for.
  const uint64_t target = pumpHandled_ + (pumpHandling_ ? 1 : 0) + events.Size();
  // A stopped pump handles nothing more: the delivery then goes out as before.
  pumpProgressed_.wait_for(progress, std::chrono::milliseconds(500),
                           [&] { return pumpHandled_ >= target; });
}

// --- slash commands ----------------------------------------------------------------------------

std::shared_ptr<skills::Registry> App::slashSkillRegistry() {
  auto [runtime, dir, ctx] = liveEnvironmentNow();
  bool remote = false;
  {
    std::lock_guard lock(mu_);
    remote = remoteConn_ != nullptr;
    if (auto client = remoteClientLocked()) dir = client->ServerHello().Session.WorkingDir;
  }
  // The live environment belongs to the local agent: a remote conversation reads the skills of
  // its agent's folder afresh.
  if (!runtime || remote) return skills::NewRegistry(dir);
  // Only what changed since the last pass: the page asks again as the user types.
  if (auto st = runtime->RefreshPending(ctx, ""); !st) {
    base::LogWarn("refreshing desktop skills", {{"error", st.error()}});
  }
  return runtime->Skills();
}

std::vector<SlashCompletion> App::GetSlashCompletions() {
  auto registry = slashSkillRegistry();
  std::vector<SlashCompletion> out;
  auto commands = skills::NewCommandRegistry(registry);
  for (const auto& c : commands->All()) {
    if (isPageCommand(c.Name)) out.push_back({.Name = c.Name, .Description = c.Description});
  }
  if (registry) {
    for (const auto& s : registry->All()) {
      out.push_back({.Name = s.Name, .Description = s.Description, .Skill = true});
    }
  }
  std::map<std::string, config::SubagentProfile> profiles;
  {
    // Reading the runtime's snapshot never waits for one of its passes.
    std::lock_guard lock(mu_);
    profiles =
        liveEnvironment_ ? liveEnvironment_->Config().SubagentProfiles : cfg_.SubagentProfiles;
  }
  for (const auto& [name, profile] : profiles) {
    out.push_back(
        {.Name = name,
         .Description = std::string(kProfileDescriptionPrefix) + profile.ProviderConfig.ModelID,
         .Profile = true});
  }
  std::stable_sort(out.begin(), out.end(), [](const SlashCompletion& a, const SlashCompletion& b) {
    return a.Name < b.Name;
  });
  return out;
}

base::Result<std::string> App::ResolveSlashPrompt(std::string_view text) {
  std::string_view word = firstWord(text);
  if (word.empty() || !word.starts_with('/')) return std::string(text);
  std::string name(word.substr(1));
  auto registry = slashSkillRegistry();
  if (registry) {
    auto catalog = registry->catalog();
    if (auto it = catalog.find(name); it != catalog.end()) {
      std::string_view rest = text.starts_with(word) ? text.substr(word.size()) : text;
      return SkillPromptBlock(it->second.Name, it->second.Content, base::TrimSpace(rest));
    }
  }
  if (skills::NewCommandRegistry(registry)->IsCommand(text)) {
    return base::Failf("/{} is not yet available in the desktop app", name);
  }
  return std::string(text);
}

}  // namespace lumect::desktop
