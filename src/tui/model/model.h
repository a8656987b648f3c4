// The program model of the full-screen interface: one record holding the whole state of the
// session on screen. The message loop owns it; every change happens in the update step, and the
// view step reads it through const members only. What the view does leave behind (the rendered
// frame with its hit regions, the viewport's row index) sits behind pointers, so it is shared
// rather than lost with a copy.
//
// The agent is reached through AgentSession alone, which the local session and the remote client
// both implement; agentDirect, the local-only operations, is set only for a session running in
// this process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/agent_session.h"
#include "agent/events.h"
#include "agent/own_tools/tasks.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "provider/config.h"
#include "session/trajectory.h"
#include "tui/model/item.h"
#include "tui/theme/theme.h"
#include "tui/viewport/viewport.h"
#include "ui/program.h"
#include "ui/spinner.h"
#include "ui/textarea.h"

namespace lumect::agent {
class LocalControls;
class UsageTracker;
}  // namespace lumect::agent
namespace lumect::session {
struct Session;
}
namespace lumect::platform {
class Clipboard;
class Opener;
}  // namespace lumect::platform
namespace lumect::tools {
class Registry;
}
namespace lumect::update {
struct CheckResult;
}
namespace lumect::skills {
class CommandRegistry;
class Registry;
}  // namespace lumect::skills

