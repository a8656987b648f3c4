// The turn entry points: Prompt, PromptWithParts, Resume and InjectContext.
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/own_tools/hooks.h"
#include "agent/session/session.h"
#include "crash/crash.h"

namespace lumect::agent {

// Runs the engine for a turn already reserved, on a thread of threads_. The ticket's generation
// identifies the turn, so late work of an old turn can be told from a newer one.
void Session::startTurn(const TurnTicket& turn) {
  auto self = shared_from_this();
  const uint64_t generation = turn.generation;
  bool started = threads_.Go(
      [self, ctx = turn.ctx, generation] { self->runEngineTurn(ctx, nullptr, generation); },
      [self, generation](const crash::PanicValue& panic) {
        // The turn's own finish has already emitted EventTurnDone; a turn started since then
        // keeps its state.
        {
          std::lock_guard lock(self->mu_);
          if (self->turn_.generation == generation) self->state_ = State::Done;
        }
        self->emit(MakeEvent(EventError, base::Error(fmt::format("agent panic: {}", panic.text))));
      });
  // Taken only after Go, so the new thread may already be running or even finished. That is why
  // the block below compares the generation again before it touches turn_.
  std::lock_guard lock(mu_);
  if (!started) {
    // Closed meanwhile: the turn never runs.
    state_ = State::Done;
    releaseTurnLocked(generation);
    return;
  }
  // The turn's thread carries the reservation from here on.
  if (turn_.active && turn_.generation == generation) {
    // Clears the preparer under the lock and wakes those waiting on turnCv_, as the starting
    // thread has no more part in the turn.
    turn_.preparer = {};
    turnCv_.notify_all();
  }
}

// Copies the three values under one lock, so that they belong together and the hooks can run
// without holding mu_.
Session::HookSnapshot Session::hookSnapshot() const {
  std::lock_guard lock(mu_);
  return {settings_.Hooks, sessionID_, registry_};
}

// Returns true once the prompt is in the history and the engine may run. On false the turn has
// already been released, because the session closed or the prompt was taken back, and the caller
// must do nothing more with it. The refresh and the hooks come first, outside mu_; the history is
// touched only in the last locked block.
bool Session::prepareUserPrompt(const TurnTicket& turn, std::string text,
                                const std::vector<provider::ContentPart>* parts) {
  const base::Context& ctx = turn.ctx;
  Extensions()->RefreshLiveEnvironmentAtTurnStart(*this, ctx);
  auto [hooks, sessionID, registry] = hookSnapshot();
  std::string hookText = RunUserPromptHooks(ctx, hooks, sessionID);
  std::vector<provider::ContentPart> newParts;
  if (parts == nullptr) {
    text = PrependHookOutput(hookText, std::move(text));
  } else {
    // With parts, the hook output becomes a text part of its own ahead of the user's parts; empty
    // output adds no part.
    if (!hookText.empty()) {
      newParts.push_back(
          provider::ContentPart{.Type = std::string(provider::kPartText), .Text = hookText});
    }
    newParts.insert(newParts.end(), parts->begin(), parts->end());
  }
  // A hook may have changed any file.
  if (!hooks.UserPromptSubmit.empty() && registry) registry->Invalidate({});

  bool undone = false;
  {
    // The hooks may have taken long, so a close or an undo that came meanwhile is settled here,
    // before the prompt can reach the history.
    std::lock_guard lock(mu_);
    if (closed_) {
      turn_.promptPending = false;
      releaseTurnLocked(turn.generation);
      return false;
    }
    if (turn_.generation == turn.generation && turn_.promptPending) {
      turn_.promptPending = false;
      // Reads the mark and resets it in one step, so it cannot carry over to a later prompt.
      undone = std::exchange(turn_.promptUndone, false);
    }
    if (undone) {
      state_ = State::Done;
      releaseTurnLocked(turn.generation);
    }
  }
  if (undone) {
    // Taken back before it joined: nothing of it reaches the history, and the turn is over.
    emit(MakeEvent(EventTurnDone));
    return false;
  }
  {
    // The mutex was free for a moment, so the session may have closed since the check above and
    // has to be asked again.
    std::lock_guard lock(mu_);
    if (closed_) {
      releaseTurnLocked(turn.generation);
      return false;
    }
    BeginInteraction(totals_, Clock().Now());
    // A prompt that follows a user message is joined to it, so that it does not add a second user
    // message in a row. With "a" last in the history and "b" as the prompt, the content becomes
    // "a", a blank line and "b", and the message count stays the same.
    bool merge = !messages_.empty() && messages_.back().Role == provider::kRoleUser;
    // A prompt that is not merged must not leave the record of an earlier join behind.
    lastPromptJoin_.reset();
    if (merge) {
      // Has to come before the edits below: it keeps the message as it was, and its position,
      // while the content after the join is added at the end of the branch.
      lastPromptJoin_ = PromptJoin{.index = messages_.size() - 1, .before = messages_.back()};
      provider::Message& last = messages_.back();
      last.Content += "\n\n" + text;
      if (parts != nullptr) {
        // A message that had only text gets its joined content as the first part, since the new
        // parts alone would leave the earlier text out of the list. A message that already has
        // parts just gets the new ones appended.
        if (!last.Parts || last.Parts->empty()) {
          last.Parts = std::vector<provider::ContentPart>{provider::ContentPart{
              .Type = std::string(provider::kPartText), .Text = last.Content}};
        }
        last.Parts->insert(last.Parts->end(), newParts.begin(), newParts.end());
      }
      lastPromptJoin_->after = last.Content;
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
    historyChangedLocked();
  }
  // Called after the lock is released, as in the other methods here that change the history.
  deliverMessagesChanged();
  return true;
}

void Session::startPromptTurn(const TurnTicket& turn, std::string text,
                              std::optional<std::vector<provider::ContentPart>> parts) {
  auto self = shared_from_this();
  const uint64_t generation = turn.generation;
  {
    // Set before the task exists, because the task may reach the check in prepareUserPrompt at
    // once and would miss a flag set later.
    std::lock_guard lock(mu_);
    turn_.promptPending = true;
    turn_.promptUndone = false;
  }
  bool started = threads_.Go(
      [self, turn, generation, text = std::move(text), parts = std::move(parts)]() mutable {
        // On false the turn is already over, so the engine must not start.
        if (!self->prepareUserPrompt(turn, std::move(text), parts ? &*parts : nullptr)) return;
        self->runEngineTurn(turn.ctx, nullptr, generation);
      },
      [self, generation](const crash::PanicValue& panic) {
        {
          std::lock_guard lock(self->mu_);
          // Unlike in startTurn, the panic may come from the preparation, before the engine has
          // had a chance to finish the turn, so the release happens here. A panic of an older turn
          // leaves the newer one alone.
          if (self->turn_.generation == generation) {
            self->state_ = State::Done;
            self->turn_.promptPending = false;
            self->releaseTurnLocked(generation);
          }
        }
        self->emit(MakeEvent(EventError, base::Error(fmt::format("agent panic: {}", panic.text))));
      });
  std::lock_guard lock(mu_);
  // The task will never run, so the flag and the reservation it would have cleared are cleared
  // here; otherwise the turn would stay reserved.
  if (!started) {
    state_ = State::Done;
    turn_.promptPending = false;
    releaseTurnLocked(generation);
    return;
  }
  // The task prepares the prompt; Close need not wait for this thread.
  if (turn_.active && turn_.generation == generation) {
    turn_.preparer = {};
    turnCv_.notify_all();
  }
}

// The prompt is prepared on the turn's task: the live environment's refresh, the prompt hooks and
// the first save of the history may each take long, and the caller is often an interface's loop.
void Session::Prompt(const base::Context& ctx, const std::string& text) {
  auto turn = reserveTurn(ctx);
  // Without a reservation the prompt is dropped: nothing is queued and the history stays as it is.
  if (!turn) return;
  startPromptTurn(*turn, text, std::nullopt);
}

void Session::PromptWithParts(const base::Context& ctx, const std::string& text,
                              const std::vector<provider::ContentPart>& parts) {
  auto turn = reserveTurn(ctx);
  if (!turn) return;
  // An empty list counts as no parts, so the prompt takes the plain text path and the message gets
  // no part list.
  startPromptTurn(*turn, text, parts.empty() ? std::nullopt : std::make_optional(parts));
}

// Runs the engine on the history as it stands: no message is added, no prompt hook runs and no new
// interaction begins. The cost of the turn and the poll attempts still start from zero, as for a
// prompt.
void Session::Resume(const base::Context& ctx) {
  auto turn = reserveTurn(ctx);
  if (!turn) return;
  {
    std::lock_guard lock(mu_);
    state_ = State::Thinking;
    totals_.turnCostUSD = 0;
    pollAttempts_ = 0;
    historyChangedLocked();
  }
  deliverMessagesChanged();
  startTurn(*turn);
}

// Adds a user message without starting a turn, and does not merge it even when the last message is
// the user's. A prompt that comes next is joined to it.
void Session::InjectContext(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    provider::Message m;
    m.Role = std::string(provider::kRoleUser);
    m.Content = text;
    messages_.push_back(std::move(m));
    historyChangedLocked();
  }
  deliverMessagesChanged();
}

void Session::InjectUserContext(std::string text) {
  {
    std::lock_guard lock(mu_);
    // The difference from InjectContext: the text counts as the start of a new interaction in the
    // totals.
    BeginInteraction(totals_, Clock().Now());
    provider::Message m;
    m.Role = std::string(provider::kRoleUser);
    m.Content = std::move(text);
    messages_.push_back(std::move(m));
    historyChangedLocked();
  }
  deliverMessagesChanged();
}

}  // namespace lumect::agent
