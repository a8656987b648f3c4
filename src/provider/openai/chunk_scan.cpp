// A single-pass scanner for streamed Chat Completions chunks. It validates the whole text as
// JSON but keeps only the fields the adapter reads, so no document tree is allocated per token.
#include <charconv>
#include <cstring>

#include "base/utf8.h"
#include "provider/openai/internal.h"

namespace lumect::provider::openai {
namespace {

// Bounds the recursion, so hostile or broken nesting fails instead of exhausting the stack. Depth
// 1000 still passes and 1001 is refused.
constexpr int kMaxDepth = 1000;

// A cursor over borrowed text, which must outlive the scanner. The methods that read a value or a
// token skip leading white space themselves and return false on malformed input, leaving the
// cursor where they stopped; after a false result the scan must be abandoned. The cursor moves
// only forward, except where String takes back an escape after an unpaired surrogate.
class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // The offset is where the cursor stopped, which can be the start of the bad token or just past
  // the bad character.
  base::Status Fail(std::string_view what) const {
    return base::Fail(base::Error(fmt::format("invalid JSON at offset {}: {}", p_ - begin_, what),
                                  base::ErrorKind::Invalid));
  }

  void Ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool AtEnd() {
    Ws();
    return p_ == end_;
  }
  // The end of the text reads as '\0', which matches no token, so callers need no separate end
  // check.
  char Peek() {
    Ws();
    return p_ < end_ ? *p_ : '\0';
  }
  bool Consume(char c) {
    if (Peek() != c) return false;
    ++p_;
    return true;
  }

