// The desktop window's bound object: every open conversation of the window (one App each), which
// one is selected, a mirror of each conversation's view so that it can be shown again at once,
// the routing of the conversations' events to the page, and the notifications of conversations
// the user is not looking at.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "desktop/app.h"
#include "desktop/items.h"
#include "gui/desktop_updates.h"
#include "gui/notifier.h"
#include "gui/page_events.h"
#include "gui/pdf_exporter.h"
#include "provider/config.h"
#include "provider/message.h"
#include "terminal/terminal.h"

namespace lumect::provider {
class Provider;
}
namespace lumect::tools {
class LocalEnvironment;
class Registry;
}  // namespace lumect::tools
namespace lumect::webview {
class Binding;
class Runtime;
}  // namespace lumect::webview

namespace lumect::gui {

inline constexpr std::string_view kClosingRefusal = "application is closing";
inline constexpr std::string_view kGoneRefusal = "conversation is no longer available";
inline constexpr std::string_view kRemoteRefusal =
    "background conversations currently require a local connection";
inline constexpr std::string_view kRunningRefusal = "conversation is already running";
inline constexpr std::string_view kDeletingRefusal = "conversation is being deleted";
inline constexpr std::string_view kStopBeforeDeleteRefusal =
    "stop this conversation before deleting it";
inline constexpr std::string_view kStopSubagentsRefusal =
    "stop this conversation's subagents before deleting it";

inline constexpr std::string_view kAlreadyDeletingRefusal = "conversation is already being deleted";
inline constexpr std::string_view kTurnStillStopping =
    "conversation is still stopping; no files were deleted";
inline constexpr std::string_view kSubagentsStillStopping =
    "subagents are still stopping; no files were deleted";
inline constexpr std::string_view kSelectionChangedRefusal = "the selected session changed";
inline constexpr std::string_view kResponseChangedRefusal =
    "response changed or is not a completed response; reload this session and try again";
inline constexpr std::string_view kResponseNotSavedRefusal =
    "response has not been saved yet; try again when the turn finishes";
inline constexpr std::string_view kInvalidExportRefusal = "invalid export document";

inline constexpr std::string_view kNotificationTitle = "Lumect";

// How long a stop-and-delete waits for the turn and the sub-agents, and how often it looks at
// the sub-agents again.
inline constexpr std::chrono::seconds kStopDeadline{10};
inline constexpr std::chrono::milliseconds kStopPoll{50};

// The limits of a response's PDF export: the document's size in bytes and the layout width.
inline constexpr size_t kMaxExportDocumentBytes = 33554432;
inline constexpr double kMinExportWidth = 100;
inline constexpr double kMaxExportWidth = 4000;

// The messages of a history up to one completed response (an assistant message with text),
// counted from 0: that response's tool calls are left out, and Turns counts the user messages
// before it that are not compaction markers.
struct ResponsePrefix {
  std::vector<provider::Message> Messages;
  int64_t Turns = 0;
};
base::Result<ResponsePrefix> responsePrefix(const std::vector<provider::Message>& messages,
                                            size_t response, std::string_view text);

// The identity of an open conversation: 26 symbols of "A" to "Z" and "2" to "7", drawn from the
// kernel's cryptographic source.
inline constexpr size_t kConversationKeyLength = 26;
std::string NewConversationKey();

// One open conversation and the mirror of its view. Every field is guarded by the Desktop's
// state lock.
struct desktopConversation {
  bool deleting = false;
  std::shared_ptr<desktop::App> app;
  std::string id;  // empty while the conversation is an unsaved draft
  std::string key;
  std::vector<desktop::ConversationItem> items;
  bool busy = false;
  bool unread = false;
  std::optional<base::Json> approval;
  std::optional<base::Json> question;
  std::vector<std::string> queue;
  std::map<std::string, size_t, std::less<>> toolIndex;
  // The item that the stream "assistant" or "thinking" fills, and the text gathered for it.
  std::map<std::string, size_t, std::less<>> streamIndex;
  std::map<std::string, std::string, std::less<>> streamText;

