#include "gui/desktop.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/random.h"
#include "base/strings.h"
#include "crash/crash.h"
#include "provider/registry.h"
#include "webview/menu.h"
#include "webview/runtime.h"

namespace lumect::gui {
namespace {

using namespace std::chrono_literals;

// How long the page-ready hook lets the page settle before it shows the selected conversation.
constexpr auto kReplayDelay = 50ms;

constexpr std::string_view kKeySymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

}  // namespace

std::string NewConversationKey() {
  // 32 symbols: the low five bits of each random byte choose one without bias.
  std::string bytes = base::RandomBytes(kConversationKeyLength);
  std::string key;
  key.reserve(kConversationKeyLength);
  for (unsigned char b : bytes) key.push_back(kKeySymbols[b & 0x1f]);
  return key;
}

// The sink of one conversation's App: every event goes to the router with that conversation.
class Desktop::routeEmitter final : public desktop::Emitter {
 public:
  routeEmitter(std::weak_ptr<Desktop> desktop, std::weak_ptr<desktopConversation> conversation)
      : desktop_(std::move(desktop)), conversation_(std::move(conversation)) {}

  void Emit(const std::string& name, const base::Json& value) override {
    auto d = desktop_.lock();
    auto c = conversation_.lock();
    if (d && c) d->route(c, name, value);
  }

