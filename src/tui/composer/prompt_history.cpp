#include "tui/composer/prompt_history.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/file.h"
#include "base/json.h"
#include "base/json_time.h"
#include "base/path.h"
#include "config/paths.h"
#include "tui/composer/composer_size.h"
#include "tui/model/model.h"
#include "tui/screen/layout.h"

namespace lumect::tui {

namespace {

// The history keeps every submitted text, prompts refused as likely credentials among them, so
// neither the folder nor its files are open to other local users.
constexpr mode_t kHistoryDirMode = 0700;
constexpr mode_t kHistoryFileMode = 0600;

}  // namespace

std::string promptHistoryPath(std::string_view workingDir) {
  const std::string state = config::StateDir();
  // Without a state folder the name would be relative to wherever the program runs.
  if (state.empty()) return {};
  std::string name(workingDir);
  std::replace(name.begin(), name.end(), '/', '-');
  std::replace(name.begin(), name.end(), '\\', '-');
  return base::Join(state, "history", name + ".json");
}

std::vector<promptHistoryEntry> readEntries(const std::string& path) {
  if (path.empty()) return {};
  auto data = base::ReadFile(path);
  if (!data) return {};
  auto parsed = base::Parse(*data);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<promptHistoryEntry> out;
  out.reserve(parsed->size());
  for (const auto& e : *parsed) {
    base::Decoder d(e);
    promptHistoryEntry entry;
    d.Get("text", entry.Text);
    base::GetTime(d, "timestamp", entry.Timestamp);
    // One entry that is not an entry makes the whole file unusable.
    if (!d.Finish()) return {};
    out.push_back(std::move(entry));
  }
  return out;
}

std::shared_ptr<promptHistory> newPromptHistory(std::string_view workingDir) {
  auto h = std::make_shared<promptHistory>();
  h->path = promptHistoryPath(workingDir);
  h->entries = readEntries(h->path);
  return h;
}

void promptHistory::add(const std::string& text, WallTime now) {
  if (text.empty()) return;
  if (entries.empty() || entries.back().Text != text) {
    entries.push_back({text, base::Time::InLocal(now)});
    if (entries.size() > kMaxEntries) {
      entries.erase(entries.begin(),
                    entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - kMaxEntries));
    }
    save();
  }
  browseOffset = 0;
  draft.clear();
}

void promptHistory::save() const {
  if (path.empty()) return;
  base::Json list = base::Json::array();
  for (const auto& e : entries) {
    base::Json o = base::Json::object();
    base::Put(o, "text", e.Text);
    base::PutTime(o, "timestamp", e.Timestamp);
    list.push_back(std::move(o));
  }
  const std::string dir = base::Dir(path);
  if (!base::MkdirAll(dir, kHistoryDirMode)) return;
  // A folder left by an older version may be open to everyone.
  (void)::chmod(dir.c_str(), kHistoryDirMode);
  // Written aside and renamed, so that a crash leaves the old list or the new one, never half.
  (void)base::WriteFileAtomic(path, base::Marshal(list), {.mode = kHistoryFileMode});
}

std::optional<std::string> promptHistory::up(const std::string& current) {
  const int n = static_cast<int>(entries.size());
  if (n == 0 || browseOffset >= n) return std::nullopt;
  if (browseOffset == 0) draft = current;
  ++browseOffset;
  return entries[static_cast<size_t>(n - browseOffset)].Text;
}

std::optional<std::string> promptHistory::down() {
  if (browseOffset == 0) return std::nullopt;
  --browseOffset;
  if (browseOffset == 0) return draft;
  return entries[entries.size() - static_cast<size_t>(browseOffset)].Text;
}

std::optional<std::string> historyUp(composerState& c, const std::string& current) {
  if (!c.promptHist) return std::nullopt;
  return c.promptHist->up(current);
}

std::optional<std::string> historyDown(composerState& c) {
  if (!c.promptHist) return std::nullopt;
  return c.promptHist->down();
}

void addToPromptHistory(composerState& c, WallTime now, const std::string& text) {
  if (c.promptHist) c.promptHist->add(text, now);
}

void model::loadHistoryEntry(const std::string& text, bool cursorAtEnd) {
  const std::string shown = expandLegacyHistoryPastes(text);
  composer.input.SetValue(shown);
  composer.input.SetHeight(shown.empty() ? 1
                                         : std::min(maxInputHeight(composer, width, height),
                                                    composerRowsNeeded(composer, shown)));
  recalcViewportHeight(*this);
  if (cursorAtEnd) {
    composer.input.MoveToEnd();
  } else {
    composer.input.MoveToBegin();
  }
}

std::string model::expandLegacyHistoryPastes(const std::string& text) const {
  if (text.find("[Pasted #") == std::string::npos) return text;
  // Entries written before pastes were stored expanded still hold placeholders; the user item
  // of the same text carries what they stood for.
  const auto search =
      [&text](const std::vector<conversationItem>& list) -> const conversationItem* {
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (it->Kind == itemUser && it->Text == text && !it->PastedTexts.empty()) return &*it;
    }
    return nullptr;
  };
  const conversationItem* found = search(items);
  if (!found && !activeConversation.empty()) found = search(mainItems);
  if (!found) return text;
  return expandPastePlaceholders(text, found->PastedTexts);
}

}  // namespace lumect::tui
