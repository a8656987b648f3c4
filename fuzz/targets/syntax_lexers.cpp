// The code lexers of the colouring module: any text in any language splits into tokens that
// cover it in order, without gaps, with known categories and no two neighbours alike.
#include <iterator>

#include "fuzz/fuzz.h"
#include "syntax/syntax_module.h"

namespace lumect::fuzz::syntax_lexers {

// One name per table and the plain-text names; the first byte picks one.
constexpr const char* kLanguages[] = {
    "bash",       "c",      "cpp",     "csharp",   "css",        "dart",  "diff",
    "dockerfile", "go",     "haskell", "html",     "ini",        "java",  "javascript",
    "json",       "kotlin", "lua",     "makefile", "markdown",   "perl",  "php",
    "powershell", "python", "r",       "ruby",     "rust",       "scala", "sql",
    "swift",      "toml",   "xml",     "yaml",     "typescript", "text",
};

LUMECT_FUZZ_TARGET(syntax_lexers) {
  if (size == 0) return 0;
  const char* language = kLanguages[data[0] % std::size(kLanguages)];
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  lumect_syntax_token* tokens = nullptr;
  size_t count = 0;
  const int rc = lumect_syntax_tokenize(language, text, length, &tokens, &count);
  if (rc == LUMECT_SYNTAX_NO_LANGUAGE) return 0;
  if (rc != LUMECT_SYNTAX_OK) Broken("a split failed");
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    const auto& t = tokens[i];
    if (t.offset != at) Broken("the tokens leave a gap or overlap");
    if (t.length == 0) Broken("an empty token");
    if (t.category < 0 || t.category >= LUMECT_SYNTAX_CATEGORY_COUNT) Broken("an unknown category");
    if (i > 0 && tokens[i - 1].category == t.category) Broken("two neighbours share a category");
    at += t.length;
  }
  if (at != length) Broken("the tokens do not cover the text");
  lumect_syntax_free_tokens(tokens);
  return 0;
}

}  // namespace lumect::fuzz::syntax_lexers
