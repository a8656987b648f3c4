/*
 * Finds "@" and "$" words in the prompt, offers completions for them and puts the contents of
 * mentioned files in front of a prompt. While typing, updateMentionState locates the word at the
 * cursor, fills the match list from a cached file listing or from the profiles, and derives the
 * ghost text; acceptMention later checks that this state still fits the cursor before it edits the
 * input. For sending, injectFileContents extracts the mentions afresh from the text, independent
 * of the dropdown. Positions are byte offsets, so the input's line and column go through
 * cursorBytePos first.
 */
#include "tui/composer/mentions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>

#include "base/file.h"
#include "base/glob.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "tools/registry.h"
#include "tui/model/model.h"
#include "tui/screen/layout.h"
#include "ui/text.h"

namespace lumect::tui {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMentionCandidates = 8;
// Typing a mention refreshes the list on each edit, so the file tree is walked again only once the
// cached listing is older than this.
constexpr auto kMentionCacheAge = 10s;
// Lines of an ignore file longer than this are not rules anyone wrote by hand.
constexpr size_t kIgnoreLineMax = 64 * 1024;
constexpr size_t kIgnoreFileMax = 16 * 1024 * 1024;

// A trigger right after a letter or digit is not a mention, which keeps "me@host" out.
bool mentionAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool mentionSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The white space that ends a word being typed at the cursor.
bool mentionBreak(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Dots, slashes and dashes are absent because paths contain them. With "@a.txt, then" the comma
// ends the path and leaves "a.txt".
bool mentionPathEnds(char c) {
  switch (c) {
    case '@':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '<':
    case '>':
    case ',':
    case ';':
    case ':':
    case '!':
    case '?':
    case '\'':
    case '"':
      return true;
    default:
      return mentionSpace(c);
  }
}

// Every link resolved; empty when the path does not exist.
std::string mentionRealPath(const std::string& p) {
  // With a null buffer realpath allocates the result, which is why it is freed below.
  char* real = ::realpath(p.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string out = real;
  ::free(real);
  return out;
}

// The file's block, or nothing when it gets none. real is the checked real path: opening it
// rather than the path as written means no link can swap in another file on the way.
std::optional<std::string> mentionBlock(const std::string& written, const std::string& lexical,
                                        const std::string& real) {
  struct stat st {};
  // The path as written must not itself be a link or a folder. lstat looks at the link and not at
  // its target.
  if (::lstat(lexical.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  // Non-blocking, so that a named pipe cannot stall the interface; only regular files are read.
  const int fd = ::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  // st is filled again from the open descriptor, so the kind and size tested here belong to the
  // very file that is read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // The block carries the path as the user typed it, quoted, so it can be matched with the
    // mention that stays in the prompt.
    std::string head = "<file_context path=" + base::Quote(written) + ">\n";
    if (st.st_size > kMentionMaxFileBytes) {
      // A file over the limit still gets a block, holding a note in place of the content; one of
      // exactly the limit is read in full.
      out = head + "(File too large: " + std::to_string(st.st_size) + " bytes, max " +
            std::to_string(kMentionMaxFileBytes) + " bytes)\n</file_context>";
    } else if (auto body = base::ReadAll(fd, real, static_cast<size_t>(kMentionMaxFileBytes))) {
      out = head + *body + "\n</file_context>";
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::vector<mention> extractMentions(std::string_view text) {
  std::vector<mention> out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '@' || (i > 0 && mentionAlnum(text[i - 1]))) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && !mentionPathEnds(text[j])) ++j;
    if (j == i + 1) {
      ++i;
      continue;
    }
    // The offsets cover the "@" and stop before the character that ended the path: "hi @a.c, ok"
    // gives "a.c" with 3 and 7.
    out.push_back(
        {std::string(text.substr(i + 1, j - i - 1)), static_cast<int>(i), static_cast<int>(j)});
    // The scan goes on at the ending character. In "@a@b" that is the second "@", which follows a
    // letter, so "@a" is the one mention found.
    i = j;
  }
  return out;
}

// Returns the absolute path and whether it lies within dir. A missing file, an empty dir and a
// path that leads out of dir all give false.
std::pair<std::string, bool> resolveMentionPath(std::string_view path, std::string_view dir) {
  if (dir.empty()) return {std::string(path), false};
  const std::string wd = base::Clean(dir);
  std::string resolved = base::IsAbs(path) ? base::Clean(path) : base::Join(wd, path);
  const std::string realDir = mentionRealPath(wd);
  const std::string real = mentionRealPath(resolved);
  // Both sides are compared with their links resolved. Otherwise a dir that is reached through a
  // link would not contain its own files, and a link inside dir could point elsewhere unnoticed.
  const bool inside = !realDir.empty() && !real.empty() && base::IsWithin(realDir, real);
  return {std::move(resolved), inside};
}

injectedPrompt injectFileContents(std::string_view text, std::string_view dir) {
  injectedPrompt r;
  std::set<std::string> seen;
  std::string blocks;
  for (const mention& m : extractMentions(text)) {
    auto [resolved, inside] = resolveMentionPath(m.Path, dir);
    // A file mentioned twice is given once. seen holds the resolved path, so an absolute and a
    // relative spelling can fall together.
    if (!inside || !seen.insert(resolved).second) continue;
    // Checked again on the real path: the one that is opened.
    const std::string real = mentionRealPath(resolved);
    if (real.empty()) continue;
    std::optional<std::string> block = mentionBlock(m.Path, resolved, real);
    if (!block) continue;
    if (!blocks.empty()) blocks += "\n\n";
    blocks += *block;
    // Lists just the mentions that got a block, including those whose block says the file is too
    // large.
    r.Paths.push_back(m.Path);
  }
  // The blocks go in front and the text follows unchanged, with its mentions still in it.
  r.Text = blocks.empty() ? std::string(text) : blocks + "\n\n" + std::string(text);
  return r;
}

// Looks back from the cursor for the trigger that starts the current word. In "see @src/ma" with
// the cursor at 11, the "@" is at 4 and the prefix is the 6 bytes "src/ma". Only white space
// breaks the word here, so a prefix may hold characters at which extractMentions would stop.
triggeredMention detectTriggeredMention(std::string_view text, int cursor, char trigger) {
  const int p = std::min(cursor, static_cast<int>(text.size()));
  if (p <= 0) return {};
  // Not while the cursor sits before white space inside the text: the word there is finished.
  if (p < static_cast<int>(text.size()) && mentionBreak(text[static_cast<size_t>(p)])) return {};
  for (int i = p - 1; i >= 0; --i) {
    const char c = text[static_cast<size_t>(i)];
    if (c == trigger) {
      // The nearest trigger decides: when it follows a letter or digit the search ends, and an
      // earlier one is not tried.
      if (i > 0 && mentionAlnum(text[static_cast<size_t>(i - 1)])) return {};
      return {true,
              std::string(text.substr(static_cast<size_t>(i) + 1, static_cast<size_t>(p - i - 1))),
              i};
    }
    if (mentionBreak(c)) return {};
  }
  return {};
}

int cursorBytePos(std::string_view text, int line, int column) {
  size_t start = 0;
  for (int l = 0; l < line; ++l) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return static_cast<int>(text.size());
    start = nl + 1;
  }
  size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  size_t i = start;
  for (int c = 0; c < column && i < end; ++c) {
    // Steps over the first byte of a character; the bytes of the form 10xxxxxx that follow belong
    // to the same one.
    ++i;
    while (i < end && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return static_cast<int>(i);
}

// Matches without regard to ASCII case. Names that begin with the query come first, then those
// that contain it elsewhere, shorter ones first within both groups. An empty query takes the first
// candidates in the order given.
std::vector<std::string> filterFiles(const std::vector<std::string>& candidates,
                                     std::string_view query) {
  if (query.empty()) {
    const size_t n = std::min(candidates.size(), kMentionCandidates);
    return {candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n)};
  }
  const std::string q = base::AsciiLower(query);
  std::vector<std::string> starts, contains;
  for (const auto& c : candidates) {
    const std::string lc = base::AsciiLower(c);
    if (lc.starts_with(q)) {
      starts.push_back(c);
    } else if (lc.find(q) != std::string::npos) {
      contains.push_back(c);
    }
  }
  const auto shorter = [](const std::string& a, const std::string& b) {
    return a.size() < b.size();
  };
  // A stable sort keeps names of equal length in the candidates' order, so the list does not jump
  // about between keystrokes.
  std::stable_sort(starts.begin(), starts.end(), shorter);
  std::stable_sort(contains.begin(), contains.end(), shorter);
  for (auto& c : contains) {
    if (starts.size() >= kMentionCandidates) break;
    starts.push_back(std::move(c));
  }
  if (starts.size() > kMentionCandidates) starts.resize(kMentionCandidates);
  return starts;
}

// Order matters here: "!" is taken off first, then the trailing slash, and only then does a slash
// anchor the rule. So "build/" matches a folder of that name at any depth, while "!/docs/" becomes
// a negated, folder-only, anchored rule for "docs".
std::vector<ignoreRule> parseIgnoreRules(std::string_view text) {
  std::vector<ignoreRule> rules;
  for (const std::string_view raw : base::SplitLines(text)) {
    if (raw.size() > kIgnoreLineMax) continue;
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    ignoreRule r;
    if (line.front() == '!') {
      r.negate = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      r.dirOnly = true;
      line.remove_suffix(1);
    }
    if (line.find('/') != std::string_view::npos) {
      r.anchored = true;
      if (line.front() == '/') line.remove_prefix(1);
    }
    r.pattern = std::string(line);
    rules.push_back(std::move(r));
  }
  return rules;
}

std::vector<ignoreRule> loadGitignore(const std::string& dir) {
  std::vector<ignoreRule> rules;
  // A missing or unreadable file is no error: the built-in rules below then stand alone.
  if (auto text = base::ReadRegularFile(base::Join(dir, ".gitignore"), kIgnoreFileMax)) {
    rules = parseIgnoreRules(*text);
  }
  // After the project's rules, so that no negation there brings these back.
  rules.push_back({"node_modules", false, true, false});
  rules.push_back({".git", false, true, false});
  rules.push_back({"__pycache__", false, true, false});
  rules.push_back({".DS_Store", false, false, false});
  rules.push_back({"*.pyc", false, false, false});
  rules.push_back({".env", false, false, false});
  return rules;
}

// The last matching rule wins, so later rules override earlier ones. An anchored pattern is
// matched against the whole relative path, any other against the last component alone: "*.pyc"
// also covers "a/b/x.pyc".
bool isIgnored(std::string_view relPath, bool isDir, const std::vector<ignoreRule>& rules) {
  const std::string base = base::Base(relPath);
  bool ignored = false;
  for (const auto& r : rules) {
    if (r.dirOnly && !isDir) continue;
    // A malformed pattern is no rule at all.
    if (base::GlobMatch(r.pattern, r.anchored ? relPath : std::string_view(base)).value_or(false)) {
      ignored = !r.negate;
    }
  }
  return ignored;
}

// Collects paths relative to root, depth first. The depth and count limits bound the walk, and a
// folder that cannot be opened is passed over.
void walkDir(const std::string& root, const std::string& folder, int depth,
             const std::vector<ignoreRule>& rules, std::vector<std::string>& out) {
  if (depth > kMentionMaxDepth || out.size() >= kMentionMaxFiles) return;
  const std::string abs = folder.empty() ? root : base::Join(root, folder);
  DIR* d = ::opendir(abs.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order. Sorting makes the result repeatable, which matters most when the
  // file limit cuts the walk short. The directory is already closed here, so recursion does not
  // pile up open handles.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (out.size() >= kMentionMaxFiles) return;
    if (name == ".git") continue;
    struct stat st {};
    // Links are left out, which keeps the walk from going round in a loop and matches
    // mentionBlock, which gives a link no block.
    if (::lstat((abs + "/" + name).c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    const std::string rel = folder.empty() ? name : folder + "/" + name;
    const bool isDir = S_ISDIR(st.st_mode);
    // An ignored folder is not entered, so a negated rule for something inside it has no effect.
    if (isIgnored(rel, isDir, rules)) continue;
    if (isDir) {
      walkDir(root, rel, depth + 1, rules, out);
    } else {
      out.push_back(rel);
    }
  }
}

std::vector<std::string> listFiles(const std::string& dir) {
  if (dir.empty()) return {};
  std::vector<std::string> files;
  walkDir(dir, "", 0, loadGitignore(dir), files);
  // Shorter paths come first, and filterFiles relies on that for an empty query, where it just
  // takes the front of the list.
  std::stable_sort(files.begin(), files.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  if (files.size() > kMentionMaxFiles) files.resize(kMentionMaxFiles);
  return files;
}

// The model's side: the dropdown follows every edit of the composer.

void model::updateMentionState() {
  const std::string text = composer.input.Value();
  const int p = cursorBytePos(text, composer.input.Line(), composer.input.Column());
  // "$" is tried before "@", so when both would match at the cursor the profiles are offered.
  triggeredMention d = detectTriggeredMention(text, p, '$');
  const bool profile = d.found;
  if (!profile) d = detectTriggeredMention(text, p, '@');
  if (!d.found) {
    // The file cache is kept, since the user may start another mention within seconds.
    closeMention(composer.mention, true);
    return;
  }
  if (!profile) {
    const base::TimePoint now = clock->Now();
    // The listing is made anew for another folder, when there is none yet (the default time marks
    // that), or when it is more than ten seconds old.
    if (composer.mention.CacheDir != workingDir ||
        composer.mention.CacheTime == base::TimePoint{} ||
        now - composer.mention.CacheTime > kMentionCacheAge) {
      composer.mention.FileCache = listFiles(workingDir);
      composer.mention.CacheDir = workingDir;
      composer.mention.CacheTime = now;
    }
  }
  composer.mention.Active = true;
  composer.mention.Profile = profile;
  composer.mention.Prefix = std::move(d.prefix);
  composer.mention.AtPos = d.pos;
  if (profile) {
    // Profiles added to the configuration while the session runs are offered at once.
    if (toolRegistry) {
      if (auto cfg = toolRegistry->RuntimeConfig()) SetSubagentProfiles(cfg->SubagentProfiles);
    }
    composer.mention.Matches = filterFiles(composer.mention.Profiles, composer.mention.Prefix);
  } else {
    composer.mention.Matches = filterFiles(composer.mention.FileCache, composer.mention.Prefix);
  }
  composer.mention.MaxResults = static_cast<int>(kMentionCandidates);
  // An edit can shorten the list under the highlighted row; the cursor then returns to the top.
  // This has to precede the ghost text, which is taken from that row.
  if (composer.mention.Cursor >= static_cast<int>(composer.mention.Matches.size()))
    composer.mention.Cursor = 0;
  updateMentionGhost(composer.mention);
}

void updateMentionGhost(mentionState& mention) {
  mention.GhostText.clear();
  if (!mention.Active || mention.Matches.empty()) return;
  const int n = static_cast<int>(mention.Matches.size());
  if (mention.Cursor < 0 || mention.Cursor >= n) return;
  const std::string& cand = mention.Matches[static_cast<size_t>(mention.Cursor)];
  // Ghost text continues what was typed, so it needs a candidate that starts with the prefix:
  // "rea" and README.md leave "DME.md". A match in the middle of a name has none.
  if (cand.size() > mention.Prefix.size() &&
      base::AsciiLower(cand).starts_with(base::AsciiLower(mention.Prefix))) {
    mention.GhostText = mentionShown(std::string_view(cand).substr(mention.Prefix.size()));
  }
}

bool mentionActive(const mentionState& mention) {
  return mention.Active;
}

bool mentionHasMatches(const mentionState& mention) {
  return mention.Active && !mention.Matches.empty();
}

void closeMention(mentionState& mention, bool keepFileCache) {
  mention.Active = false;
  mention.Profile = false;
  mention.Prefix.clear();
  mention.AtPos = 0;
  mention.Matches.clear();
  mention.Cursor = 0;
  mention.GhostText.clear();
  // Clearing the time as well forces a new listing at the next "@".
  if (!keepFileCache) {
    mention.FileCache.clear();
    mention.CacheDir.clear();
    mention.CacheTime = {};
  }
}

void moveMentionCursor(mentionState& mention, int delta) {
  const int n = std::min(static_cast<int>(mention.Matches.size()), mention.MaxResults);
  if (n <= 0) return;
  // Wraps at both ends. In C++ the remainder of a negative number is negative, hence the added n:
  // with 3 rows, going up from 0 gives -1, then 2.
  mention.Cursor = ((mention.Cursor + delta) % n + n) % n;
  updateMentionGhost(mention);
}

ui::Cmd model::acceptMention() {
  if (!mentionHasMatches(composer.mention)) return nullptr;
  const std::string text = composer.input.Value();
  const int p = cursorBytePos(text, composer.input.Line(), composer.input.Column());
  // The cursor may have moved without an edit since the list was made: then the list is made
  // anew for where it is now, and nothing is inserted on this key.
  const triggeredMention d = detectTriggeredMention(text, p, composer.mention.Profile ? '$' : '@');
  if (!d.found || d.prefix != composer.mention.Prefix || d.pos != composer.mention.AtPos) {
    updateMentionState();
    return nullptr;
  }
  const int cur =
      std::clamp(composer.mention.Cursor, 0, static_cast<int>(composer.mention.Matches.size()) - 1);
  const std::string cand = composer.mention.Matches[static_cast<size_t>(cur)];
  // A reference into the state that closeMention clears, so closing has to wait until the text is
  // edited. cand is a copy for the same reason.
  const std::string& prefix = composer.mention.Prefix;
  // The name as it is on disk: a prefix typed in another case ("@readme" for README.md) is
  // replaced, or the mention would name no file.
  if (cand.starts_with(prefix)) {
    composer.input.InsertString(cand.substr(prefix.size()) + " ");
  } else {
    // Steps back over the prefix but keeps the trigger: in "see @readme" with the cursor at 11,
    // start is 5, and the new text is "see @README.md ". This branch also serves matches in the
    // middle of a name, such as "main" for src/main.cpp.
    const size_t start = static_cast<size_t>(p) - prefix.size();
    const std::string before = text.substr(0, start) + cand + " ";
    // The cursor goes right after the inserted name, wherever the text continues.
    composer.input.SetValue(before);
    const int line = composer.input.Line();
    const int col = composer.input.Column();
    composer.input.SetValue(before + text.substr(static_cast<size_t>(p)));
    composer.input.SetCursor(line, col);
  }
  closeMention(composer.mention, true);
  autoResizeInput();
  return nullptr;
}

std::string model::injectFileContents(const std::string& text, const std::string& dir) {
  return tui::injectFileContents(text, dir).Text;
}

}  // namespace lumect::tui
