// "/fork" in the main conversation: a full-screen list of the user turns that ended cleanly. The
// chosen turn becomes a new stored session holding the conversation up to its end; the current
// session, the files and the git state stay as they are.
#include "tui/pickers/fork_turns.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/space_rune.h"
#include "base/utf8.h"
#include "session/session.h"
#include "tui/pickers/fork_turns.h"
#include "tui/screen/layout.h"
#include "tui/transcript/items_store.h"
#include "tui/transcript/transcript_text.h"
#include "ui/style.h"
#include "ui/text.h"

namespace lumect::tui {

namespace {

// forkTurns leaves a user message that begins with exactly this text, blank line included, out of
// its turn boundaries. If the text stopped matching the stored summary, that message would take
// the place of a prompt and pair the later items with the wrong messages.
constexpr std::string_view kCompactionSummaryPrefix =
    "Here is a summary of our conversation so far:\n\n";
constexpr std::string_view kRemoteForkError = "Forking by turn is unavailable for remote sessions.";

// Such a note is a system item on screen, yet forkTurns pairs it with a user message of its own in
// the agent history.
bool isBtwNote(const conversationItem& it) {
  return it.Kind == itemSystem && it.Text.starts_with("btw: ");
}
// A parent index of zero or more marks an item nested under another, such as a sub-agent's prompt,
// which has no user message in the main history.
bool isTopLevelUser(const conversationItem& it) {
  return it.Kind == itemUser && it.ParentIdx < 0;
}

// The first n characters of text (an invalid byte counting as one).
std::string_view forkPrefixRunes(std::string_view text, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at < text.size(); ++i) {
    // At least one byte is taken per step, so an undecodable byte cannot stall the loop. For "aéb"
    // and n = 2 the steps are 1 and 2 bytes, which gives "aé".
    at += static_cast<size_t>(std::max(base::DecodeRune(text.substr(at)).size, 1));
  }
  return text.substr(0, at);
}

// Walks the agent messages once, telling at each turn's end whether the history so far is a
// closed tool-call history. A call without an id, an id given twice, or a tool message answering
// no open call spoils every later prefix too.
class toolHistoryWalk {
 public:
  // The messages are held by reference and must outlive the walk.
  explicit toolHistoryWalk(const std::vector<provider::Message>& messages) : messages_(messages) {}
  // The ends passed must not fall from call to call: next_ moves forward only, so a smaller end
  // would be judged by messages that lie beyond it.
  bool closedUpTo(size_t end) {
    for (; next_ < end && next_ < messages_.size(); ++next_) step(messages_[next_]);
    return !broken_ && open_.empty();
  }

 private:
  void step(const provider::Message& m) {
    if (m.ToolCalls) {
      for (const auto& c : *m.ToolCalls) {
        if (c.ID.empty() || !seen_.insert(c.ID).second) broken_ = true;
        open_.insert(c.ID);
      }
    }
    if (m.Role == provider::kRoleTool && !m.ToolCallID.empty()) {
      // Nothing to erase means that the result came before its call, or that the call was already
      // answered.
      if (open_.erase(m.ToolCallID) == 0) broken_ = true;
    }
  }
  const std::vector<provider::Message>& messages_;
  size_t next_ = 0;
  // Ids stay here after their call is answered, which is how a reuse is noticed once open_ has let
  // go of the id.
  std::set<std::string> seen_;
  std::set<std::string> open_;
  bool broken_ = false;
};

// The seven lines are the five above the list and the two below it in renderForkTurn, so the two
// must change together. A height of 24 gives 17 rows; 8 or less gives one.
int forkVisibleRows(int height) {
  return std::max(height - 7, 1);
}

base::Status plainForkSave(session::Session& s) {
  return session::Store::Default().Save(s);
}

}  // namespace

