/*
 * Decodes the terminal's input bytes into key, mouse, focus, paste and raw sequence messages. Feed
 * and Flush loop over parseOne, which hands escapes to a parser per sequence kind; each parser
 * returns the bytes it used, or 0, with nothing emitted, when it needs more. Feed keeps such a
 * tail in buf_ for the next call, while Flush sets final, which forces a decision on the held
 * bytes. Paste mode and the pasted text outlive a call, and until the end marker comes every byte
 * goes to parsePaste.
 */
#include "ui/input.h"

#include <array>
#include <charconv>

#include "base/utf8.h"
#include "ui/key.h"

namespace lumect::ui {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";

KeyPressMsg press(char32_t code, uint16_t mod = 0, std::string text = {}) {
  KeyPressMsg k;
  k.code = code;
  k.mod = mod;
  k.text = std::move(text);
  return k;
}

// The keyboard protocol's modifier bits (shift 1, alt 2, ctrl 4, super 8, hyper 16, meta 32,
// caps lock 64, num lock 128), from its parameter value (bits + 1), in our order.
uint16_t protocolMods(int value) {
  if (value < 1) return 0;
  // The value is one more than the bits, so 6 gives 5, which is shift and ctrl; a missing
  // parameter defaults to 1, no modifiers.
  const int b = value - 1;
  uint16_t m = 0;
  if (b & 1) m |= ModShift;
  if (b & 2) m |= ModAlt;
  if (b & 4) m |= ModCtrl;
  if (b & 8) m |= ModSuper;
  if (b & 16) m |= ModHyper;
  if (b & 32) m |= ModMeta;
  if (b & 64) m |= ModCapsLock;
  if (b & 128) m |= ModNumLock;
  return m;
}

// The number of bytes of a UTF-8 sequence led by c, or 0 for a byte that leads none.
int utf8Length(unsigned char c) {
  if (c < 0x80) return 1;
  // C0, C1 and bytes above F4 can't begin valid UTF-8, so they count as leading none.
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// True when s is the start of a UTF-8 sequence whose rest has not arrived.
bool utf8Incomplete(std::string_view s) {
  const int n = utf8Length(static_cast<unsigned char>(s[0]));
  if (n <= 1 || static_cast<int>(s.size()) >= n) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    // A wrong byte already shows the sequence is broken, so waiting would not help: E2 28 is
    // decoded now, E2 82 waits.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return false;
  }
  return true;
}

// The key of one control byte (below 0x20, or 0x7f).
KeyPressMsg controlKey(unsigned char c) {
  switch (c) {
    case 0x00:
      return press(KeySpace, ModCtrl);
    case 0x08:
      return press('h', ModCtrl);
    case 0x09:
      return press(KeyTab);
    case 0x0d:
      return press(KeyEnter);
    case 0x1b:
      return press(KeyEscape);
    case 0x7f:
      return press(KeyBackspace);
    case 0x1c:
      return press('\\', ModCtrl);
    case 0x1d:
      return press(']', ModCtrl);
    case 0x1e:
      return press('^', ModCtrl);
    case 0x1f:
      return press('_', ModCtrl);
    default:
      // The rest map onto letters: 0x03 is 'a' + 3 - 1, so ctrl+c.
      return press(static_cast<char32_t>('a' + c - 1), ModCtrl);
  }
}

KeyPressMsg printableKey(char32_t r, std::string_view bytes) {
  // Space has a named code but still carries its text, so it can be typed like other characters.
  if (r == ' ') return press(KeySpace, 0, " ");
  return press(r, 0, std::string(bytes));
}

// Parsed parameters of a control sequence: ';'-separated fields of ':'-separated numbers; -1
// stands for an empty one.
struct Params {
  char marker = 0;  // '<', '=', '>' or '?' before the numbers
  std::vector<std::vector<int>> fields;