namespace lumect::tui {

struct immediateAgentEventMsg;
struct agentEventMsg;
struct agentEventBatchMsg;
struct folderRootMsg;
struct CronFireMsg;
struct renderTickMsg;

// State records whose behaviour lives with the code that owns each of them. They start empty
// here and grow with their owners.
struct RenderedFrameState;  // the last composed frame and its hit regions
struct frameSchedulerState;
struct promptHistory;
struct slashUsage;
struct notifier;
struct CronScheduler;
struct sessionSaveState;  // the save lock and last save error of the persisted record
enum NotifyMode : int;
// One row of the model picker: a provider in the provider list, a model in a provider's list.
struct modelSelectorEntry {
  std::string DisplayName;   // canonical provider name, or the model id
  std::string ProviderType;  // the configuration's type
  std::string ModelID;       // in the provider list: the provider's configured model
  std::string ModelRef;      // provider reference "::" model id; empty for provider rows
  std::string Source;        // "current", "saved", "free", "live" or "preset"
  bool IsCurrent = false;
  std::string ProviderRef;  // saved-provider key, preset key, or the current canonical name
  provider::Config Config;  // what is installed when the row is chosen
  bool FreeOnly = false;
  std::optional<bool> Reasoning;  // absent: not known
};
// A row chosen in the picker, and whether it was on the provider list.
struct modelSelectorPick {
  modelSelectorEntry row;
  bool provider = false;
};
struct modelSelectorState {
  bool Active = false;
  std::vector<modelSelectorEntry> Entries;
  std::vector<modelSelectorEntry> Filtered;  // the rows matching Search, in display order
  std::string Search;
  int Cursor = 0;
  int ScrollOffset = 0;
  bool Refreshing = false;                    // a live listing is under way
  std::vector<modelSelectorEntry> Providers;  // the provider list built on opening
  bool ProviderMode = false;
  modelSelectorEntry Selected;  // the provider whose models are shown
  std::string LoadError;
};
// The effort levels offered after a switch, and the reference handed on to the default prompt.
struct reasoningPrompt {
  std::vector<std::string> levels;
  int cursor = 0;
  std::string defaultRef;
};
// The offer to save the switched-to model as default_model.
struct defaultModelPrompt {
  std::string ref;
  provider::Config cfg;
};
struct listedModel;
struct mentionState {
  std::vector<std::string> Profiles;  // sub-agent profile names, sorted
  std::string GhostText;              // the rest of the mention being typed, shown dimmed
  bool Active = false;                // the dropdown is open
  bool Profile = false;               // it completes a "$" profile rather than an "@" file
  std::string Prefix;                 // typed after the trigger, up to the cursor
  int AtPos = 0;                      // byte index of the trigger in the composer text
  std::vector<std::string> Matches;   // the candidates shown
  int Cursor = 0;
  int MaxResults = 8;
  std::vector<std::string> FileCache;  // project files, relative paths (mentions.cpp)
  std::string CacheDir;                // the folder FileCache was listed for
  base::TimePoint CacheTime{};         // when; unset until the first listing
};
struct secretsWizardState {
  int step = 0;  // 0 when not asking
  std::string name;
  std::string value;
  // The question of the current step; empty when not asking (secrets_wizard.cpp).
  std::string prompt() const;
  // The composer text when the wizard opened.
  std::string savedInput;
};
// One entry of the command and skill picker.
struct skillSelectorEntry {
  std::string Name;
  std::string Description;
  bool IsSkill = false;
  std::string Source;  // the skill's origin; "builtin" for those shipped with the program
};

struct skillSelectorState {
  bool Active = false;
  std::vector<skillSelectorEntry> Matches;
  int Cursor = 0;
  std::string Filter;                       // the composer text after the "/"
  std::vector<skillSelectorEntry> Entries;  // every offer, in display order
  int ScrollOffset = 0;                     // the first match shown
  int Max = 5;                              // rows shown at once; 5 when not positive
};
// One entry of the sub-agent switcher; the main conversation's has no number and no id.
struct subagentConversation {
  std::string Number;
  std::string ID;
  std::string Name;
  std::string Status;  // "active" (main), "running" or "done"
  WallTime LastActive{};
  double CostUSD = 0;
  bool IsMain = false;
};
struct subagentMenuState {
  bool Active = false;
  std::vector<subagentConversation> All;
  std::vector<subagentConversation> Filtered;  // what is listed and what Cursor indexes
  std::string Search;
  int Cursor = 0;
  int ScrollOffset = 0;
};
struct historyBrowserState {
  bool Active = false;
  std::vector<session::Trajectory> Items;
  std::vector<session::Trajectory> Filtered;  // what is listed and what Cursor indexes
  std::string Search;
  int Cursor = 0;
  int ScrollOffset = 0;
  bool IncludeArchived = false;
  bool Renaming = false;
  std::string RenameInput;
  std::string Status;  // the last result: "Renamed <id>", "Updated <id>" or an error text
};
// The mouse selection: content positions (line, column) in the transcript, or screen positions
// when it started below the viewport; the click memory survives each new press.
struct selectionState {
  bool active = false;
  int startY = 0, startX = 0;
  int currentY = 0, currentX = 0;
  bool hasRange = false;
  bool inViewport = false;
  int startScreen = 0, currentScreen = 0;
  WallTime lastClickTime{};
  int lastClickX = 0, lastClickY = 0;
  int clickCount = 0;
};
// One user turn the fork selector offers (fork_turns.cpp).
struct forkTurn {
  int turnNumber = 0;  // 1-based among all user turns, offered or not
  int itemIndex = 0;   // the turn's user item in the transcript copy
  int itemEnd = 0;     // one past the turn's last item
  int messageEnd = 0;  // one past the turn's last agent message
  std::string label;   // the prompt on one line
};
struct forkTurnState {
  bool Active = false;
  std::vector<forkTurn> Turns;  // oldest first
  int Cursor = 0;
  int Scroll = 0;
  // Copies taken when the selector opened, so later events change nothing in it.
  std::vector<conversationItem> Items;
  std::vector<provider::Message> Messages;
  // Stores the new record; empty means the store's plain save.
  std::function<base::Status(session::Session&)> Save;
};
struct updateSettingsState;
struct updateInfo;

// The pickers' record: the full-screen lists, the prompts that follow a model switch, and the
// update offer and settings dialogs.
struct pickerState {
  modelSelectorState modelSelector;
  subagentMenuState subagentMenu;
  historyBrowserState historyBrowser;
  forkTurnState forkTurn;
  std::optional<defaultModelPrompt> pendingDefaultModel;
  int defaultModelCursor = 0;
  // The reference and reasoning of the last switch, handed to the prompts that follow it.
  std::string promptDefaultRef;
  std::optional<bool> promptModelReasoning;
  std::optional<reasoningPrompt> pendingReasoning;
  std::string updateNotice;
  bool updateInteracted = false;  // the user typed before an offer came: none is shown
  int updateChoice = 0;
  std::shared_ptr<updateSettingsState> updateSettings;
  bool updateChecking = false;
  std::shared_ptr<updateInfo> updateDialog;
};
// An image attached to the composer: the file's bytes and its MIME type ("image/png").
struct imageAttachment {
  std::string Data;
  std::string MediaType;
};

enum class vimMode : uint8_t { Insert, Normal, Visual };
struct vimState {
  bool enabled = false;
  vimMode mode = vimMode::Insert;
  std::string buffer;  // pending keys
  int visualStart = 0;
};

// The composer's record: the text being written, what waits to be sent, and the input aids
// around it (suggestions, pickers, mentions, pastes, images, history, vim keys, the secrets
// wizard).
struct composerState {
  ui::TextArea input;
  std::string queuedPrompt;
  int queuedCount = 0;
  std::string softCancelText;
  std::string slashSuggestion;
  std::shared_ptr<tui::slashUsage> slashUsage;
  skillSelectorState skillSelector;
  mentionState mention;
  std::map<std::string, std::string> pastedTexts;
  int pasteCount = 0;
  std::map<int, imageAttachment> imageAttachments;
  int imageCount = 0;
  bool pendingClipboardImg = false;
  std::shared_ptr<promptHistory> promptHist;
  vimState vim;
  secretsWizardState secWizard;
  bool secretChecksBypassed = false;
  std::string pendingSecretSuggestion;
};

enum class turnState : uint8_t { idle = 0, running = 1, cancelling = 2 };
// "idle", "running", "cancelling", or "turnState(N)".
std::string turnStateText(turnState s);
// The turn's state machine; a refused transition leaves the state as it was.
struct turnLifecycle {
  turnState state = turnState::idle;
  std::optional<base::Error> start();
  std::optional<base::Error> cancel();
  std::optional<base::Error> finish();
  bool busy() const { return state == turnState::running; }
  bool cancelling() const { return state == turnState::cancelling; }
};

struct pendingCompletion {
  std::string injectionText;
  int launchLevel = -1;
};

enum class streamBlockKind : uint8_t { thinking = 0, message = 1 };
struct streamBlockID {
  agent::StreamSource Source;
  streamBlockKind Kind = streamBlockKind::thinking;
  uint64_t Seq = 0;
  bool operator<(const streamBlockID& o) const {
    return std::tie(Source.SessionID, Source.ParentID, Kind, Seq) <
           std::tie(o.Source.SessionID, o.Source.ParentID, o.Kind, o.Seq);
  }
};
// A stream's identity without its number: whose stream and of what kind.
struct projectionKey {
  agent::StreamSource Source;
  streamBlockKind Kind = streamBlockKind::thinking;
  bool operator<(const projectionKey& o) const {
    return std::tie(Source.SessionID, Source.ParentID, Kind) <
           std::tie(o.Source.SessionID, o.Source.ParentID, o.Kind);
  }
};
// One open stream: its full text so far and the builder its deltas are appended to.
struct projectionBlock {
  streamBlockID id;
  std::string text;
  std::string incremental;
};
enum class projectionOp : uint8_t { open, text, close };
struct projectionChange {
  projectionOp op = projectionOp::open;
  streamBlockID id;
  std::string text;
};
// The changes one event makes, in order; at most three.
using projectionChanges = std::vector<projectionChange>;
// How an event reads as a stream event.
enum class projectionStep : uint8_t { start, delta, end };
struct projectionMapping {
  streamBlockKind kind = streamBlockKind::thinking;
  projectionStep step = projectionStep::start;
  std::string text;
  std::string delta;
  bool belongs = false;
};
projectionMapping projectionEvent(const agent::Event& e);
// Turns thinking and answer streams into numbered blocks, one open block per source and kind.
struct conversationProjection {
  std::map<projectionKey, uint64_t> next;  // the last number handed out per key
  std::map<projectionKey, projectionBlock> active;
  projectionChanges apply(const agent::Event& e);
  // Numbering starts over.
  void reset();
  // Forgets the root agent's streams (empty source id).
  void resetRoot();
};

// Busy flag, characters, start and cost of one sub-agent's turn.
struct streamState {
  bool Busy = false;
  int64_t TurnChars = 0;
  int64_t TurnModelChar = 0;
  WallTime TurnStart{};
  double TurnCostUSD = 0;
};

struct gitPRInfo {
  int Number = 0;
  std::string URL;
  int Status = 0;  // 0 no checks, 1 pending, 2 failed, 3 passed
  std::string State;
};
struct gitStatusInfo {
  std::string Branch;
  std::shared_ptr<gitPRInfo> PR;
};

// The screen's record: the last composed frame and its hit regions, the bottom section's
// height, the pointer (selection, hover, link mode, footer drag, the click pin), the scrollbar,
// where copies and opened links go, and the footer's git status.
struct screenState {
  tui::selectionState selection;
  std::string hoveredURL;
  bool linkMode = false;
  int lastHoverX = -1;  // -1: not known yet
  int lastHoverY = -1;
  std::string footerPlain;
  // Where copies and opened links go; empty pointers mean the system's own. writeRaw reaches the
  // terminal between frames (the program's WriteRaw); unset, OSC sequences go to /dev/tty.
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::Opener> opener;
  std::function<void(std::string)> writeRaw;
  int footerDragX = 0;
  int footerDragCurrentX = 0;
  bool footerDragActive = false;
  int bottomHeight = 0;
  bool clickPinActive = false;
  int clickPinItem = 0;
  int clickPinScreenY = 0;
  bool scrollbarVisible = false;
  WallTime lastScrollTime{};
  std::shared_ptr<gitStatusInfo> gitInfo;
  uint64_t gitRefreshGen = 0;  // the generation of the one refresh timer that counts
  int prLinkX0 = 0;
  int prLinkX1 = 0;
  std::string prLinkURL;
  std::shared_ptr<RenderedFrameState> frameState;
};

// The transcript window both constructors start with: 80 by 20 cells, soft wrap on.
viewport::Model newTranscriptViewport();
// The busy spinner: braille frames, one every 100 ms.
ui::Spinner newBusySpinner();
// "Lumect v-<version> ready. Serving <model> at directory <folder's base name>"; a folder whose
// base name says nothing ("/", ".") is named as given.
std::string readyBanner(std::string_view version, std::string_view modelID, std::string_view dir);

class model : public ui::Model {
 public:
  // Agent, session and set-up.
  std::shared_ptr<agent::AgentSession> agentSession;
  std::shared_ptr<agent::LocalControls> agentDirect;  // empty for a remote session
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::shared_ptr<session::Session> sess;  // empty for a remote session
  WallTime startedAt{};
  std::string version;
  std::string providerName;
  std::string modelID;
  provider::Config providerConfig;
  std::string workingDir;
  std::shared_ptr<tools::Registry> toolRegistry;
  std::shared_ptr<skills::CommandRegistry> commands;
  std::shared_ptr<skills::Registry> skillReg;
  std::string pendingInput;
  bool webEnabled = false;
  bool saveData = false;
  config::CompactionConfig compactionCfg;
  bool planMode = false;
  bool exploreMode = false;
  std::shared_ptr<agent::UsageTracker> usageTracker;
  std::string resumeSessionID;
  bool hasLLMSummary = false;
  bool needsResumeLoad = false;
  double sessionCostUSD = 0;
  double turnCostUSD = 0;

