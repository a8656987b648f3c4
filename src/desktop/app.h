// The backend of one desktop conversation: the stored session record, the local agent session
// that works on it, the tool environment and the environment runtime of its folder. It turns the
// agent's events into page events, queues approval requests and questions so that the page shows
// one of each at a time, and serialises every change of the open conversation (load, delete, mode
// switch, compaction) as a transition that waits for turns and sub-agents to finish.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "desktop/approvals.h"
#include "desktop/config_editor.h"
#include "desktop/connections.h"
#include "desktop/emitter.h"
#include "desktop/files.h"
#include "desktop/items.h"
#include "desktop/queue.h"
#include "desktop/settings.h"
#include "desktop/subagents.h"
#include "desktop/trajectory.h"
#include "provider/config.h"
#include "provider/message.h"
#include "session/session.h"

namespace lumect::agent {
class AgentSession;
class LocalControls;
}  // namespace lumect::agent
namespace lumect::environment {
class Runtime;
}
namespace lumect::provider {
class Provider;
}
namespace lumect::sandbox {
struct Sandbox;
}
namespace lumect::skills {
class Registry;
}
namespace lumect::tools {
class LocalEnvironment;
class Registry;
}  // namespace lumect::tools

namespace lumect::desktop {

// The paragraph that tells the model about the display tool; also the mark of a system prompt
// that already tells it.
inline constexpr std::string_view kDisplayParagraph =
    "You have a \"display\" tool available in this GUI session. Use it to show the user images "
    "(.jpg, .jpeg, .png, .gif, .svg) or PDF files inline in the chat by passing the file's "
    "absolute path. Prefer it over describing a file when the user would benefit from seeing it.";

inline constexpr std::string_view kClawParagraph =
    "Claw mode is active.\n\nDefault toward autonomous tool use, research, web context, and "
    "execution-heavy workflows.\nBe concise, operational, and outcome-focused.\nPrefer taking "
    "actions, gathering evidence, and driving tasks forward with minimal back-and-forth.";
inline constexpr std::string_view kOfficeParagraph =
    "Office mode is active.\n\nDefault toward polished markdown, structured discourse, summaries, "
    "briefs, and deliverables.\nTreat files, documents, tables, screenshots, and images as "
    "first-class inputs when available.\nPrefer human-readable outputs over code unless the user "
    "explicitly asks for implementation.";

inline constexpr std::string_view kWorkingDirLine =
    "\n\nCurrent working directory (overrides earlier location): ";

inline constexpr std::string_view kBusyRefusal =
    "wait for the current turn or connection change to finish";
inline constexpr std::string_view kSubagentsRefusal =
    "wait for running subagents to finish before changing sessions or connections";
inline constexpr std::string_view kStopRefusal =
    "cannot stop this conversation during a transition or remote connection";
inline constexpr std::string_view kForkRefusal = "forking currently requires a local session";
inline constexpr std::string_view kApprovalModeRefusal =
    "approval mode cannot change during a connection transition or remote session";

// The largest file ReadFileForDisplay returns.
inline constexpr int64_t kMaxDisplayFileBytes = 33554432;

// One stored conversation in the list of a mode.
struct SessionSummary {
  std::string ID;
  std::string Summary;
  std::string Title;  // left out when empty
  std::string Provider;
  std::string Model;
  std::string Directory;
  std::string UpdatedAt;  // "YYYY-MM-DD HH:MM" in the record's own zone
  bool Active = false;

  bool operator==(const SessionSummary&) const = default;
};
void to_json(base::Json& j, const SessionSummary& s);

// One sub-agent of a stored conversation, from its trace file.
struct SubagentSummary {
  std::string ID;
  std::string Name;  // at most 60 characters, then "…"
  std::string Task;
  std::string Status;
  int64_t Depth = 0;
  std::string ParentAgentID;  // left out when empty

  bool operator==(const SubagentSummary&) const = default;
};
void to_json(base::Json& j, const SubagentSummary& s);

struct ContextUsage {
  int64_t Used = 0;
  int64_t Max = 0;
  bool Estimated = false;

  bool operator==(const ContextUsage&) const = default;
};
void to_json(base::Json& j, const ContextUsage& u);

struct TurnState {
  bool Busy = false;
  bool Transitioning = false;
  bool CanCancel = false;

