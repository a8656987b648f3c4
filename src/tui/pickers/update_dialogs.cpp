/*
 * Offers program updates in the terminal UI and edits the settings that control the checks. A
 * startup or manual check runs as a ui::Cmd off a copied version string and reports back by
 * message; the handlers then turn that message into a dialog, a notice or silence. Dialog state
 * lives in pickerState, where a non-null updateDialog or updateSettings means that dialog is open.
 * Key handlers change this state, and the render functions only read it. An answer is saved before
 * anything is installed, and installing runs this same executable with the "update" argument.
 */
#include "tui/pickers/update_dialogs.h"

#include <fmt/format.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "config/load.h"
#include "config/paths.h"
#include "tui/pickers/update_dialogs.h"
#include "tui/screen/layout.h"
#include "ui/text.h"

namespace lumect::tui {

namespace {

using namespace std::chrono_literals;

// Bounds the manual check only; the startup refresh is given a context with no deadline.
constexpr auto kManualCheckLimit = 40s;
constexpr int kUpdateOptionCount = static_cast<int>(std::size(kUpdateOptions));

// The last path element of the program's first argument.
std::string updateRunningName() {
  // Arguments in this file are separated by NUL bytes, so "/opt/bin/lmdev\0-x" is cut to
  // "/opt/bin/lmdev" and then to "lmdev". An unreadable file gives an empty name, which matches no
  // special case, so checkForUpdate goes ahead.
  auto cmdline = base::ReadFile("/proc/self/cmdline");
  if (!cmdline) return {};
  const std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
  return std::filesystem::path(argv0).filename().string();
}

// A key by its typed text, or by its name when it types nothing or a blank.
std::string updateKeyName(const ui::KeyPressMsg& key) {
  // A space has to go through String() because handleUpdateSettingsKey compares against the word
  // "space", not a blank.
  return key.text.empty() || key.text == " " ? key.String() : key.text;
}

// Null stands both for a failed check and for no release found. The caller has to pass the error
// along separately to keep the two apart.
std::shared_ptr<const update::CheckResult> resultOf(
    const base::Result<std::optional<update::Release>>& found, std::string_view version) {
  if (!found || !found->has_value()) return nullptr;
  auto r = std::make_shared<update::CheckResult>();
  r->Available = true;
  r->CurrentVer = std::string(version);
  r->LatestTag = (*found)->TagName;
  r->Release = **found;
  return r;
}

// A finished notice that is shown but never saved.
void appendTransientNotice(model& m, std::string text) {
  m.appendNotice(itemSystem, std::move(text));
  // Marks the last item, so this must directly follow the append.
  m.items.back().Transient = true;
}

// Saves the answer for the option at index and closes the dialog, whether or not saving worked.
// Index must be valid for kUpdateOptions, and index 0 is the one that installs.
updateChoiceOutcome confirmUpdateChoice(pickerState& p, std::string_view version, int index) {
  const updateOption& opt = kUpdateOptions[index];
  // Copied out first, because the reset below may free the dialog that holds it.
  const std::optional<update::Release> release = p.updateDialog->result.Release;
  base::Status saved =
      update::SaveUpdateDecision(config::StateDir(), std::string(version), release, opt.choice);
  p.updateDialog.reset();
  if (!saved) {
    // Nothing is installed, not even for "yes", when the answer could not be kept.
    return {.failure = "Could not save update preference: " + saved.error().Text()};
  }
  // The other options end here: their effect is the saved decision alone.
  if (index != 0) return {};
  std::error_code ec;
  // The link names the binary actually running, whatever the first argument says. The error_code
  // overload turns a failure into a message instead of an exception.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) {
    return {.cmd = ui::Cmd::Message(terminalUpdateInstalledMsg{
                base::Error::FromErrno(ec.value(), "readlink", "/proc/self/exe")})};
  }
  return {.cmd = ui::Exec({.argv = {exe, "update"}}, [](base::Status st) -> ui::Msg {
            return terminalUpdateInstalledMsg{st ? std::nullopt : std::optional(st.error())};
          })};
}

}  // namespace