  // Transcript.
  std::vector<conversationItem> items;
  std::vector<conversationItem> mainItems;
  // The main transcript's tool indices, parked with it while a sub-agent's view is shown.
  std::map<std::string, int> mainToolCallIndex;
  std::map<std::string, int> mainToolResultIdx;
  std::string activeConversation;
  // items and mainItems are swapped for the moment an event changes the main transcript.
  bool mainTranscriptSwapped = false;
  std::map<std::string, std::vector<conversationItem>> detachedSubagentItems;
  bool itemsDirty = false;
  // How many items the record held at its last save or load; -1 before either.
  int savedItemCount = -1;
  bool usageRecorded = false;
  std::map<std::string, int> toolCallIndex;
  std::map<std::string, int> toolResultIdx;
  conversationProjection projection;
  std::map<streamBlockID, int> streamItems;

  // The composer and its input aids.
  composerState composer;

  // The full-screen lists and the prompts after a model switch.
  pickerState pickers;

  // Dialogs that wait for the user.
  std::shared_ptr<agent::ApprovalRequest> pendingApproval;
  int approvalCursor = 0;
  bool approvalExplaining = false;
  std::string approvalSavedInput;
  std::shared_ptr<agent::UserQuestionRequest> pendingQuestion;
  std::string questionSavedInput;
  // Approvals and questions that came while a dialog was open, oldest first (requests.cpp).
  std::vector<agent::Event> waitingRequests;