  bool operator==(const TurnState&) const = default;
};
void to_json(base::Json& j, const TurnState& t);

struct ApprovalMode {
  bool Unsafe = false;
  bool Remote = false;

  bool operator==(const ApprovalMode&) const = default;
};
void to_json(base::Json& j, const ApprovalMode& m);

// Where a conversation works. Until the location is loaded it reads as a sandbox with empty paths.
struct SessionLocation {
  bool Sandbox = true;
  std::string Path;
  std::string LastPath;
  bool Remote = false;

  bool operator==(const SessionLocation&) const = default;
};
void to_json(base::Json& j, const SessionLocation& l);

// One provider of the model picker.
struct ModelProvider {
  std::string Name;

  bool operator==(const ModelProvider&) const = default;
};
void to_json(base::Json& j, const ModelProvider& p);

// One model of a provider's catalogue: ID is the model key ("provider::model"), Name the model id.
struct ModelChoice {
  std::string ID;
  std::string Name;
  std::vector<std::string> Levels;

  bool operator==(const ModelChoice&) const = default;
};
void to_json(base::Json& j, const ModelChoice& c);

// A provider's models in display order, the settings each key selects, and, for a catalogue of
// saved model entries, those keys.
struct ModelCatalog {
  std::vector<ModelChoice> models;
  std::map<std::string, provider::Config> choices;
  std::optional<std::set<std::string>> saved;
};

// The host of the OpenRouter service, whose models take the reasoning level as an object and
// whose free models get a provider of their own.
std::string DefaultOpenRouterHost();

// The folder the program runs in; empty when it cannot be read.
std::string processFolder();

// The request extras of settings with the reasoning level chosen: for codex and for the OpenRouter
// host "reasoning" holds {"effort": level}, for every other provider "reasoning_effort" holds the
// level. An empty level leaves the extras as they are; a level the settings do not offer fails.
base::Result<std::map<std::string, base::Json>> ReasoningExtras(const provider::Config& settings,
                                                                std::string_view level,
                                                                std::string_view openRouterHost);

inline constexpr std::string_view kModelRemoteRefusal =
    "model switching is currently available for local connections only";
inline constexpr std::string_view kProviderUnavailable = "provider unavailable";
inline constexpr std::string_view kModelCatalogStale =
    "reload the model catalog before selecting a model";
inline constexpr std::string_view kModelCatalogChanged =
    "model catalog entry changed; reload the model catalog";
inline constexpr std::string_view kUnsupportedReasoningLevel = "unsupported reasoning level";
// How long one provider's service may take to list its models.
inline constexpr std::chrono::seconds kModelListTimeout{45};

// Where a new integrated terminal starts for a conversation: a folder, and the sandbox it is
// confined to (none for a plain shell).
struct TerminalPlace {
  std::string Folder;
  std::shared_ptr<const sandbox::Sandbox> Sandbox;
};

// The file-name suffix of a mode's conversations: none for "code" (and anything unknown).
std::string_view SessionFileSuffix(std::string_view mode);
// The base prompt with the working-folder line and the mode's paragraph.
std::string EffectiveSystemPrompt(std::string_view base, const std::string* dir,
                                  std::string_view mode);
// A copy of the messages whose first message is a system message with the prompt.
std::vector<provider::Message> PlaceSystemMessage(std::vector<provider::Message> messages,
                                                  const std::string& prompt);
// Whether a history needs the display reminder before its next prompt: it has a user message and
// its system prompt does not tell the model about the display tool.
bool sessionNeedsDisplayNotice(const std::vector<provider::Message>& messages);
// "YYYY-MM-DD HH:MM" of the time in its own zone.
std::string FormatSummaryTime(const base::Time& t);

// A file as a data URL for inline display: images, PDF and video up to 32 MiB.
base::Result<std::string> ReadFileForDisplay(std::string_view path);

class App : public std::enable_shared_from_this<App> {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- construction, modes and lifecycle ---------------------------------------------------
  // The sink of every page event of this conversation; without one, events are dropped.
  void SetEmitter(std::shared_ptr<Emitter> emitter);
  void SetStartupInfo(std::string version, std::vector<std::string> notices);
  // The program version SetStartupInfo gave ("" for a build without one).
  std::string StartupVersion() const;
  // The clock of the shutdown and Trash time limits (the real clock by default); set before
  // Startup, and it must outlive the App.
  void SetClock(base::Clock& clock);
  void Startup(const base::Context& ctx);
  // Waits at most 5 s for a running turn; leaves nothing of the conversation running.
  void Shutdown(const base::Context& ctx);