  int Get(size_t i, int def, size_t sub = 0) const {
    // A missing field, an empty one and an unreadable number all give the default; an explicit 0
    // is returned as 0.
    if (i >= fields.size() || sub >= fields[i].size() || fields[i][sub] < 0) return def;
    return fields[i][sub];
  }
  size_t Count() const { return fields.size(); }
};

Params parseParams(std::string_view p) {
  Params out;
  if (!p.empty() && (p[0] == '<' || p[0] == '=' || p[0] == '>' || p[0] == '?')) {
    out.marker = p[0];
    p.remove_prefix(1);
  }
  if (p.empty()) return out;
  // "1;5:3" becomes {{1}, {5, 3}}: ';' opens a new field, ':' adds a number to the current one.
  out.fields.emplace_back();
  size_t start = 0;
  // Runs one step past the end so that the last number is stored too.
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == ';' || p[i] == ':') {
      std::string_view num = p.substr(start, i - start);
      int v = -1;
      if (!num.empty()) {
        auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
        // Junk after the digits or an overflow counts as an empty number, so Get falls back to its
        // default.
        if (ec != std::errc() || ptr != num.data() + num.size()) v = -1;
      }
      out.fields.back().push_back(v);
      if (i < p.size() && p[i] == ';') out.fields.emplace_back();
      start = i + 1;
    }
  }
  return out;
}

// A key from the keyboard protocol or an xterm modifier form: event 1 press, 2 repeat,
// 3 release.
Msg keyEvent(Key k, int event) {
  if (event == 3) {
    // A release types nothing, so text sent along with it is dropped.
    k.text.clear();
    KeyReleaseMsg r;
    static_cast<Key&>(r) = std::move(k);
    return r;
  }
  k.repeat = event == 2;
  KeyPressMsg p;
  static_cast<Key&>(p) = std::move(k);
  return p;
}

// Codes of the keyboard protocol's functional keys in the private use area, from 57358.
char32_t protocolFunctionalKey(int code) {
  static constexpr std::array<char32_t, 6> locks = {KeyCapsLock,    KeyScrollLock, KeyNumLock,
                                                    KeyPrintScreen, KeyPause,      KeyMenu};
  // These ranges are mapped by offset, so the key constants must stay consecutive and in the
  // protocol's order.
  if (code >= 57358 && code <= 57363) return locks[code - 57358];
  if (code >= 57376 && code <= 57398) return KeyF1 + 12 + (code - 57376);  // F13..F35
  if (code >= 57399 && code <= 57427) return KeyKp0 + (code - 57399);      // keypad
  if (code >= 57428 && code <= 57440) return KeyMediaPlay + (code - 57428);
  if (code >= 57441 && code <= 57454) return KeyLeftShift + (code - 57441);
  return 0;
}

char32_t protocolCode(int code) {
  switch (code) {
    case 9:
      return KeyTab;
    case 13:
      return KeyEnter;
    case 27:
      return KeyEscape;
    case 127:
      return KeyBackspace;
    case 32:
      return KeySpace;
    default:
      break;
  }
  // Must run before the plain conversion: these codes are valid code points too and would pass as
  // characters.
  if (char32_t f = protocolFunctionalKey(code)) return f;
  if (code < 0 || code > 0x10FFFF) return KeyNone;
  return static_cast<char32_t>(code);
}

bool printableRune(char32_t r) {
  // The upper bound keeps codes from kKeyBase on from turning into text.
  return r >= 0x20 && r != 0x7f && r < kKeyBase;
}

// CSI ... u.
Msg csiU(const Params& p) {
  Key k;
  // The fields are code:shifted:base, then modifiers:event, then text code points. "97:65;2" is
  // 'a' with shift and the shifted form 'A', so its text becomes "A"; "97;5" is ctrl+a and has no
  // text.
  const int rawCode = p.Get(0, 0, 0);
  k.code = protocolCode(rawCode);
  // The empty message tells parseCsi to pass the sequence on raw.
  if (k.code == KeyNone) return {};
  if (int s = p.Get(0, -1, 1); s > 0) k.shifted = protocolCode(s);
  if (int b = p.Get(0, -1, 2); b > 0) k.base = protocolCode(b);
  k.mod = protocolMods(p.Get(1, 1, 0));
  const int event = p.Get(1, 1, 1);
  if (p.Count() > 2) {
    for (int cp : p.fields[2]) {
      if (cp > 0) base::AppendRune(k.text, static_cast<char32_t>(cp));
    }
  }
  // With one of these held the key is a command and gets no made-up text; shift and the locks
  // don't count, since they still type.
  constexpr uint16_t kCommand = ModCtrl | ModAlt | ModSuper | ModHyper | ModMeta;
  if (k.text.empty() && event != 3 && (k.mod & kCommand) == 0) {
    if (k.code == KeySpace) {
      k.text = " ";
    } else if (printableRune(k.code)) {
      char32_t r = k.code;
      // Fills in what the key would type when the terminal sent no text; the shifted code it
      // reported is preferred over guessing the capital.
      if (k.mod & ModShift) {
        if (k.shifted) {
          r = k.shifted;
        } else if (r >= 'a' && r <= 'z') {
          r = r - 'a' + 'A';
        }
      } else if ((k.mod & ModCapsLock) && r >= 'a' && r <= 'z') {
        r = r - 'a' + 'A';
      }
      base::AppendRune(k.text, r);
    }
  }
  return keyEvent(std::move(k), event);
}