  // Turn and context.
  bool busy = false;
  tui::turnLifecycle turnLifecycle;
  bool drainingCancelled = false;
  bool quitting = false;
  int64_t turnChars = 0;
  int64_t turnModelChar = 0;
  WallTime turnStart{};
  uint32_t turnCacheReadTokens = 0;
  uint32_t turnCacheWriteTokens = 0;
  bool compacting = false;
  WallTime compactStart{};
  std::string compactFocus;
  int64_t contextPercent = 0;
  bool contextEstimated = false;
  int64_t contextUsedTokens = 0;
  int64_t contextMaxTokens = 0;

  // Event intake.
  bool eventListenerArmed = false;
  uint64_t eventListenersArmed = 0;
  uint64_t maxEventListeners = 0;
  uint64_t eventsReceived = 0;
  uint64_t eventsReduced = 0;
  uint64_t eventsCoalesced = 0;
  uint64_t eventsDropped = 0;
  bool processingEventBatch = false;

  // Task groups and sub-agents.
  int activeTaskGroup = -1;
  int tagOpensSeen = 0;
  int tagClosesSeen = 0;
  std::map<std::string, int> subAgentGroups;
  std::map<std::string, std::string> subAgentNumbers;  // "1", "1.1"
  int subagentCounter = 0;
  int planGroupIdx = -1;
  int exploreGroupIdx = -1;
  std::vector<pendingCompletion> pendingCompletions;
  std::map<std::string, int> delegateLaunchLevel;
  bool subagentPillFocused = false;
  std::map<std::string, std::shared_ptr<streamState>> subagentStreamState;

  // Task list: the latest tasks and the stretch of items each in-progress task covers (an end of
  // 0 runs to the end of the transcript).
  std::vector<agent::Task> activeTasks;
  int64_t inProgressTaskID = 0;
  std::map<int64_t, std::pair<int, int>> taskItemRanges;
  std::map<int64_t, int> taskCreatedAt;
  std::map<int64_t, bool> expandedTaskIDs;
  std::map<int, int64_t> taskLabelLines;  // transcript line to task id
  bool checklistRendered = false;

  // Working folder.
  std::string pendingDirectory;
  std::vector<std::string> directoryHistory;
  std::string directoryGitRoot;
  // The folder lookups asked for, those not answered yet, and the one pendingDirectory came from.
  uint64_t folderLookupsStarted = 0;
  int folderLookupsOut = 0;
  uint64_t pendingDirectorySeq = 0;
  bool folderMoveHeld = false;  // a turn ended while lookups were out

  // Screen and rendering.
  screenState screen;
  tui::viewport::Model viewport = newTranscriptViewport();
  std::string vpContent;
  int vpLineCount = 0;
  viewport::LineList vpLines;  // shared with the viewport
  std::vector<int> vpItemLines;
  std::vector<int> vpRawItemLines;
  int vpItemLinesWidth = 0;
  bool vpItemLinesOK = false;
  std::vector<int> itemLines;  // the item that drew each transcript row; -2 for a checklist label
  ui::Spinner spinner = newBusySpinner();
  tui::theme::Theme theme;
  int width = 0;
  int height = 0;
  // The time the renderers read (running durations, animations, the re-render throttle).
  base::Clock* clock = &base::RealClock();
  bool resizePending = false;
  int resizeSeq = 0;
  std::shared_ptr<frameSchedulerState> frameScheduler;
  bool needsScroll = false;
  bool userScrolled = false;
  int deferredRenderEnd = 0;
  int deferredTurns = 0;
  int deferredItems = 0;
  int deferredNextTurn = -1;
  int distantFoldEnd = 0;
  int settledIdx = 0;
  std::string settledContent;
  std::vector<int> settledItemLines;
  int settledLineCount = 0;
  int settledWidth = 0;
  int settledItemCount = 0;
  std::vector<int> cachedRenderOrder;
  int renderOrderVersion = 0;
  int cachedRenderOrderVersion = 0;
  int cachedRenderOrderItemCount = 0;

  // Notifications and cron.
  std::shared_ptr<tui::notifier> notifier;
  std::shared_ptr<CronScheduler> cron;

  // The controller's operations, each defined with the code it belongs to.

  // The loop's entry points (update.cpp); View hands over to the screen composition (view.cpp).
  ui::Cmd Init() override;
  ui::Cmd Update(const ui::Msg& msg) override;
  ui::View View() const override;
  // Whether the notifier's mode is off, and the terminal focus the loop keeps in the notifier;
  // without a notifier the mode counts as on and no focus is kept (notifications.cpp).
  bool notificationsOff() const;
  bool terminalFocused() const;
  void setTerminalFocused(bool focused);

