/*
 * Checks Quote against a table of inputs paired with their exact escaped form, AppendQuote on a
 * string that already holds text, and ShellQuote by running a real shell. The shell test hands the
 * quoted text to /bin/sh as an argument of printf and compares what comes back with the original.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"

namespace lumect::base {
namespace {

TEST(Quote, EscapesLikeGo) {
  struct Case {
    // A string_view, so that the NUL row can give its length of 3; built from a plain literal it
    // would end at the NUL.
    std::string_view in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\tb\nc\r", R"("a\tb\nc\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string_view("x\0y", 3), R"("x\x00y")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"bad\xff byte", R"("bad\xff byte")"},
      {"\xe2\x82", R"("\xe2\x82")"},          // a cut-off three-byte character
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is not UTF-8
      {"caf\u00e9 \u65e5\u672c", "\"caf\u00e9 \u65e5\u672c\""},
      {"\U0001F600 ok \u2764\uFE0F", "\"\U0001F600 ok \u2764\uFE0F\""},
      {"\u00a0", R"("\u00a0")"},  // no-break space
      {"line\u2028sep", R"("line\u2028sep")"},
      {"soft\u00adhyphen", R"("soft\u00adhyphen")"},
      {"\u0085", R"("\u0085")"},          // C1 control
      {"\U000E0001", R"("\U000e0001")"},  // format character above the BMP
      {"\U0010FFFF", R"("\U0010ffff")"},  // unassigned
      {"\uFFFD", "\"\uFFFD\""},           // the replacement character itself prints
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.out) << c.out;
  }
}

TEST(Quote, AppendKeepsWhatIsThere) {
  std::string out = "key=";
  AppendQuote(out, "v w");
  EXPECT_EQ(out, R"(key="v w")");
}

TEST(ShellQuote, SingleQuotesSurviveTheShell) {
  for (const std::string text : {"", "plain", "it's", "'", "$HOME `x` \\ \"q\"", "a\nb"}) {
    Command cmd;
    // printf %s adds no newline, so stdOut can equal text exactly. it's goes in as 'it'\''s',
    // which the shell joins back into one word.
    cmd.argv = {"/bin/sh", "-c", "printf %s " + ShellQuote(text)};
    auto out = Output(Context::Background(), std::move(cmd));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->stdOut, text);
  }
}

}  // namespace
}  // namespace lumect::base