  base::Status SetUIMode(std::string_view mode);
  std::string GetUIMode() const;
  void SetSystemPrompt(const std::string& workingDir);
  base::Status LoadSession(std::string_view idOrPrefix);
  base::Result<std::vector<SessionSummary>> ListSessions() const;
  // Reads the rows of the stored conversations of every mode into the folder's listing cache in
  // the background, so that the page's first listing after the start finds them read.
  void WarmSessionListing() const;
  base::Result<std::vector<ConversationItem>> GetSessionItems(std::string_view idOrPrefix) const;
  // The sub-agents of a stored conversation of this mode, earliest start first (empty when it
  // has none).
  base::Result<std::vector<SubagentSummary>> ListSubagents(std::string_view conversationID) const;
  // One sub-agent's transcript, read-only; a failed one ends with its error.
  base::Result<std::vector<ConversationItem>> GetSubagentItems(std::string_view conversationID,
                                                               std::string_view subagentID) const;
  // The journey map of the open conversation; with semantic, a model groups its steps.
  base::Result<TrajectoryMap> GetTrajectoryMap(bool semantic);
  // Replaces the factory of the annotating provider (tests).
  void SetTrajectoryProvider(TrajectoryProviderFactory factory);
  base::Status DeleteSession(std::string_view idOrPrefix);
  base::Status RenameSession(std::string_view id, std::string_view title);
  std::string GetCurrentSession() const;
  std::map<std::string, std::string> GetProviderInfo() const;
  std::string GetWorkingDirectory() const;
  ContextUsage GetContextUsage() const;
  base::Status CompactContext();
  SessionLocation GetSessionLocation() const;
  // The conversation's sandbox (attached or built) when its session has one, else its folder;
  // the home folder for a remote conversation or a folder that is gone.
  base::Result<TerminalPlace> GetTerminalPlace();
  // A new unsaved conversation in a sandbox (the path is then not looked at) or in the folder.
  base::Status SetSessionLocation(bool sandbox, std::string_view path);
  // The greeting of the conversation.
  std::vector<ConversationItem> GetStartupItems() const;

  // --- the turn, approvals and questions ---------------------------------------------------
  base::Status SendPrompt(std::string_view text);
  base::Status CancelTurn();
  TurnState GetTurnState() const;
  void SendApproval(bool approved);
  void respondQuestion(std::string answer, bool dismissed);
  void emit(const std::string& name, const base::Json& value = nullptr) const;
  // Requests from the agent (or a remote relay); subAgentID is the id path of the asker.
  void enqueueApproval(agent::ApprovalRequest request);
  void enqueueQuestion(agent::UserQuestionRequest request, std::string subAgentID);
  // Ends the running turn when turnID is still the current one.
  void finishTurn(uint64_t turnID, const base::Json& payload);

  // --- the prompt queue and slash commands (queue.cpp) -------------------------------------
  // Keeps a prompt written during a turn for the turn's next steering point.
  base::Status QueuePrompt(std::string_view text);
  // Empties the queue; what it held for the current agent session and connection.
  std::vector<std::string> TakeQueuedPrompts();
  std::vector<SlashCompletion> GetSlashCompletions();
  // The prompt to send for the composer's text: a skill command becomes the skill's block.
  base::Result<std::string> ResolveSlashPrompt(std::string_view text);
  // --- files of the conversation ----------------------------------------------------------
  // The opener of files and links (xdg-open, else gio, by default); set before use.
  void SetFileOpener(std::shared_ptr<FileOpener> opener);
  // root is what the viewer shows ("" on its first call); path is relative to it.
  base::Result<FolderListing> ListSessionFolder(std::string_view root, std::string_view path);
  base::Status OpenSessionFile(std::string_view root, std::string_view path);
  // A path or file link from the chat; programs are shown in their folder, never started.
  base::Status OpenConversationPath(std::string_view link);
  // The paths to name in the prompt: the files as they are, or, for a sandboxed conversation,
  // copies inside its sandbox.
  base::Result<std::vector<std::string>> AttachDroppedFiles(const std::vector<std::string>& paths);
  // Writes the conversation as "markdown", "html" or "json" into its folder; the file's path.
  base::Result<std::string> ExportSession(std::string_view format);