  // Construction, exit information and the stored transcript (construct.cpp, items_store.cpp).
  std::vector<conversationItem> startupItems() const;
  ui::Cmd applyPendingDirectory();
  void recordUsage();
  // Writes the main transcript into the record now (waiting for the record's lock).
  void saveItems();
  // The same off the loop: the transcript is taken now and written by the command.
  ui::Cmd saveItemsInBackground();
  // The main transcript's stored form, counted as saved.
  std::string itemsToSave();
  void resetCompactedTranscript();
  std::string SessionID() const;
  std::string ResumeSessionID() const;
  std::string FinalWorkingDir() const;
  // Saves the record as a fork; its id and the save's outcome.
  std::pair<std::string, base::Status> ForkSession();
  // Shared with the agent's save hooks, so copies of the model save under one lock.
  std::shared_ptr<sessionSaveState> saveState;

  // Setters the composition roots call before the program runs (construct.cpp). Those that
  // change the agent session do nothing on a remote one.
  void SetPendingInput(std::string text);
  void SetSubagentProfiles(const std::map<std::string, config::SubagentProfile>& profiles);
  void SetSubagentProfileNames(std::vector<std::string> names);
  void SetPalette(const theme::ColorPalette& palette);
  void SetAutoApprove(bool on);
  void SetToolsConfig(const config::ToolsConfig& cfg);
  void SetHooks(const config::HooksConfig& hooks);
  void SetProgram(ui::ProgramHandle program);
  void SetSaveData(bool on);
  void SetNoIncludeThinking(bool on, int staleness);
  void SetCompactionConfig(const config::CompactionConfig& cfg);
  void SetCacheMissConfig(const config::CacheMissConfig& cfg);
  void SetVimMode(bool on);
  void SetNotifyMode(NotifyMode mode);
  void SetNotificationConfig(const config::NotificationConfig& cfg);

  // Agent event intake (events.cpp) and dispatch of one event (dispatch.cpp).
  ui::Cmd listenForEvents();
  ui::Cmd continueListening(std::vector<ui::Cmd> cmds = {});
  ui::Cmd handleAgentEventMessage(const immediateAgentEventMsg& msg);
  ui::Cmd handleAgentEventMessage(const agentEventMsg& msg);
  ui::Cmd handleAgentEventMessage(const agentEventBatchMsg& msg);
  ui::Cmd handleAgentEvent(const agent::Event& e);
  // Whether a sub-agent is streaming, and whether the conversation on screen is a continued
  // sub-agent's, kept apart from the main transcript.
  bool hasActiveSubAgents() const;
  bool isDetachedSubagentConversation() const;
  // Tool calls, previews and results (tool_events.cpp).
  void handleToolCallEvent(const agent::Event& e);
  ui::Cmd handleToolResultEvent(const agent::Event& e);
  // Notes f as the folder to move to at the turn's end when it lies in another repository.
  // Asks git, off the loop, which repository the folder is in; the answer comes back as a
  // folderRootMsg.
  ui::Cmd notePendingDirectory(const std::string& f);
  ui::Cmd handleFolderRoot(const folderRootMsg& msg);
  bool folderAllowed(const std::string& root) const;
  // Requests that wait for the controller: the approval and question dialogs open, a steering
  // point takes the queued prompt (requests.cpp).
  ui::Cmd handleApprovalRequest(const agent::Event& e);
  ui::Cmd handleUserQuestion(const agent::Event& e);
  ui::Cmd handleSteeringRequest(const agent::Event& e);
  // The approval and question dialogs opened, and what follows an answer: the next waiting
  // request's dialog, or the listener re-armed; on a quit every waiting request is answered
  // (requests.cpp, dialogs.cpp).
  ui::Cmd openApprovalDialog(const agent::ApprovalRequest& r);
  ui::Cmd openQuestionDialog(const agent::UserQuestionRequest& r);
  ui::Cmd afterDialogAnswer();
  void answerWaitingRequestsForQuit();
  // Puts saved back into the composer and empties it.
  void restoreComposer(std::string& saved);
  ui::Cmd handleSubAgentEvent(const agent::Event& e);
  ui::Cmd handleCompactionEvent(const agent::Event& e);
  ui::Cmd handleModelChanged(const agent::Event& e);
  ui::Cmd handleRetryCountdown(const agent::Event& e);
  ui::Cmd handleTasksChanged(const agent::Event& e);
  void refreshSubagentView();
  // Sub-agent groups (subagent_events.cpp): the display number of a starting sub-agent ("1",
  // "1.1"), kept in subAgentNumbers, and whether the group's last member is an answer.
  std::string assignSubagentNumber(const std::string& id, const std::string& parentID);
  bool taskGroupEndsWithDiscourse(int g) const;
  // The sub-agent switcher and the sub-agent views (subagent_switcher.cpp). The items the group
  // indices refer to: the parked main transcript while a sub-agent's view is shown, else items.
  const std::vector<conversationItem>& subagentIndexedItems() const;
  std::string subagentDisplayName(const std::string& id) const;
  // The group's items with every nested level, parents renumbered; empty for an unknown group.
  std::vector<conversationItem> subagentConversationItems(const std::string& id) const;
  // Those items as a view: the ready banner first when asked, groups at their view levels.
  std::vector<conversationItem> subagentViewItems(const std::string& id, bool banner) const;
  void beginDetachedSubagentConversation(const std::string& id);
  std::vector<provider::Message> syntheticSubagentHistory(const std::string& id,
                                                          const std::string& task) const;
  // After items was replaced: the tool indices built over the new list, the render order and
  // the settled prefix dropped.
  void rebuildToolIndices();
  void resetRenderOrderCache();
  void replacedShownItems();
  // Leaving a continued sub-agent's view keeps what it showed for the next visit.
  void keepDetachedView();
  // Exchanges the shown items and their tool indices with the parked main transcript's, so an
  // event applied to the main transcript finds its own indices.
  void swapMainTranscript();
  // Puts the parked main transcript back on screen with its indices.
  void restoreMainTranscript();
  // Back to the main conversation, for what the user starts there (a shell command, a
  // compaction, a prompt turn of a command or skill): its lines then go where they are saved.
  void leaveSubagentView();
  // The history browser (history_browser.cpp).
  void openTrajectoryBrowser(const session::Loader& loader);
  // The task list (task_list.cpp): creation positions and in-progress stretches of items.
  void detectTaskTransitions(const std::vector<agent::Task>& before,
                             const std::vector<agent::Task>& after);

