// Splitting code into categorised tokens: the syntax module (src/syntax), loaded on first use,
// and a lexer of our own for the one language it lacks (Go module and checksum files, "gomod").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/syntax_module.h"

namespace lumect::tui::highlight {

// The token categories: the usual hierarchy of code-token categories, flattened.
enum class Category : int {
#define LUMECT_HIGHLIGHT_CATEGORY(name) name = LUMECT_SYNTAX_##name,
  LUMECT_SYNTAX_CATEGORIES(LUMECT_HIGHLIGHT_CATEGORY)
#undef LUMECT_HIGHLIGHT_CATEGORY
};

// A piece of the split text (a view into it) and its category.
struct Token {
  Category category;
  std::string_view text;
};

// The tokens of text by the lexer of the language, by that of "bash" when there is none for it;
// adjacent tokens of one category are merged and together they are the whole text. Nothing when
// no lexer can be had (the module does not load) or the split fails. Safe from any thread.
std::optional<std::vector<Token>> Tokenize(std::string_view language, std::string_view text);

// Loads the module and its most used definitions now (blocking), so the first code block does
// not pay for it. False when the module cannot be loaded.
bool WarmUpLexer();
// WarmUpLexer on a worker thread, at most once per process; returns at once. The full-screen
// loop calls it after its first frame.
void StartLexerWarmUp();

// Where to load the module from instead of beside the program or where the build put it; an
// empty path restores those. The next use loads again (and warns again when that fails).
void SetLexerModulePath(std::string path);

// The lexer of Go module and checksum files.
std::vector<Token> tokenizeGoMod(std::string_view text);

}  // namespace lumect::tui::highlight
