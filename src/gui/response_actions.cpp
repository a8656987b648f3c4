// The actions on one conversation that may still be working (stop-and-delete) and on one of its
// responses (fork, PDF export).
#include <algorithm>
#include <cstddef>
#include <utility>

#include "agent/local_controls.h"
#include "base/on_exit.h"
#include "base/strings.h"
#include "gui/desktop.h"
#include "session/trace.h"
#include "webview/runtime.h"

namespace lumect::gui {
namespace {

class UnavailablePDFExporter final : public PDFExporter {
 public:
  base::Status Export(const std::string&, const std::string&, double) override {
    // The native export writes the file here.
    return base::Failf("{}", kPDFUnavailable);
  }
};

}  // namespace

std::shared_ptr<PDFExporter> NewUnavailablePDFExporter() {
  return std::make_shared<UnavailablePDFExporter>();
}

void Desktop::SetPDFExporter(std::shared_ptr<PDFExporter> exporter) {
  std::lock_guard lock(mu_);
  pdf_ = std::move(exporter);
}

// --- stop-and-delete ---------------------------------------------------------------------------

base::Status Desktop::StopAndDeleteSession(std::string_view sessionID) {
  Conversation c;
  base::Clock* clock = nullptr;
  {
    std::lock_guard lock(mu_);
    c = findByIDLocked(sessionID);
    if (c && c->deleting) return base::Failf("{}", kAlreadyDeletingRefusal);
    if (c) c->deleting = true;
    clock = clock_;
  }
  // A stored session that no conversation shows has nothing to stop.
  if (!c) return DeleteSession(sessionID);
  base::OnExit unmark([&] {
    std::lock_guard lock(mu_);
    c->deleting = false;
  });

  auto handle = c->app->BeginStop();
  if (!handle) return base::Fail(std::move(handle.error()));
  base::OnExit endStop([&] {
    bool registered = false;
    {
      std::lock_guard lock(mu_);
      registered =
          std::find(conversations_.begin(), conversations_.end(), c) != conversations_.end();
    }
    // A deleted conversation's pump stays stopped.
    c->app->EndStop(!registered);
  });

  if (auto st = c->app->CancelTurn(); !st) return st;
  const auto& agentSession = handle->Session;
  if (agentSession) (void)agentSession->CancelDescendants();

  base::Clock& time = clock ? *clock : base::RealClock();
  // One deadline for both waits; the timer is stopped on the way out.
  auto deadline = std::make_shared<base::Channel<bool>>(1);
  auto timer = time.NewTimer(kStopDeadline, [deadline] { deadline->Close(); });
  const auto background = base::Context::Background();
  if (handle->TurnDone) {
    (void)base::Select(background, *handle->TurnDone, *deadline);
    // A turn that ended just as the deadline passed has still ended.
    if (!handle->TurnDone->RecvReady()) return base::Failf("{}", kTurnStillStopping);
  }
  if (agentSession) {
    auto ticker = time.NewTicker(kStopPoll);
    // Each round cancels again whatever sub-agent was started meanwhile.
    while (agentSession->CancelDescendants()) {
      auto next = base::Select(background, ticker->C(), *deadline);
      if (!next || *next != 0 || deadline->RecvReady()) {
        return base::Failf("{}", kSubagentsStillStopping);
      }
      (void)ticker->C().TryRecv();
    }
    ticker->Stop();
  }

  {
    // Requests left over from the stopped turn and sub-agents would hold the deletion back.
    std::lock_guard lock(mu_);
    c->approval.reset();
    c->question.reset();
  }
  return DeleteSession(sessionID);
}

// --- response fork -----------------------------------------------------------------------------

base::Result<ResponsePrefix> responsePrefix(const std::vector<provider::Message>& messages,
                                            size_t response, std::string_view text) {
  int64_t turns = 0;
  size_t completed = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (m.Role == provider::kRoleUser && !m.Compaction) ++turns;
    if (m.Role != provider::kRoleAssistant || m.Content.empty()) continue;
    if (completed++ != response) continue;
    if (m.Content != text) return base::Failf("{}", kResponseChangedRefusal);
    const auto end = messages.begin() + static_cast<std::ptrdiff_t>(i + 1);
    ResponsePrefix out{.Messages = {messages.begin(), end}, .Turns = turns};
    out.Messages.back().ToolCalls.reset();
    return out;
  }
  return base::Failf("{}", kResponseNotSavedRefusal);
}

base::Status Desktop::ForkResponse(std::string_view sessionID, size_t response,
                                   std::string_view text) {
  // Held to the end: selection, creation and deletion wait for the fork.
  std::lock_guard nav(navigation_);
  std::shared_ptr<desktop::App> app;
  {
    std::lock_guard lock(mu_);
    if (closing_ || !selected_ || selected_->id != sessionID) {
      return base::Failf("{}", kSelectionChangedRefusal);
    }
    app = selected_->app;
  }
  auto source = app->CopyForkSource();
  if (!source) return base::Fail(std::move(source.error()));

  auto shown = session::DisplayMessages(source->Store, source->Record.ID, source->Messages);
  auto kept = responsePrefix(shown, response, text);
  if (!kept) return base::Fail(std::move(kept.error()));
  auto fork = session::NewConversationFork(source->Store, source->Record, kept->Messages,
                                           base::RawJson(), kept->Turns);
  if (auto st = session::PreserveForkCompactions(source->Store, fork, kept->Messages); !st) {
    return st;
  }
  const std::string_view summary = base::TrimSpace(source->Record.Summary);
  fork.Summary = summary.empty() ? std::string("Forked session") : std::string(summary) + " (fork)";
  if (auto st = source->Store.SaveWithSuffix(fork, source->Suffix); !st) return st;

  auto c = fresh();
  if (!c) return base::Fail(std::move(c.error()));
  if (auto st = (*c)->app->LoadSession(fork.ID); !st) {
    discard(*c);
    return st;
  }
  if (auto st = (*c)->app->SetUnsafeMode(app->GetApprovalMode().Unsafe); !st) {
    discard(*c);
    return st;
  }
  std::lock_guard lock(mu_);
  activateLocked(*c);
  return base::Ok();
}

// --- response PDF ------------------------------------------------------------------------------

base::Status Desktop::ExportResponsePDF(const std::string& document, double width) {
  // Written so that a width that is not a number is refused too.
  const bool widthOK = width >= kMinExportWidth && width <= kMaxExportWidth;
  if (document.empty() || document.size() > kMaxExportDocumentBytes || !widthOK) {
    return base::Failf("{}", kInvalidExportRefusal);
  }
  std::shared_ptr<webview::Runtime> window;
  std::shared_ptr<PDFExporter> exporter;
  {
    std::lock_guard lock(mu_);
    window = ctx_;
    exporter = pdf_;
  }
  if (!window) return base::Failf("no window to show the save dialog in");
  // Without the lock: the dialog blocks until the user answers, and the export until it is done.
  auto path = window->SaveFileDialog(webview::DialogOptions{
      .title = "Export response as PDF",
      .defaultDirectory = {},
      .defaultFilename = "Lumect response.pdf",
      .filters = {webview::FileFilter{.name = "PDF document", .pattern = "*.pdf"}}});
  if (!path) return base::Fail(std::move(path.error()));
  if (path->empty()) return base::Ok();
  if (!exporter) return base::Failf("{}", kPDFUnavailable);
  return exporter->Export(document, *path, width);
}

}  // namespace lumect::gui