  // Turn lifecycle and cancellation (turn.cpp).
  void startTurnLifecycle();
  void cancelTurnLifecycle();
  void finishTurnLifecycle();
  ui::Cmd softCancelTurn();
  ui::Cmd hardCancelTurn();
  ui::Cmd drainPendingCompletions();

  // Task tags and groups (task_tags.cpp).
  std::string parseTaskTags(std::string_view text);
  void closeTransientTaskGroup();
  void closeActiveTaskGroups();

  // Streamed thinking and answer text (projection.cpp).
  // Applies one event of kinds 0 to 5 to the transcript.
  void applyConversationProjection(const agent::Event& e);
  // The root agent's answer as shown: task tags applied and removed, the session summary stored
  // once and removed.
  std::string cleanStreamedMessage(std::string_view text);
  // Removes the item at i and moves every index that points past it down by one.
  void removeItemShifting(int i);

  // Turn end, errors and exit requests (turn_end.cpp). Each returns the commands to add before
  // the dispatch's common tail.
  ui::Cmd handleTurnDone(const agent::Event& e);
  ui::Cmd handleAgentError(const agent::Event& e);
  ui::Cmd handleExitSession(const agent::Event& e);
  // Starts a turn of the root agent: the lifecycle, the turn's start and counters, a fresh
  // cancellable context. The caller then calls the agent with ctx.
  void beginTurn();
  // Whether turn-done notifies, given whether a turn was running, the notifier's mode and
  // whether a prompt waits: a waiting prompt holds the notification back unless mode is 1.
  static bool shouldNotifyOnTurnDone(bool wasBusy, int mode, bool promptQueued);
  // The context percentage at which turn-done starts a compaction.
  int compactThreshold() const;
  // Stops every child agent of a session running in this process.
  void killAllSubagents();

  // Operations of later parts of the controller that the turn end and cancels call.
  ui::Cmd beginCompact(const std::string& focus, const std::string& reason);
  // The background compaction step beginCompact returns (compaction.cpp).
  ui::Cmd runCompact(const std::string& focus);
  // (text to send, text to show).
  std::pair<std::string, std::string> resolveSkill(const std::string& text) const;
  // The block that calls the installed skill name with arg, file mentions left as written;
  // nullopt when no skill has that name (plan_mode.cpp).
  std::optional<std::string> skillBlock(const std::string& name, const std::string& arg) const;

  // Key dispatch (keys.cpp).
  ui::Cmd handleKey(const ui::KeyPressMsg& key);

  // Composer keys and submit (keys.cpp, submit.cpp).
  ui::Cmd mainScreenKey(const ui::KeyPressMsg& key, const std::string& name);
  ui::Cmd scrollByKey(const ui::KeyPressMsg& key);
  void toggleNewestExpandable();
  void foldAllExpandable();
  ui::Cmd composerUp(const ui::KeyPressMsg& key);
  ui::Cmd composerDown(const ui::KeyPressMsg& key);
  ui::Cmd submitComposer();
  // The text sent to the agent for a prompt: the plan or explore block first while that mode is on.
  std::string promptText(std::string_view text) const;
  // Stops the cron jobs and the local child agents, marks the model quitting: the quit command.
  ui::Cmd quitProgram(bool recordUsageFirst);
  // Appends a finished notice item at the end, re-renders and scrolls to the bottom.
  void appendNotice(itemKind kind, std::string text);

  // Operations of the composer aids, dialogs and pickers the key dispatch hands off to.
  ui::Cmd handleQuestionKey(const ui::KeyPressMsg& key);
  ui::Cmd handleApprovalKey(const ui::KeyPressMsg& key);
  void resolvePendingDefaultModel(bool accept);
  void finishReasoningPrompt(const std::string& level);
  // The questions that follow a model switch chosen in the picker, for the model reference.
  void beginPostModelPrompts(const std::string& ref);
  // Whether the saved configuration's provider has this type and model (reasoning_prompt.cpp).
  bool isConfiguredDefault(const provider::Config& cfg) const;

