// The turn entry points: Prompt, PromptWithParts, Resume and InjectContext.
#include <fmt/format.h>

#include "agent/hooks.h"
#include "agent/session.h"
#include "crash/crash.h"

namespace lumect::agent {

void Session::startTurn(const base::Context& ctx) {
  // The worker holds a shared pointer to the session, so the session stays alive until the turn
  // ends even if the caller lets go of it at once. ctx is copied because the caller's reference
  // may be gone by then.
  auto self = shared_from_this();
  crash::SafeGo(
      [self, ctx] { self->runEngine(ctx, nullptr); },
      [self](const crash::PanicValue& panic) {
        // The turn's own finish has already emitted EventTurnDone.
        self->setStateDone();
        self->emit(MakeEvent(EventError, base::Error(fmt::format("agent panic: {}", panic.text))));
      });
}

// Copies all three under one lock, so they belong together and the hooks can then run without mu_
// held.
Session::HookSnapshot Session::hookSnapshot() const {
  std::lock_guard lock(mu_);
  return {settings_.Hooks, sessionID_, registry_};
}

void Session::prepareUserPrompt(const base::Context& ctx, std::string text,
                                const std::vector<provider::ContentPart>* parts) {
  Extensions()->RefreshLiveEnvironment(*this, ctx);
  auto [hooks, sessionID, registry] = hookSnapshot();
  std::string hookText = RunUserPromptHooks(ctx, hooks, sessionID);
  std::vector<provider::ContentPart> newParts;
  if (parts == nullptr) {
    text = PrependHookOutput(hookText, std::move(text));
  } else {
    if (!hookText.empty()) {
      newParts.push_back(
          provider::ContentPart{.Type = std::string(provider::kPartText), .Text = hookText});
    }
    newParts.insert(newParts.end(), parts->begin(), parts->end());
  }
  // A hook may have changed any file.
  if (!hooks.UserPromptSubmit.empty() && registry) registry->Invalidate({});

  std::lock_guard lock(mu_);
  BeginInteraction(totals_, Clock().Now());
  // Two user messages in a row become one: "a" followed by "b" leaves a single message "a", blank
  // line, "b". The constructor puts a system message first, so even the first prompt finds a last
  // entry to look at.
  bool merge = messages_.back().Role == provider::kRoleUser;
  if (merge) {
    provider::Message& last = messages_.back();
    last.Content += "\n\n" + text;
    if (parts != nullptr) {
      // A text-only message has no parts yet, so its joined text becomes the first part; otherwise
      // the parts would lack what the message said before.
      if (!last.Parts || last.Parts->empty()) {
        last.Parts = std::vector<provider::ContentPart>{
            provider::ContentPart{.Type = std::string(provider::kPartText), .Text = last.Content}};
      }
      last.Parts->insert(last.Parts->end(), newParts.begin(), newParts.end());
    }
  } else {
    provider::Message m;
    m.Role = std::string(provider::kRoleUser);
    m.Content = std::move(text);
    if (parts != nullptr) m.Parts = std::move(newParts);
    messages_.push_back(std::move(m));
  }
  state_ = State::Thinking;
  totals_.turnCostUSD = 0;
  pollAttempts_ = 0;
  notifyMessagesChangedLocked();
}

void Session::Prompt(const base::Context& ctx, const std::string& text) {
  prepareUserPrompt(ctx, text, nullptr);
  startTurn(ctx);
}

void Session::PromptWithParts(const base::Context& ctx, const std::string& text,
                              const std::vector<provider::ContentPart>& parts) {
  // An empty list is passed as null, so the prompt takes the text-only path and hook output is
  // joined to the text.
  prepareUserPrompt(ctx, text, parts.empty() ? nullptr : &parts);
  startTurn(ctx);
}

void Session::Resume(const base::Context& ctx) {
  {
    // Continues from the messages as they stand: no user message is added and no prompt hooks run.
    std::lock_guard lock(mu_);
    state_ = State::Thinking;
    totals_.turnCostUSD = 0;
    pollAttempts_ = 0;
    notifyMessagesChangedLocked();
  }
  startTurn(ctx);
}

void Session::InjectContext(const std::string& text) {
  // Neither starts a turn nor merges. If this message is still last when the next prompt comes,
  // that prompt is joined to it.
  std::lock_guard lock(mu_);
  provider::Message m;
  m.Role = std::string(provider::kRoleUser);
  m.Content = text;
  messages_.push_back(std::move(m));
  notifyMessagesChangedLocked();
}

void Session::InjectUserContext(std::string text) {
  std::lock_guard lock(mu_);
  // Unlike InjectContext, this also begins a new interaction in the totals.
  BeginInteraction(totals_, Clock().Now());
  provider::Message m;
  m.Role = std::string(provider::kRoleUser);
  m.Content = std::move(text);
  messages_.push_back(std::move(m));
  notifyMessagesChangedLocked();
}

}  // namespace lumect::agent