// The selector is closed before any work is done, so a refused or failed fork leaves it closed as
// well, with the outcome told in the transcript.
void model::createSelectedFork() {
  if (!sess) {
    pickers.forkTurn = forkTurnState{};
    appendForkStatus(itemError, std::string(kRemoteForkError));
    return;
  }
  forkTurnState st = std::move(pickers.forkTurn);
  pickers.forkTurn = forkTurnState{};
  // An empty list or a cursor outside it ends here without a notice.
  if (st.Cursor < 0 || st.Cursor >= static_cast<int>(st.Turns.size())) return;
  const forkTurn& turn = st.Turns[static_cast<size_t>(st.Cursor)];

  // Both ends are exclusive counts into the lists copied when the selector opened. With two
  // messages per turn, turn 2 has messageEnd 4 and takes messages 0 to 3. The min keeps the
  // iterators below inside the lists.
  const size_t messageEnd = std::min(static_cast<size_t>(turn.messageEnd), st.Messages.size());
  const size_t itemEnd = std::min(static_cast<size_t>(turn.itemEnd), st.Items.size());
  const std::vector<provider::Message> messages(
      st.Messages.begin(), st.Messages.begin() + static_cast<std::ptrdiff_t>(messageEnd));
  const std::vector<conversationItem> items(
      st.Items.begin(), st.Items.begin() + static_cast<std::ptrdiff_t>(itemEnd));

  session::Session parent;
  {
    // The agent's save hooks write the record from its own task.
    if (!saveState) saveState = std::make_shared<sessionSaveState>();
    // The lock covers just the copy; building the fork and writing it to disk happen after its
    // release.
    std::lock_guard lock(saveState->mu);
    parent = *sess;
  }
  // The turn's own number is passed rather than its row, as the two differ once a turn has been
  // skipped.
  session::Session fork = session::NewConversationFork(
      parent, messages, base::RawJson(marshalItems(items)), turn.turnNumber);
  fork.Summary = forkSummary(turn.label);
  const base::Status saved = st.Save ? st.Save(fork) : plainForkSave(fork);
  if (!saved) {
    appendForkStatus(itemError, "Fork failed: " + saved.error().Text());
    return;
  }
  appendForkStatus(itemSystem, fmt::format("Forked through turn {} into session {}. Files and git "
                                           "state were not rolled back.\n  lumect --resume {}",
                                           fork.ForkedThroughTurn, fork.ID, fork.ID));
}

// A blank is held back until the next visible character arrives. Leading white space never sets it
// because out is still empty, and trailing white space is dropped because nothing follows to write
// it out.
std::string forkTurnLabel(std::string_view prompt) {
  std::string out;
  bool pendingBlank = false;
  for (size_t at = 0; at < prompt.size();) {
    const base::DecodedRune r = base::DecodeRune(prompt.substr(at));
    const size_t size = static_cast<size_t>(std::max(r.size, 1));
    if (base::IsSpaceRune(r.rune) && r.size > 0) {
      pendingBlank = !out.empty();
    } else {
      if (pendingBlank) out += ' ';
      pendingBlank = false;
      // The original bytes are copied, not the decoded character, so control and invalid bytes
      // survive here; renderForkTurn sanitizes them when drawing.
      out.append(prompt.substr(at, size));
    }
    at += size;
  }
  return out.empty() ? "(empty prompt)" : out;
}

std::string forkSummary(std::string_view label) {
  if (base::RuneCount(label) <= 80) return std::string(label);
  return std::string(forkPrefixRunes(label, 79)) + "…";
}

// Pairs the transcript with the agent history by order, not by comparing texts: the first prompt
// or note takes the first boundary, the next one the second, and so on.
std::vector<forkTurn> forkTurns(const std::vector<conversationItem>& items,
                                const std::vector<provider::Message>& messages) {
  std::vector<size_t> bounds;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& msg = messages[i];
    if (msg.Role == provider::kRoleUser && !msg.Content.starts_with(kCompactionSummaryPrefix)) {
      bounds.push_back(i);
    }
  }
  const size_t k = bounds.size();
  toolHistoryWalk history(messages);
  std::vector<forkTurn> out;
  // m counts the boundaries used and n the prompts seen. They part at a note: prompt, note, prompt
  // gives the last one number 2 but boundary index 2, the third.
  size_t m = 0;
  int n = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const conversationItem& it = items[i];
    if (isBtwNote(it)) {
      if (m < k) ++m;
      continue;
    }
    if (!isTopLevelUser(it) || m >= k) continue;
    const size_t messageEnd = m + 1 < k ? bounds[m + 1] : messages.size();
    size_t itemEnd = items.size();
    // A note ends the stretch too, so a fork through the turn before it leaves the note out, just
    // as messageEnd leaves out its message.
    for (size_t j = i + 1; j < items.size(); ++j) {
      if (isTopLevelUser(items[j]) || isBtwNote(items[j])) {
        itemEnd = j;
        break;
      }
    }
    // Counted before the turn is judged, so a rejected turn still uses up its number.
    ++n;
    bool answered = false;
    for (size_t j = bounds[m] + 1; j < messageEnd; ++j) {
      if (messages[j].Role == provider::kRoleAssistant) {
        answered = true;
        break;
      }
    }
    // messageEnd grows with m, which meets the rising order closedUpTo needs and lets one walk
    // serve the whole list.
    if (history.closedUpTo(messageEnd) && answered) {
      out.push_back(forkTurn{.turnNumber = n,
                             .itemIndex = static_cast<int>(i),
                             .itemEnd = static_cast<int>(itemEnd),
                             .messageEnd = static_cast<int>(messageEnd),
                             .label = forkTurnLabel(it.Text)});
    }
    ++m;
  }
  return out;
}

void model::appendForkStatus(itemKind kind, std::string text) {
  appendNotice(kind, std::move(text));
}