  // Applies one event to the mirror.
  void reduce(std::string_view name, const base::Json& value);
  // Writes every stream's text into its item and returns a copy of the items.
  std::vector<desktop::ConversationItem> snapshot();

 private:
  void flushStreams();
};

class Desktop : public std::enable_shared_from_this<Desktop> {
 public:
  using EmitFunc = std::function<void(const std::string& name, const base::Json& value)>;
  using NotifyFunc = std::function<void(const std::string& conversationID, const std::string& title,
                                        const std::string& body)>;
  using ProviderFactory =
      std::function<base::Result<std::shared_ptr<provider::Provider>>(const provider::Config&)>;

  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // --- set-up, before Startup ------------------------------------------------------------
  // Hands the version text and the start-up notices to the selected conversation.
  void SetStartupInfo(std::string version, std::vector<std::string> notices);
  // Every event the Desktop publishes goes here instead of to the window.
  void SetEmitEvent(EmitFunc emit);
  // The notification service whose Send Startup installs (a capture-only one by default).
  void SetNotifier(std::shared_ptr<Notifier> notifier);
  void SetProviderFactory(ProviderFactory factory);
  // The clock of every conversation's time limits; it must outlive the Desktop.
  void SetClock(base::Clock& clock);
  // The service that writes a response's PDF (one that always fails by default).
  void SetPDFExporter(std::shared_ptr<PDFExporter> exporter);
  // How the self-update finds the running executable (/proc/self/exe by default).
  void SetExecutableLookup(std::function<base::Result<std::string>()> find);
  // The application menu's items get their actions from here once the page is ready; by
  // default the window's own menu.
  using MenuInstaller =
      std::function<void(std::function<void()> checkForUpdates, std::function<void()> settings)>;
  void SetMenuInstaller(MenuInstaller install);

  // --- the framework's hooks (never bound for the page) --------------------------------
  void Startup(std::shared_ptr<webview::Runtime> ctx);
  void DomReady(std::shared_ptr<webview::Runtime> ctx);
  void Shutdown(std::shared_ptr<webview::Runtime> ctx);

  // --- bound methods ---------------------------------------------------------------------
  base::Status SelectConversation(std::string_view key);
  base::Status NewSession();
  base::Status LoadSession(std::string_view sessionID);
  std::map<std::string, std::string> GetConversationSelection() const;
  void SetWindowFocused(bool focused);
  base::Status SendPrompt(std::string_view prompt);
  base::Status DeleteSession(std::string_view sessionID);
  // Deletes a conversation that may still be working: its turn and every sub-agent below it are
  // cancelled and waited for (10 s at most) before anything is deleted.
  base::Status StopAndDeleteSession(std::string_view sessionID);
  // Stores a new session holding the selected conversation up to one completed response (counted
  // from 0, with its text as the page shows it) and opens it as a new conversation.
  base::Status ForkResponse(std::string_view sessionID, size_t response, std::string_view text);
  // Asks where to save and writes the response's HTML rendering there as a PDF.
  base::Status ExportResponsePDF(const std::string& document, double width);
  base::Status SetUIMode(std::string_view mode);
  // A new conversation opens first when the selected one runs a turn: that one keeps its place.
  base::Status SetSessionLocation(bool sandbox, std::string_view path);
  // Writes the selected conversation into its folder; the file's path.
  base::Result<std::string> ExportSession(std::string_view format);
  base::Status SaveSettings(const desktop::DesktopSettings& settings);
  base::Result<std::vector<desktop::SessionSummary>> ListSessions() const;
  base::Result<std::vector<desktop::SubagentSummary>> ListSubagents(
      std::string_view sessionID) const;
  base::Result<std::vector<desktop::ConversationItem>> GetSessionItems(
      std::string_view sessionID) const;
  base::Result<std::vector<desktop::ConversationItem>> GetSubagentItems(
      std::string_view sessionID, std::string_view subagentID) const;
  std::vector<events::ActivityEntry> GetConversationActivity() const;
  // Renames through the selected conversation; a successful rename reaches the page whichever
  // conversation is shown.
  base::Status RenameSession(std::string_view sessionID, std::string_view title);
  // The window's folder chooser; "" when the user cancels. It changes nothing by itself.
  base::Result<std::string> ChooseSessionFolder();
  // Asks the page to show its update settings.
  void OpenUpdateSettings();

