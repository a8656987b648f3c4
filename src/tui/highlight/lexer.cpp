/*
 * Splits source text into categorised tokens for the colouring. go.mod and go.sum text goes
 * through a small scanner here; other languages go to a shared library that is opened on first
 * use. Tokenize picks the way, and a language the library does not know is tried again as bash.
 * The outcome of the load, good or bad, is kept in one mutex-guarded Loader until
 * SetLexerModulePath asks for a new attempt. Tokens are views into the caller's text, which must
 * outlive them.
 */
#include "tui/highlight/lexer.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>

#include "base/log.h"
#include "base/path.h"
#include "crash/crash.h"

namespace lumect::tui::highlight {
namespace {

constexpr const char* kModuleName = "liblumect_syntax.so";

// The library's three C entry points. An array handed out by tokenize goes back through
// freeTokens, because only the library knows how it was allocated.
struct Module {
  int (*warmUp)();
  int (*tokenize)(const char* language, const char* text, size_t size, lumect_syntax_token** tokens,
                  size_t* count);
  void (*freeTokens)(lumect_syntax_token* tokens);
};

std::string programDir() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return base::Dir(std::string(buf, static_cast<size_t>(n)));
}

// Takes the first candidate that opens and has all three entry points. An override replaces the
// usual places instead of preceding them.
base::Result<Module> load(const std::string& override) {
  std::vector<std::string> candidates;
  if (!override.empty()) {
    candidates.push_back(override);
  } else {
    if (auto dir = programDir(); !dir.empty()) candidates.push_back(base::Join(dir, kModuleName));
#ifdef LUMECT_SYNTAX_MODULE
    candidates.emplace_back(LUMECT_SYNTAX_MODULE);
#endif
  }
  // Holds the last candidate's failure, and stays empty only when there was no candidate at all.
  std::string errors;
  for (const auto& path : candidates) {
    if (::access(path.c_str(), R_OK) != 0) {
      errors = path + ": not found";
      continue;
    }
    // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, rather than at a
    // later call. RTLD_LOCAL keeps the library's symbols from serving libraries loaded later.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* e = ::dlerror();
      errors = e != nullptr ? e : path + ": cannot be loaded";
      continue;
    }
    Module m{};
    m.warmUp = reinterpret_cast<decltype(m.warmUp)>(::dlsym(handle, "lumect_syntax_warm_up"));
    m.tokenize = reinterpret_cast<decltype(m.tokenize)>(::dlsym(handle, "lumect_syntax_tokenize"));
    m.freeTokens =
        reinterpret_cast<decltype(m.freeTokens)>(::dlsym(handle, "lumect_syntax_free_tokens"));
    if (m.warmUp && m.tokenize && m.freeTokens) return m;
    errors = path + ": missing entry points";
  }
  // Appended rather than concatenated: GCC 12 misreads the temporary's copy as out of bounds.
  if (errors.empty()) errors.append(kModuleName).append(" not found");
  return base::Fail(base::Error(errors));
}

// The module stays loaded for the life of the process; a new path only makes the next use try
// again.
struct Loader {
  // Guards the three fields below.
  std::mutex mu;
  std::string path;
  bool tried = false;
  std::optional<Module> module;
};

Loader& loader() {
  // Never deleted, so a thread still colouring while the process exits does not meet a destroyed
  // mutex.
  static Loader* l = new Loader;
  return *l;
}

// The lock is held during the load, so simultaneous first users wait for one attempt and share its
// result. They get a copy and call the library without the lock.
std::optional<Module> getModule() {
  Loader& l = loader();
  std::lock_guard lock(l.mu);
  if (!l.tried) {
    // Set before the outcome is known, so a failure is remembered as well and not tried again on
    // each use.
    l.tried = true;
    auto m = load(l.path);
    if (m) {
      l.module = *m;
    } else {
      l.module.reset();
      // Once: colouring simply stays off.
      base::LogWarn("syntax colouring is off: the syntax module cannot be loaded",
                    {{"error", m.error()}});
    }
  }
  return l.module;
}

// Splits with the module; nothing when it has no lexer for the language or fails.
std::optional<std::vector<Token>> moduleTokens(const Module& m, const std::string& language,
                                               std::string_view text, bool* noLanguage) {
  lumect_syntax_token* raw = nullptr;
  size_t count = 0;
  const int rc = m.tokenize(language.c_str(), text.data(), text.size(), &raw, &count);
  *noLanguage = rc == LUMECT_SYNTAX_NO_LANGUAGE;
  if (rc != LUMECT_SYNTAX_OK) return std::nullopt;
  std::vector<Token> out;
  out.reserve(count);
  // End of the last accepted token, where the next must begin: after offset 0 and length 3, a
  // token at offset 4 is refused because byte 3 would be lost.
  size_t pos = 0;
  bool ok = true;
  for (size_t i = 0; i < count; ++i) {
    const auto& t = raw[i];
    // The tokens must tile the text; anything else would lose or repeat some of it.
    if (t.offset != pos || t.length == 0 || t.length > text.size() - pos || t.category < 0 ||
        t.category >= LUMECT_SYNTAX_CATEGORY_COUNT) {
      ok = false;
      break;
    }
    out.push_back({static_cast<Category>(t.category), text.substr(t.offset, t.length)});
    pos += t.length;
  }
  m.freeTokens(raw);
  // Also refuses tokens that end short of the text. Empty text with no tokens passes and gives an
  // empty list, not a failure.
  if (!ok || pos != text.size()) return std::nullopt;
  return out;
}

