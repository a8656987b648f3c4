// Interface texts of the terminal program in five languages, and the process-wide language.
#pragma once

#include <string>
#include <string_view>

namespace lumect::i18n {

// A two-letter code: "en", "es", "fr", "de" or "zh".
using Language = std::string;
using Key = std::string_view;

inline constexpr std::string_view kEnglish = "en";
inline constexpr std::string_view kSpanish = "es";
inline constexpr std::string_view kFrench = "fr";
inline constexpr std::string_view kGerman = "de";
inline constexpr std::string_view kChinese = "zh";

// Trims, lower-cases and looks at the first two characters: one of the five codes, else "en".
Language LanguageFromString(std::string_view text);
// Makes the code current when it is exactly one of the five; anything else is ignored.
void SetLanguage(std::string_view language);
// "en" until SetLanguage changes it.
Language CurrentLanguage();

// The key's text in the current language, else in English, else the key itself.
std::string T(Key key);
// The same for a given language (for tests and diagnostics).
std::string TIn(std::string_view language, Key key);

}  // namespace lumect::i18n