  // --- self-update (desktop_updates.cpp) -----------------------------------------------
  DesktopUpdateStatus GetDesktopUpdateStatus();
  // The page opens its Updates view, and a manual check starts.
  void ShowUpdates();
  // The page opens its settings view.
  void ShowSettings();
  base::Status CheckDesktopUpdates();
  base::Status QuitToInstallUpdate();
  // The start-up check, at most once per run, on a task of its own.
  void startDesktopUpdateCheck();
  // Starts the selected conversation's background listing of every provider's models.
  void RefreshModelsOnStartup();
  // A terminal where the selected conversation works: inside its sandbox when its session has
  // one, else in its folder (the home folder when that is gone or the conversation is remote).
  base::Result<terminal::Info> CreateTerminal(int columns, int rows);
  // The window's terminals, which outlive every conversation.
  terminal::Manager& terminals() { return terminals_; }

  // Adds the page's methods built so far to the window's method table. The hooks, and the
  // backend calls that only the program itself makes, are never among them.
  void Bind(webview::Binding& binding);

  // --- internal ----------------------------------------------------------------------------
  // The selected conversation's backend.
  std::shared_ptr<desktop::App> current() const;
  // The number of open conversations.
  size_t ConversationCount() const;

  friend std::shared_ptr<Desktop> NewDesktop(std::shared_ptr<provider::Provider> prov,
                                             std::shared_ptr<tools::Registry> registry,
                                             std::shared_ptr<tools::LocalEnvironment> env,
                                             std::string systemPrompt, config::Config cfg);

 private:
  using Conversation = std::shared_ptr<desktopConversation>;
  class routeEmitter;

  Desktop() = default;

  Conversation registerLocked(std::shared_ptr<desktop::App> app);
  base::Result<Conversation> fresh();
  void discard(const Conversation& c);
  Conversation findByIDLocked(std::string_view id) const;

  void route(const Conversation& c, const std::string& name, const base::Json& value);
  void activateLocked(const Conversation& c);
  std::vector<events::ActivityEntry> activityLocked() const;
  // Pushes one event to the page; the caller holds mu_.
  void publish(std::string_view name, const base::Json& value) const;

  void runStartupUpdateCheck();
  void downloadDesktopUpdate(const base::Context& ctx, const std::string& version);
  base::Result<std::string> updateExecutable();
  void cleanupDesktopUpdates();
  void cancelDesktopUpdates();
  void setUpdatePhase(std::string_view phase, std::string_view message,
                      const std::string* latest = nullptr);
  void pushUpdateStatus(const DesktopUpdateStatus& copy);

  mutable std::mutex mu_;
  std::mutex navigation_;
  std::shared_ptr<webview::Runtime> ctx_;
  Conversation selected_;
  std::vector<Conversation> conversations_;
  bool closing_ = false;
  EmitFunc emitEvent_;
  NotifyFunc notify_;
  bool finishNotifications_ = true;
  bool attentionNotifications_ = true;
  bool windowUnfocused_ = false;
  ProviderFactory newProvider_;

  std::shared_ptr<Notifier> notifier_ = NewCaptureNotifier();
  std::shared_ptr<PDFExporter> pdf_ = NewUnavailablePDFExporter();
  base::Clock* clock_ = nullptr;
  terminal::Manager terminals_;
  std::shared_ptr<desktopUpdates> updates_ = std::make_shared<desktopUpdates>();
  MenuInstaller installMenu_;
};

std::shared_ptr<Desktop> NewDesktop(std::shared_ptr<provider::Provider> prov,
                                    std::shared_ptr<tools::Registry> registry,
                                    std::shared_ptr<tools::LocalEnvironment> env,
                                    std::string systemPrompt, config::Config cfg);

}  // namespace lumect::gui
