// The dashboard's root model: the list and detail views, the log lines received per task, the
// one-second tick and the one listener on the orchestrator's events, re-armed after each event.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "pdash/orchestrator.h"
#include "pdash/tui/detail.h"
#include "pdash/tui/pipeline.h"
#include "pdash/tui/theme.h"
#include "ui/program.h"

namespace lumect::pdash::tui {

class Model final : public ui::Model {
 public:
  Model(std::shared_ptr<Orchestrator> orchestrator, VantrelTheme theme);
  ~Model() override;

  ui::Cmd Init() override;
  ui::Cmd Update(const ui::Msg& msg) override;
  ui::View View() const override;

  int Screen() const { return screen_; }
  const PipelineModel& Pipeline() const { return pipeline_; }
  const DetailModel* Detail() const { return detail_ ? &*detail_ : nullptr; }
  const std::map<std::string, std::vector<std::string>>& TaskLogs() const { return taskLogs_; }
  bool Quitting() const { return quitting_; }

 private:
  ui::Cmd listenForEvents() const;
  ui::Cmd tickCmd() const;
  void handleOrchestratorEvent(OrchestratorEventType type, const std::string& taskId,
                               const std::variant<std::monostate, Task, std::string>& data);
  void refreshState();

  std::shared_ptr<Orchestrator> orchestrator_;
  int screen_ = 0;
  std::shared_ptr<const VantrelTheme> theme_;
  PipelineModel pipeline_;
  std::optional<DetailModel> detail_;
  int width_ = 0, height_ = 0;
  bool quitting_ = false;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::map<std::string, std::vector<std::string>> taskLogs_;
};

std::unique_ptr<Model> NewModel(std::shared_ptr<Orchestrator> orchestrator);

// Runs the full-screen dashboard until the user quits or ctx ends (an interrupt).
base::Status RunDashboard(std::shared_ptr<Orchestrator> orchestrator, const base::Context& ctx);

}  // namespace lumect::pdash::tui