  // The provider and model picker (model_picker.cpp).
  std::map<std::string, provider::Config> modelSavedProviders() const;
  ui::Cmd openProviderModels(const modelSelectorEntry& row);
  // A row chosen in the picker: a provider's models shown, or the switch to a model.
  ui::Cmd takeModelSelectorPick(const modelSelectorPick& pick);
  ui::Cmd switchToModel(const std::string& ref);
  ui::Cmd switchToResolvedModel(const std::string& ref, std::optional<bool> reasoning,
                                provider::Config cfg);
  // Installs the settings in the running agent without announcing a model change.
  base::Status applyRuntimeProvider(const provider::Config& cfg);
  ui::Cmd advanceSecretsWizard(const std::string& answer);
  ui::Cmd openSubagentMenu();
  ui::Cmd openModelSelector();
  ui::Cmd openExternalEditor(const std::string& text, const std::string& dir);
  ui::Cmd handleExportCommand(const std::string& command);
  void togglePlanMode();
  void clearTerminalUrgent();
  void stopCronScheduler();
  void autoResizeInput();
  // After a press has placed the composer's cursor: expands the paste placeholder under it;
  // false when the cursor is on none.
  bool expandComposerPasteAtCursor();
  // Puts a placeholder's pasted text in place of its first occurrence; unknown ones stay text.
  void expandComposerPaste(const std::string& placeholder);
  void updateSkillSelector();
  void updateMentionState();
  void closeSkillSelector();
  void moveSkillSelectorCursor(int delta);  // wraps, then clampSkillSelectorScroll
  ui::Cmd acceptSkillSelection();
  ui::Cmd acceptMention();
  void loadHistoryEntry(const std::string& text, bool cursorAtEnd);
  // An old history entry with its paste placeholders filled from the user item of the same text.
  std::string expandLegacyHistoryPastes(const std::string& text) const;
  // An empty id shows the main conversation.
  void switchToConversation(const std::string& id);
  ui::Cmd fireShellPrefix(const std::string& text);
  // The slash command table; false when no command, registry entry or skill takes the text
  // (slash.cpp).
  bool handleSlashCommand(const std::string& text, ui::Cmd& cmd);
  void showDoctorReport(std::string text);
  // "/clear" and "/fork", and the turn of a skill called by name (slash.cpp).
  void clearConversation();
  void forkConversation();
  ui::Cmd startSkillTurn(const std::string& name, const std::string& arg,
                         const std::string& prompt);
  // Shows `shown` as the user's line and sends `prompt` (with the mode block) as a new turn.
  ui::Cmd startPromptTurn(const std::string& shown, const std::string& prompt);
  // The rows of that table that hand off to later work (seams.cpp until each lands).
  ui::Cmd handleModelCommand(const std::string& text);
  ui::Cmd handleEffortCommand(const std::string& text);
  ui::Cmd handleLoginCommand();
  ui::Cmd handleTraceCommand();
  ui::Cmd handleRecapCommand();
  ui::Cmd handleInit();
  void openForkTurnSelector();
  // Saves the fork selector's chosen turn as a new session and closes the selector.
  void createSelectedFork();
  void appendForkStatus(itemKind kind, std::string text);
  // The new session's id.
  base::Result<std::string> ForkSubagentSession(const std::string& id);
  void openHistoryBrowser();
  ui::Cmd openUpdateSettings();
  // A finished update check and a key in the offer dialog, with what they leave to the
  // transcript and the program (update_dialogs.cpp).
  ui::Cmd takeTerminalUpdateCheck(const std::shared_ptr<const update::CheckResult>& result,
                                  bool manual, const std::optional<base::Error>& err);
  ui::Cmd takeUpdateChoice(const ui::KeyPressMsg& key);
  std::string injectFileContents(const std::string& text, const std::string& dir);
  std::vector<provider::ContentPart> buildMultimodalParts(
      const std::string& text, const std::map<int, imageAttachment>& images);
  struct subagentDelivery {
    bool delivered = false;
    bool restarted = false;
  };
  subagentDelivery sendMessageToSubagent(const std::string& id, const std::string& text);
  void appendUserToActiveConversation(const std::string& text, bool restarted);

  // Repeating prompts (cron.cpp): the "/cron" command answers into the transcript, which the
  // caller re-renders; a firing starts a turn with its prompt or queues it behind running work.
  void handleCronCommand(std::string_view args);
  ui::Cmd handleCronFire(const CronFireMsg& msg);
  // Starts a turn that no key press began (a firing, work handed over after a compaction): the
  // mode block goes before the text, which is sent as it is.
  ui::Cmd startMessageTurn(const std::string& text);

  // Controller operations the renderer relies on.

  // Moves user prompts and model replies out of Plan and Explore groups.
  void normalizeModeReplies();
  // Whether the item at i is a Plan or Explore group.
  bool isModeGroup(int i) const;
  // Whether the group at i still runs.
  bool taskGroupRunning(int i) const;
  // The task whose stretch of items holds i; 0 for none.
  int64_t itemBelongsToTask(int i) const;
  // The absolute path a word on screen names, under workingDir.
  std::string resolvePath(std::string_view text) const;
  bool isValidPath(std::string_view text) const;
  // Drops the cached rendering of the settled prefix of the transcript.
  void invalidateSettled();

  // The transcript pipeline: the items drawn into the viewport with the line index, through the
  // settled prefix and the per-item caches (pipeline.cpp).

