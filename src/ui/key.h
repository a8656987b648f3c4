// The messages the terminal sends a program: keys, mouse, paste, focus, window size, and the
// control sequences that are none of these (replies to queries).
//
// Key names (Key::String) are what key rules compare, exactly and case-sensitively:
// - a key that types text with no modifier but Shift (or the lock keys) is named by that text:
//   "a", "A", "?", "é";
// - otherwise the lower-case modifier names, in the order ctrl, alt, shift, meta, hyper, super,
//   each followed by "+", then the key's name: "ctrl+c", "shift+tab", "super+left",
//   "ctrl+alt+delete". A key's name is its character ("c", "A", "[") or one of the bare names
//   "enter", "tab", "backspace", "esc", "space", "up", "down", "left", "right", "home", "end",
//   "pgup", "pgdown", "insert", "delete", "f1".."f35", the keypad's "kp0".."kp9", "kpenter" ...,
//   and the modifier keys' own "leftshift", "leftctrl", "leftalt", "leftsuper", "lefthyper",
//   "leftmeta" and their "right..." twins. A modifier key's own modifier is not repeated in its
//   name: pressing left Super alone is "leftsuper".
// Caps Lock and Num Lock never appear in names.
#pragma once

#include <cstdint>
#include <string>

namespace lumect::ui {

// Modifier bits of keys and mouse events.
enum Mod : uint16_t {
  ModShift = 1,
  ModAlt = 2,
  ModCtrl = 4,
  ModMeta = 8,
  ModHyper = 16,
  ModSuper = 32,
  ModCapsLock = 64,
  ModNumLock = 128,
};

// Keys that are not characters get codes above the Unicode range, so a typed character can never
// be mistaken for one of them.
inline constexpr char32_t kKeyBase = 0x110000;
enum KeyCode : char32_t {
  KeyNone = 0,
  KeyTab = 9,
  KeyEnter = 13,
  KeyEscape = 27,
  KeySpace = 32,
  KeyBackspace = 127,

  KeyUp = kKeyBase + 1,
  KeyDown,
  KeyRight,
  KeyLeft,
  KeyBegin,  // the keypad's middle key
  KeyFind,
  KeyInsert,
  KeyDelete,
  KeySelect,
  KeyPgUp,
  KeyPgDown,
  KeyHome,
  KeyEnd,

  KeyKp0,
  KeyKp1,
  KeyKp2,
  KeyKp3,
  KeyKp4,
  KeyKp5,
  KeyKp6,
  KeyKp7,
  KeyKp8,
  KeyKp9,
  KeyKpDecimal,
  KeyKpDivide,
  KeyKpMultiply,
  KeyKpMinus,
  KeyKpPlus,
  KeyKpEnter,
  KeyKpEqual,
  KeyKpSep,
  KeyKpLeft,
  KeyKpRight,
  KeyKpUp,
  KeyKpDown,
  KeyKpPgUp,
  KeyKpPgDown,
  KeyKpHome,
  KeyKpEnd,
  KeyKpInsert,
  KeyKpDelete,
  KeyKpBegin,

  KeyF1,
  KeyF35 = KeyF1 + 34,

  KeyCapsLock,
  KeyScrollLock,
  KeyNumLock,
  KeyPrintScreen,
  KeyPause,
  KeyMenu,

  KeyMediaPlay,
  KeyMediaPause,
  KeyMediaPlayPause,
  KeyMediaReverse,
  KeyMediaStop,
  KeyMediaFastForward,
  KeyMediaRewind,
  KeyMediaNext,
  KeyMediaPrev,
  KeyMediaRecord,
  KeyLowerVol,
  KeyRaiseVol,
  KeyMute,

  KeyLeftShift,
  KeyLeftCtrl,
  KeyLeftAlt,
  KeyLeftSuper,
  KeyLeftHyper,
  KeyLeftMeta,
  KeyRightShift,
  KeyRightCtrl,
  KeyRightAlt,
  KeyRightSuper,
  KeyRightHyper,
  KeyRightMeta,
  KeyIsoLevel3Shift,
  KeyIsoLevel5Shift,
};

struct Key {
  char32_t code = KeyNone;  // a Unicode code point or a KeyCode
  uint16_t mod = 0;         // Mod bits
  std::string text;         // what the key types, when it types something
  char32_t shifted = 0;     // the shifted key, when the terminal reports it
  char32_t base = 0;        // the key on the standard layout, when the terminal reports it
  bool repeat = false;      // held down (keyboard protocol with event types)

  // The key's name; see the top of this file.
  std::string String() const;
  // True for the Shift, Ctrl, Alt, Super, Hyper and Meta keys themselves.
  bool IsModifierKey() const;
};

struct KeyPressMsg : Key {};
struct KeyReleaseMsg : Key {};

enum class MouseButton : uint8_t {
  None,
  Left,
  Middle,
  Right,
  WheelUp,
  WheelDown,
  WheelLeft,
  WheelRight,
  Backward,
  Forward,
  Button10,
  Button11,
};

struct Mouse {
  int x = 0;  // column, from 0
  int y = 0;  // row, from 0
  MouseButton button = MouseButton::None;
  uint16_t mod = 0;  // ModShift, ModAlt, ModCtrl

  // "left", "ctrl+wheelup", "none".
  std::string String() const;
};

struct MouseClickMsg : Mouse {};
struct MouseReleaseMsg : Mouse {};
struct MouseMotionMsg : Mouse {};  // button None for plain movement
struct MouseWheelMsg : Mouse {};

// A bracketed paste, whole: line ends are "\n" (the terminal's CR and CR LF are converted).
struct PasteMsg {
  std::string content;
};

struct FocusMsg {};
struct BlurMsg {};

struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

// A control sequence that is not a key, mouse, paste or focus event: a reply to a terminal
// query (colours, device attributes, keyboard flags, mode reports) or a sequence the decoder does
// not know. Never a key.
struct SequenceMsg {
  std::string seq;
};

// The name of a modifier set as it prefixes key names ("ctrl+alt+").
std::string ModPrefix(uint16_t mod);

}  // namespace lumect::ui
