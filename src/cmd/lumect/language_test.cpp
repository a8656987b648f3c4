/*
 * Runs initLanguage over a table of configured values and LANG settings and compares the resulting
 * current language with the expected one.
 */
#include "cmd/lumect/language.h"

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "tests/support/scoped_env.h"

namespace lumect::cli {
namespace {

TEST(LanguageTest, ConfiguredThenLangThenEnglish) {
  struct Case {
    std::string configured;
    const char* lang;
    std::string want;
  };
  // "x" is shorter than the two characters a code takes, and "pt" is expected to fall back, so
  // both end in English.
  for (const auto& c : std::vector<Case>{{"fr", "de_DE.UTF-8", "fr"},
                                         {"", "de_DE.UTF-8", "de"},
                                         {"", "zh", "zh"},
                                         {"", "x", "en"},
                                         {"", nullptr, "en"},
                                         {"", "pt_BR.UTF-8", "en"}}) {
    testsupport::ScopedEnv lang("LANG", c.lang);
    config::Config cfg;
    cfg.Language = c.configured;
    initLanguage(cfg);
    EXPECT_EQ(i18n::CurrentLanguage(), i18n::LanguageFromString(c.want)) << c.want;
  }
  // The language is process-wide, so it is put back for later tests.
  i18n::SetLanguage("en");
}

}  // namespace
}  // namespace lumect::cli