 private:
  std::weak_ptr<Desktop> desktop_;
  std::weak_ptr<desktopConversation> conversation_;
};

std::shared_ptr<Desktop> NewDesktop(std::shared_ptr<provider::Provider> prov,
                                    std::shared_ptr<tools::Registry> registry,
                                    std::shared_ptr<tools::LocalEnvironment> env,
                                    std::string systemPrompt, config::Config cfg) {
  std::shared_ptr<Desktop> d(new Desktop());
  d->newProvider_ = [](const provider::Config& c) { return provider::New(c); };
  auto app = desktop::NewApp(std::move(prov), std::move(registry), std::move(env),
                             std::move(systemPrompt), std::move(cfg));
  // Nobody else sees the object yet; the lock only keeps the rule that registering holds it.
  std::lock_guard lock(d->mu_);
  d->selected_ = d->registerLocked(std::move(app));
  return d;
}

Desktop::~Desktop() = default;

void Desktop::SetStartupInfo(std::string version, std::vector<std::string> notices) {
  current()->SetStartupInfo(std::move(version), std::move(notices));
}

void Desktop::SetEmitEvent(EmitFunc emit) {
  std::lock_guard lock(mu_);
  emitEvent_ = std::move(emit);
}

void Desktop::SetNotifier(std::shared_ptr<Notifier> notifier) {
  std::lock_guard lock(mu_);
  notifier_ = std::move(notifier);
}

void Desktop::SetMenuInstaller(MenuInstaller install) {
  std::lock_guard lock(mu_);
  installMenu_ = std::move(install);
}

void Desktop::SetProviderFactory(ProviderFactory factory) {
  std::lock_guard lock(mu_);
  newProvider_ = std::move(factory);
}

void Desktop::SetClock(base::Clock& clock) {
  std::vector<Conversation> all;
  {
    std::lock_guard lock(mu_);
    clock_ = &clock;
    all = conversations_;
  }
  for (const auto& c : all) c->app->SetClock(clock);
}

std::shared_ptr<desktop::App> Desktop::current() const {
  std::lock_guard lock(mu_);
  return selected_->app;
}

size_t Desktop::ConversationCount() const {
  std::lock_guard lock(mu_);
  return conversations_.size();
}

// --- the registry ------------------------------------------------------------------------------

Desktop::Conversation Desktop::registerLocked(std::shared_ptr<desktop::App> app) {
  auto c = std::make_shared<desktopConversation>();
  c->key = NewConversationKey();
  c->app = std::move(app);
  c->app->SetEmitter(std::make_shared<routeEmitter>(weak_from_this(), c));
  conversations_.push_back(c);
  return c;
}

Desktop::Conversation Desktop::findByIDLocked(std::string_view id) const {
  if (id.empty()) return nullptr;
  for (const auto& c : conversations_) {
    if (c->id == id) return c;
  }
  return nullptr;
}

base::Result<Desktop::Conversation> Desktop::fresh() {
  auto from = current();
  if (from->HasRemoteConnection()) return base::Failf("{}", kRemoteRefusal);
  auto setup = from->CopyLocalSetup();
  ProviderFactory factory;
  base::Clock* clock = nullptr;
  {
    std::lock_guard lock(mu_);
    factory = newProvider_;
    clock = clock_;
  }
  auto prov = factory ? factory(setup.ProviderConfig) : provider::New(setup.ProviderConfig);
  if (!prov) return base::Fail(std::move(prov.error()));
  auto app = desktop::NewApp(std::move(*prov), setup.Registry, setup.Env, setup.SystemPrompt,
                             setup.Config);
  app->AdoptLocalSetup(setup);
  if (clock) app->SetClock(*clock);
  Conversation c;
  {
    std::lock_guard lock(mu_);
    c = registerLocked(app);
  }
  // Outside every lock: the App's start-up may emit events, which take mu_.
  app->Startup(base::Context::Background());
  return c;
}

void Desktop::discard(const Conversation& c) {
  c->app->Shutdown(base::Context::Background());
  std::lock_guard lock(mu_);
  std::erase(conversations_, c);
}

// --- the framework's hooks ---------------------------------------------------------------------

void Desktop::Startup(std::shared_ptr<webview::Runtime> ctx) {
  // What an installed update left beside the program goes first.
  cleanupDesktopUpdates();
  std::shared_ptr<Notifier> notifier;
  {
    std::lock_guard lock(mu_);
    notifier = notifier_;
  }
  if (notifier) {
    std::weak_ptr<Desktop> weak = weak_from_this();
    notifier->Configure([weak](const std::string& id) {
      auto self = weak.lock();
      if (!self || id.empty() || !self->LoadSession(id)) return;
      std::shared_ptr<webview::Runtime> window;
      {
        std::lock_guard lock(self->mu_);
        window = self->ctx_;
      }
      if (window) {
        window->WindowShow();
        window->WindowUnminimise();
      }
    });
  }
  {
    std::lock_guard lock(mu_);
    if (notifier) {
      notify_ = [notifier](const std::string& id, const std::string& title,
                           const std::string& body) { notifier->Send(id, title, body); };
    }
    ctx_ = std::move(ctx);
  }
  auto app = current();
  // Begun first: a long history takes a while to read, and the sidebar asks for it at once.
  app->WarmSessionListing();
  app->Startup(base::Context::Background());
  RefreshModelsOnStartup();
  auto settings = app->GetSettings();
  std::lock_guard lock(mu_);
  finishNotifications_ = settings.NotifyFinished.value_or(true);
  attentionNotifications_ = settings.NotifyAttention.value_or(true);
}

void Desktop::RefreshModelsOnStartup() {
  current()->startModelRefresh(base::Context::Background());
}

void Desktop::DomReady(std::shared_ptr<webview::Runtime>) {
  startDesktopUpdateCheck();
  std::weak_ptr<Desktop> weak = weak_from_this();
  crash::SafeGo([weak] {
    std::this_thread::sleep_for(kReplayDelay);
    auto self = weak.lock();
    if (!self) return;
    MenuInstaller install;
    {
      std::lock_guard lock(self->mu_);
      install = self->installMenu_;
    }
    if (!install) install = webview::InstallMenuActions;
    install(
        [weak] {
          if (auto d = weak.lock()) d->ShowUpdates();
        },
        [weak] {
          if (auto d = weak.lock()) d->ShowSettings();
        });
    std::lock_guard nav(self->navigation_);
    std::lock_guard lock(self->mu_);
    if (self->closing_) return;
    self->activateLocked(self->selected_);
  });
}

void Desktop::Shutdown(std::shared_ptr<webview::Runtime>) {
  // The window's shells first (2 s at most, whatever it answers), and a running update check or
  // download.
  (void)terminals_.ShutdownContext(base::Context::Background());
  cancelDesktopUpdates();
  std::lock_guard nav(navigation_);
  std::vector<Conversation> all;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    all = conversations_;
  }
  for (const auto& c : all) (void)c->app->CancelTurn();
  // Every App bounds its own wait for a running turn; they all wait at once.
  auto done = std::make_shared<base::Channel<bool>>(all.size() + 1);
  for (const auto& c : all) {
    auto app = c->app;
    crash::SafeGo(
        [app, done] {
          app->Shutdown(base::Context::Background());
          (void)done->TrySend(true);
        },
        [done](const crash::PanicValue&) { (void)done->TrySend(false); });
  }
  for (size_t i = 0; i < all.size(); ++i) (void)done->Recv(base::Context::Background());
}

// --- bound methods -----------------------------------------------------------------------------

base::Result<terminal::Info> Desktop::CreateTerminal(int columns, int rows) {
  auto place = current()->GetTerminalPlace();
  if (!place) return base::Fail(std::move(place.error()));
  if (place->Sandbox) {
    return terminals_.CreateSandbox(place->Folder, columns, rows, place->Sandbox.get());
  }
  return terminals_.Create(place->Folder, columns, rows);
}