// CSI n ~ keys.
char32_t tildeKey(int n) {
  switch (n) {
    case 1:
      return KeyHome;
    case 2:
      return KeyInsert;
    case 3:
      return KeyDelete;
    case 4:
      return KeyEnd;
    case 5:
      return KeyPgUp;
    case 6:
      return KeyPgDown;
    case 7:
      return KeyHome;
    case 8:
      return KeyEnd;
    // The function key numbers have gaps, at 16 and 22 for example, so they can't be computed by
    // one offset: 15 is F5 but 17 is F6.
    case 11:
      return KeyF1;
    case 12:
      return KeyF1 + 1;
    case 13:
      return KeyF1 + 2;
    case 14:
      return KeyF1 + 3;
    case 15:
      return KeyF1 + 4;
    case 17:
      return KeyF1 + 5;
    case 18:
      return KeyF1 + 6;
    case 19:
      return KeyF1 + 7;
    case 20:
      return KeyF1 + 8;
    case 21:
      return KeyF1 + 9;
    case 23:
      return KeyF1 + 10;
    case 24:
      return KeyF1 + 11;
    case 25:
      return KeyF1 + 12;
    case 26:
      return KeyF1 + 13;
    case 28:
      return KeyF1 + 14;
    case 29:
      return KeyF1 + 15;
    case 31:
      return KeyF1 + 16;
    case 32:
      return KeyF1 + 17;
    case 33:
      return KeyF1 + 18;
    case 34:
      return KeyF1 + 19;
    case 57427:
      return KeyKpBegin;
    default:
      return KeyNone;
  }
}

// Final letters of CSI and SS3 keys.
char32_t letterKey(char c) {
  switch (c) {
    case 'A':
      return KeyUp;
    case 'B':
      return KeyDown;
    case 'C':
      return KeyRight;
    case 'D':
      return KeyLeft;
    case 'E':
      return KeyBegin;
    case 'F':
      return KeyEnd;
    case 'H':
      return KeyHome;
    case 'P':
      return KeyF1;
    case 'Q':
      return KeyF1 + 1;
    case 'R':
      return KeyF1 + 2;
    case 'S':
      return KeyF1 + 3;
    default:
      return KeyNone;
  }
}

// The low two bits of b pick the button, 4, 8 and 16 are modifiers, 32 is motion, and 64 and 128
// switch to the wheel and extra button tables. So 20 is a left click with shift and ctrl, and 65
// is wheel down. The caller passes x and y already counted from 0.
Msg mouseEvent(int b, int x, int y, bool release) {
  Mouse m;
  m.x = x;
  m.y = y;
  if (b & 4) m.mod |= ModShift;
  if (b & 8) m.mod |= ModAlt;
  if (b & 16) m.mod |= ModCtrl;
  const bool motion = b & 32;
  const int low = b & 3;
  // The wheel returns before motion and release are looked at, so it yields neither.
  if (b & 64 && !(b & 128)) {
    static constexpr MouseButton wheel[] = {MouseButton::WheelUp, MouseButton::WheelDown,
                                            MouseButton::WheelLeft, MouseButton::WheelRight};
    m.button = wheel[low];
    return MouseWheelMsg{m};
  }
  if (b & 128) {
    static constexpr MouseButton extra[] = {MouseButton::Backward, MouseButton::Forward,
                                            MouseButton::Button10, MouseButton::Button11};
    m.button = extra[low];
  } else {
    // Low bits of 3 mean no button: 35 is the pointer moving with nothing pressed.
    static constexpr MouseButton basic[] = {MouseButton::Left, MouseButton::Middle,
                                            MouseButton::Right, MouseButton::None};
    m.button = basic[low];
  }
  // Tested before release, so a moving event stays a motion whichever final letter it came with.
  if (motion) return MouseMotionMsg{m};
  if (release) return MouseReleaseMsg{m};
  return MouseClickMsg{m};
}

void addAlt(Msg& m) {
  // Leaves other messages as they are; a press loses its text so that alt+a doesn't type an "a".
  if (auto* k = m.As<KeyPressMsg>()) {
    k->mod |= ModAlt;
    k->text.clear();
  }
}

}  // namespace

