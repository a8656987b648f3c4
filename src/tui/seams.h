// Handlers the message loop hands messages to, each defined beside the feature it belongs to: the
// update dialogs, the pickers and overlays, pointer input, composer aids, images, compaction
// results, shell prefixes, git status and notifications.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "tui/model/messages.h"
#include "tui/model/model.h"
#include "ui/key.h"
#include "ui/program.h"

namespace lumect::tui {

// Update offer and update settings.
ui::Cmd checkForUpdate(std::string_view version);
ui::Cmd handleUpdateSettingsKey(model& m, const ui::KeyPressMsg& key);
ui::Cmd handleUpdateChoice(model& m, const ui::KeyPressMsg& key);
ui::Cmd handleTerminalUpdatePlan(model& m, const std::shared_ptr<const update::StartupPlan>& plan,
                                 bool async);
ui::Cmd handleTerminalUpdateCheck(model& m,
                                  const std::shared_ptr<const update::CheckResult>& result,
                                  bool manual, const std::optional<base::Error>& err);
ui::Cmd quitAfterUpdate(model& m);
// A check of the release feed whose result arrives as terminalUpdateCheckedMsg.
ui::Cmd terminalUpdateCheck(std::string_view version, bool manual);

// The four full-screen overlays; key is a key press or a key release.
ui::Cmd handleHistoryKey(model& m, const ui::Msg& key);
ui::Cmd handleForkTurnKey(model& m, const ui::Msg& key);
void clampForkTurn(model& m);
ui::Cmd handleSubagentMenuKey(model& m, const ui::Msg& key);
ui::Cmd handleModelSelectorKey(model& m, const ui::Msg& key);
void applyModelListRefresh(model& m, const std::string& providerRef,
                           const std::vector<listedModel>& models,
                           const std::optional<base::Error>& err);

// Pointer input and link mode.
ui::Cmd handleLinkModeKeyPress(model& m, const ui::KeyPressMsg& key);
void handleLinkModeKeyRelease(model& m, const ui::KeyReleaseMsg& key);
ui::Cmd handleMouseClick(model& m, const ui::MouseClickMsg& msg);
ui::Cmd handleMouseMotion(model& m, const ui::MouseMotionMsg& msg);
ui::Cmd handleMouseRelease(model& m, const ui::MouseReleaseMsg& msg);
ui::Cmd handleMouseWheel(model& m, const ui::MouseWheelMsg& msg);

// Composer aids: paste placeholders, the external editor, images.
void insertPastePlaceholder(model& m, std::string_view text);
void handleExternalEditorFinished(model& m, const externalEditorFinishedMsg& msg);
// The trimmed path a pasted text names and whether it is an image file.
std::pair<std::string, bool> isImageFilePath(std::string_view text);
ui::Cmd readImageFileCmd(const std::string& path);
// The clipboard's image, through cb or the system clipboard when it is null.
ui::Cmd checkClipboardForImage(std::shared_ptr<platform::Clipboard> cb);
void handleClipboardImage(model& m, const clipboardImageMsg& msg);
void handleImageFile(model& m, const imageFileMsg& msg);

// Work that starts without a key press, and the shell prefix's result.
ui::Cmd handleCompactResult(model& m, const compactResultMsg& msg);
void handleShellPrefixResult(model& m, const shellPrefixResultMsg& msg);

// The timer of the next git status fetch (fetchGitInfo), for the refresh generation gen; clock
// empty: the program's.
ui::Cmd gitInfoTick(const std::shared_ptr<gitStatusInfo>& info, uint64_t gen,
                    base::Clock* clock = nullptr);

// Sub-agent groups and numbers derived again from the items.
void rebuildSubagentState(model& m);

// The notifier's one-time detection of the terminal it runs in.
void initNotifier(model& m);

}  // namespace lumect::tui
