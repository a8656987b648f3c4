/*
 * Turns key and mouse values into the names that bindings compare as strings, so changing a
 * spelling here changes which bindings match. Key::String first masks out modifier bits that do
 * not belong in a name, then tries the typed text, then the shifted symbol, and last the modifier
 * prefix followed by keyName. keyName looks for a fixed name, then a numbered range, then the
 * character itself. Mouse::String shares ModPrefix, so modifiers read alike for both.
 */
#include "ui/key.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace lumect::ui {
namespace {

// Returns null for a code with no fixed name, which sends keyName on to the numbered keys and
// plain characters. Space is listed so that its name is a word and not a blank.
const char* specialName(char32_t code) {
  switch (code) {
    case KeyTab:
      return "tab";
    case KeyEnter:
      return "enter";
    case KeyEscape:
      return "esc";
    case KeySpace:
      return "space";
    case KeyBackspace:
      return "backspace";
    case KeyUp:
      return "up";
    case KeyDown:
      return "down";
    case KeyRight:
      return "right";
    case KeyLeft:
      return "left";
    case KeyBegin:
      return "begin";
    case KeyFind:
      return "find";
    case KeyInsert:
      return "insert";
    case KeyDelete:
      return "delete";
    case KeySelect:
      return "select";
    case KeyPgUp:
      return "pgup";
    case KeyPgDown:
      return "pgdown";
    case KeyHome:
      return "home";
    case KeyEnd:
      return "end";
    case KeyKpDecimal:
      return "kpdecimal";
    case KeyKpDivide:
      return "kpdivide";
    case KeyKpMultiply:
      return "kpmul";
    case KeyKpMinus:
      return "kpminus";
    case KeyKpPlus:
      return "kpplus";
    case KeyKpEnter:
      return "kpenter";
    case KeyKpEqual:
      return "kpequal";
    case KeyKpSep:
      return "kpsep";
    case KeyKpLeft:
      return "kpleft";
    case KeyKpRight:
      return "kpright";
    case KeyKpUp:
      return "kpup";
    case KeyKpDown:
      return "kpdown";
    case KeyKpPgUp:
      return "kppgup";
    case KeyKpPgDown:
      return "kppgdown";
    case KeyKpHome:
      return "kphome";
    case KeyKpEnd:
      return "kpend";
    case KeyKpInsert:
      return "kpinsert";
    case KeyKpDelete:
      return "kpdelete";
    case KeyKpBegin:
      return "kpbegin";
    case KeyCapsLock:
      return "capslock";
    case KeyScrollLock:
      return "scrolllock";
    case KeyNumLock:
      return "numlock";
    case KeyPrintScreen:
      return "printscreen";
    case KeyPause:
      return "pause";
    case KeyMenu:
      return "menu";
    case KeyMediaPlay:
      return "mediaplay";
    case KeyMediaPause:
      return "mediapause";
    case KeyMediaPlayPause:
      return "mediaplaypause";
    case KeyMediaReverse:
      return "mediareverse";
    case KeyMediaStop:
      return "mediastop";
    case KeyMediaFastForward:
      return "mediafastforward";
    case KeyMediaRewind:
      return "mediarewind";
    case KeyMediaNext:
      return "medianext";
    case KeyMediaPrev:
      return "mediaprev";
    case KeyMediaRecord:
      return "mediarecord";
    case KeyLowerVol:
      return "lowervol";
    case KeyRaiseVol:
      return "raisevol";
    case KeyMute:
      return "mute";
    case KeyLeftShift:
      return "leftshift";
    case KeyLeftCtrl:
      return "leftctrl";
    case KeyLeftAlt:
      return "leftalt";
    case KeyLeftSuper:
      return "leftsuper";
    case KeyLeftHyper:
      return "lefthyper";
    case KeyLeftMeta:
      return "leftmeta";
    case KeyRightShift:
      return "rightshift";
    case KeyRightCtrl:
      return "rightctrl";
    case KeyRightAlt:
      return "rightalt";
    case KeyRightSuper:
      return "rightsuper";
    case KeyRightHyper:
      return "righthyper";
    case KeyRightMeta:
      return "rightmeta";
    case KeyIsoLevel3Shift:
      return "isolevel3shift";
    case KeyIsoLevel5Shift:
      return "isolevel5shift";
    default:
      return nullptr;
  }
}

// The modifier a modifier key stands for, so that its own bit is left out of its name.
uint16_t ownMod(char32_t code) {
  switch (code) {
    case KeyLeftShift:
    case KeyRightShift:
      return ModShift;
    case KeyLeftCtrl:
    case KeyRightCtrl:
      return ModCtrl;
    case KeyLeftAlt:
    case KeyRightAlt:
      return ModAlt;
    case KeyLeftSuper:
    case KeyRightSuper:
      return ModSuper;
    case KeyLeftHyper:
    case KeyRightHyper:
      return ModHyper;
    case KeyLeftMeta:
    case KeyRightMeta:
      return ModMeta;
    // Lock keys and the ISO level shifts end here too, so Key::IsModifierKey, which tests for a
    // nonzero result, is false for them.
    default:
      return 0;
  }
}

// Fixed names must come first: Tab, Enter, Escape and Backspace are valid characters and would
// otherwise be returned as raw control bytes.
std::string keyName(char32_t code) {
  if (const char* n = specialName(code)) return n;
  if (code >= KeyKp0 && code <= KeyKp9) return fmt::format("kp{}", code - KeyKp0);
  // Function keys count from 1: KeyF1 + 4 gives "f5".
  if (code >= KeyF1 && code <= KeyF35) return fmt::format("f{}", code - KeyF1 + 1);
  // Must follow the two range tests, whose codes also lie above kKeyBase; whatever is left up
  // there has no character to encode.
  if (code >= kKeyBase || code == KeyNone) return "unknown";
  std::string out;
  base::AppendRune(out, code);
  return out;
}

}  // namespace