void Decoder::Feed(std::string_view bytes, std::vector<Msg>& out) {
  std::string_view s;
  // With nothing held over, the caller's bytes are parsed in place and only a tail is copied.
  // Otherwise the new bytes join the held ones, because a cut sequence has to be parsed again from
  // its start.
  if (buf_.empty()) {
    s = bytes;
  } else {
    buf_.append(bytes);
    s = buf_;
  }
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t n = parseOne(s.substr(pos), false, out);
    if (n == 0) break;
    pos += n;
  }
  // Parsing doesn't touch buf_, so its being empty still tells which of the two s points into.
  if (buf_.empty()) {
    buf_.assign(s.substr(pos));
  } else {
    buf_.erase(0, pos);
  }
}

void Decoder::Flush(std::vector<Msg>& out) {
  std::string held;
  // Takes the held bytes out first, which leaves buf_ empty unless a piece of a paste marker has
  // to go back.
  held.swap(buf_);
  std::string_view s = held;
  size_t pos = 0;
  while (pos < s.size()) {
    // A flush doesn't end a paste: the text stays in paste_ until the marker comes. Checked on
    // every round, since the held bytes may themselves switch paste mode.
    if (inPaste_) {
      const size_t n = parsePaste(s.substr(pos), out);
      if (n == 0) {
        buf_.assign(s.substr(pos));  // maybe the start of the end marker
        return;
      }
      pos += n;
      continue;
    }
    // With final set this uses at least one byte, so the loop comes to an end.
    pos += parseOne(s.substr(pos), true, out);
  }
}

size_t Decoder::parseOne(std::string_view s, bool final, std::vector<Msg>& out) {
  // Comes first because control bytes and escapes inside a paste are content, not keys.
  if (inPaste_) return parsePaste(s, out);
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == kEsc) return parseEscape(s, final, out);
  if (c < 0x20 || c == 0x7f) {
    out.emplace_back(controlKey(c));
    return 1;
  }
  if (c < 0x80) {
    out.emplace_back(printableKey(c, s.substr(0, 1)));
    return 1;
  }
  // A flush doesn't wait for the rest of a character; the cut bytes go to the decoder as they are.
  if (!final && utf8Incomplete(s)) return 0;
  const auto r = base::DecodeRune(s);
  const size_t n = static_cast<size_t>(r.size);
  // The size tells a bad byte from a real U+FFFD in the input, which takes three bytes.
  if (r.rune == base::kRuneError && n == 1) {
    out.emplace_back(press(base::kRuneError, 0, "\xEF\xBF\xBD"));
  } else if (r.rune >= 0x80 && r.rune <= 0x9f) {
    out.emplace_back(SequenceMsg{std::string(s.substr(0, n))});  // a C1 control
  } else {
    out.emplace_back(printableKey(r.rune, s.substr(0, n)));
  }
  return n;
}

size_t Decoder::parsePaste(std::string_view s, std::vector<Msg>& out) {
  const size_t end = s.find(kPasteEnd);
  if (end != std::string_view::npos) {
    // Adds to the pieces kept by earlier calls, so a paste may span many reads.
    paste_.append(s.substr(0, end));
    std::string content;
    content.reserve(paste_.size());
    // CR LF and a lone CR both become one newline: "a\r\nb\rc" gives "a\nb\nc". Doing this over
    // the whole text at the end also handles a CR LF split between two reads.
    for (size_t i = 0; i < paste_.size(); ++i) {
      if (paste_[i] == '\r') {
        content.push_back('\n');
        if (i + 1 < paste_.size() && paste_[i + 1] == '\n') ++i;
      } else {
        content.push_back(paste_[i]);
      }
    }
    paste_.clear();
    inPaste_ = false;
    out.emplace_back(PasteMsg{std::move(content)});
    return end + kPasteEnd.size();
  }
  // Keep a tail that may be the start of the end marker.
  size_t keep = 0;
  // The full marker was not found, so at most five of its six bytes can end s. For "hi" followed
  // by ESC [ 2 the last three bytes are kept back, "hi" is stored and 2 is returned.
  for (size_t k = std::min(s.size(), kPasteEnd.size() - 1); k > 0; --k) {
    if (s.substr(s.size() - k) == kPasteEnd.substr(0, k)) {
      keep = k;
      break;
    }
  }
  paste_.append(s.substr(0, s.size() - keep));
  return s.size() - keep;  // 0 only when all of s may be the marker's start: wait for more
}