  // --- desktop settings --------------------------------------------------------------------
  DesktopSettings GetSettings();
  // Checks, normalises and stores the settings in gui-settings.json, then keeps them.
  base::Status SaveSettings(DesktopSettings settings);
  // Takes over settings that another conversation has just saved.
  void AdoptSettings(const DesktopSettings& settings);
  // The kept record as stored (GetSettings shows the configuration's style instead).
  DesktopSettings KeptSettings();
  // config.yaml as it stands; an empty text when there is none.
  base::Result<ConfigDocument> GetConfigDocument() const;
  // Replaces config.yaml with the edited text (its previous content kept as config.yaml.bak)
  // when the file still holds firstRead, the text the editor was opened with.
  base::Status SaveConfigDocument(std::string_view firstRead, std::string_view edited);

  // --- what the bound object takes from one conversation to open another -------------------
  // The local set-up of this conversation for a new one: a copy of the configuration (the live
  // environment's when there is one), the provider configuration, the base prompt, the mode, the
  // start-up notices, a new tool environment for the same folder and a new registry of the
  // static tools.
  struct LocalSetup {
    config::Config Config;
    provider::Config ProviderConfig;
    std::string SystemPrompt;
    std::string Mode;
    std::string Version;
    std::vector<std::string> Notices;
    // The account of the active connection profile.
    std::string AccountID;
    std::shared_ptr<tools::LocalEnvironment> Env;
    std::shared_ptr<tools::Registry> Registry;
  };
  LocalSetup CopyLocalSetup() const;
  // Before Startup: takes over the copied provider configuration, mode and start-up texts.
  void AdoptLocalSetup(const LocalSetup& setup);
  // The full id of the stored conversation of this mode that the id or prefix names.
  base::Result<std::string> ResolveSessionID(std::string_view idOrPrefix) const;
  bool HasActiveDelegates() const;
  // The open record was deleted elsewhere: nothing of it is saved again (shutdown included).
  void ForgetDeletedSession();

  // What a stop-and-delete waits for, read as it puts the conversation in its transition.
  struct StopHandle {
    std::shared_ptr<base::Channel<bool>> TurnDone;  // null when no turn runs
    std::shared_ptr<agent::LocalControls> Session;  // null without an agent session
  };
  // Holds off turns and session changes while the conversation is stopped. The pump keeps
  // running, so that the cancelled turn still reaches its end and the page hears of it.
  base::Result<StopHandle> BeginStop();
  // Ends what BeginStop began: as a transition ends, or, once the conversation was deleted, by
  // the flag alone, so that nothing of it starts again.
  void EndStop(bool deleted);

  // What a fork of the open conversation starts from: copies of the record, of its messages
  // (the agent session's current ones when there is one) and of the store, and the file-name
  // suffix of the mode.
  struct ForkSource {
    session::Session Record;
    std::vector<provider::Message> Messages;
    std::string Suffix;
    session::Store Store;
  };
  base::Result<ForkSource> CopyForkSource() const;

  ApprovalMode GetApprovalMode() const;
  // Turning it on answers the waiting requests at once (a model switch still waits for the user).
  base::Status SetUnsafeMode(bool unsafe);
  // Answers the request on screen, named by its tool-call id: "approve", "deny", or "always"
  // (approved, and within the scopes the request offers from now on).
  base::Status RespondApproval(std::string_view id, std::string_view decision);
  // The file of the request on screen before and after its tool would run.
  base::Result<FilePreview> GetApprovalFilePreview(std::string_view id) const;

  // --- the model catalogue and model switching (model_catalog.cpp) -------------------------
  base::Result<std::vector<ModelProvider>> ListModelProviders();
  base::Result<std::vector<ModelChoice>> ListProviderModels(std::string_view name);
  // Switches the conversation to a model of the catalogue listed last, with a reasoning level
  // of that model's (empty for its default).
  base::Status SelectModel(std::string_view key, std::string_view level);
  // Lists every provider's catalogue in the background, once, so that the picker opens quickly.
  void startModelRefresh(const base::Context& ctx);
  // Where the OpenRouter service lives (a base URL); tests point it at a local server. Set
  // before Startup.
  void SetOpenRouterEndpoint(std::string_view baseURL);
  // Where OpenAI's own service lives (a base URL), for the journey map's choice of model.
  void SetOpenAIEndpoint(std::string_view baseURL);