// The order of the tests, not the bit values, fixes the order of the names: ModShift | ModCtrl
// gives "ctrl+shift+". Lock bits add nothing, and 0 gives an empty string.
std::string ModPrefix(uint16_t mod) {
  std::string out;
  if (mod & ModCtrl) out += "ctrl+";
  if (mod & ModAlt) out += "alt+";
  if (mod & ModShift) out += "shift+";
  if (mod & ModMeta) out += "meta+";
  if (mod & ModHyper) out += "hyper+";
  if (mod & ModSuper) out += "super+";
  return out;
}

bool Key::IsModifierKey() const {
  return ownMod(code) != 0;
}

std::string Key::String() const {
  constexpr uint16_t kLocks = ModCapsLock | ModNumLock;
  // Left Super reported with ModSuper set leaves 0 here and is named "leftsuper"; with Ctrl held
  // as well it is "ctrl+leftsuper".
  const uint16_t named = static_cast<uint16_t>(mod & ~kLocks & ~ownMod(code));
  // A key that types text, with nothing but Shift held, is named by its text.
  if (!text.empty() && code != KeySpace && (named & ~ModShift) == 0) {
    // Only the first character is checked. Text that starts with a control character is passed
    // over, and the key is named by its code further down.
    const auto first = base::DecodeRune(text);
    if (first.rune >= 0x20 && first.rune != 0x7f) return text;
  }
  // A shifted symbol the terminal reports with its shifted form is named by that form:
  // alt+shift+, with "<" reported is "alt+<", as the legacy encoding names it. Letters keep
  // "shift+", as in "ctrl+shift+a".
  if ((named & ModShift) && shifted >= 0x21 && shifted < 0x7f && code < 0x7f &&
      !((shifted >= 'A' && shifted <= 'Z') || (shifted >= 'a' && shifted <= 'z'))) {
    return ModPrefix(static_cast<uint16_t>(named & ~ModShift)) + keyName(shifted);
  }
  // Shift+Space ends here as "shift+space", since the text branch leaves Space out; so does
  // Ctrl+Shift with code 'a', because its shifted form is a letter.
  return ModPrefix(named) + keyName(code);
}

std::string Mouse::String() const {
  // A value outside the enumerators keeps this name, as the switch has no default.
  const char* name = "none";
  switch (button) {
    case MouseButton::None:
      name = "none";
      break;
    case MouseButton::Left:
      name = "left";
      break;
    case MouseButton::Middle:
      name = "middle";
      break;
    case MouseButton::Right:
      name = "right";
      break;
    case MouseButton::WheelUp:
      name = "wheelup";
      break;
    case MouseButton::WheelDown:
      name = "wheeldown";
      break;
    case MouseButton::WheelLeft:
      name = "wheelleft";
      break;
    case MouseButton::WheelRight:
      name = "wheelright";
      break;
    case MouseButton::Backward:
      name = "backward";
      break;
    case MouseButton::Forward:
      name = "forward";
      break;
    case MouseButton::Button10:
      name = "button10";
      break;
    case MouseButton::Button11:
      name = "button11";
      break;
  }
  // The name alone does not tell a mouse event from a key: the left button with Ctrl gives
  // "ctrl+left", the same as the arrow key, so only the type tells them apart.
  return ModPrefix(mod) + name;
}

}  // namespace lumect::ui