// Returns a command and does no checking itself. The version is copied into the closure because
// the view may be gone by the time the command runs.
ui::Cmd terminalUpdateCheck(std::string_view version, bool manual) {
  std::string v(version);
  if (manual) {
    return [v = std::move(v)]() -> ui::Msg {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kManualCheckLimit);
      auto found = update::CheckTerminal(ctx, v);
      cancel();
      terminalUpdateCheckedMsg msg{.result = resultOf(found, v), .manual = true};
      // Sets the error beside a null result; with neither set, the user is told the program is up
      // to date.
      if (!found) msg.err = found.error();
      return msg;
    };
  }
  return [v = std::move(v)]() -> ui::Msg {
    // The development build was ruled out before; this only loads the settings and plans.
    auto check = update::TerminalStartupCheck(v, "lumect");
    if (!check) return {};
    // The message keeps manual false, so handleTerminalUpdateCheck drops this error without a
    // notice.
    if (check->Outcome.Err) return terminalUpdateCheckedMsg{.err = check->Outcome.Err};
    return terminalUpdatePlanMsg{
        .plan = std::make_shared<const update::StartupPlan>(std::move(check->Outcome.Plan)),
        .async = check->Async};
  };
}

ui::Cmd checkForUpdate(std::string_view version) {
  if (updateRunningName() == "lmdev") return nullptr;
  return terminalUpdateCheck(version, false);
}

// Handles a plan in two independent steps: offer the result it already holds, then start a refresh
// if it has one. Either part may be absent.
ui::Cmd handleTerminalUpdatePlan(model& m, const std::shared_ptr<const update::StartupPlan>& plan,
                                 bool async) {
  if (!plan) return nullptr;
  std::vector<ui::Cmd> cmds;
  if (plan->Result) {
    std::string notice = handleTerminalUpdateCheck(
        m.pickers, m.version, !m.pendingInput.empty() || !m.composer.input.Value().empty(), m.busy,
        std::make_shared<const update::CheckResult>(*plan->Result), false, std::nullopt);
    if (!notice.empty()) appendTransientNotice(m, std::move(notice));
  }
  if (plan->Refresh) {
    // Must come after the offer above, since handleTerminalUpdateCheck clears this flag. The
    // message from the refresh clears it again, which is why one is sent even when there is
    // nothing to offer.
    m.pickers.updateChecking = true;
    cmds.push_back(m.spinner.Tick());
    // Captures a copy of the refresh function, so the command does not depend on the plan staying
    // alive.
    cmds.push_back([refresh = plan->Refresh, async]() -> ui::Msg {
      // The refresh limits itself; the context only has to outlive it.
      auto fresh = refresh(base::Context::Background());
      terminalUpdateCheckedMsg msg;
      if (!fresh) {
        msg.err = fresh.error();
      } else if (!async && fresh->has_value()) {
        // In async mode the fresh result only fills the cache, for the next start.
        msg.result = std::make_shared<const update::CheckResult>(**fresh);
      }
      return msg;
    });
  }
  return ui::Batch(std::move(cmds));
}

// Returns the text of a notice to show, or an empty string when there is none, including when the
// dialog was opened. Automatic checks stay silent on errors; manual ones always get an answer.
std::string handleTerminalUpdateCheck(pickerState& p, std::string_view version, bool typing,
                                      bool busy,
                                      const std::shared_ptr<const update::CheckResult>& result,
                                      bool manual, const std::optional<base::Error>& err) {
  p.updateChecking = false;
  // An offer never interrupts the user.
  if (!manual && (p.updateInteracted || typing || busy)) return {};
  if (err || !result || !result->Available || busy) {
    if (!manual) return {};
    if (err) return "Update check failed: " + err->Text();
    if (busy) return "Stop the current turn before installing an update.";
    return "Already up to date.";
  }
  // Closing the dialog does not clear this text, because confirmUpdateChoice resets only
  // updateDialog.
  p.updateNotice = fmt::format("Update available: {} \u2192 {}. Run `lumect update` to install.",
                               version, ui::Sanitize(result->LatestTag));
  p.updateDialog = std::make_shared<updateInfo>(updateInfo{*result});
  // Preselects the option that "l" and Esc also confirm, so pressing Enter at once does not
  // install.
  p.updateChoice = 2;
  return {};
}

ui::Cmd model::takeTerminalUpdateCheck(const std::shared_ptr<const update::CheckResult>& result,
                                       bool manual, const std::optional<base::Error>& err) {
  std::string notice = handleTerminalUpdateCheck(
      pickers, version, !pendingInput.empty() || !composer.input.Value().empty(), busy, result,
      manual, err);
  if (!notice.empty()) appendTransientNotice(*this, std::move(notice));
  return nullptr;
}