  // A string at the cursor, decoded into out.
  bool String(std::string& out) {
    out.clear();
    if (!Consume('"')) return false;
    // Records whether raw bytes of 0x80 and above were copied. Plain ASCII strings then skip the
    // UTF-8 check; escapes need no flag because surrogates are replaced before they are encoded.
    bool high = false;
    for (;;) {
      const char* start = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) {
        high |= static_cast<unsigned char>(*p_) >= 0x80;
        ++p_;
      }
      out.append(start, p_);
      // Either the closing quote is missing or a control character stands unescaped, which JSON
      // forbids.
      if (p_ >= end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_ == '"') {
        ++p_;
        break;
      }
      ++p_;  // the backslash
      if (p_ >= end_) return false;
      char e = *p_++;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t cp = 0;
          if (!Hex4(cp)) return false;
          // A pair needs six more characters, the whole second escape, before p_[0] and p_[1] may
          // be looked at.
          if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* save = p_;
            p_ += 2;
            char32_t low = 0;
            if (!Hex4(low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              p_ = save;  // an unpaired high surrogate; the next escape stands alone
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A lone half has no character of its own, and encoding it would make the output
            // invalid UTF-8.
            cp = 0xFFFD;
          }
          base::AppendRune(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    // Broken bytes become U+FFFD and do not fail the chunk.
    if (high && !base::ValidUTF8(out)) out = base::ToValidUTF8(out, "\xEF\xBF\xBD");
    return true;
  }

  // Applies String's rules for quotes, control characters and escapes without building the text.
  // Surrogate pairing and UTF-8 are not looked at, since nothing is kept.
  bool SkipString() {
    if (!Consume('"')) return false;
    while (p_ < end_) {
      char c = *p_++;
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (p_ >= end_) return false;
        // strchr also finds the terminating NUL of its list, so a NUL after the backslash has to
        // be refused separately below.
        char e = *p_++;
        if (e == 'u') {
          char32_t ignored;
          if (!Hex4(ignored)) return false;
        } else if (!std::strchr("\"\\/bfnrt", e) || e == '\0') {
          return false;
        }
      }
    }
    return false;
  }

  // A number; integer is set when it has no fraction or exponent and fits 64 bits.
  bool Number(double& value, std::optional<int64_t>& integer) {
    Ws();
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return false;
    // A leading zero ends the integer part. In "01" the scan stops after "0", and the caller then
    // fails on the "1", where it expects a comma or a bracket.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    // Decided by spelling, not value: "1.0" and "1e3" do not count as integers.
    bool whole = true;
    if (p_ < end_ && *p_ == '.') {
      whole = false;
      ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    std::from_chars(start, p_, value);
    integer.reset();
    if (whole) {
      int64_t n = 0;
      // 9223372036854775808 is one above the limit, so it leaves integer empty and is still valid
      // JSON.
      auto [ptr, ec] = std::from_chars(start, p_, n);
      if (ec == std::errc() && ptr == p_) integer = n;
    }
    return true;
  }

  // Checks the length first so that memcmp stays inside the text. What follows the word is left to
  // the caller: "nullx" passes here and fails at the "x".
  bool Literal(std::string_view word) {
    Ws();
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // Checks one value of any kind and keeps nothing. Each nested container passes depth + 1, which
  // is what kMaxDepth limits. The default branch also catches stray characters and the end of the
  // text, because Number refuses them.
  bool SkipValue(int depth = 0) {
    if (depth > kMaxDepth) return false;
    switch (Peek()) {
      case '"':
        return SkipString();
      case '{':
        return Object(depth, [&](std::string_view) { return SkipValue(depth + 1); });
      case '[':
        return Array(depth, [&] { return SkipValue(depth + 1); });
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default: {
        double v;
        std::optional<int64_t> i;
        return Number(v, i);
      }
    }
  }

  // Calls member(key) with the cursor on each member's value; member must consume it.
  template <typename F>
  bool Object(int depth, F&& member) {
    if (depth > kMaxDepth || !Consume('{')) return false;
    if (Consume('}')) return true;
    for (;;) {
      if (Peek() != '"' || !String(key_)) return false;
      if (!Consume(':')) return false;
      // Members compare the key before they scan their value, which may reuse key_.
      if (!member(std::string_view(key_))) return false;
      // After a comma the loop insists on another key, so a trailing comma as in {"a":1,} is an
      // error.
      if (Consume(',')) continue;
      return Consume('}');
    }
  }

  template <typename F>
  bool Array(int depth, F&& element) {
    if (depth > kMaxDepth || !Consume('[')) return false;
    if (Consume(']')) return true;
    for (;;) {
      if (!element()) return false;
      if (Consume(',')) continue;
      return Consume(']');
    }
  }

  // A string into out when the value is one; any other value is skipped and out left empty.
  bool StringOrSkip(std::string& out, int depth) {
    // Clearing first makes a null "content" read as empty, and lets a repeated key replace the
    // earlier text.
    out.clear();
    if (Peek() == '"') return String(out);
    return SkipValue(depth);
  }
  // A whole number into out when the value is one; anything else is skipped (out unchanged).
  bool IntegerOrSkip(int64_t& out, int depth) {
    char c = Peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      double v;
      std::optional<int64_t> i;
      if (!Number(v, i)) return false;
      // A number such as 2.5 is valid but leaves out alone, so a token count stays at the 0 that
      // Clear gave it.
      if (i) out = *i;
      return true;
    }
    return SkipValue(depth);
  }
  bool NumberOrSkip(double& out, int depth) {
    char c = Peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::optional<int64_t> i;
      return Number(out, i);
    }
    return SkipValue(depth);
  }

  // Callers that cut text from here call Peek first, so that the piece does not begin with white
  // space.
  const char* Pos() const { return p_; }

 private:
  // Shifts in four bits per digit: "00e9" grows through 0, 0, 0xE to 0xE9. White space is not
  // skipped, as none may stand inside an escape.
  bool Hex4(char32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      cp <<= 4;
      if (c >= '0' && c <= '9') {
        cp |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        cp |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        cp |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  // One buffer shared by all nesting levels. The key handed to a member callback is valid only
  // until a nested object reads its own key.
  std::string key_;
};

// Fills the next slot of out.toolCalls. Only the first toolCallCount entries belong to the current
// chunk; later ones are left over from earlier chunks and are kept to reuse their string memory.
// An element that is not an object takes no slot.
bool ScanToolCall(Scanner& s, ChunkFields& out, int depth) {
  if (s.Peek() != '{') return s.SkipValue(depth);
  if (out.toolCallCount == out.toolCalls.size()) out.toolCalls.emplace_back();
  // Taken after the vector has grown, since growth may move the entries. Nothing adds a slot while
  // this call is scanned, so the reference holds.
  ChunkFields::ToolDelta& d = out.toolCalls[out.toolCallCount++];
  d.index = 0;
  d.id.clear();
  d.name.clear();
  d.arguments.clear();
  return s.Object(depth, [&](std::string_view key) {
    if (key == "index") return s.IntegerOrSkip(d.index, depth + 1);
    if (key == "id") return s.StringOrSkip(d.id, depth + 1);
    if (key == "function") {
      if (s.Peek() != '{') return s.SkipValue(depth + 1);
      return s.Object(depth + 1, [&](std::string_view fk) {
        if (fk == "name") return s.StringOrSkip(d.name, depth + 2);
        if (fk == "arguments") return s.StringOrSkip(d.arguments, depth + 2);
        return s.SkipValue(depth + 2);
      });
    }
    return s.SkipValue(depth + 1);
  });
}

// A null delta is skipped and leaves hasDelta false; an empty object sets it.
bool ScanDelta(Scanner& s, ChunkFields& out, int depth) {
  if (s.Peek() != '{') return s.SkipValue(depth);
  out.hasDelta = true;
  return s.Object(depth, [&](std::string_view key) {
    if (key == "content") return s.StringOrSkip(out.content, depth + 1);
    if (key == "reasoning_content") return s.StringOrSkip(out.reasoningContent, depth + 1);
    if (key == "reasoning") return s.StringOrSkip(out.reasoning, depth + 1);
    if (key == "tool_calls") {
      // A repeated "tool_calls" key thus starts over and does not append.
      out.toolCallCount = 0;
      if (s.Peek() != '[') return s.SkipValue(depth + 1);
      return s.Array(depth + 1, [&] { return ScanToolCall(s, out, depth + 2); });
    }
    return s.SkipValue(depth + 1);
  });
}

bool ScanChoices(Scanner& s, ChunkFields& out, int depth) {
  if (s.Peek() != '[') return s.SkipValue(depth);
  bool first = true;
  return s.Array(depth, [&] {
    // Only the first choice is read; the others are still checked as JSON.
    if (!first) return s.SkipValue(depth + 1);
    first = false;
    out.hasChoice = true;
    if (s.Peek() != '{') return s.SkipValue(depth + 1);
    return s.Object(depth + 1, [&](std::string_view key) {
      if (key == "delta") return ScanDelta(s, out, depth + 2);
      if (key == "finish_reason") return s.StringOrSkip(out.finishReason, depth + 2);
      return s.SkipValue(depth + 2);
    });
  });
}

// A null "usage" leaves hasUsage false, so zero counts can be told from counts that were not sent.
bool ScanUsage(Scanner& s, ChunkFields& out, int depth) {
  if (s.Peek() != '{') return s.SkipValue(depth);
  out.hasUsage = true;
  return s.Object(depth, [&](std::string_view key) {
    if (key == "prompt_tokens") return s.IntegerOrSkip(out.promptTokens, depth + 1);
    if (key == "completion_tokens") return s.IntegerOrSkip(out.completionTokens, depth + 1);
    if (key == "cost") return s.NumberOrSkip(out.cost, depth + 1);
    if (key == "prompt_tokens_details") {
      if (s.Peek() != '{') return s.SkipValue(depth + 1);
      return s.Object(depth + 1, [&](std::string_view dk) {
        if (dk == "cached_tokens") return s.IntegerOrSkip(out.cachedTokens, depth + 2);
        return s.SkipValue(depth + 2);
      });
    }
    return s.SkipValue(depth + 1);
  });
}

// Null means no error. A string is taken as the text, an object gives its "message", and other
// values are kept as raw JSON.
bool ScanError(Scanner& s, ChunkFields& out, int depth) {
  char c = s.Peek();
  if (c == 'n') return s.Literal("null");
  out.hasError = true;
  if (c == '"') return s.String(out.errorText);
  const char* start = s.Pos();
  if (c != '{') {
    if (!s.SkipValue(depth)) return false;
    out.errorText.assign(start, s.Pos());
    return true;
  }
  std::string message;
  bool ok = s.Object(depth, [&](std::string_view key) {
    if (key == "message") return s.StringOrSkip(message, depth + 1);
    return s.SkipValue(depth + 1);
  });
  if (!ok) return false;
  // An object without a usable message still says something: {"code":500} becomes the error text
  // as it stands.
  out.errorText = message.empty() ? std::string(start, s.Pos()) : message;
  return true;
}

}  // namespace

void ChunkFields::Clear() {
  hasChoice = hasDelta = hasUsage = hasError = false;
  content.clear();
  reasoningContent.clear();
  reasoning.clear();
  // Only the count is reset; the slots stay allocated and ScanToolCall cleans each one when it
  // takes it.
  toolCallCount = 0;
  finishReason.clear();
  promptTokens = completionTokens = cachedTokens = 0;
  cost = 0;
  errorText.clear();
}

// Reuses out from chunk to chunk. After a failure it may hold fields read before the fault, so the
// status must be checked first.
base::Status ScanChunk(std::string_view data, ChunkFields& out) {
  out.Clear();
  Scanner s(data);
  if (s.Peek() != '{') return s.Fail("not an object");
  bool ok = s.Object(0, [&](std::string_view key) {
    if (key == "choices") return ScanChoices(s, out, 1);
    if (key == "usage") return ScanUsage(s, out, 1);
    if (key == "error") return ScanError(s, out, 1);
    return s.SkipValue(1);
  });
  if (!ok) return s.Fail("syntax error");
  // One chunk is one JSON value; only white space may follow it.
  if (!s.AtEnd()) return s.Fail("text after the value");
  return base::Ok();
}

}  // namespace lumect::provider::openai