  // Counts of one model's transcript work, for tests and benchmarks.
  struct transcriptStats {
    uint64_t Drawn = 0;      // items drawn afresh
    uint64_t CacheHits = 0;  // finished items copied from their own cache
  };
  transcriptStats renderStats;
  // The settled prefix's lines in the viewport's pieces, and its index expanded to screen rows
  // at the terminal width settledRowsWidth.
  std::vector<viewport::LinePiece> settledPieces;
  std::vector<int> settledRows;
  int settledRowsWidth = 0;

  // Rebuilds the transcript text, the line index and the viewport content, then scrolls.
  void updateViewport();
  // The re-render after a terminal resize: caches void, the top item kept unless at the bottom.
  void applyResizeRender();
  // The item shown on the viewport's top row.
  int firstVisibleItemIdx() const;
  // The text handed to the viewport, in pieces of lines it shares rather than copies.
  void setViewportContentLines(std::string content, std::vector<viewport::LinePiece> pieces);
  // Item indexes in drawing order: every group's members right under it. Items whose parent
  // index lies outside the list, or whose parents form a loop, count as top-level items.
  std::vector<int> buildRenderOrder() const;
  // The short stand-in for an old item of a resumed session; empty for kinds that have none.
  std::string deferredPlaceholder(int index, int W) const;
  // Puts the first row of the item at the top; nothing when the item has no row.
  void scrollToItem(int index);

  // Task-group blocks (task_group.cpp).
  std::string renderTaskGroupItem(int g);
  // The status line after the members of a group that runs beside others.
  std::string renderGroupRunningLine(int g) const;
  void renderChildLine(std::string& out, int index, std::string_view connector, int W,
                       std::string_view memberPrefix) const;
  // The flat digest of a group at level 2, its results and its nested sub-agent groups.
  void renderGroupDigest(std::string& out, int g, int W, const std::string& memberPrefix);
  // One member's lines of that digest; members drawn with a nested group land in skip.
  void renderDigestMember(std::string& out, int g, int x, int W, const std::string& memberPrefix,
                          std::set<int>& skip);
  // The member of a level-2 group drawn on a transcript line of it; (-1, false) for its header,
  // a line past its members, or a group not shown at level 2.
  std::pair<int, bool> taskGroupInlineChildAtLine(int g, int line);
  std::pair<int, bool> digestMemberAtOffset(int g, int W, const std::string& memberPrefix,
                                            int offset);
  void renderDigestResult(std::string& out, int x, int W, const std::string& prefix) const;
  void renderNestedGroup(std::string& out, int h, int W, const std::string& prefix,
                         std::set<int>& skip);

  // The task checklist (checklist.cpp). Each writes into out and adds one itemLines entry per
  // line: the item's index, -2 for a task's own line.
  void renderChecklistForRange(std::string& out, int from, int to, int width);
  void renderTaskChecklistInto(std::string& out, int width);
  void renderTaskChecklistForTasks(std::string& out, const std::vector<agent::Task>& tasks,
                                   int width);
  void renderTaskChildItems(std::string& out, int from, int to, int width);
  void renderTaskChildResult(std::string& out, int r, int width);

  // Frame scheduling (frame_scheduler.cpp).

  // The scheduler record, made on first use.
  frameSchedulerState& scheduler();
  // Records a transcript change; rebuilds now, or returns the timer command of the next due
  // moment; no command inside an event batch or while an armed timer is early enough.
  ui::Cmd requestRender();
  // A change that must not wait (thinking start or end, an immediate event).
  void markUrgentRender();
  // The timer message: rebuilds when it is the current timer and something changed.
  void onRenderTick(const renderTickMsg& tick);
};

// The background fetch of the folder's branch and pull request, delivering gitInfoMsg.
ui::Cmd fetchGitInfo(std::string dir);

// A text without its task tags.
std::string stripTaskTags(std::string_view text);
// The trimmed text between the first session-summary tags, or empty.
std::string extractSessionSummary(std::string_view text);
// The text without its complete session-summary block.
std::string stripSessionSummary(std::string_view text);

// Operations of later parts the turn end calls: the notifier's mode (0 when unfocused, 1 always,
// 2 off) and its turn-complete notification, and the test for one shell-prefixed command.
int notifierMode(const notifier& n);
ui::Cmd notifyTurnComplete(notifier& n, const std::string& summary);
// The notifier's alert for an approval (the tool's name) or a question ("ask_user").
ui::Cmd notifyPermissionRequest(notifier& n, const std::string& subject);
bool isSingleShellPrefix(std::string_view text);
// The "/cost" report of the session's costs (slash.cpp).
std::string costReportText(const agent::CostBreakdown& c);
// The prompt likely holds a credential: a key-shaped token with an issuer's published prefix.
bool looksLikeSecret(std::string_view text);
// The instruction blocks put before a prompt in plan and explore mode.
std::string planModeBlock();
std::string exploreModeBlock(bool webEnabled);
// Rows the queued-prompt panel takes at a window width.
int queuedPromptLineCount(std::string_view prompt, int width);

// A notifier for the folder, mode on (notifications.cpp).
std::shared_ptr<notifier> newNotifier(std::string directory);
// The stored transcript read back: the items of the stored bytes (none for empty or unreadable
// input), and the items rebuilt from a message history when none were stored (items_store.cpp).
std::vector<conversationItem> unmarshalItems(std::string_view data);
std::vector<conversationItem> rebuildItems(const std::vector<provider::Message>& messages,
                                           std::string_view sessionID);

}  // namespace lumect::tui