  // --- connections (connections_app.cpp, connection_backends.cpp, remote_relay.cpp) --------
  ConnectionState GetConnectionState();
  base::Result<std::vector<ConnectionProfile>> ListConnections();
  base::Status ConnectLocal();
  base::Result<ConnectionState> CreateSSHConnection(CreateSSHConnectionInput in);
  base::Result<ConnectionState> CreateKubernetesConnection(CreateKubernetesConnectionInput in);
  base::Status SwitchConnection(std::string_view id);
  // Whether the conversation is attached to a remote backend.
  bool HasRemoteConnection() const;

  // The agent session's front (for the bound object's later calls and tests); null before Startup.
  std::shared_ptr<agent::AgentSession> AgentSessionHandle() const;

  friend std::shared_ptr<App> NewApp(std::shared_ptr<provider::Provider> prov,
                                     std::shared_ptr<tools::Registry> registry,
                                     std::shared_ptr<tools::LocalEnvironment> env,
                                     std::string systemPrompt, config::Config cfg);

 private:
  struct queuedQuestion {
    agent::UserQuestionRequest request;
    std::string subAgentID;
  };
  // What a pump serves: fixed when it starts.
  struct Pump {
    std::shared_ptr<agent::LocalControls> session;
    std::shared_ptr<base::Channel<bool>> stop;
    std::shared_ptr<base::Channel<bool>> done;
    std::string suffix;
    std::string recordID;
  };

  App() = default;

  std::string sessionFileSuffixLocked() const { return std::string(SessionFileSuffix(uiMode_)); }
  std::string effectiveSystemPromptLocked() const;
  session::Session newRecordLocked(const std::string& dir) const;
  // The environment runtime (null without one), the working folder and the context, copied under
  // mu so that refreshing the runtime can go on without it.
  struct LiveEnvironment {
    std::shared_ptr<environment::Runtime> runtime;
    std::string dir;
    base::Context ctx;
  };
  LiveEnvironment liveEnvironmentNow() const;
  // Applies the default location and derives the open draft's folder from it.
  void applyDraftLocationLocked();
  std::shared_ptr<agent::LocalControls> newAgentSession();
  // Replaces the agent session and hands back the old one, to be let go of without mu (dropping
  // the last handle closes it).
  std::shared_ptr<agent::LocalControls> installAgentSessionLocked(
      std::shared_ptr<agent::LocalControls> next);
  // The record's messages, behind the effective system prompt, into the agent session.
  void loadRecordIntoAgentLocked();
  base::Status flushSessionLocked(const std::vector<provider::Message>& messages,
                                  std::string_view suffix);
  // Saves a copy of the record with these messages without holding mu, then takes the store's
  // changes (update time, summary, title) back into the record. Nothing for a draft or when
  // another record is open by now.
  base::Status saveRecordCopy(const std::string& recordID, const std::string& suffix,
                              const std::vector<provider::Message>& messages);
  base::Result<session::Session> findSession(std::string_view idOrPrefix,
                                             std::string_view suffix) const;

  // The working location (location.cpp).
  void initLocationLocked() const;
  void defaultLocationLocked();
  void draftLocationLocked(session::Session& record);
  base::Status prepareLocationLocked(session::Session& record);
  base::Result<sandbox::Sandbox> sandboxForSessionLocked(const session::Session& record) const;
  base::Status rememberLocationLocked();
  // The opener set for this conversation, else the desktop's own.
  std::shared_ptr<FileOpener> fileOpener();
  // The folder the viewer shows; expectedRoot, when given, must still be it.
  base::Result<std::string> folderRoot(std::string_view expectedRoot) const;