// Letter keys answer at once, while arrows and Tab only move the selection for a later Enter.
// Ctrl+C asks to quit and saves no decision.
updateChoiceOutcome handleUpdateChoice(pickerState& p, std::string_view version,
                                       const ui::KeyPressMsg& key) {
  if (!p.updateDialog) return {};
  const std::string k = updateKeyName(key);
  if (k == "y") return confirmUpdateChoice(p, version, 0);
  if (k == "n") return confirmUpdateChoice(p, version, 1);
  if (k == "l" || k == "esc") return confirmUpdateChoice(p, version, 2);
  if (k == "enter") return confirmUpdateChoice(p, version, std::clamp(p.updateChoice, 0, 3));
  if (k == "up" || k == "left") {
    // Adding the count before the modulo keeps the index from going negative: with four options,
    // up from 0 gives (0 + 4 - 1) % 4 = 3.
    p.updateChoice = (p.updateChoice + kUpdateOptionCount - 1) % kUpdateOptionCount;
  } else if (k == "down" || k == "right" || k == "tab") {
    p.updateChoice = (p.updateChoice + 1) % kUpdateOptionCount;
  } else if (k == "ctrl+c") {
    return {.quit = true};
  }
  return {};
}

ui::Cmd model::takeUpdateChoice(const ui::KeyPressMsg& key) {
  updateChoiceOutcome out = handleUpdateChoice(pickers, version, key);
  if (!out.failure.empty()) appendNotice(itemError, std::move(out.failure));
  if (out.quit) return quitAfterUpdate(*this);
  return std::move(out.cmd);
}

ui::Cmd quitAfterUpdate(model& m) {
  return m.quitProgram(true);
}

std::string renderUpdateChoice(const pickerState& p, std::string_view version) {
  if (!p.updateDialog) return {};
  const update::CheckResult& r = p.updateDialog->result;
  std::string out = fmt::format("\n  Update available: {} \u2192 {}\n\n", ui::Sanitize(version),
                                ui::Sanitize(r.LatestTag));
  for (int i = 0; i < kUpdateOptionCount; ++i) {
    out += fmt::format("  {}{}\n", i == p.updateChoice ? "\u203A " : "  ", kUpdateOptions[i].label);
  }
  out += "\n  \u2191/\u2193 select \u00B7 Enter confirm \u00B7 Esc later\n";
  return out;
}

// Opens the dialog even if loading fails, showing the values cfg then holds together with the
// error text.
ui::Cmd model::openUpdateSettings() {
  config::Config cfg;
  base::Status loaded = config::LoadInto(cfg);
  auto s = std::make_shared<updateSettingsState>();
  s->enabled = cfg.UpdatesEnabled();
  s->async = cfg.UpdatesAsync();
  if (!loaded) s->err = loaded.error().Text();
  pickers.updateSettings = std::move(s);
  return nullptr;
}

// Takes the shared pointer by reference so that resetting it closes the dialog for the owner.
// Changes stay in this state until Enter saves them; Esc and Ctrl+C drop them.
void handleUpdateSettingsKey(std::shared_ptr<updateSettingsState>& settings,
                             const ui::KeyPressMsg& key) {
  if (!settings) return;
  // This reference may dangle once settings is reset, so no branch touches it after that.
  updateSettingsState& s = *settings;
  const std::string k = updateKeyName(key);
  if (k == "space") {
    bool& v = s.selected == 0 ? s.enabled : s.async;
    v = !v;
  } else if (k == "up" || k == "down" || k == "tab") {
    // With two rows, 1 - selected swaps 0 and 1, so up, down and Tab all do the same.
    s.selected = 1 - s.selected;
  } else if (k == "esc" || k == "ctrl+c") {
    settings.reset();
  } else if (k == "enter") {
    base::Status saved = config::SetUpdatePreferences(s.enabled, s.async);
    if (saved) {
      settings.reset();
    } else {
      // The dialog stays open with the choices intact, so the user can read the error and press
      // Enter again.
      s.err = saved.error().Text();
    }
  }
}

std::string renderUpdateSettings(const updateSettingsState* settings) {
  if (!settings) return {};
  const updateSettingsState& s = *settings;
  std::string out = "\n  Update settings\n\n";
  // Row order must match handleUpdateSettingsKey, where selected 0 toggles enabled and 1 toggles
  // async.
  const std::pair<bool, const char*> rows[] = {
      {s.enabled, "Automatically check for updates when starting"},
      {s.async, "Always check for updates asynchronously"},
  };
  for (int i = 0; i < 2; ++i) {
    out += fmt::format("  {} [{}] {}\n", s.selected == i ? "\u203A" : " ",
                       rows[i].first ? "x" : " ", rows[i].second);
  }
  out +=
      "\n  Checks are spaced 12\u201348 hours apart.\n  Async results are suggested next launch; "
      "otherwise this session.\n  Startup and input stay responsive in both modes.\n\n  "
      "\u2191/\u2193 select \u00B7 Space toggle \u00B7 Enter save \u00B7 Esc cancel\n\n  " +
      s.err;
  return out;
}

}  // namespace lumect::tui