void model::openForkTurnSelector() {
  if (!sess) {
    appendForkStatus(itemError, std::string(kRemoteForkError));
    return;
  }
  std::vector<provider::Message> messages;
  // Without an agent session the history stays empty, no turn is found and the notice below is
  // shown.
  if (agentSession) messages = agentSession->Messages();
  // While another conversation is active, the main transcript is taken from mainItems, since the
  // agent messages must be paired with the items they belong to.
  const std::vector<conversationItem>& transcript =
      !activeConversation.empty() && !mainItems.empty() ? mainItems : items;
  auto turns = forkTurns(transcript, messages);
  if (turns.empty()) {
    appendForkStatus(itemError, "No completed user turns to fork.");
    return;
  }
  pickers.forkTurn = forkTurnState{};
  pickers.forkTurn.Active = true;
  pickers.forkTurn.Cursor = static_cast<int>(turns.size()) - 1;
  pickers.forkTurn.Turns = std::move(turns);
  // Items and messages are copied now, so the turn ends stay valid while the live conversation
  // grows behind the selector.
  pickers.forkTurn.Items = transcript;
  pickers.forkTurn.Messages = std::move(messages);
  pickers.forkTurn.Save = plainForkSave;
  // Scroll is still 0 and the cursor is on the newest turn, so this brings that turn into view:
  // three turns and one visible row give a scroll of 2.
  clampForkTurn(pickers.forkTurn, height);
}

void clampForkTurn(forkTurnState& st, int height) {
  if (st.Turns.empty()) {
    st.Cursor = 0;
    st.Scroll = 0;
    return;
  }
  st.Cursor = std::clamp(st.Cursor, 0, static_cast<int>(st.Turns.size()) - 1);
  const int visible = forkVisibleRows(height);
  // Scroll moves just as far as the cursor requires. A taller screen alone does not lower it; the
  // earlier rows return when the cursor moves up past the first one shown.
  if (st.Cursor < st.Scroll) st.Scroll = st.Cursor;
  if (st.Cursor >= st.Scroll + visible) st.Scroll = st.Cursor - visible + 1;
}

forkTurnKeyResult handleForkTurnKey(forkTurnState& st, int height, const ui::Msg& msg) {
  const auto* press = msg.As<ui::KeyPressMsg>();
  if (!press) return forkTurnKeyResult::none;
  const std::string k = press->String();
  if (k == "down" || k == "j") {
    ++st.Cursor;
    clampForkTurn(st, height);
  } else if (k == "up" || k == "k") {
    --st.Cursor;
    clampForkTurn(st, height);
  } else if (k == "esc" || k == "ctrl+c") {
    // The reset closes the selector and also drops the copied items and messages.
    st = forkTurnState{};
  } else if (k == "enter") {
    return forkTurnKeyResult::fork;
  }
  return forkTurnKeyResult::none;
}

std::string renderForkTurn(const forkTurnState& st, int width, int height,
                           const theme::Theme& theme) {
  std::vector<std::string> lines = {
      "", "  Fork conversation from turn", "",
      theme.Dim.Render("  Creates a new conversation only; files and git state are not rolled "
                       "back."),
      ""};
  const int visible = forkVisibleRows(height);
  const int count = static_cast<int>(st.Turns.size());
  for (int i = std::max(st.Scroll, 0); i < count && i < st.Scroll + visible; ++i) {
    const forkTurn& t = st.Turns[static_cast<size_t>(i)];
    // The prompt as typed or pasted: shown inert, never obeyed.
    std::string label = ui::Sanitize(t.label);
    // The cut is measured on the sanitized text. A width of 20 allows 10 characters, so a longer
    // label keeps 9 and gains "…". At a width of 10 or less the label is left whole, which also
    // keeps width - 11 from going negative before the cast.
    if (width > 10 && base::RuneCount(label) > static_cast<size_t>(width - 10)) {
      label = std::string(forkPrefixRunes(label, static_cast<size_t>(width - 11))) + "…";
    }
    const bool current = i == st.Cursor;
    const std::string row =
        fmt::format("{}Turn {} · {}", current ? "❯ " : "  ", t.turnNumber, label);
    lines.push_back(current ? ui::Style().Foreground("75").Render(row) : theme.Dim.Render(row));
  }
  while (static_cast<int>(lines.size()) < height - 2) lines.emplace_back();
  std::string rule;
  // The character takes several bytes in UTF-8, so it is appended as a string, once per column.
  for (int i = 0; i < width; ++i) rule += "─";
  lines.push_back(theme.Border.Render(rule));
  lines.push_back(theme.Dim.Render(" Enter to create fork · Esc to cancel · ↑/↓ to select"));
  return transcript::joinLines(lines);
}

}  // namespace lumect::tui