bool isGoMod(std::string_view language) {
  return language == "gomod" || language == "go.mod" || language == "go.sum" || language == "gosum";
}

void push(std::vector<Token>& out, Category c, std::string_view whole, size_t from, size_t to) {
  if (to <= from) return;
  // Joins a piece to the previous token when category and position allow it: a newline and the tab
  // after it become one Text token.
  if (!out.empty() && out.back().category == c &&
      out.back().text.data() + out.back().text.size() == whole.data() + from) {
    out.back().text = std::string_view(out.back().text.data(), out.back().text.size() + to - from);
    return;
  }
  out.push_back({c, whole.substr(from, to - from)});
}

bool isDirective(std::string_view w) {
  static constexpr std::string_view kWords[] = {"module",  "go",      "toolchain", "require",
                                                "replace", "exclude", "retract",   "godebug"};
  for (auto k : kWords) {
    if (w == k) return true;
  }
  return false;
}

// A 'v' and a digit are enough, so "v0.3.0/go.mod" from go.sum counts; without the 'v' only digits
// and dots do, as in "1.21".
bool isVersion(std::string_view w) {
  if (w.size() >= 2 && w[0] == 'v' && w[1] >= '0' && w[1] <= '9') return true;
  if (w.empty() || w[0] < '0' || w[0] > '9') return false;
  for (char c : w) {
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  }
  return true;
}

}  // namespace

// Each pass pushes at least one byte and skips none, so the tokens tile the text. Blanks leave
// lineStart as it is, so an indented directive still counts as first on its line.
std::vector<Token> tokenizeGoMod(std::string_view text) {
  std::vector<Token> out;
  size_t i = 0;
  bool lineStart = true;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      push(out, Category::Text, text, i, i + 1);
      ++i;
      lineStart = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      size_t e = i;
      while (e < text.size() && (text[e] == ' ' || text[e] == '\t' || text[e] == '\r')) ++e;
      push(out, Category::Text, text, i, e);
      i = e;
      continue;
    }
    if (text.substr(i, 2) == "//") {
      // Stops before the newline, which has to reach its own branch to set lineStart again.
      size_t e = text.find('\n', i);
      if (e == std::string_view::npos) e = text.size();
      push(out, Category::CommentSingle, text, i, e);
      i = e;
      continue;
    }
    if (c == '(' || c == ')') {
      push(out, Category::Punctuation, text, i, i + 1);
      ++i;
      lineStart = false;
      continue;
    }
    if (text.substr(i, 2) == "=>") {
      push(out, Category::Operator, text, i, i + 2);
      i += 2;
      lineStart = false;
      continue;
    }
    if (c == '"' || c == '`') {
      size_t e = i + 1;
      while (e < text.size() && text[e] != c && text[e] != '\n') {
        // A backslash takes the next character with it in a double-quoted string, so an escaped
        // quote does not end it; backquoted text has no escapes.
        if (c == '"' && text[e] == '\\' && e + 1 < text.size()) ++e;
        ++e;
      }
      // The closing quote belongs to the token; an unclosed string ends at the line's end.
      if (e < text.size() && text[e] == c) ++e;
      push(out, Category::LiteralString, text, i, e);
      i = e;
      lineStart = false;
      continue;
    }
    // The word is never empty, since the branches above took every character and pair that stops
    // it. A single slash does not stop it, which keeps module paths whole.
    size_t e = i;
    while (e < text.size() && text[e] != ' ' && text[e] != '\t' && text[e] != '\n' &&
           text[e] != '\r' && text[e] != '(' && text[e] != ')' && text.substr(e, 2) != "//" &&
           text.substr(e, 2) != "=>")
      ++e;
    const std::string_view word = text.substr(i, e - i);
    Category cat = Category::NameNamespace;
    if (lineStart && isDirective(word)) {
      cat = Category::Keyword;
    } else if (isVersion(word)) {
      cat = Category::LiteralNumber;
    } else if (word.starts_with("h1:")) {
      cat = Category::LiteralString;  // a checksum in go.sum
    }
    push(out, cat, text, i, e);
    i = e;
    lineStart = false;
  }
  return out;
}

std::optional<std::vector<Token>> Tokenize(std::string_view language, std::string_view text) {
  if (isGoMod(language)) return tokenizeGoMod(text);
  const auto m = getModule();
  if (!m) return std::nullopt;
  bool noLanguage = false;
  auto tokens = moduleTokens(*m, std::string(language), text, &noLanguage);
  // Only an unknown language is retried; any other failure is returned as it is.
  if (!tokens && noLanguage) tokens = moduleTokens(*m, "bash", text, &noLanguage);
  return tokens;
}

bool WarmUpLexer() {
  const auto m = getModule();
  return m && m->warmUp() == LUMECT_SYNTAX_OK;
}

void StartLexerWarmUp() {
  static std::atomic<bool> started{false};
  // exchange returns the former value, so of several simultaneous callers just one goes on.
  if (started.exchange(true)) return;
  crash::SafeGo([] { (void)WarmUpLexer(); });
}

void SetLexerModulePath(std::string path) {
  Loader& l = loader();
  std::lock_guard lock(l.mu);
  l.path = std::move(path);
  // The old module stays in place until the next use loads again; calls already running work on
  // their own copy.
  l.tried = false;
}

}  // namespace lumect::tui::highlight
