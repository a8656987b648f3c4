// The composer's submit: what becomes of the typed text. It may end the program, run as a shell
// command or a slash command, be refused as a likely credential, go to a sub-agent, wait in the
// queue while the agent works, or start a turn as a prompt.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "base/strings.h"
#include "tui/composer/mentions.h"
#include "tui/composer/prompt_history.h"
#include "tui/composer/skill_picker.h"
#include "tui/composer/slash_suggest.h"
#include "tui/model/model.h"
#include "tui/screen/layout.h"

namespace lumect::tui {

namespace internal {
std::optional<std::string_view> ModeText(std::string_view fileName);
}  // namespace internal

namespace {

constexpr std::array<std::string_view, 6> kExitWords = {"exit", "quit",  "Exit",
                                                        "Quit", "/exit", "/quit"};

bool submitIsExitWord(std::string_view text) {
  for (std::string_view w : kExitWords) {
    if (text == w) return true;
  }
  return false;
}

std::string submitModeText(std::string_view name) {
  return std::string(internal::ModeText(name).value_or(""));
}

void submitReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// One alternative per credential kind: the issuer's published fixed prefix and the run of key
// characters after it. The prefixes are matched as issued (their case is fixed) and only where no
// letter or digit comes just before, so ordinary words that hold one ("subsampling", "task-…")
// are not taken for keys; a key after punctuation or a space ("key=sk-…") still is.
//   cloud-platform access key id            AKIA + 16
//   code-hosting tokens (one family)        ghp_ gho_ ghu_ ghs_ ghr_ + 36..255
//   code-hosting fine-grained token         github_pat_ + 22..255
//   model-provider key with product infix   sk-ant- + 20 or more
//   model-provider project key              sk-proj- + 20 or more
//   model-provider secret key               sk- + 20 or more letters or digits
//   payment-service keys, live or test      sk_ pk_ rk_ then live_ or test_ + 10 or more
//   chat-workspace tokens                   xoxb- xoxp- xoxa- xoxs- + 1 or more
//   cloud API key                           AIza + 35
//   package-registry access token           npm_ + 36 or more
//   package-index upload token              pypi- + 50 or more
//   inference-service key                   gsk_ + 20 or more
//   model-hosting router key, two forms     sk-or-v1- or sk-or- + 20 or more
//   HTTP bearer credential                  Bearer, white space + 20 or more
//   model-hub access token                  hf_ + 20 or more
//   web-search service keys                 tvly- and BSA + 10 or more
const RE2& secretShapePattern() {
  static const RE2 re(
      "(?:^|[^A-Za-z0-9])(?:"
      "AKIA[A-Z0-9]{16}"
      "|gh[pousr]_[A-Za-z0-9_]{36,255}"
      "|github_pat_[A-Za-z0-9_]{22,255}"
      "|sk-ant-[A-Za-z0-9_-]{20,}"
      "|sk-proj-[A-Za-z0-9_-]{20,}"
      "|sk-[A-Za-z0-9]{20,}"
      "|[spr]k_(?:live|test)_[A-Za-z0-9]{10,}"
      "|xox[bpas]-[A-Za-z0-9-]+"
      "|AIza[A-Za-z0-9_-]{35}"
      "|npm_[A-Za-z0-9]{36,}"
      "|pypi-[A-Za-z0-9]{50,}"
      "|gsk_[A-Za-z0-9]{20,}"
      "|(?:sk-or-v1-|sk-or-)[A-Za-z0-9_-]{20,}"
      "|(?i:bearer)\\s+[A-Za-z0-9._-]{20,}"
      "|hf_[A-Za-z0-9]{20,}"
      "|tvly-[A-Za-z0-9]{10,}"
      "|BSA[A-Za-z0-9]{10,})");
  return re;
}

constexpr std::string_view kBlockedNotice =
    "\x1b[1mBlocked\x1b[22m — your prompt likely has an API key or token. We discourage sending "
    "them as input for security and safety. Use \x1b[1m/lumect-secrets\x1b[22m to configure "
    "secrets for this project. At your own risk, you can /bypass-secrets on this session.";

}  // namespace

bool looksLikeSecret(std::string_view text) {
  return RE2::PartialMatch(text, secretShapePattern());
}

std::string planModeBlock() {
  return submitModeText("plan_mode.md");
}

std::string exploreModeBlock(bool webEnabled) {
  std::string out = submitModeText("explore_mode.md");
  if (webEnabled) out += submitModeText("explore_web.md");
  out += "Available tools: ";
  out += webEnabled ? "read_file, glob, grep, shell, web_search, web_fetch, delegate, think"
                    : "read_file, glob, grep, shell, delegate, think";
  out += submitModeText("explore_rules.md");
  return out;
}

std::string model::promptText(std::string_view text) const {
  if (planMode) return planModeBlock() + "\n\n" + std::string(text);
  if (exploreMode) return exploreModeBlock(webEnabled) + "\n\n" + std::string(text);
  return std::string(text);
}

ui::Cmd model::submitComposer() {
  if (skillSelectorExactMatch(composer)) {
    closeSkillSelector();
  } else if (skillSelectorHasMatches(composer)) {
    return acceptSkillSelection();
  }
  if (mentionHasMatches(composer.mention)) return acceptMention();
  clearTerminalUrgent();

  const std::string typed(base::TrimSpace(composer.input.Value()));
  if (typed.empty()) return nullptr;

  if (submitIsExitWord(typed)) {
    if (!activeConversation.empty()) {
      composer.input.Reset();
      autoResizeInput();
      switchToConversation("");
      return nullptr;
    }
    if (busy) {
      appendNotice(itemError,
                   "Cannot exit while the agent is running. Cancel first (Ctrl+C) or wait.");
      return nullptr;
    }
    return quitProgram(true);
  }

  // The transcript shows the text as typed; everything past here works on the expanded text.
  std::map<std::string, std::string> pasted = std::move(composer.pastedTexts);
  composer.pastedTexts.clear();
  std::string text = typed;
  for (const auto& [placeholder, content] : pasted) submitReplaceAll(text, placeholder, content);

  std::map<int, imageAttachment> images = std::move(composer.imageAttachments);
  composer.imageAttachments.clear();

  composer.softCancelText = text;
  composer.input.Reset();
  composer.input.SetHeight(1);
  autoResizeInput();

  // A prompt refused as a likely credential is not kept in the prompt history either.
  const bool refused = !text.starts_with("!") && !text.starts_with("/") &&
                       !composer.secretChecksBypassed && looksLikeSecret(text);
  if (!refused) addToPromptHistory(composer, clock->WallNow(), text);

  if (text.starts_with("!")) {
    // Its output joins the history, which a resumed session's loading would replace.
    if (needsResumeLoad) {
      composer.queuedPrompt =
          composer.queuedPrompt.empty() ? text : composer.queuedPrompt + "\n" + text;
      ++composer.queuedCount;
      recalcViewportHeight(*this);
      return nullptr;
    }
    leaveSubagentView();
    return fireShellPrefix(text);
  }

  if (text.starts_with("/")) {
    const std::string name = text.substr(1, text.find(' ') - 1);
    if (!name.empty()) recordSlashUse(composer, name);
    ui::Cmd cmd;
    if (handleSlashCommand(text, cmd)) return cmd;
    // An unknown slash text goes on as a prompt, unchecked.
  } else if (refused) {
    appendNotice(itemError, std::string(kBlockedNotice));
    composer.slashSuggestion = "/lumect-secrets";
    composer.pendingSecretSuggestion = "/lumect-secrets";
    return nullptr;
  }

  if (!activeConversation.empty()) {
    const subagentDelivery d = sendMessageToSubagent(activeConversation, text);
    if (d.delivered) appendUserToActiveConversation(text, d.restarted);
    updateViewport();
    viewport.GotoBottom();
    if (d.delivered && d.restarted) return continueListening({spinner.Tick()});
    return nullptr;
  }

  // A resumed history still loading would be overwritten by a turn started now.
  if (busy || compacting || drainingCancelled || needsResumeLoad) {
    composer.queuedPrompt =
        composer.queuedPrompt.empty() ? text : composer.queuedPrompt + "\n" + text;
    ++composer.queuedCount;
    recalcViewportHeight(*this);
    return nullptr;
  }

  const std::string prompt = injectFileContents(text, workingDir);
  std::vector<provider::ContentPart> parts;
  if (!images.empty()) parts = buildMultimodalParts(prompt, images);

  conversationItem user;
  user.Kind = itemUser;
  user.Text = typed;
  user.Done = true;
  user.ParentIdx = -1;
  user.PastedTexts = std::move(pasted);
  items.push_back(std::move(user));

  startTurnLifecycle();
  userScrolled = false;
  turnChars = 0;
  turnModelChar = 0;
  turnCostUSD = 0;
  turnCacheReadTokens = 0;
  turnCacheWriteTokens = 0;
  turnStart = clock->WallNow();
  closeMention(composer.mention, true);
  composer.pendingSecretSuggestion.clear();

  auto [turnCtx, turnCancel] = base::WithCancel(base::Context::Background());
  ctx = std::move(turnCtx);
  cancel = std::move(turnCancel);

  const std::string sent = promptText(prompt);
  if (agentSession) {
    if (!parts.empty()) {
      agentSession->PromptWithParts(ctx, sent, parts);
    } else {
      agentSession->Prompt(ctx, sent);
    }
  }
  updateViewport();
  return continueListening({spinner.Tick()});
}

}  // namespace lumect::tui