size_t Decoder::parseEscape(std::string_view s, bool final, std::vector<Msg>& out) {
  if (s.size() == 1) {
    // A lone ESC may be the Escape key or the start of a sequence; it becomes the key once a flush
    // shows nothing followed.
    if (!final) return 0;
    out.emplace_back(press(KeyEscape));
    return 1;
  }
  switch (s[1]) {
    case '[':
      return parseCsi(s, final, out);
    case 'O':
      return parseSs3(s, final, out);
    case ']':
    case 'P':
    case '_':
    case '^':
    case 'X':
      return parseString(s, final, out);
    default:
      break;
  }
  // ESC before a key is that key with Alt: ESC ESC [ A is alt+up, ESC DEL alt+backspace.
  const size_t before = out.size();
  const size_t n = parseOne(s.substr(1), final, out);
  // The ESC stays unused as well, so it is still there to add Alt when the rest has come.
  if (n == 0) return 0;
  for (size_t i = before; i < out.size(); ++i) addAlt(out[i]);
  return 1 + n;
}

size_t Decoder::parseCsi(std::string_view s, bool final, std::vector<Msg>& out) {
  // Skips ESC and '[', then steps over parameter bytes and intermediate bytes to reach the final
  // byte, the order the control sequence standard sets.
  size_t i = 2;
  while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3f) ++i;
  const size_t paramEnd = i;
  while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2f) ++i;
  if (i >= s.size()) {
    if (!final) return 0;
    // A bare ESC [ at a flush is what alt+[ sends.
    if (s.size() == 2) {
      out.emplace_back(press('[', ModAlt));
    } else {
      out.emplace_back(SequenceMsg{std::string(s)});  // cut short: drop it whole
    }
    return s.size();
  }
  const char fin = s[i];
  if (fin < 0x40 || fin > 0x7e) {
    out.emplace_back(press('[', ModAlt));  // not a control sequence after all
    // Uses up just ESC and '[', so what follows is decoded afresh.
    return 2;
  }
  const size_t len = i + 1;
  const std::string_view params = s.substr(2, paramEnd - 2);
  const std::string_view inter = s.substr(paramEnd, i - paramEnd);

  // X10 mouse: ESC [ M and three bytes.
  if (fin == 'M' && params.empty() && inter.empty()) {
    // The three bytes can have values that look like anything, so they are counted, not scanned.
    if (s.size() < 6) {
      if (!final) return 0;
      out.emplace_back(SequenceMsg{std::string(s)});
      return s.size();
    }
    // The button byte is offset by 32 and the positions by 33, which also makes them count from 0:
    // a space and two '!' are a left click at 0, 0.
    const int b = static_cast<unsigned char>(s[3]) - 32;
    const int x = static_cast<unsigned char>(s[4]) - 33;
    const int y = static_cast<unsigned char>(s[5]) - 33;
    // This form doesn't say which button was let go, so the release names none.
    if ((b & 3) == 3 && !(b & 64) && !(b & 32)) {
      Mouse m{x, y, MouseButton::None, 0};
      out.emplace_back(MouseReleaseMsg{m});
    } else {
      out.emplace_back(mouseEvent(b, x, y, false));
    }
    return 6;
  }

  const Params p = parseParams(params);
  auto seq = [&] {
    out.emplace_back(SequenceMsg{std::string(s.substr(0, len))});
    return len;
  };
  if (p.marker == '<' && (fin == 'M' || fin == 'm') && inter.empty()) {
    if (p.Count() < 3) return seq();
    // Here a final 'm' marks the release, so the button is known. Positions count from 1:
    // "<0;10;5M" is a left click at x 9, y 4.
    out.emplace_back(mouseEvent(p.Get(0, 0), p.Get(1, 1) - 1, p.Get(2, 1) - 1, fin == 'm'));
    return len;
  }
  if (p.marker != 0 || !inter.empty()) return seq();  // replies: "?...u", "?...c", "$y" ...

  if (fin == '~' && p.Get(0, -1) == 200) {
    // No message goes out for the start marker; the text follows in one PasteMsg when the end
    // marker is found.
    inPaste_ = true;
    return len;
  }
  // With parameters the same letter is no focus report, so it falls through to the checks below.
  if (fin == 'I' && p.Count() == 0) {
    out.emplace_back(FocusMsg{});
    return len;
  }
  if (fin == 'O' && p.Count() == 0) {
    out.emplace_back(BlurMsg{});
    return len;
  }
  if (fin == 'u') {
    Msg m = csiU(p);
    if (!m) return seq();
    out.push_back(std::move(m));
    return len;
  }
  if (fin == 'Z') {
    Key k;
    k.code = KeyTab;
    // This final letter already means shift+tab, so shift is added even without parameters; "1;5Z"
    // gives ctrl+shift+tab.
    k.mod = static_cast<uint16_t>(ModShift | protocolMods(p.Get(1, 1)));
    out.push_back(keyEvent(std::move(k), p.Get(1, 1, 1)));
    return len;
  }
  Key k;
  if (fin == '~') {
    k.code = tildeKey(p.Get(0, -1));
  } else if (fin == 'R' && p.Get(0, 1) != 1) {
    return seq();  // a cursor position report, not F3
  } else if (p.Get(0, 1) == 1) {
    // Letter keys have 1 or nothing as their first number and the modifiers second: "1;5A" is
    // ctrl+up.
    k.code = letterKey(fin);
  }
  // An unknown sequence goes out whole, so its digits are not typed as text.
  if (k.code == KeyNone) return seq();
  k.mod = protocolMods(p.Get(1, 1));
  // The event sits beside the modifiers, so "1;5:3A" is the release of ctrl+up.
  out.push_back(keyEvent(std::move(k), p.Get(1, 1, 1)));
  return len;
}

