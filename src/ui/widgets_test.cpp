/*
 * Checks how the UI layer prints keys, matches them against bindings, carries messages of any type
 * and advances a spinner. Inputs are built by hand, so no terminal is involved. The spinner test
 * also runs a command returned by Update, feeding its message back in as an event loop would.
 */
#include <gtest/gtest.h>

#include "ui/key.h"
#include "ui/keybinding.h"
#include "ui/msg.h"
#include "ui/spinner.h"

namespace lumect::ui {
namespace {

TEST(KeyTest, Names) {
  const auto k = [](char32_t code, uint16_t mod, std::string text = {}, char32_t shifted = 0) {
    Key key;
    key.code = code;
    key.mod = mod;
    key.text = std::move(text);
    key.shifted = shifted;
    return key;
  };
  // Modifiers print in a fixed order, ctrl to super. A modifier key drops its own bit, so right
  // Ctrl with Ctrl and Shift held gives "shift+rightctrl".
  const struct {
    Key key;
    std::string want;
  } cases[] = {
      {k('c', ModCtrl), "ctrl+c"},
      {k(KeyTab, ModShift), "shift+tab"},
      {k(KeyLeft, ModSuper), "super+left"},
      {k('x', ModCtrl | ModAlt | ModShift | ModMeta | ModHyper | ModSuper),
       "ctrl+alt+shift+meta+hyper+super+x"},
      {k('a', ModShift, "A", 'A'), "A"},  // text with only Shift: the text
      {k('a', ModCtrl | ModShift, "", 'A'), "ctrl+shift+a"},
      {k(',', ModAlt | ModShift, "", '<'), "alt+<"},
      {k('y', ModCapsLock | ModNumLock, "y"), "y"},  // lock keys never show
      {k(KeySpace, 0, " "), "space"},
      {k(KeyLeftSuper, ModSuper), "leftsuper"},
      {k(KeyRightCtrl, ModCtrl | ModShift), "shift+rightctrl"},
      {k(KeyF1 + 11, 0), "f12"},
      {k(KeyEnter, ModAlt), "alt+enter"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key.String(), c.want);
  EXPECT_TRUE(k(KeyLeftMeta, 0).IsModifierKey());
  EXPECT_FALSE(k('a', ModCtrl).IsModifierKey());
}

TEST(KeyBindingTest, MatchesEnabledBindingsExactly) {
  Binding up{{"up", "k"}, {"↑/k", "up"}};
  Binding down{{"down", "j"}};
  Key k;
  k.code = 'k';
  k.text = "k";
  EXPECT_TRUE(up.Matches(k));
  // The free function takes several bindings and succeeds when one of them matches.
  EXPECT_TRUE(Matches(k, down, up));
  EXPECT_FALSE(Matches(k, down));
  EXPECT_FALSE(up.Matches("K")) << "case-sensitive";
  up.enabled = false;
  EXPECT_FALSE(up.Matches(k));
}

// Members that own heap memory, so a shallow copy or a broken move would show in the values.
struct Big {
  std::string a, b, c;
  std::vector<int> v;
};

TEST(MsgTest, HoldsAnyTypeAndDispatchesByType) {
  Msg small = KeyPressMsg{};
  Msg big = Big{"x", "y", "z", {1, 2, 3}};
  Msg copy = big;
  Msg moved = std::move(copy);
  ASSERT_TRUE(moved.Is<Big>());
  EXPECT_EQ(moved.As<Big>()->v, (std::vector<int>{1, 2, 3}));
  // The original must survive its copy being moved from.
  EXPECT_EQ(big.As<Big>()->c, "z");
  EXPECT_EQ(small.As<Big>(), nullptr);
  EXPECT_TRUE(Msg().Empty());

  std::string seen;
  // Match runs the handler whose parameter has the held type and returns false when none fits.
  const bool matched = Match(
      moved, [&](const KeyPressMsg&) { seen = "key"; }, [&](const Big& b) { seen = b.a; });
  EXPECT_TRUE(matched);
  EXPECT_EQ(seen, "x");
  EXPECT_FALSE(Match(Msg(FocusMsg{}), [&](const BlurMsg&) {}));
}

TEST(SpinnerTest, TakesOnlyItsOwnLatestTick) {
  Spinner s({"a", "b", "c"}, std::chrono::milliseconds(100));
  Spinner other({"x"}, std::chrono::milliseconds(100));
  // Both ticks are made before an Update, so accepting the first leaves the second stale.
  const Msg first = s.Tick()();
  const Msg duplicate = s.Tick()();
  EXPECT_EQ(s.View(), "a");
  Cmd next = s.Update(first);
  ASSERT_TRUE(next);
  EXPECT_EQ(s.View(), "b");
  EXPECT_FALSE(s.Update(duplicate)) << "a second start does not speed it up";
  EXPECT_FALSE(s.Update(other.Tick()())) << "another spinner's tick";
  EXPECT_EQ(s.View(), "b");
  const Msg second = next();  // waits one interval
  ASSERT_TRUE(second.Is<SpinnerTickMsg>());
  EXPECT_EQ(second.As<SpinnerTickMsg>()->id, s.ID());
  EXPECT_TRUE(s.Update(second));
  EXPECT_EQ(s.View(), "c");
  // With three frames, index 7 is out of range and View returns an error text.
  s.SetFrameIndex(7);
  EXPECT_EQ(s.View(), "(error)");
}

}  // namespace
}  // namespace lumect::ui
