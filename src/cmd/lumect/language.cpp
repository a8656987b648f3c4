#include "cmd/lumect/language.h"

#include <cstdlib>
#include <string>

#include "i18n/i18n.h"

namespace lumect::cli {

void initLanguage(const config::Config& cfg) {
  std::string lang = cfg.Language;
  if (lang.empty()) {
    const char* env = std::getenv("LANG");
    if (env != nullptr && std::char_traits<char>::length(env) >= 2) lang.assign(env, 2);
  }
  // The parser trims, lower-cases and falls back to English.
  i18n::SetLanguage(i18n::LanguageFromString(lang));
}

}  // namespace lumect::cli