base::Status Desktop::SelectConversation(std::string_view key) {
  std::lock_guard nav(navigation_);
  std::lock_guard lock(mu_);
  if (closing_) return base::Failf("{}", kClosingRefusal);
  for (const auto& c : conversations_) {
    if (c->key == key) {
      activateLocked(c);
      return base::Ok();
    }
  }
  return base::Failf("{}", kGoneRefusal);
}

base::Status Desktop::NewSession() {
  std::lock_guard nav(navigation_);
  {
    // Checked first as well, so that no conversation is started that no shutdown would end.
    std::lock_guard lock(mu_);
    if (closing_) return base::Failf("{}", kClosingRefusal);
  }
  auto c = fresh();
  if (!c) return base::Fail(std::move(c.error()));
  std::lock_guard lock(mu_);
  if (closing_) return base::Failf("{}", kClosingRefusal);
  activateLocked(*c);
  return base::Ok();
}

base::Status Desktop::LoadSession(std::string_view sessionID) {
  std::lock_guard nav(navigation_);
  std::shared_ptr<desktop::App> app;
  {
    std::lock_guard lock(mu_);
    if (closing_) return base::Failf("{}", kClosingRefusal);
    if (auto open = findByIDLocked(sessionID)) {
      activateLocked(open);
      return base::Ok();
    }
    app = selected_->app;
  }
  // A prefix names the same stored session as its full id: resolved first, so that a session
  // is never open in two conversations that would overwrite each other's file.
  auto id = app->ResolveSessionID(sessionID);
  if (!id) return base::Fail(std::move(id.error()));
  {
    std::lock_guard lock(mu_);
    if (auto open = findByIDLocked(*id)) {
      activateLocked(open);
      return base::Ok();
    }
  }
  auto c = fresh();
  if (!c) return base::Fail(std::move(c.error()));
  if (auto st = (*c)->app->LoadSession(*id); !st) {
    discard(*c);
    return st;
  }
  std::lock_guard lock(mu_);
  activateLocked(*c);
  return base::Ok();
}

std::map<std::string, std::string> Desktop::GetConversationSelection() const {
  std::lock_guard lock(mu_);
  return {{"key", selected_->key}, {"id", selected_->id}};
}

void Desktop::SetWindowFocused(bool focused) {
  std::lock_guard lock(mu_);
  windowUnfocused_ = !focused;
  if (!focused) return;
  selected_->unread = false;
  publish(events::kActivity, events::ActivityValue(activityLocked()));
}

base::Status Desktop::SendPrompt(std::string_view prompt) {
  Conversation c;
  size_t mark = 0;
  {
    std::lock_guard lock(mu_);
    if (closing_) return base::Failf("{}", kClosingRefusal);
    c = selected_;
    if (c->busy) return base::Failf("{}", kRunningRefusal);
    if (c->deleting) return base::Failf("{}", kDeletingRefusal);
    mark = c->items.size();
    c->items.push_back(desktop::ConversationItem{
        .Kind = "user", .Text = std::string(prompt), .Done = true, .Expanded = true});
    c->busy = true;
    publish(events::kActivity, events::ActivityValue(activityLocked()));
  }
  // Without mu_: the App takes its own lock and emits events, which take mu_.
  auto st = c->app->SendPrompt(prompt);
  if (st) return base::Ok();
  std::lock_guard lock(mu_);
  c->busy = false;
  if (c->items.size() > mark) c->items.erase(c->items.begin() + static_cast<std::ptrdiff_t>(mark));
  publish(events::kActivity, events::ActivityValue(activityLocked()));
  return st;
}

base::Status Desktop::DeleteSession(std::string_view sessionID) {
  std::lock_guard nav(navigation_);
  // The open conversation is found by the full id also when the page passes a prefix: one that
  // runs must not lose its file, and none may write it back after it went to the Trash.
  std::string id(sessionID);
  if (auto resolved = current()->ResolveSessionID(sessionID)) id = std::move(*resolved);
  Conversation found;
  {
    std::lock_guard lock(mu_);
    found = findByIDLocked(id);
    if (found && (found->busy || found->approval || found->question)) {
      return base::Failf("{}", kStopBeforeDeleteRefusal);
    }
  }
  if (found && found->app->HasActiveDelegates()) {
    return base::Failf("{}", kStopSubagentsRefusal);
  }
  auto c = fresh();
  if (!c) return base::Fail(std::move(c.error()));
  if (auto st = (*c)->app->DeleteSession(id); !st) {
    discard(*c);
    return st;
  }
  bool wasSelected = false;
  {
    std::lock_guard lock(mu_);
    wasSelected = found && found == selected_;
    if (wasSelected) activateLocked(*c);
  }
  if (!wasSelected) discard(*c);
  if (found) {
    {
      std::lock_guard lock(mu_);
      std::erase(conversations_, found);
    }
    // Nothing of a conversation that left the window keeps running (its agent, watcher, MCP
    // servers and shells), and its deleted record is not saved again on the way out.
    found->app->ForgetDeletedSession();
    found->app->Shutdown(base::Context::Background());
  }
  return base::Ok();
}

