/*
 * Adapts a local agent session to the interface the server drives. ServeLocalSession wraps the
 * given controls in a private class whose methods pass each call straight on and hand back the
 * result. The wrapper adds no state, locking or error handling, so behaviour under concurrent
 * calls is whatever the wrapped session provides.
 */
#include "remote/served_session.h"

namespace lumect::remote {

namespace {

// A new virtual method in ServedSession needs a forwarder here too, or this class turns abstract
// and ServeLocalSession stops compiling.
class LocalServedSession final : public ServedSession {
 public:
  explicit LocalServedSession(std::shared_ptr<agent::LocalControls> s) : s_(std::move(s)) {}

  void ClearMessages() override { s_->ClearMessages(); }
  std::optional<base::Error> Compact(const base::Context& ctx,
                                     const std::vector<std::string>& focus) override {
    return s_->Compact(ctx, focus);
  }
  int64_t ContextPercent() const override { return s_->ContextPercent(); }
  agent::ContextUsageInfo ContextUsage() const override { return s_->ContextUsage(); }
  agent::CostBreakdown CostBreakdownReport() const override { return s_->CostBreakdownReport(); }
  // Hands out the session's own channel by reference, so the reference must not outlive the
  // wrapper's hold on the session.
  base::Channel<agent::Event>& Events() override { return s_->Events(); }
  bool InWorktree() const override { return s_->InWorktree(); }
  void InjectContext(const std::string& text) override { s_->InjectContext(text); }
  void LoadAnalytics(double cost, agent::TurnUsage tokens, int64_t turns) override {
    s_->LoadAnalytics(cost, tokens, turns);
  }
  void LoadMessages(std::vector<provider::Message> messages) override {
    s_->LoadMessages(std::move(messages));
  }
  std::vector<provider::Message> Messages() const override { return s_->Messages(); }
  void Prompt(const base::Context& ctx, const std::string& text) override { s_->Prompt(ctx, text); }
  void PromptWithParts(const base::Context& ctx, const std::string& text,
                       const std::vector<provider::ContentPart>& parts) override {
    s_->PromptWithParts(ctx, text, parts);
  }
  void Resume(const base::Context& ctx) override { s_->Resume(ctx); }
  void SetExploreMode(bool on) override { s_->SetExploreMode(on); }
  void SetPlanMode(bool on) override { s_->SetPlanMode(on); }
  void SetWorkingDir(const std::string& dir) override { s_->SetWorkingDir(dir); }
  void UndoLastUserMessage() override { s_->UndoLastUserMessage(); }
  std::pair<std::string, std::string> WorktreeInfo() const override { return s_->WorktreeInfo(); }

  agent::RemoteMetadata RemoteMetadata() const override { return s_->RemoteMetadata(); }
  bool HasActiveDelegates() const override { return s_->HasActiveDelegates(); }
  std::vector<std::string> SubagentProfileNames() const override {
    return s_->SubagentProfileNames();
  }
  bool TurnRunning() const override { return s_->TurnRunning(); }

 private:
  // Shared ownership keeps the session alive for as long as a server holds the wrapper, even if
  // the caller drops its own pointer.
  std::shared_ptr<agent::LocalControls> s_;
};

}  // namespace

// The session must not be null: nothing is checked here, and the forwarders dereference it on
// first use.
std::shared_ptr<ServedSession> ServeLocalSession(std::shared_ptr<agent::LocalControls> session) {
  return std::make_shared<LocalServedSession>(std::move(session));
}

}  // namespace lumect::remote
