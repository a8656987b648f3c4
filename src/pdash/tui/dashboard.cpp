/*
 * Joins the task list and the log view of one task into a root model driven by messages. Init
 * starts an event receive and a one-second tick; each command hands over a single message, so
 * Update issues it again after handling one. Log lines go into a per-task store and to the detail
 * view when it shows that task, while other events and ticks reread the orchestrator's slots and
 * metrics. Messages that do not return early also reach the view on screen.
 */
#include "pdash/tui/dashboard.h"

#include "pdash/tui/messages.h"
#include "ui/key.h"

namespace lumect::pdash::tui {

using namespace std::chrono_literals;

// The initialisers read orchestrator_ and theme_, not the moved-from parameters, so both must stay
// declared ahead of pipeline_.
Model::Model(std::shared_ptr<Orchestrator> orchestrator, VantrelTheme theme)
    : orchestrator_(std::move(orchestrator)),
      theme_(std::make_shared<const VantrelTheme>(std::move(theme))),
      pipeline_(theme_, &orchestrator_->GetClock()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Model::~Model() {
  cancel_();
}

ui::Cmd Model::Init() {
  return ui::Batch(listenForEvents(), tickCmd());
}

ui::Cmd Model::listenForEvents() const {
  auto events = orchestrator_->EventsPtr();
  base::Context ctx = ctx_;
  // Captures copies of the queue pointer and context, not the model, so a pending receive needs
  // nothing from a model that has been destroyed.
  return ui::Cmd([events, ctx]() -> ui::Msg {
    auto ev = events->Recv(ctx);
    if (ev) return orchestratorEventMsg{ev->Type, std::move(ev->TaskID), std::move(ev->Data)};
    // A closed queue ends the program; another error gives an empty message, and the listener is
    // not started again.
    if (base::Is(ev.error(), base::ErrorKind::Closed)) return ui::QuitMsg{};
    return {};  // the dashboard is ending
  });
}

ui::Cmd Model::tickCmd() const {
  return ui::Tick(
      1s, [](base::TimePoint t) -> ui::Msg { return tickMsg{t}; }, &orchestrator_->GetClock());
}

void Model::refreshState() {
  pipeline_.UpdateSlots(orchestrator_->AllSlots());
  pipeline_.UpdateMetrics(orchestrator_->Metrics());
}

void Model::handleOrchestratorEvent(OrchestratorEventType type, const std::string& taskId,
                                    const std::variant<std::monostate, Task, std::string>& data) {
  if (type == OrchestratorEventType::EventTaskLog) {
    if (const auto* line = std::get_if<std::string>(&data)) {
      // Stored whichever screen is showing, so a detail view opened later starts with the earlier
      // lines.
      taskLogs_[taskId].push_back(*line);
      if (screen_ == 1 && detail_ && detail_->TaskID() == taskId) detail_->AppendLine(*line);
    }
    return;
  }
  refreshState();
}

ui::Cmd Model::Update(const ui::Msg& msg) {
  std::vector<ui::Cmd> cmds;
  if (msg.Is<DetailClosedMsg>()) {
    screen_ = 0;
    return {};
  }
  if (const auto* open = msg.As<PipelineOpenDetailMsg>()) {
    // Stored lines win; the message's own Log serves only a task with no entry here.
    auto it = taskLogs_.find(open->TaskID);
    detail_.emplace(open->TaskID, open->Title, it != taskLogs_.end() ? it->second : open->Log,
                    theme_);
    detail_->SetSize(width_, height_);
    screen_ = 1;
    return {};
  }
  // On the detail screen "q" falls through to the detail view instead of quitting.
  if (const auto* k = msg.As<ui::KeyPressMsg>(); k && screen_ == 0) {
    std::string name = k->String();
    // ctrl+c as well: in raw mode it is only a key, and a user expects it to end the program.
    if (name == "q" || name == "ctrl+c") {
      quitting_ = true;
      cancel_();
      return ui::Quit();
    }
  }
  if (const auto* w = msg.As<ui::WindowSizeMsg>()) {
    width_ = w->width;
    height_ = w->height;
    pipeline_.SetSize(width_, height_);
    if (detail_) detail_->SetSize(width_, height_);
  } else if (msg.Is<tickMsg>()) {
    refreshState();
    cmds.push_back(tickCmd());
  } else if (const auto* ev = msg.As<orchestratorEventMsg>()) {
    handleOrchestratorEvent(ev->Type, ev->TaskID, ev->Data);
    cmds.push_back(listenForEvents());
  } else if (const auto* c = msg.As<PipelineCancelMsg>()) {
    orchestrator_->CancelTask(c->TaskID);
  } else if (const auto* r = msg.As<PipelineRetryMsg>()) {
    (void)orchestrator_->RetryTask(ctx_, r->TaskID);
    taskLogs_.erase(r->TaskID);
  }
  cmds.push_back(screen_ == 1 && detail_ ? detail_->Update(msg) : pipeline_.Update(msg));
  return ui::Batch(std::move(cmds));
}

ui::View Model::View() const {
  if (quitting_) return ui::View{.content = "Shutting down...\n"};
  std::string content = screen_ == 1 && detail_ ? detail_->View() : pipeline_.View();
  return ui::View{.content = std::move(content), .altScreen = true};
}

std::unique_ptr<Model> NewModel(std::shared_ptr<Orchestrator> orchestrator) {
  return std::make_unique<Model>(std::move(orchestrator), NewVantrelTheme());
}

base::Status RunDashboard(std::shared_ptr<Orchestrator> orchestrator, const base::Context& ctx) {
  // Declared before program, which refers to it, so it is destroyed after it.
  auto model = NewModel(std::move(orchestrator));
  ui::Program program(*model);
  auto quitOnInterrupt = ctx.OnCancel([handle = program.Handle()] { handle.Quit(); });
  return program.Run();
}

}  // namespace lumect::pdash::tui
