// What one key press does: the dialogs that wait for an answer first, then the vim layer and the
// focused sub-agent pill, then the global keys of the main screen, and last the composer.
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "agent/local_controls.h"
#include "base/strings.h"
#include "tui/composer/mentions.h"
#include "tui/composer/prompt_history.h"
#include "tui/composer/skill_picker.h"
#include "tui/composer/slash_suggest.h"
#include "tui/composer/vim.h"
#include "tui/model/messages.h"
#include "tui/model/model.h"
#include "tui/pickers/reasoning_prompt.h"
#include "tui/screen/layout.h"
#include "tui/screen/selection.h"
#include "tui/transcript/item_tree.h"
#include "tui/transcript/toolfmt.h"
#include "tui/view.h"
#include "ui/text.h"

namespace lumect::tui {

namespace {

// Turns a key press into a change to the model, a command for the program loop, or both. handleKey
// is a chain of layers in which the first one to claim the key returns, so the order of the checks
// decides what a shared key such as Esc means. Unclaimed keys reach mainScreenKey, which gives the
// leftovers to the composer and then refreshes the suggestions that depend on its text. Folding
// and notices change items first and rebuild the viewport afterwards.
bool keyBlank(std::string_view s) {
  return base::TrimSpace(s).empty();
}

// Characters (not bytes) of a UTF-8 text, the unit of the composer's cursor column.
int keyRuneCount(std::string_view s) {
  // Continuation bytes have the top bits 10 and are skipped: "é" is C3 A9, where C3 counts and A9
  // does not, giving 1.
  return static_cast<int>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// "ctrl+" chords and paging reach the global keys even while vim editing is on.
bool keySkipsVim(const std::string& k) {
  return (k.size() > 5 && k.starts_with("ctrl+")) || k == "pgup" || k == "pgdown";
}

// Clears both cached forms together, so neither outlives a change to the item.
void keyDropRender(conversationItem& it) {
  it.cachedRender.clear();
  it.cachedRenderPiece.reset();
}

// Thinking needs only some text, while calls, results and groups must be finished before they can
// fold.
bool keyExpandable(const conversationItem& it) {
  switch (it.Kind) {
    case itemThinking:
      return !it.Text.empty();
    case itemToolCall:
    case itemToolResult:
    case itemTaskGroup:
      return it.Done;
    default:
      return false;
  }
}

}  // namespace

ui::Cmd model::handleKey(const ui::KeyPressMsg& key) {
  const std::string k = key.String();
  if (pendingQuestion) return handleQuestionKey(key);

  if (pickers.pendingDefaultModel) {
    if (k == "y" || k == "Y") {
      resolvePendingDefaultModel(true);
    } else if (k == "n" || k == "N" || k == "esc" || k == "ctrl+c") {
      resolvePendingDefaultModel(false);
    } else if (k == "j" || k == "k" || k == "up" || k == "down" || k == "tab") {
      // Flips between 0 and 1; row 0 is the accepting answer, as the Enter branch shows.
      pickers.defaultModelCursor = 1 - pickers.defaultModelCursor;
    } else if (k == "enter") {
      resolvePendingDefaultModel(pickers.defaultModelCursor == 0);
    }
    // Unknown keys are swallowed too, so nothing is typed into the composer behind the prompt.
    return nullptr;
  }

  if (pickers.pendingReasoning) {
    if (k == "j" || k == "down" || k == "tab") {
      moveReasoningCursor(pickers.pendingReasoning, 1);
    } else if (k == "k" || k == "up") {
      moveReasoningCursor(pickers.pendingReasoning, -1);
    } else if (k == "enter") {
      finishReasoningPrompt(reasoningLevelUnderCursor(pickers.pendingReasoning));
    } else if (k == "esc" || k == "ctrl+c") {
      // Leaving without a choice passes an empty level instead of the one under the cursor.
      finishReasoningPrompt("");
    }
    return nullptr;
  }

  if (composer.secWizard.step != 0) {
    if (k == "enter") {
      // The answer is taken before Reset empties the input.
      const std::string answer(base::TrimSpace(composer.input.Value()));
      composer.input.Reset();
      return advanceSecretsWizard(answer);
    }
    if (k == "esc" || k == "ctrl+c") {
      // savedInput must be read before the wizard state is replaced, or the user's draft would be
      // lost.
      composer.input.SetValue(composer.secWizard.savedInput);
      composer.secWizard = {};
      updateViewport();
      return nullptr;
    }
    ui::Cmd cmd = composer.input.Update(key);
    autoResizeInput();
    updateViewport();
    return cmd;
  }

  // Checked after the wizard, so an approval that arrives while the wizard is open gets no keys
  // until it closes.
  if (pendingApproval) return handleApprovalKey(key);

  // The command picker's keys come before the vim layer, which would take Esc and Enter.
  if (skillSelectorHasMatches(composer)) {
    if (k == "up" || k == "down") {
      moveSkillSelectorCursor(k == "up" ? -1 : 1);
      return nullptr;
    }
    if (k == "tab") return acceptSkillSelection();
    // Enter runs a command typed out in full and completes a partial one.
    if (k == "enter") return submitComposer();
    if (k == "esc") {
      closeSkillSelector();
      return nullptr;
    }
  }

  // handleVimKey may edit the composer, so it is called last in the condition, once the other two
  // tests hold. A false result lets the key travel on to the layers below.
  if (composer.vim.enabled && !keySkipsVim(k) &&
      handleVimKey(composer.vim, composer.input, key.String())) {
    autoResizeInput();
    updateSlashSuggestion(composer, commands.get(), skillReg.get());
    updateSkillSelector();
    updateMentionState();
    return nullptr;
  }

  if (subagentPillFocused) {
    // Focus is dropped before the key is examined, so a letter such as "x" falls through and is
    // typed into the composer.
    subagentPillFocused = false;
    if (k == "up" || k == "esc") return nullptr;
    if (k == "enter") return openSubagentMenu();
  }

  return mainScreenKey(key, k);
}

ui::Cmd model::mainScreenKey(const ui::KeyPressMsg& key, const std::string& k) {
  // A soft cancel needs a turn with no streamed text and a saved prompt to restore; with turnChars
  // at 12 the cancel is hard.
  const auto cancelTurn = [this] {
    return turnChars == 0 && !composer.softCancelText.empty() ? softCancelTurn() : hardCancelTurn();
  };
  // One press undoes one thing: the selector, then the mention, then the running turn, and only
  // with none of these left does Esc quit.
  if (k == "esc") {
    if (skillSelectorActive(composer)) {
      closeSkillSelector();
      return nullptr;
    }
    if (mentionActive(composer.mention)) {
      closeMention(composer.mention, true);
      return nullptr;
    }
    if (busy) return cancelTurn();
    return quitProgram(true);
  }
  if (k == "ctrl+c") {
    if (busy) return cancelTurn();
    // A composer holding only spaces counts as empty and quits; with "some text" the first press
    // clears and a second one quits.
    if (keyBlank(composer.input.Value())) return quitProgram(true);
    composer.input.Reset();
    composer.input.SetHeight(1);
    composer.pastedTexts.clear();
    composer.imageAttachments.clear();
    recalcViewportHeight(*this);
    return nullptr;
  }
  if (k == "shift+tab") {
    if (!busy) togglePlanMode();
    return nullptr;
  }
  if (k == "alt+m" || k == "ctrl+m") return busy ? nullptr : openModelSelector();
  if (k == "ctrl+g") return openExternalEditor(composer.input.Value(), workingDir);
  if (k == "ctrl+e") return handleExportCommand("/export");
  // With a turn running or no busy sub-agent, this test fails and ctrl+d scrolls instead, so it
  // must stay ahead of the scrolling line.
  if (k == "ctrl+d" && !busy &&
      std::any_of(subagentStreamState.begin(), subagentStreamState.end(),
                  [](const auto& s) { return s.second && s.second->Busy; })) {
    if (agentDirect) agentDirect->KillAllChildren();
    for (auto& it : items) {
      if (it.Kind == itemTaskGroup && !it.Done) {
        it.Done = true;
        // The cached drawing still shows the group as unfinished, so it has to go along with the
        // flag change.
        keyDropRender(it);
      }
    }
    invalidateSettled();
    appendNotice(itemSystem, "Stopped all sub-agents.");
    return nullptr;
  }
  if (k == "ctrl+d" || k == "pgup" || k == "pgdown" || k == "ctrl+u") return scrollByKey(key);
  if (k == "ctrl+x") {
    toggleNewestExpandable();
    return nullptr;
  }
  if (k == "ctrl+a") {
    foldAllExpandable();
    return nullptr;
  }
  if (k == "up") return composerUp(key);
  if (k == "down") return composerDown(key);
  if (k == "tab" || k == "right") {
    if (k == "tab" && skillSelectorHasMatches(composer)) return acceptSkillSelection();
    if (k == "tab" && mentionHasMatches(composer.mention)) return acceptMention();
    // Tab reaches this only after the selector and mentions had no match, while the right arrow
    // comes here directly. "/lum" with the suggestion "ect-secrets" becomes "/lumect-secrets".
    if (!composer.slashSuggestion.empty()) {
      composer.input.InsertString(composer.slashSuggestion);
      composer.slashSuggestion.clear();
      updateSkillSelector();
      return nullptr;
    }
    return composer.input.Update(key);
  }
  if (k == "enter") return submitComposer();

  ui::Cmd cmd = composer.input.Update(key);
  autoResizeInput();
  updateSlashSuggestion(composer, commands.get(), skillReg.get());
  updateSkillSelector();
  updateMentionState();
  return cmd;
}

ui::Cmd model::scrollByKey(const ui::KeyPressMsg& key) {
  // The viewport moves first, because the bottom test below must see the new position.
  ui::Cmd cmd = viewport.Update(key);
  // Away from the bottom the view stops following new output.
  userScrolled = !viewport.AtBottom();
  screen.clickPinActive = false;
  screen.scrollbarVisible = true;
  screen.lastScrollTime = clock->WallNow();
  ui::Cmd hide = ui::Tick(
      std::chrono::milliseconds(1500), [](base::TimePoint) { return ui::Msg(scrollbarHideMsg{}); },
      clock);
  return ui::Batch(std::move(cmd), std::move(hide));
}

// Searches from the newest item backwards and moves the first suitable one to its next display
// level.
void model::toggleNewestExpandable() {
  const int wide = width - 20;
  int found = -1;
  for (int i = static_cast<int>(items.size()) - 1; i >= 0 && found < 0; --i) {
    // Collapsed items are passed over, so for a result folded into its call the search goes on to
    // the call.
    if (isItemCollapsed(*this, i)) continue;
    const conversationItem& it = items[static_cast<size_t>(i)];
    switch (it.Kind) {
      case itemThinking:
        if (!it.Text.empty()) found = i;
        break;
      case itemTaskGroup:
        if (it.Done) found = i;
        break;
      case itemToolResult:
        if (it.Done) {
          const std::string body = stripToolMetadata(it.Text);
          const std::string_view shown = base::TrimSpace(body);
          // A result qualifies with several lines or one too wide to fit: at width 80 the limit is
          // 60, so 60 cells are passed over and 61 are taken.
          if (shown.find('\n') != std::string_view::npos || ui::Width(shown) > wide) found = i;
        }
        break;
      case itemToolCall:
        if (it.Done && toolResultIdx.contains(it.ToolID)) found = i;
        break;
      default:
        break;
    }
  }
  if (found < 0) return;
  // The item is captured by index and looked up again inside the callback, so no reference into
  // items is held across the call.
  anchoredUpdate(*this, found, [this, found] {
    conversationItem& it = items[static_cast<size_t>(found)];
    auto [level, apply] = nextDisplayLevel(it.Kind, it.DisplayLevel, displayKeyToggle);
    if (apply) {
      it.DisplayLevel = level;
      dropLevelRender(*this, found);
      if (it.Kind == itemThinking) it.deferExempt = true;
    }
    invalidateSettled();
    updateViewport();
  });
}

// Folds everything if at least one item can still be folded, and otherwise expands everything. A
// mixed state is therefore folded by the first press and expanded by the second.
void model::foldAllExpandable() {
  bool anyFolds = false;
  for (const auto& it : items) {
    if (keyExpandable(it) &&
        nextDisplayLevel(it.Kind, it.DisplayLevel, displayCollapseAll).second) {
      anyFolds = true;
      break;
    }
  }
  const displayChange change = anyFolds ? displayCollapseAll : displayExpandAll;
  for (size_t i = 0; i < items.size(); ++i) {
    conversationItem& it = items[i];
    if (!keyExpandable(it)) continue;
    auto [level, apply] = nextDisplayLevel(it.Kind, it.DisplayLevel, change);
    if (!apply) continue;
    it.DisplayLevel = level;
    dropLevelRender(*this, static_cast<int>(i));
  }
  invalidateSettled();
  updateViewport();
}

ui::Cmd model::composerUp(const ui::KeyPressMsg& key) {
  if (skillSelectorHasMatches(composer)) {
    moveSkillSelectorCursor(-1);
    return nullptr;
  }
  if (mentionHasMatches(composer.mention)) {
    moveMentionCursor(composer.mention, -1);
    return nullptr;
  }
  // The queue is taken back only into a blank composer, so a draft is not overwritten.
  if (keyBlank(composer.input.Value()) && !composer.queuedPrompt.empty()) {
    // The queued text becomes ordinary composer text: it is no longer sent by itself.
    loadHistoryEntry(composer.queuedPrompt, true);
    composer.queuedPrompt.clear();
    composer.queuedCount = 0;
    recalcViewportHeight(*this);
    return nullptr;
  }
  // RowOffset covers soft-wrapped text: on the second row of a long first line, Line is 0 but the
  // cursor can still move up.
  if (composer.input.Line() > 0 || composer.input.GetLineInfo().RowOffset > 0)
    return composer.input.Update(key);
  // Up first jumps to the start of the text; history is reached by the next press, from column 0.
  if (composer.input.Column() > 0) {
    composer.input.MoveToBegin();
    return nullptr;
  }
  std::optional<std::string> older = historyUp(composer, composer.input.Value());
  composer.slashSuggestion.clear();
  if (older) loadHistoryEntry(*older, false);
  return nullptr;
}

ui::Cmd model::composerDown(const ui::KeyPressMsg& key) {
  if (skillSelectorHasMatches(composer)) {
    moveSkillSelectorCursor(1);
    return nullptr;
  }
  if (mentionHasMatches(composer.mention)) {
    moveMentionCursor(composer.mention, 1);
    return nullptr;
  }
  const ui::LineInfo li = composer.input.GetLineInfo();
  if (composer.input.Line() < composer.input.LineCount() - 1 || li.RowOffset < li.Height - 1) {
    return composer.input.Update(key);
  }
  if (composer.input.Column() < keyRuneCount(composer.input.LineText(composer.input.Line()))) {
    composer.input.MoveToEnd();
    return nullptr;
  }
  // While sub-agents are listed, the pill takes the key here and history is not reached.
  if (!subAgentNumbers.empty()) {
    subagentPillFocused = true;
    return nullptr;
  }
  if (std::optional<std::string> newer = historyDown(composer)) {
    composer.slashSuggestion.clear();
    loadHistoryEntry(*newer, true);
  }
  // Tested after the history step, so a non-blank entry loaded just above keeps the suggestion
  // from being offered.
  if (!composer.pendingSecretSuggestion.empty() && keyBlank(composer.input.Value())) {
    composer.slashSuggestion = composer.pendingSecretSuggestion;
  }
  return nullptr;
}

// Stops background work before asking the loop to quit, so neither the scheduler nor child agents
// are left running by this path.
ui::Cmd model::quitProgram(bool recordUsageFirst) {
  stopCronScheduler();
  if (agentDirect) agentDirect->KillAllChildren();
  if (recordUsageFirst) recordUsage();
  quitting = true;
  return ui::Quit();
}

void model::appendNotice(itemKind kind, std::string text) {
  items.push_back(finishedItem(kind, std::move(text)));
  updateViewport();
  // Scrolling follows the rebuild, since the bottom is only known once the new item is in the
  // viewport.
  viewport.GotoBottom();
}

}  // namespace lumect::tui