base::Status Desktop::SetUIMode(std::string_view mode) {
  // A running conversation keeps its place and mode: the new mode opens beside it.
  if (current()->GetTurnState().Busy) {
    if (auto st = NewSession(); !st) return st;
  }
  return current()->SetUIMode(mode);
}

base::Status Desktop::SetSessionLocation(bool sandbox, std::string_view path) {
  if (current()->GetTurnState().Busy) {
    if (auto st = NewSession(); !st) return st;
  }
  return current()->SetSessionLocation(sandbox, path);
}

base::Result<std::string> Desktop::ExportSession(std::string_view format) {
  return current()->ExportSession(format);
}

base::Status Desktop::SaveSettings(const desktop::DesktopSettings& settings) {
  std::lock_guard nav(navigation_);
  // A conversation of its own checks and writes the file, so that no open one is held up.
  auto c = fresh();
  if (!c) return base::Fail(std::move(c.error()));
  if (auto st = (*c)->app->SaveSettings(settings); !st) {
    discard(*c);
    return st;
  }
  std::vector<Conversation> all;
  {
    std::lock_guard lock(mu_);
    all = conversations_;
  }
  const auto saved = (*c)->app->KeptSettings();
  for (const auto& o : all) o->app->AdoptSettings(saved);
  {
    std::lock_guard lock(mu_);
    finishNotifications_ = settings.NotifyFinished.value_or(true);
    attentionNotifications_ = settings.NotifyAttention.value_or(true);
  }
  discard(*c);
  base::Json shown;
  desktop::to_json(shown, current()->GetSettings());
  std::lock_guard lock(mu_);
  publish(events::kSettingsChanged, shown);
  return base::Ok();
}

base::Result<std::vector<desktop::SessionSummary>> Desktop::ListSessions() const {
  return current()->ListSessions();
}

base::Result<std::vector<desktop::SubagentSummary>> Desktop::ListSubagents(
    std::string_view sessionID) const {
  // The conversation's own App reads the traces in its mode; a stored one, the selected App.
  std::shared_ptr<desktop::App> app;
  {
    std::lock_guard lock(mu_);
    auto open = findByIDLocked(sessionID);
    app = open ? open->app : selected_->app;
  }
  return app->ListSubagents(sessionID);
}

base::Result<std::vector<desktop::ConversationItem>> Desktop::GetSubagentItems(
    std::string_view sessionID, std::string_view subagentID) const {
  std::shared_ptr<desktop::App> app;
  {
    std::lock_guard lock(mu_);
    auto open = findByIDLocked(sessionID);
    app = open ? open->app : selected_->app;
  }
  return app->GetSubagentItems(sessionID, subagentID);
}

base::Result<std::vector<desktop::ConversationItem>> Desktop::GetSessionItems(
    std::string_view sessionID) const {
  std::shared_ptr<desktop::App> app;
  {
    std::lock_guard lock(mu_);
    if (auto open = findByIDLocked(sessionID)) return open->snapshot();
    app = selected_->app;
  }
  return app->GetSessionItems(sessionID);
}

std::vector<events::ActivityEntry> Desktop::GetConversationActivity() const {
  std::lock_guard lock(mu_);
  return activityLocked();
}

base::Status Desktop::RenameSession(std::string_view sessionID, std::string_view title) {
  if (auto st = current()->RenameSession(sessionID, title); !st) return st;
  std::lock_guard lock(mu_);
  publish(events::kSessionRenamed, base::Json{{"id", std::string(sessionID)},
                                              {"title", std::string(base::TrimSpace(title))}});
  return base::Ok();
}

base::Result<std::string> Desktop::ChooseSessionFolder() {
  std::shared_ptr<webview::Runtime> window;
  {
    std::lock_guard lock(mu_);
    window = ctx_;
  }
  if (!window) return base::Failf("no window to choose a folder in");
  // Without the lock: the dialog blocks until the user answers.
  return window->OpenDirectoryDialog(webview::DialogOptions{.title = "Choose conversation folder"});
}

void Desktop::OpenUpdateSettings() {
  std::lock_guard lock(mu_);
  publish(events::kSettingsUpdates, nullptr);
}

}  // namespace lumect::gui