  // Connections.
  // Reads the saved profiles (NewApp), and completes the active one at start-up, announcing it
  // and bringing a saved remote backend back in the background (Startup).
  void initConnections();
  void startConnections();
  // Page events that a local agent and a remote server send alike; false for any other kind.
  bool emitPassThrough(const agent::Event& event);
  ConnectionState connectionStateLocked() const;
  void upsertConnectionProfileLocked(const ConnectionProfile& profile);
  // Sets the profile active and writes the file; the write's error.
  base::Status recordActiveProfileLocked(const ConnectionProfile& profile);
  void emitConnectionChanged();
  base::Status switchConnection(ConnectionProfile profile);
  base::Status activateRemoteConnection(const ConnectionProfile& profile,
                                        std::shared_ptr<managedRemoteConnection> conn,
                                        const std::string& account);
  base::Status restoreLocalBackend();
  base::Status disconnectRemote();
  base::Result<std::shared_ptr<managedRemoteConnection>> startRemoteConnection(
      const ConnectionProfile& profile, std::string& account);
  void startRemoteEventRelay(const std::shared_ptr<remote::Client>& client);
  void runRemoteEventRelay(const std::shared_ptr<managedRemoteConnection>& conn);
  void handleRemoteEvent(const std::string& sessionID, const agent::Event& event);
  void endRemoteEventRelay(const std::shared_ptr<managedRemoteConnection>& conn);
  base::Status emitRemoteSessionLoaded(const std::shared_ptr<remote::Client>& client);
  // "session:loaded" of the session the server reports as current.
  void emitRemoteSession(const remote::CurrentSessionData& current);
  // The client of the live remote connection; null while local or once it was lost.
  std::shared_ptr<remote::Client> remoteClientLocked() const;
  void restoreProfileOnStartup(const ConnectionProfile& profile);

  base::Status beginTransition();
  void endTransition();
  void clearRequestsLocked();
  // Signals the pump to stop; its done signal (null when none ran) to wait on without mu.
  std::shared_ptr<base::Channel<bool>> stopPumpLocked();
  void startPumpLocked();
  void runAgentLoop(const Pump& pump);
  void handleEvent(const Pump& pump, const agent::Event& event);
  void handleTurnDone(const Pump& pump, const agent::Event& event);
  void loadSession(session::Session record);
  base::Status newSession();

  void showApprovalLocked();
  void showQuestionLocked();

  // The steering callback of a local turn: hands the queue to the agent as user context.
  bool deliverQueuedPrompts();
  // Waits (briefly) until the pump has handled every event already sent on events.
  void awaitPumpCaughtUp(base::Channel<agent::Event>& events);
  bool queueIsCurrentLocked() const;
  // The registry that completion and expansion read; refreshes the live environment first.
  std::shared_ptr<skills::Registry> slashSkillRegistry();
  // Reads gui-settings.json at most once; the defaults when it is missing or unusable.
  void loadSettingsLocked();
  // The configuration as the environment runtime has it now (the conversation's copy without
  // one).
  config::Config liveConfigLocked() const;
  // The providers by name: the saved ones, the current one, those of saved model entries, and
  // the free models of an OpenRouter provider.
  std::map<std::string, provider::Config> modelProvidersLocked() const;
  // Applies pending changes of the configuration sources before the catalogue is read.
  void refreshModelCatalog();
  // One provider's catalogue: its saved model entries, else its service's listing.
  struct catalogInputs {
    provider::Config settings;
    config::Config live;
    provider::Config current;
  };
  static base::Result<ModelCatalog> fetchModelCatalog(const base::Context& ctx,
                                                      const std::string& name,
                                                      const catalogInputs& in);
  // The key under which a provider's start-up fetch is found again.
  std::string catalogKeyLocked(const std::string& name, const provider::Config& settings) const;
  // Makes the default provider and model of the settings the conversation's; nothing changes
  // when that provider is unknown or cannot be created.
  void applyModelDefaultLocked();
  // Records the current provider and model as the latest ones in gui-settings.json.
  void rememberModelLocked();

  base::Context ctx_ = base::Context::Background();
  mutable std::mutex mu_;
  std::shared_ptr<agent::LocalControls> agentSession_;
  std::optional<session::Session> sess_;
  bool draftSession_ = false;
  // The working location, loaded by the first operation that needs it.
  mutable SessionLocation location_;
  mutable bool locationLoaded_ = false;
  // The place the environment's shells were started for: when a prompt prepares another one,
  // they are closed, so that no shell of a folder keeps running unconfined in a sandbox.
  struct ShellPlace {
    std::string dir;
    std::shared_ptr<const sandbox::Sandbox> sandbox;
  };
  std::optional<ShellPlace> shellPlace_;
  std::shared_ptr<FileOpener> opener_;
  std::string startupVersion_;
  std::vector<std::string> startupNotices_;
  // The desktop setting of thinking retention, from the settings.
  int thinkingTurns_ = 0;
  DesktopSettings settings_;
  bool settingsLoaded_ = false;
  std::shared_ptr<std::atomic<bool>> unsafeApproval_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<tools::Registry> toolRegistry_;
  std::shared_ptr<environment::Runtime> liveEnvironment_;
  std::shared_ptr<tools::LocalEnvironment> env_;
  std::shared_ptr<provider::Provider> prov_;
  provider::Config provCfg_;
  config::Config cfg_;
  std::string systemPrompt_;
  std::string uiMode_ = "code";

