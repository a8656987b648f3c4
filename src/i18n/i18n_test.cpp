/*
 * Tests how free text becomes a language code, which codes the setter takes, how lookups fall
 * back, and whether translations keep the placeholders of the English text. The tests change the
 * process-wide language, so they share a fixture that puts English back.
 */
#include "i18n/i18n.h"

#include <gtest/gtest.h>

namespace lumect::i18n {
namespace {

class I18n : public testing::Test {
 protected:
  // Without this, the language left by one test would leak into the next, and the check for "en"
  // at the start of the setter test would depend on the order of the tests.
  void TearDown() override { SetLanguage("en"); }
};

TEST_F(I18n, LanguageFromString) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {Case{"de_DE.UTF-8", "de"}, Case{"DE", "de"}, Case{"  Deutsch ", "de"},
                        Case{"zh_CN", "zh"}, Case{"french", "fr"}, Case{"es", "es"},
                        Case{"pt_BR", "en"}, Case{"d", "en"}, Case{"", "en"}}) {
    EXPECT_EQ(LanguageFromString(c.in), c.want) << c.in;
  }
}

TEST_F(I18n, SetLanguageAcceptsOnlyTheFiveCodes) {
  EXPECT_EQ(CurrentLanguage(), "en");
  SetLanguage("fr");
  EXPECT_EQ(CurrentLanguage(), "fr");
  // Three different reasons for refusal: a code outside the set, a word longer than a code, and a
  // known code in the wrong case. "fr" must survive all of them.
  SetLanguage("pt");
  SetLanguage("german");
  SetLanguage("DE");
  EXPECT_EQ(CurrentLanguage(), "fr");
}

TEST_F(I18n, TextsAndFallbacks) {
  SetLanguage("es");
  EXPECT_EQ(T("paste_expand_hint"), "(haz clic en la etiqueta pegada para expandir)");
  EXPECT_EQ(T("done_for"), "Cocinado en %s · %s");
  EXPECT_EQ(T("no_such_key"), "no_such_key");
  SetLanguage("en");
  EXPECT_EQ(T("paste_expand_hint"), "(click pasted label to expand)");
  EXPECT_EQ(T("compacted_in"), "Compacted in %s. Context now at %d%%.");
  EXPECT_EQ(TIn("xx", "cancelled"), "Cancelled.");  // unknown language: English
  EXPECT_EQ(TIn("fr", "done_for"), "Préparé en %s · %s");
  EXPECT_EQ(TIn("de", "done_for"), "Zubereitet in %s · %s");
  EXPECT_EQ(TIn("zh", "done_for"), "完成于 %s · %s");
  EXPECT_EQ(TIn("de", "tokens"), "Tokens");
  EXPECT_EQ(TIn("fr", "available_commands"), "Commandes disponibles :");
  EXPECT_EQ(TIn("zh", "agent"), TIn("zh", "agents"));
}

// Every language has every key, and placeholders stay in the same order.
TEST_F(I18n, TablesAreComplete) {
  // Only the keys listed here are checked; a new text with placeholders should be added by hand.
  const char* keys[] = {"esc_to_interrupt",
                        "done_for",
                        "compacting_reason",
                        "compacted_at",
                        "compacted_in",
                        "compaction_failed",
                        "cmd_cron",
                        "cmd_login",
                        "doctor_shell",
                        "paste_collapse_hint",
                        "error"};
  auto placeholders = [](const std::string& s) {
    std::string out;
    // Collects the character after each "%" and steps over it, so "%s ... %d%%" gives "sd%".
    // Skipping matters for "%%": its second sign must not start another placeholder.
    for (size_t i = 0; i + 1 < s.size(); ++i) {
      if (s[i] == '%') out += s[++i];
    }
    return out;
  };
  for (const char* lang : {"es", "fr", "de", "zh"}) {
    for (const char* k : keys) {
      std::string t = TIn(lang, k);
      // TIn returns the key when it finds no text, so equality means the key is missing, also in
      // English.
      EXPECT_NE(t, k) << lang << " " << k;
      EXPECT_EQ(placeholders(t), placeholders(TIn("en", k))) << lang << " " << k;
    }
    EXPECT_NE(TIn(lang, "cmd_cron").find("/cron list | /cron stop <id>"), std::string::npos);
    EXPECT_NE(TIn(lang, "cmd_login").find("Lumect"), std::string::npos);
    EXPECT_NE(TIn(lang, "doctor_no_instructions").find("AGENTS.md"), std::string::npos);
  }
}

}  // namespace
}  // namespace lumect::i18n
