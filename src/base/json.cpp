/*
 * Converts between JSON text and Json trees under the byte-exact conventions of the header. Text
 * coming in passes through Sanitize, which repairs strings and measures nesting, and only then
 * reaches the strict nlohmann parser; error offsets are mapped back to the input. Text going out
 * is produced by Writer, which walks the tree with its own stack and checks raw values as it meets
 * them. The json_internal functions are the non-template half of the header's encoding and
 * decoding, and Decoder looks up fields and gathers their errors.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

namespace lumect::base {

namespace {

// Deeper documents are refused: nlohmann copies, compares and converts trees recursively, and a
// hostile document of a few thousand levels would otherwise exhaust a thread's stack.
constexpr int kMaxDepth = 1000;

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte starts no valid sequence
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t RuneLen(std::string_view s, std::size_t i) {
  // char may be signed, so bytes from 0x80 up must become unsigned before they are compared.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = at(i);
  if (c0 < 0x80) return 1;
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms.
  if (c0 < 0xC2 || c0 > 0xF4) return 0;
  std::size_t need = c0 < 0xE0 ? 2 : c0 < 0xF0 ? 3 : 4;
  if (i + need > s.size()) return 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // Four lead bytes narrow the range of the second byte: E0 and F0 to refuse overlong forms, ED to
  // refuse surrogates, F4 to stay within U+10FFFF. For example ED A0 80, which would be U+D800,
  // fails because A0 is above 9F.
  if (c0 == 0xE0) lo = 0xA0;
  if (c0 == 0xED) hi = 0x9F;
  if (c0 == 0xF0) lo = 0x90;
  if (c0 == 0xF4) hi = 0x8F;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < need; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return need;
}

// Copies unescaped text in runs: start is the first byte not yet written, and flush(i) writes
// everything from there up to i. Each escape must flush first and then move start past the bytes
// it replaced, or they would appear twice.
void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;
  auto flush = [&](std::size_t i) { out.append(s.substr(start, i - start)); };
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"':
        case '\\':
          out += '\\';
          out += static_cast<char>(b);
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    std::size_t n = RuneLen(s, i);
    if (n == 0) {
      flush(i);
      // Just one byte is consumed, so a broken sequence gives one replacement for each byte that
      // starts no valid sequence.
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 is E2 80 A8 and U+2029 is E2 80 A9. The mask clears the lowest bit so that both
    // match, and that bit then picks the escape.
    if (n == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out += (s[i + 2] & 1) ? "\\u2029" : "\\u2028";
      start = i + 3;
    }
    i += n;
  }
  flush(s.size());
  out += '"';
}

void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  double a = std::fabs(f);
  // Zero is excluded because it is below 1e-6 and would otherwise take the exponent form.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  // Exponents are not padded to two digits: 1e-07 becomes 1e-7.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // Only small values need this, since large ones start at e+21. For "1e-07", n is 5: the 7
    // moves over the 0 and n becomes 4.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

// The longest 64-bit value takes 20 characters, sign included, so the buffer always suffices.
template <typename I>
void AppendInt(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const std::vector<std::uint8_t>& in) {
  std::string out;
  // Every started group of three bytes takes four characters: 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    // Takes six bits at a time from the top: the bytes 1, 2, 3 make 0x010203, whose groups 0, 16,
    // 8, 3 are written as "AQID".
    for (int k = 18; k >= 0; k -= 6) out += kB64[(v >> k) & 63];
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    // One leftover byte gives two digits and "==", two give three digits and "=".
    std::uint32_t v = in[i] << 16;
    if (rest == 2) v |= in[i + 1] << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict decoding: no whitespace, and the length must be a multiple of four. Empty text succeeds
// with no bytes. A failure part way leaves the bytes decoded so far in out, which DecodeBytes
// clears.
bool Unbase64(std::string_view s, std::vector<std::uint8_t>& out) {
  out.clear();
  if (s.size() % 4 != 0) return false;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    // Padding counts only at the end of the last group; an '=' elsewhere reaches val and fails.
    // "AQ==" has pad 2, so v is 0x010000 and only the byte 1 is stored.
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = k >= 4 - pad ? 0 : val(s[i + k]);
      if (d < 0) return false;
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

// Input text with invalid UTF-8 inside strings and unpaired surrogate escapes replaced by
// \ufffd, so that the strict parser accepts what the original decoder accepted.
struct Sanitized {
  std::string text;  // empty unless changed
  bool changed = false;
  // Offsets in `text` where a one-byte replacement (five bytes longer) starts.
  std::vector<std::size_t> grown;
  // Offset of the bracket that went past kMaxDepth, if any.
  std::optional<std::size_t> tooDeep;

  std::string_view View(std::string_view original) const {
    return changed ? std::string_view(text) : original;
  }
  // Maps an offset in the sanitized text back to the input.
  std::size_t Original(std::size_t pos) const {
    std::size_t shift = 0;
    for (std::size_t g : grown) {
      // The offsets are in rising order, so the first one at or past pos ends the search. If input
      // byte 1 was replaced, the text after it starts at 7 and maps to 7 - 5 = 2, while position
      // 3, inside the replacement, maps to 3 - 2 = 1.
      if (g >= pos) break;
      shift += std::min<std::size_t>(5, pos - g);
    }
    return pos - shift;
  }
};

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape starting at s[i] (the backslash), or -1.
int EscapeUnit(std::string_view s, std::size_t i) {
  // The length test comes first, so callers may pass an index at or beyond the end and get -1.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    int h = HexVal(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Scans once, tracking only whether it is inside a string and how many brackets are open; grammar
// is left to the parser. Bytes outside strings are not repaired, so invalid UTF-8 there is still
// refused. Text that needs no change is not copied.
Sanitized Sanitize(std::string_view s) {
  Sanitized r;
  std::size_t copied = 0;  // input bytes already moved into r.text
  auto replace = [&](std::size_t at, std::size_t len, bool grows) {
    if (!r.changed) {
      r.changed = true;
      r.text.reserve(s.size() + 16);
    }
    r.text.append(s.substr(copied, at - copied));
    // Taken before the append, so it points at the replacement's backslash. Replaced surrogate
    // escapes are six bytes before and after, so they shift no offsets and are not recorded.
    if (grows) r.grown.push_back(r.text.size());
    r.text += "\\ufffd";
    copied = at + len;
  };
  bool inString = false;
  int depth = 0;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (!inString) {
      if (c == '"') {
        inString = true;
      } else if (c == '[' || c == '{') {
        // Keeps the first offending bracket only. Level 1000 passes and the 1001st open bracket is
        // recorded.
        if (++depth > kMaxDepth && !r.tooDeep) r.tooDeep = i;
      } else if (c == ']' || c == '}') {
        --depth;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
    } else if (c == '\\') {
      int u = EscapeUnit(s, i);
      if (u < 0) {
        // Stepping over both characters keeps an escaped quote from ending the string. It may
        // carry i past the end, which the loop condition allows for.
        i += 2;  // a short escape, or a bad one the parser will report
      } else if (u >= 0xD800 && u <= 0xDBFF) {
        int lo = EscapeUnit(s, i + 6);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          i += 12;
        } else {
          replace(i, 6, false);
          i += 6;
        }
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        // Pairs are skipped whole above, so a low surrogate met here has no partner.
        replace(i, 6, false);
        i += 6;
      } else {
        i += 6;
      }
    } else if (static_cast<unsigned char>(c) < 0x80) {
      ++i;
    } else if (std::size_t n = RuneLen(s, i); n > 0) {
      i += n;
    } else {
      replace(i, 1, true);
      ++i;
    }
  }
  if (r.changed) r.text.append(s.substr(copied));
  return r;
}

Error ParseError(const Sanitized& san, const Json::exception& e) {
  std::string what = e.what();
  // Drop nlohmann's "[json.exception.parse_error.101] parse error at line 1, column 5: " prefix.
  if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
  if (auto* pe = dynamic_cast<const Json::parse_error*>(&e)) {
    if (auto p = what.find(": "); p != std::string::npos && what.starts_with("parse error")) {
      what.erase(0, p + 2);
    }
    // nlohmann counts bytes from 1, while the message gives an offset from 0 in the caller's
    // input, not in the sanitized copy.
    std::size_t at = pe->byte > 0 ? pe->byte - 1 : 0;
    return Error(fmt::format("invalid JSON at offset {}: {}", san.Original(at), what),
                 ErrorKind::Invalid);
  }
  return Error(fmt::format("invalid JSON: {}", what), ErrorKind::Invalid);
}

Result<Json> ParseImpl(std::string_view text) {
  Sanitized san = Sanitize(text);
  // Must come before the parser, so that no tree beyond the limit is ever built. The offset was
  // taken from the input and needs no mapping.
  if (san.tooDeep) {
    return Fail(Error(
        fmt::format("invalid JSON at offset {}: exceeded max depth of {}", *san.tooDeep, kMaxDepth),
        ErrorKind::Invalid));
  }
  std::string_view in = san.View(text);
  try {
    return Json::parse(in.begin(), in.end(), nullptr, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const Json::exception& e) {
    return Fail(ParseError(san, e));
  } catch (const std::exception& e) {
    return Fail(Error(fmt::format("invalid JSON: {}", e.what()), ErrorKind::Invalid));
  }
}

// Appends JSON text to a string owned by the caller, which must outlive it. A bad raw value does
// not stop the walk: null is written, the first error is kept, and the caller decides whether to
// ask for it.
class Writer {
 public:
  Writer(std::string& out, bool indent) : out_(out), indent_(indent) {}

  // Iterative, so that the deepest document Parse accepts cannot exhaust the stack.
  void Value(const Json& root, int depth) {
    // A container still being written: the index of its next child, and the depth of its own
    // brackets, with children one level deeper.
    struct Frame {
      const Json* container;
      std::size_t next;
      int depth;
    };
    std::vector<Frame> stack;
    auto open = [&](const Json& v, int d) {
      // Empty containers never get a frame, so the line break before a closing bracket always
      // follows at least one child.
      if ((v.is_array() || v.is_object()) && !v.empty()) {
        out_ += v.is_array() ? '[' : '{';
        stack.push_back({&v, 0, d});
      } else {
        Scalar(v, d);
      }
    };
    open(root, depth);
    while (!stack.empty()) {
      Frame& f = stack.back();
      const Json& c = *f.container;
      if (f.next == c.size()) {
        Newline(f.depth);
        out_ += c.is_array() ? ']' : '}';
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out_ += ',';
      int d = f.depth + 1;
      Newline(d);
      const Json* child;
      if (c.is_array()) {
        child = &c.get_ref<const Json::array_t&>()[f.next];
      } else {
        // The ordered map is a vector of pairs underneath; the cast reaches the vector's indexing
        // by position instead of the map's look-up by key.
        const auto& member = static_cast<const Json::object_t::Container&>(
            c.get_ref<const Json::object_t&>())[f.next];
        AppendString(out_, member.first);
        out_ += indent_ ? ": " : ":";
        child = &member.second;
      }
      ++f.next;  // before open, which may move the frames
      open(*child, d);
    }
  }

  // Meant to be called once, after Value: moving from the optional leaves it engaged, so a second
  // call would return a moved-from error.
  std::optional<Error> TakeError() { return std::move(error_); }

 private:
  void Scalar(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        AppendInt(out_, v.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        AppendInt(out_, v.get<std::uint64_t>());
        break;
      case Json::value_t::number_float:
        AppendFloat(out_, v.get<double>());
        break;
      case Json::value_t::string:
        AppendString(out_, v.get_ref<const std::string&>());
        break;
      case Json::value_t::array:
        // Only empty arrays and objects arrive here, since Value opens the others itself.
        out_ += "[]";
        break;
      case Json::value_t::object:
        out_ += "{}";
        break;
      case Json::value_t::binary: {
        const auto& bin = v.get_binary();
        // Binary values without the raw marker are written as base64 strings.
        if (bin.has_subtype() && bin.subtype() == kRawJsonSubtype) {
          Raw(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()), depth);
        } else {
          out_ += '"';
          out_ += Base64(bin);
          out_ += '"';
        }
        break;
      }
      case Json::value_t::null:
      case Json::value_t::discarded:
        out_ += "null";
        break;
    }
  }

  void Newline(int depth) {
    // Callers need not check the mode: compact output gets no break. Indented, depth 2 gives a
    // newline and four spaces.
    if (!indent_) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  // Re-lays the tokens of a raw value at the current depth, keeping them as written.
  void Raw(std::string_view raw, int depth) {
    if (raw.empty()) {
      out_ += "null";
      return;
    }
    // Raw text gets the same repairs as parsed text, so both accept the same documents.
    Sanitized san = Sanitize(raw);
    std::string_view s = san.View(raw);
    if (san.tooDeep || !Json::accept(s.begin(), s.end())) {
      // The parse is repeated only to obtain a message, and only for the first bad value.
      if (!error_) {
        auto parsed = ParseImpl(raw);
        error_ = Error(fmt::format("invalid raw JSON value: {}",
                                   parsed ? "unsupported value" : parsed.error().Message()),
                       ErrorKind::Invalid);
      }
      // The value's place must be filled, or the surrounding text would stop being valid JSON.
      out_ += "null";
      return;
    }
    bool needIndent = false;
    int d = depth;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      // The break after an opening bracket waits for the next token. At depth 1, {"a":[]} breaks
      // to depth 2 before "a", writes [] without a break because ] clears the flag, and returns to
      // depth 1 before }.
      if (needIndent && c != '}' && c != ']') {
        needIndent = false;
        Newline(++d);
      }
      switch (c) {
        case '{':
        case '[':
          out_ += c;
          needIndent = indent_;  // delayed so that empty ones stay {} and []
          break;
        case '}':
        case ']':
          if (needIndent) {
            needIndent = false;
          } else if (indent_) {
            Newline(--d);
          }
          out_ += c;
          break;
        case ',':
          out_ += c;
          Newline(d);
          break;
        case ':':
          out_ += indent_ ? ": " : ":";
          break;
        case '"':
          // RawString returns the closing quote and the loop steps past it, so brackets, commas
          // and spaces inside strings never reach this switch.
          i = RawString(s, i);
          break;
        default:
          // Numbers and literals are copied character by character, so 1.0 stays 1.0.
          out_ += c;
      }
    }
  }

  // Copies the string token starting at s[i], applying the five escapes; returns the index of
  // its closing quote. The text is known to be valid.
  std::size_t RawString(std::string_view s, std::size_t i) {
    out_ += '"';
    for (++i; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') break;
      if (c == '\\') {
        out_ += c;
        out_ += s[++i];
      } else if (c == '<' || c == '>' || c == '&') {
        out_ += "\\u00";
        out_ += kHex[static_cast<unsigned char>(c) >> 4];
        out_ += kHex[c & 0xF];
      } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < s.size() &&
                 static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out_ += (s[i + 2] & 1) ? "\\u2029" : "\\u2028";
        // Together with the loop's own step this passes all three bytes.
        i += 2;
      } else {
        out_ += c;
      }
    }
    out_ += '"';
    return i;
  }

  std::string& out_;
  bool indent_;
  std::optional<Error> error_;
};

// On an error the text is dropped, including the null written for the bad value.
Result<std::string> Write(const Json& value, bool indent) {
  std::string out;
  Writer w(out, indent);
  w.Value(value, 0);
  if (auto err = w.TakeError()) return Fail(std::move(*err));
  return out;
}

}  // namespace

void to_json(Json& j, const RawJson& raw) {
  if (raw.Empty()) {
    j = nullptr;
    return;
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(raw.Text().data());
  // The text is copied but not checked; a malformed one is noticed only when the tree is written.
  j = Json::binary(std::vector<std::uint8_t>(p, p + raw.Text().size()), kRawJsonSubtype);
}

std::string Marshal(const Json& value) {
  std::string out;
  // The writer's error is never taken, so a bad raw value shows only as null.
  Writer(out, false).Value(value, 0);
  return out;
}

std::string MarshalIndent(const Json& value) {
  std::string out;
  Writer(out, true).Value(value, 0);
  return out;
}

Result<std::string> TryMarshal(const Json& value) {
  return Write(value, false);
}

Result<std::string> TryMarshalIndent(const Json& value) {
  return Write(value, true);
}

std::string MarshalString(std::string_view text) {
  std::string out;
  // Room for the quotes and unescaped text; escapes make the string grow.
  out.reserve(text.size() + 2);
  AppendString(out, text);
  return out;
}

Result<Json> Parse(std::string_view text) {
  return ParseImpl(text);
}

bool Valid(std::string_view text) {
  // Follows the steps of ParseImpl, depth limit included, but builds no tree.
  Sanitized san = Sanitize(text);
  if (san.tooDeep) return false;
  std::string_view s = san.View(text);
  return Json::accept(s.begin(), s.end());
}

// Works on a copy, sorting each object in place before its children are visited.
Json SortKeys(const Json& value) {
  Json out = value;
  // Iterative for the same reason as the writer.
  std::vector<Json*> stack{&out};
  while (!stack.empty()) {
    Json* v = stack.back();
    stack.pop_back();
    if (v->is_array()) {
      for (auto& e : v->get_ref<Json::array_t&>()) stack.push_back(&e);
      continue;
    }
    if (!v->is_object()) continue;
    auto& members = static_cast<Json::object_t::Container&>(v->get_ref<Json::object_t&>());
    // Keys inside the container are const, so the pairs cannot be swapped. Positions are sorted
    // instead: keys b, a give the order 1, 0, and a new container is filled from it.
    std::vector<std::size_t> order(members.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return members[a].first < members[b].first; });
    Json::object_t::Container sorted;
    sorted.reserve(members.size());
    for (std::size_t i : order) sorted.emplace_back(members[i].first, std::move(members[i].second));
    members = std::move(sorted);
    // The addresses are taken after the sorted container is in place; taken earlier, they would
    // point at the moved-from values.
    for (auto& m : members) stack.push_back(&m.second);
  }
  return out;
}

namespace json_internal {

// The words used in "expected ..., got ..." messages; the three number kinds share one name, so
// integer errors about fractions and ranges go through RangeError instead.
std::string_view TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
      return "raw value";
    case Json::value_t::discarded:
      break;
  }
  return "nothing";
}

Error TypeError(std::string_view want, const Json& got) {
  return Error(fmt::format("expected {}, got {}", want, TypeName(got)), ErrorKind::Invalid);
}

namespace {
Error RangeError(const Json& v, std::string_view what) {
  // Shows the value as it would be written, for example "number 300 is out of range" for an 8-bit
  // field.
  return Error(fmt::format("number {} {}", Marshal(v), what), ErrorKind::Invalid);
}
}  // namespace

std::optional<Error> DecodeSigned(const Json& v, std::int64_t min, std::int64_t max,
                                  std::int64_t& out) {
  // The stored kind decides, not the value: a number parsed from 2.0 is a float and is refused.
  if (v.is_number_float()) return RangeError(v, "is not an integer");
  // Tested before the signed case, because is_number_integer is true for unsigned values too and
  // reading 2^63 as signed would change it. Only max matters here, and it must not be negative for
  // the cast to hold.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) return RangeError(v, "is out of range");
    out = static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (!v.is_number_integer()) return TypeError("integer", v);
  auto n = v.get<std::int64_t>();
  if (n < min || n > max) return RangeError(v, "is out of range");
  out = n;
  return std::nullopt;
}

std::optional<Error> DecodeUnsigned(const Json& v, std::uint64_t max, std::uint64_t& out) {
  if (v.is_number_float()) return RangeError(v, "is not an integer");
  if (!v.is_number_integer()) return TypeError("integer", v);  // true for unsigned too
  // Must precede the unsigned read, which would turn -1 into 18446744073709551615.
  if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) return RangeError(v, "is out of range");
  auto u = v.get<std::uint64_t>();
  if (u > max) return RangeError(v, "is out of range");
  out = u;
  return std::nullopt;
}

std::optional<Error> DecodeBytes(const Json& v, std::vector<std::uint8_t>& out) {
  if (!v.is_string()) return TypeError("base64 string", v);
  if (!Unbase64(v.get_ref<const std::string&>(), out)) {
    // Removes what was decoded before the bad group, so a failure leaves an empty vector.
    out.clear();
    return Error("illegal base64 data", ErrorKind::Invalid);
  }
  return std::nullopt;
}

Json BytesToJson(const std::vector<std::uint8_t>& bytes) {
  return Json(Base64(bytes));
}

Json FloatToJson(float f) {
  // No text round trip for NaN and infinities; the value stays a float and the writer makes it
  // null.
  if (!std::isfinite(f)) return Json(static_cast<double>(f));
  // The shortest text of the float, read as a double, so that 0.1f is written as 0.1.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  // A plain cast would keep the float's rounding error and write 0.1f as 0.10000000149011612.
  std::from_chars(buf, r.ptr, d);
  return Json(d);
}

void AppendMember(Json& object, std::string key, Json value) {
  // Anything that is not an object is replaced by an empty one, and its old value is lost.
  if (!object.is_object()) object = Json::object();
  auto& obj = object.get_ref<Json::object_t&>();
  // Goes to the underlying vector because the map's own insertion first scans all keys. A repeated
  // key would therefore be stored twice.
  static_cast<Json::object_t::Container&>(obj).emplace_back(std::move(key), std::move(value));
}

// A raw value gives back its text byte for byte and unchecked; anything else gives its compact
// form, where nested raw values are checked by the writer.
std::string RawText(const Json& v) {
  if (v.is_binary()) {
    const auto& bin = v.get_binary();
    if (bin.has_subtype() && bin.subtype() == kRawJsonSubtype) {
      return std::string(reinterpret_cast<const char*>(bin.data()), bin.size());
    }
  }
  return Marshal(v);
}

}  // namespace json_internal

// For null and for a wrong type alike object_ stays null, so each later Get leaves its field
// alone; the wrong type also records an error, which Finish then reports first.
Decoder::Decoder(const Json& value) {
  if (value.is_object()) {
    object_ = &value;
  } else if (!value.is_null()) {
    errors_.push_back(json_internal::TypeError("object", value));
  }
}

// One pass serves both rules: an exact match returns at once, while the first match ignoring case
// is only remembered. With the keys "role" and "Role", looking for "Role" gives the second. The
// pointer refers into the caller's Json and lasts only as long as that value stays unchanged.
const Json* Decoder::Find(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  const Json* folded = nullptr;
  for (const auto& [k, v] : object_->get_ref<const Json::object_t&>()) {
    if (k == key) return &v;
    // The equal-size test also keeps std::equal from reading past the end of key.
    if (folded == nullptr && k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          // Folds A to Z only; bytes of non-ASCII letters must match exactly.
          auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
          return lower(a) == lower(b);
        })) {
      folded = &v;
    }
  }
  return folded;
}

void Decoder::AddError(Error err) {
  errors_.push_back(std::move(err));
}

Status Decoder::Finish() const {
  if (errors_.empty()) return Ok();
  // Errors are stored in the order they were added, so this is the earliest. The list is left as
  // it is, and Errors still shows all of them.
  return Fail(errors_.front());
}

}  // namespace lumect::base