  agent::ApprovalReply pendingApproval_;
  std::deque<agent::ApprovalRequest> approvalQueue_;
  std::optional<agent::ApprovalRequest> activeApproval_;
  agent::QuestionReply pendingQuestionCh_;
  std::deque<queuedQuestion> questionQueue_;
  std::optional<queuedQuestion> activeQuestion_;

  base::CancelFunc cancelAgent_;
  base::CancelFunc releaseTurn_;
  uint64_t turnID_ = 0;
  std::shared_ptr<base::Channel<bool>> turnDone_;
  base::Context turnCtx_ = base::Context::Background();

  std::shared_ptr<agent::LocalControls> pumpSession_;
  std::shared_ptr<base::Channel<bool>> pumpStop_;
  std::shared_ptr<base::Channel<bool>> pumpDone_;
  // How far the pump has come through the agent's events, so that what the turn emits itself
  // (a delivered queue) reaches the page after the events the agent sent before it.
  std::mutex pumpProgressMu_;
  std::condition_variable pumpProgressed_;
  bool pumpHandling_ = false;
  uint64_t pumpHandled_ = 0;

  bool transitioning_ = false;
  bool shutDown_ = false;
  // Under its own lock, innermost: events are pushed with and without mu.
  mutable std::mutex emitMu_;
  std::shared_ptr<Emitter> emitEvent_;
  bool pendingDisplayNotice_ = false;

  // The prompt queue and the agent session and remote connection it was filled for; for any
  // other pair it counts as empty. Weak, so an old session is not kept alive by its queue, and
  // compared by owner, so a new session at a recycled address is never taken for the old one.
  std::vector<std::string> queuedPrompts_;
  std::weak_ptr<agent::LocalControls> queueSession_;
  std::weak_ptr<const void> queueConnection_;

  // The model catalogue: the start-up fetch per catalogue key (null until it begins), and the
  // choices of the catalogue listed last.
  struct startupModelCatalog {
    std::shared_ptr<base::Channel<bool>> done = std::make_shared<base::Channel<bool>>(1);
    ModelCatalog catalog;
    std::optional<base::Error> err;
  };
  std::unique_ptr<std::map<std::string, std::shared_ptr<startupModelCatalog>>> startupModels_;
  base::CancelFunc stopModelRefresh_;
  std::map<std::string, provider::Config> modelChoices_;
  std::optional<std::set<std::string>> modelCatalogChoices_;
  std::string openRouterHost_ = DefaultOpenRouterHost();

  // Connection profiles and the remote backend, under mu_.
  persistedConnections connections_;
  ConnectionProfile activeProfile_ = LocalProfile();
  std::shared_ptr<managedRemoteConnection> remoteConn_;

  // Sub-agents and the journey map (subagents.cpp, trajectory.cpp). Lock order: labelMu_, then
  // mu_; traceMu_ is never held with either.
  base::Status checkTraceParent(std::string_view conversationID) const;
  base::Result<std::shared_ptr<const session::SubAgentTrace>> loadGUITrace(
      std::string_view conversationID, std::string_view subagentID) const;
  // Earliest start first; traces that fail to load are left out.
  base::Result<std::vector<std::shared_ptr<const session::SubAgentTrace>>> loadGUITraces(
      std::string_view conversationID) const;
  mutable std::mutex labelMu_;
  mutable std::map<std::string, subagentLabelCache> subagentLabels_;
  mutable std::mutex traceMu_;
  mutable std::map<std::string, cachedGUITrace> traceCache_;
  // One annotation at a time per conversation.
  std::mutex trajectoryMu_;
  TrajectoryProviderFactory trajectoryProvider_;
  std::string openRouterBase_;  // empty: the hosted service
  std::string openAIHost_;      // empty: the hosted service

  base::Clock* clock_ = nullptr;
  session::Store store_ = session::Store::Default();
};

std::shared_ptr<App> NewApp(std::shared_ptr<provider::Provider> prov,
                            std::shared_ptr<tools::Registry> registry,
                            std::shared_ptr<tools::LocalEnvironment> env, std::string systemPrompt,
                            config::Config cfg);

}  // namespace lumect::desktop