size_t Decoder::parseSs3(std::string_view s, bool final, std::vector<Msg>& out) {
  size_t i = 2;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i >= s.size()) {
    if (!final) return 0;
    if (s.size() == 2) {
      out.emplace_back(press('O', ModAlt));
    } else {
      out.emplace_back(SequenceMsg{std::string(s)});
    }
    return s.size();
  }
  // Digits between 'O' and the letter are a modifier value: ESC O 5 P is ctrl+F1. Without digits,
  // or if they overflow, it stays 1, no modifiers.
  int modValue = 1;
  if (i > 2) std::from_chars(s.data() + 2, s.data() + i, modValue);
  const char fin = s[i];
  char32_t code = letterKey(fin);
  // The shared letters are tried first; the keypad's own ones are known in this form alone.
  if (code == KeyNone) {
    switch (fin) {
      case 'M':
        code = KeyKpEnter;
        break;
      case 'X':
        code = KeyKpEqual;
        break;
      case 'j':
        code = KeyKpMultiply;
        break;
      case 'k':
        code = KeyKpPlus;
        break;
      case 'l':
        code = KeyKpSep;
        break;
      case 'm':
        code = KeyKpMinus;
        break;
      case 'n':
        code = KeyKpDecimal;
        break;
      case 'o':
        code = KeyKpDivide;
        break;
      default:
        // The keypad digits run from 'p' for 0 to 'y' for 9, so 's' is 3.
        if (fin >= 'p' && fin <= 'y') code = KeyKp0 + (fin - 'p');
        break;
    }
  }
  if (code == KeyNone) {
    if (i == 2) {
      // Not a key we know: ESC O is alt+O, and the next byte is decoded afresh.
      out.emplace_back(press('O', ModAlt));
      return 2;
    }
    // With digits in between this can't be alt+O and a key, so it is passed on raw.
    out.emplace_back(SequenceMsg{std::string(s.substr(0, i + 1))});
    return i + 1;
  }
  out.emplace_back(press(code, protocolMods(modValue)));
  return i + 1;
}

size_t Decoder::parseString(std::string_view s, bool final, std::vector<Msg>& out) {
  // OSC may end with BEL; all of them with ST (ESC \).
  const bool osc = s[1] == ']';
  for (size_t i = 2; i < s.size(); ++i) {
    if (osc && s[i] == '\x07') {
      out.emplace_back(SequenceMsg{std::string(s.substr(0, i + 1))});
      return i + 1;
    }
    // Both bytes of the terminator must be there; a trailing ESC alone leaves the string open
    // until the next read.
    if (s[i] == kEsc && i + 1 < s.size() && s[i + 1] == '\\') {
      out.emplace_back(SequenceMsg{std::string(s.substr(0, i + 2))});
      return i + 2;
    }
  }
  if (!final) return 0;
  // With nothing after the opener it was a key with Alt, such as alt+].
  if (s.size() == 2) {
    out.emplace_back(press(static_cast<unsigned char>(s[1]), ModAlt));
  } else {
    // A reply cut short is dropped whole rather than typed as keys.
    out.emplace_back(SequenceMsg{std::string(s)});
  }
  return s.size();
}

}  // namespace lumect::ui
