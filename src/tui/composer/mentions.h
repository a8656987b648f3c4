// File and profile mentions in the composer: "@path" completes project files and sends their
// contents in front of the prompt; "$name" completes sub-agent profile names. The model's side
// (the dropdown's state, its keys, the ghost text) lives with the model; what is here works on
// plain values so that it can be tested on its own.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/model/model.h"

namespace lumect::tui {

// One "@path" in a prompt: the path as written and the byte range from the "@" to its end.
struct mention {
  std::string Path;
  int Start = 0;
  int End = 0;
};

// Every "@path" of a prompt, left to right. An "@" counts at the start or after anything but an
// ASCII letter or digit (so an e-mail address is none); the path runs until white space, "@", a
// bracket, or one of , ; : ! ? ' ".
std::vector<mention> extractMentions(std::string_view text);

// The mentioned path joined to dir and cleaned, and whether the file it names lies inside dir.
// Inside is decided on real paths: a link inside the folder that leads out of it takes the
// mention out too. A path that does not exist is not inside.
std::pair<std::string, bool> resolveMentionPath(std::string_view path, std::string_view dir);

// The largest mentioned file whose content is sent.
inline constexpr long long kMentionMaxFileBytes = 200000;

struct injectedPrompt {
  std::string Text;                // the blocks, a blank line, the prompt; or the prompt alone
  std::vector<std::string> Paths;  // the mention paths that produced a block, in order
};
// The prompt with a file_context block before it for every mentioned regular file inside dir,
// each file once. Links, folders, missing and unreadable files get no block; a file over the
// limit gets a block saying so instead of its content.
injectedPrompt injectFileContents(std::string_view text, std::string_view dir);

// Whether the cursor (byte index) ends a mention that starts with trigger: going back from the
// cursor, the trigger comes before any white space and not right after a letter or digit. A
// white-space byte at the cursor means none as well. found, prefix (after the trigger, up to the
// cursor) and the trigger's byte index.
struct triggeredMention {
  bool found = false;
  std::string prefix;
  int pos = 0;
};
triggeredMention detectTriggeredMention(std::string_view text, int cursor, char trigger);

// The byte index in text of a cursor at line and column (in characters).
int cursorBytePos(std::string_view text, int line, int column);

// At most 8 candidates for the query: all in list order for an empty one; otherwise, ignoring
// case, those that begin with it and then those that contain it, each shortest first.
std::vector<std::string> filterFiles(const std::vector<std::string>& candidates,
                                     std::string_view query);

// One line of an ignore list.
struct ignoreRule {
  std::string pattern;
  bool negate = false;
  bool dirOnly = false;
  bool anchored = false;
};
// The rules of dir's .gitignore, then the built-in ones (which therefore always win).
std::vector<ignoreRule> loadGitignore(const std::string& dir);
// The rules of an ignore file's text, without the built-in ones.
std::vector<ignoreRule> parseIgnoreRules(std::string_view text);
// Whether the relative path is ignored: the last rule that matches decides.
bool isIgnored(std::string_view relPath, bool isDir, const std::vector<ignoreRule>& rules);

// The walk's bounds: folders deeper than this are not read, and it stops at this many files.
inline constexpr int kMentionMaxDepth = 6;
inline constexpr size_t kMentionMaxFiles = 5000;
// Adds the files under folder (relative to root) that the rules keep; links are skipped.
void walkDir(const std::string& root, const std::string& folder, int depth,
             const std::vector<ignoreRule>& rules, std::vector<std::string>& out);
// The project's files as relative paths, shortest first, at most kMentionMaxFiles.
std::vector<std::string> listFiles(const std::string& dir);

// The dropdown's record: the rest of the highlighted candidate after the typed prefix, as shown;
// whether it is open and has candidates; closing it (the file listing kept when asked); moving
// the highlight, which wraps.
void updateMentionGhost(mentionState& mention);
bool mentionActive(const mentionState& mention);
bool mentionHasMatches(const mentionState& mention);
void closeMention(mentionState& mention, bool keepFileCache);
void moveMentionCursor(mentionState& mention, int delta);

}  // namespace lumect::tui
