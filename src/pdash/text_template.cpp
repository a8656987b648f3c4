/*
 * Parses and runs a small text template language with its own printing and printf rules. Parse
 * cuts the source into tokens with Lexer, and Parser turns them into node lists for the main text
 * and the named definitions, checking function and variable names on the way. Execute gives the
 * finished Tree to a new Exec, which walks the nodes, evaluates pipelines to Value objects and
 * appends the text to the caller's string. Parser and Exec both keep a stack of variables that is
 * cut back when a control block ends. A failure is returned as an error with the template name,
 * line and column, and the first one ends the work.
 */
#include "pdash/text_template.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/utf8.h"

namespace lumect::pdash::tmpl {

// ---- values ----

Value Value::Nil() {
  // Nil is a value of its own, apart from a default-built Value, which stands for no value. The
  // first prints as <nil> and fails on field access; the second prints as <no value> and passes
  // through field access unchanged.
  Value v;
  v.v_ = NilTag{};
  return v;
}

// The items move into a shared const list, so copies of the Value share one vector and a loop over
// it can't see it change.
Value Value::List(std::vector<Value> items) {
  Value v;
  v.v_ = std::make_shared<const ValueList>(ValueList{std::move(items)});
  return v;
}

Value Value::StringList(const std::vector<std::string>& items) {
  std::vector<Value> values;
  values.reserve(items.size());
  for (const auto& s : items) values.emplace_back(s);
  return List(std::move(values));
}

// The index function returns zero for a missing key. Field access ignores it and gives no value
// instead, so the two ways of reading a map differ on absent keys.
Value Value::Map(std::map<std::string, Value> entries, Value zero) {
  Value v;
  v.v_ = std::make_shared<const ValueMap>(
      ValueMap{std::move(entries), std::make_shared<const Value>(std::move(zero))});
  return v;
}

// With the empty string as zero, indexing a missing key prints nothing instead of <no value>.
Value Value::StringMap(const std::map<std::string, std::string>& entries) {
  std::map<std::string, Value> values;
  for (const auto& [k, s] : entries) values.emplace(k, Value(s));
  return Map(std::move(values), Value(""));
}

// Fields stay in the given order, which is also the printing order. Lookup is a linear scan, so
// with duplicate names the first one wins.
Value Value::Record(std::string typeName, std::vector<std::pair<std::string, Value>> fields) {
  Value v;
  v.v_ = std::make_shared<const ValueRecord>(ValueRecord{std::move(typeName), std::move(fields)});
  return v;
}

// These names end up in error messages and in the text printed for a mismatched verb. A record
// answers with the name it was built with.
std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::Invalid:
      return "<no value>";
    case Kind::Nil:
      return "<nil>";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float64";
    case Kind::String:
      return "string";
    case Kind::List:
      return "list";
    case Kind::Map:
      return "map";
    case Kind::Record:
      return AsRecord().typeName;
  }
  return "?";
}

// Decides if, with, and, or and not. Zero, empty text and empty containers are false, while a
// record is true even without fields. A float is compared with 0, so NaN counts as true.
bool IsTrue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Invalid:
    case Value::Kind::Nil:
      return false;
    case Value::Kind::Bool:
      return v.AsBool();
    case Value::Kind::Int:
      return v.AsInt() != 0;
    case Value::Kind::Float:
      return v.AsFloat() != 0;
    case Value::Kind::String:
      return !v.AsString().empty();
    case Value::Kind::List:
      return !v.AsList().items.empty();
    case Value::Kind::Map:
      return !v.AsMap().entries.empty();
    case Value::Kind::Record:
      return true;
  }
  return false;
}

// ---- formatting (the print family and printf) ----

namespace {

// Holds the flags of one printf directive; a default Spec gives plain print output. Width and
// precision are optional because unset differs from 0: the integer 0 prints as 0 under %d but as
// nothing under %.0d.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  std::optional<int> width, prec;
  bool plusV = false;  // %+v: record fields with their names
};

// Width counts characters, not bytes: a two-character text that takes three bytes gets three pads
// at width 5. Text at or over the width is copied whole and not cut.
void AppendPadded(std::string& out, std::string_view s, const Spec& spec) {
  size_t w = spec.width ? static_cast<size_t>(std::max(0, *spec.width)) : 0;
  size_t n = base::RuneCount(s);
  if (n >= w) {
    out += s;
    return;
  }
  // Left alignment wins over the zero flag, since zeros added on the right would change how a
  // number reads.
  if (spec.minus) {
    out += s;
    out.append(w - n, ' ');
  } else {
    out.append(w - n, spec.zero ? '0' : ' ');
    out += s;
  }
}

// Numbers are padded with zeros after their sign.
void AppendNumber(std::string& out, std::string_view num, const Spec& spec) {
  size_t w = spec.width ? static_cast<size_t>(std::max(0, *spec.width)) : 0;
  // Without zero padding there is no need to split off the sign, so the work goes to AppendPadded.
  // The zero flag is cleared in a copy because the caller's Spec is const.
  if (!spec.zero || spec.minus || num.size() >= w) {
    Spec s = spec;
    s.zero = false;
    AppendPadded(out, num, s);
    return;
  }
  // At width 6 with the zero flag, -42 has length 3, so the sign goes out first, then 6 - 3 = 3
  // zeros, then the digits: -00042.
  size_t signLen = (!num.empty() && (num[0] == '-' || num[0] == '+' || num[0] == ' ')) ? 1 : 0;
  out += num.substr(0, signLen);
  out.append(w - num.size(), '0');
  out += num.substr(signLen);
}

// The shortest text that reads back as d, in %e form for exponents below -4 or from 6 up.
std::string ShortestFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double. The
  // scientific form makes digits and exponent easy to part: 1234.5 becomes 1.2345e+03, giving
  // digits 12345 and exponent 3.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = neg ? "-" : "";
  // 1234567 has exponent 6, so it prints as 1.234567e+06, while 123456 with exponent 5 stays
  // plain.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    // The exponent has at least two digits, as in e+06; a three-digit one such as e+100 is written
    // as it is.
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // For 0.00012 the digits are 12 and the exponent is -4, so 4 - 1 = 3 zeros follow the point
  // before the digits.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // An exponent of 1 means two digits before the point. Digits 125 then give 12.5, while 15 with
  // exponent 5 needs six places and is filled up to 150000.
  size_t intLen = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out += digits.substr(0, intLen);
    out += '.';
    out += digits.substr(intLen);
  }
  return out;
}

// Adds the sign asked for by the plus or space flag to a text that has none; plus wins when both
// are set. Empty text, as from a zero with precision 0, stays empty.
std::string SignedText(std::string num, const Spec& spec) {
  if (!num.empty() && num[0] != '-' && num[0] != '+') {
    if (spec.plus) {
      num.insert(num.begin(), '+');
    } else if (spec.space) {
      num.insert(num.begin(), ' ');
    }
  } else if (!num.empty() && num[0] == '+' && !spec.plus) {
    // Only infinity carries its own plus sign, and keeps it as the default form does.
  }
  return num;
}

void AppendFloat(std::string& out, double d, char verb, const Spec& spec) {
  if (std::isnan(d) || std::isinf(d)) {
    std::string s = std::isnan(d) ? "NaN" : (d > 0 ? (spec.plus ? "+Inf" : "+Inf") : "-Inf");
    if (std::isnan(d) && spec.plus) s = "+NaN";
    Spec sp = spec;
    // Zeros in front of NaN or Inf would make no sense, so these are padded with spaces.
    sp.zero = false;
    AppendPadded(out, s, sp);
    return;
  }
  std::string num;
  // Without a precision, v, g and G use the shortest digits that read back exactly. The other
  // verbs, and these three with a precision, go through snprintf, where 6 is the default.
  if ((verb == 'g' || verb == 'G' || verb == 'v') && !spec.prec) {
    num = ShortestFloat(d);
    if (verb == 'G')
      for (char& c : num)
        if (c == 'e') c = 'E';
  } else {
    char fmtBuf[16];
    char v = verb == 'F' ? 'f' : (verb == 'v' ? 'g' : verb);
    int prec = spec.prec ? *spec.prec : 6;
    // The snprintf format is put together here, for example %#.*f, and the star takes the
    // precision as an argument.
    std::snprintf(fmtBuf, sizeof fmtBuf, "%%%s.*%c", spec.sharp ? "#" : "", v);
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, fmtBuf, prec, d);
    if (n < 0) n = 0;
    // snprintf returns the full length even when the text was cut. A value of 1e308 under f has
    // 309 digits before the point, so a large precision can pass 512 bytes; the second call then
    // writes into a string of the right size, with one extra byte for the terminator that resize
    // drops.
    if (static_cast<size_t>(n) >= sizeof buf) {
      std::string big(static_cast<size_t>(n) + 1, '\0');
      std::snprintf(big.data(), big.size(), fmtBuf, prec, d);
      big.resize(static_cast<size_t>(n));
      num = std::move(big);
    } else {
      num.assign(buf, static_cast<size_t>(n));
    }
  }
  AppendNumber(out, SignedText(std::move(num), spec), spec);
}

void AppendInteger(std::string& out, int64_t i, char verb, const Spec& spec) {
  bool neg = i < 0;
  // The magnitude is taken in unsigned arithmetic because negating the smallest int64_t would
  // overflow. Inverting the bits and adding one gives 2^63 for it.
  uint64_t mag = neg ? (~static_cast<uint64_t>(i) + 1) : static_cast<uint64_t>(i);
  int base = 10;
  bool upper = false;
  std::string prefix;
  switch (verb) {
    case 'b':
      base = 2;
      if (spec.sharp) prefix = "0b";
      break;
    case 'o':
      base = 8;
      if (spec.sharp) prefix = "0";
      break;
    case 'O':
      base = 8;
      prefix = "0o";
      break;
    case 'x':
      base = 16;
      if (spec.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16;
      upper = true;
      if (spec.sharp) prefix = "0X";
      break;
    default:
      break;
  }
  std::string digits;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // The loop body runs before the test so that 0 yields one digit.
  do {
    digits.insert(digits.begin(), set[mag % static_cast<uint64_t>(base)]);
    mag /= static_cast<uint64_t>(base);
  } while (mag != 0);
  // Precision is a minimum count of digits: 42 under %.4d becomes 0042. Precision 0 turns the
  // value 0 into empty text.
  if (spec.prec) {
    if (*spec.prec == 0 && i == 0) digits.clear();
    if (digits.size() < static_cast<size_t>(*spec.prec))
      digits.insert(0, static_cast<size_t>(*spec.prec) - digits.size(), '0');
  }
  // The sign goes before the prefix, so -255 under %#x reads -0xff.
  std::string num = (neg ? "-" : "") + prefix + digits;
  Spec sp = spec;
  // A precision already settles the leading zeros, so the zero flag is dropped and the width is
  // filled with spaces.
  if (spec.prec) sp.zero = false;
  AppendNumber(out, SignedText(std::move(num), sp), sp);
}

std::string QuoteRune(char32_t r) {
  std::string s;
  base::AppendRune(s, r);
  // The two quote characters are handled apart because their escaping depends on the quotes around
  // them: the single quote needs a backslash here and the double quote doesn't. Other characters
  // borrow the double-quoted form and get their outer quotes swapped.
  if (r == '\'') return "'\\''";
  if (r == '"') return "'\"'";
  std::string q = base::Quote(s);
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

void AppendValue(std::string& out, const Value& v, char verb, const Spec& spec);

// Reports a verb that doesn't fit the value inside the output itself, so formatting goes on: the
// text hi under %d gives %!d(string=hi). The nested call uses v, which is accepted for every kind,
// so it can't come back here.
std::string BadVerb(const Value& v, char verb) {
  std::string out = "%!";
  out += verb;
  out += '(';
  if (v.kind() == Value::Kind::Nil || v.kind() == Value::Kind::Invalid) {
    out += "<nil>";
  } else {
    out += v.TypeName();
    out += '=';
    AppendValue(out, v, 'v', Spec{});
  }
  out += ')';
  return out;
}

// Formats one value by kind and verb. Containers call this again for their items with the same
// verb and Spec, so a width applies to each item and not to the whole: the list 1, 2 under %3d
// gives [  1   2].
void AppendValue(std::string& out, const Value& v, char verb, const Spec& spec) {
  switch (v.kind()) {
    case Value::Kind::Invalid:
    case Value::Kind::Nil:
      if (verb == 'v' || verb == 's') {
        AppendPadded(out, v.IsValid() ? "<nil>" : "<no value>", spec);
      } else {
        out += BadVerb(v, verb);
      }
      return;
    case Value::Kind::Bool:
      if (verb == 'v' || verb == 't') {
        AppendPadded(out, v.AsBool() ? "true" : "false", spec);
      } else {
        out += BadVerb(v, verb);
      }
      return;
    case Value::Kind::Int:
      switch (verb) {
        case 'v':
        case 'd':
        case 'b':
        case 'o':
        case 'O':
        case 'x':
        case 'X':
          AppendInteger(out, v.AsInt(), verb == 'v' ? 'd' : verb, spec);
          return;
        case 'c': {
          std::string s;
          base::AppendRune(s, static_cast<char32_t>(v.AsInt()));
          AppendPadded(out, s, spec);
          return;
        }
        case 'q':
          AppendPadded(out, QuoteRune(static_cast<char32_t>(v.AsInt())), spec);
          return;
        case 'U':
          AppendPadded(out, fmt::format("U+{:04X}", v.AsInt()), spec);
          return;
        default:
          out += BadVerb(v, verb);
          return;
      }
    case Value::Kind::Float:
      switch (verb) {
        case 'v':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
          AppendFloat(out, v.AsFloat(), verb, spec);
          return;
        default:
          out += BadVerb(v, verb);
          return;
      }
    case Value::Kind::String: {
      const std::string& s = v.AsString();
      switch (verb) {
        case 'v':
        case 's':
          if (spec.prec) {
            // The precision counts characters.
            std::string_view rest = s;
            size_t n = 0;
            // For precision 2 this steps over two decoded characters. What is left in rest tells
            // how many bytes to keep, so a multi-byte character isn't cut in half.
            while (!rest.empty() && n < static_cast<size_t>(*spec.prec)) {
              auto r = base::DecodeRune(rest);
              rest.remove_prefix(static_cast<size_t>(r.size));
              ++n;
            }
            AppendPadded(out, std::string_view(s).substr(0, s.size() - rest.size()), spec);
          } else {
            AppendPadded(out, s, spec);
          }
          return;
        case 'q':
          AppendPadded(out, base::Quote(s), spec);
          return;
        case 'x':
        case 'X': {
          std::string hex;
          const char* set = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
          // Hex output works on bytes, two digits for each. The unsigned type keeps bytes from
          // 0x80 up from turning into negative table indexes.
          for (unsigned char c : s) {
            hex += set[c >> 4];
            hex += set[c & 15];
          }
          AppendPadded(out, hex, spec);
          return;
        }
        default:
          out += BadVerb(v, verb);
          return;
      }
    }
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& item : v.AsList().items) {
        if (!first) out += ' ';
        first = false;
        AppendValue(out, item, verb, spec);
      }
      out += ']';
      return;
    }
    case Value::Kind::Map: {
      out += "map[";
      bool first = true;
      // The map is ordered by key, so the same entries print in the same order on each run. Keys
      // go through the verb too, so one that doesn't fit text shows up as a mismatch on each key.
      for (const auto& [k, item] : v.AsMap().entries) {
        if (!first) out += ' ';
        first = false;
        AppendValue(out, Value(k), verb, spec);
        out += ':';
        AppendValue(out, item, verb, spec);
      }
      out += ']';
      return;
    }
    case Value::Kind::Record: {
      out += '{';
      bool first = true;
      for (const auto& [name, item] : v.AsRecord().fields) {
        if (!first) out += ' ';
        first = false;
        if (spec.plusV) {
          out += name;
          out += ':';
        }
        AppendValue(out, item, verb, spec);
      }
      out += '}';
      return;
    }
  }
}

bool IsStringValue(const Value& v) {
  return v.kind() == Value::Kind::String;
}

// Operands 1, 2, "a", 3 give 1 2a3: a space parts 1 and 2, but none goes next to the text.
std::string Sprint(std::span<const Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // Spaces go between operands when neither is a text.
    if (i > 0 && !IsStringValue(args[i]) && !IsStringValue(args[i - 1])) out += ' ';
    AppendValue(out, args[i], 'v', Spec{});
  }
  return out;
}

// Puts a space between all operands, texts included, and ends with a newline; Sprint does neither.
std::string Sprintln(std::span<const Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    AppendValue(out, args[i], 'v', Spec{});
  }
  out += '\n';
  return out;
}

// Copies plain text and formats one argument per directive, with argNum moving on as arguments are
// used. Problems don't stop it: a missing argument, a missing verb, a bad star width and leftover
// arguments each leave a %! marker in the result.
std::string Sprintf(std::string_view format, std::span<const Value> args) {
  std::string out;
  size_t argNum = 0;
  size_t i = 0;
  // Reads a width or precision, either as digits or, for a star, from the next argument. An
  // argument of the wrong kind is skipped as well as reported, so later directives still match
  // their own arguments.
  auto readNumber = [&](std::optional<int>& field) {
    if (i < format.size() && format[i] == '*') {
      ++i;
      if (argNum < args.size() && args[argNum].kind() == Value::Kind::Int) {
        field = static_cast<int>(args[argNum].AsInt());
        ++argNum;
      } else {
        out += "%!(BADWIDTH)";
        if (argNum < args.size()) ++argNum;
      }
      return;
    }
    int n = 0;
    bool any = false;
    // Stopping once n reaches a million keeps the int from overflowing; the largest number read is
    // 9999999.
    while (i < format.size() && format[i] >= '0' && format[i] <= '9' && n < 1'000'000) {
      n = n * 10 + (format[i] - '0');
      ++i;
      any = true;
    }
    if (any) field = n;
  };
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, pct - i);
    i = pct + 1;
    Spec spec;
    // Flags may come in any order and repeat. A zero here is a flag, so in %05d the width is 5.
    for (; i < format.size(); ++i) {
      char c = format[i];
      if (c == '-') {
        spec.minus = true;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '#') {
        spec.sharp = true;
      } else if (c == ' ') {
        spec.space = true;
      } else if (c == '0') {
        spec.zero = true;
      } else {
        break;
      }
    }
    readNumber(spec.width);
    // A negative width can come from a star argument. It means left alignment, so -5 acts as width
    // 5 with the minus flag.
    if (spec.width && *spec.width < 0) {
      spec.minus = true;
      spec.width = -*spec.width;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      readNumber(spec.prec);
      // A point without digits after it means precision 0.
      if (!spec.prec) spec.prec = 0;
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    auto r = base::DecodeRune(format.substr(i));
    i += static_cast<size_t>(r.size);
    // Verbs are single ASCII characters. A longer character is consumed whole and treated as a
    // question mark, which no kind accepts.
    char verb = r.rune < 0x80 ? static_cast<char>(r.rune) : '?';
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argNum >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // For v the plus asks for field names in records and not for a sign, so %+v prints 5 as 5 and
    // a record as {name:value}.
    if (verb == 'v' && spec.plus) {
      spec.plus = false;
      spec.plusV = true;
    }
    AppendValue(out, args[argNum++], verb, spec);
  }
  // Unused arguments are listed with type and value, so calling with format x and the argument 1
  // gives x%!(EXTRA int=1).
  if (argNum < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argNum; k < args.size(); ++k) {
      if (k > argNum) out += ", ";
      if (args[k].kind() == Value::Kind::Nil || !args[k].IsValid()) {
        out += "<nil>";
      } else {
        out += args[k].TypeName();
        out += '=';
        AppendValue(out, args[k], 'v', Spec{});
      }
    }
    out += ')';
  }
  return out;
}

// Works byte by byte. Bytes of a multi-byte UTF-8 character are all 0x80 or above, so none of them
// can match a case and such characters pass whole.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Escapes text for use inside a quoted JavaScript string. ASCII is handled byte by byte; other
// text is decoded first, to tell printable characters from those that need an escape.
std::string JSEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      s.remove_prefix(1);
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\'':
          out += "\\'";
          break;
        case '"':
          out += "\\\"";
          break;
        case '<':
          out += "\\u003C";
          break;
        case '>':
          out += "\\u003E";
          break;
        case '&':
          out += "\\u0026";
          break;
        case '=':
          out += "\\u003D";
          break;
        default:
          if (c < ' ') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    auto r = base::DecodeRune(s);
    // The size of 1 tells a byte that failed to decode from the same error character properly
    // encoded in the text. The first is written as an escape, the second may be copied.
    if (base::IsPrint(r.rune) && !(r.rune == base::kRuneError && r.size == 1)) {
      out += s.substr(0, static_cast<size_t>(r.size));
    } else {
      out += fmt::format("\\u{:04X}", static_cast<uint32_t>(r.rune));
    }
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  return out;
}

// Escapes the UTF-8 bytes one at a time, with a plus for a space: a b&c becomes a+b%26c. The plus
// form belongs to query strings, not to URL paths.
std::string URLQueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string FormatValue(const Value& v) {
  std::string out;
  AppendValue(out, v, 'v', Spec{});
  return out;
}

// ---- parse tree ----

namespace detail {

enum class Builtin {
  And,
  Or,
  Not,
  Len,
  Index,
  Slice,
  Print,
  Printf,
  Println,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  Html,
  Js,
  Urlquery
};

// Called while parsing, so an unknown function name fails in Parse and execution works with the
// enum value. Returns nothing for an unknown name.
std::optional<Builtin> LookupBuiltin(std::string_view name) {
  static const std::pair<std::string_view, Builtin> kTable[] = {
      {"and", Builtin::And},     {"or", Builtin::Or},         {"not", Builtin::Not},
      {"len", Builtin::Len},     {"index", Builtin::Index},   {"slice", Builtin::Slice},
      {"print", Builtin::Print}, {"printf", Builtin::Printf}, {"println", Builtin::Println},
      {"eq", Builtin::Eq},       {"ne", Builtin::Ne},         {"lt", Builtin::Lt},
      {"le", Builtin::Le},       {"gt", Builtin::Gt},         {"ge", Builtin::Ge},
      {"html", Builtin::Html},   {"js", Builtin::Js},         {"urlquery", Builtin::Urlquery},
  };
  for (const auto& [n, b] : kTable)
    if (n == name) return b;
  return std::nullopt;
}

// Tells which members of Arg are in use: fields for Field, Variable and Chain, constant for
// Constant, name and func for Identifier, pipe for Pipe, and base together with fields for Chain.
enum class ArgKind { Dot, Nil, Constant, Field, Variable, Identifier, Pipe, Chain };

struct Pipe;

struct Arg {
  ArgKind kind = ArgKind::Dot;
  size_t pos = 0, end = 0;  // source span, for error context
  std::string name;         // identifier or variable name
  // The names of a path in order, without the points. It may be empty for a variable, as in $x,
  // but not for a field or a chain.
  std::vector<std::string> fields;
  Value constant;
  Builtin func = Builtin::Print;
  std::unique_ptr<Pipe> pipe;
  std::unique_ptr<Arg> base;  // what a chain's fields are taken from
};

// One stage of a pipeline. ParseCommand puts at least one entry in args; the first is the function
// or value and the rest are its arguments.
struct Command {
  size_t pos = 0, end = 0;
  std::vector<Arg> args;
};

// Commands run from left to right, each one's result becoming the last argument of the next. decl
// has up to two names; with two, the first takes the index or key and the second the element.
struct Pipe {
  size_t pos = 0;
  bool isAssign = false;
  std::vector<std::string> decl;
  std::vector<Command> cmds;
};

enum class NodeKind { Text, Action, If, Range, With, Template, Break, Continue };

struct Node;
using NodeList = std::vector<Node>;

// Which members are filled depends on kind. A Template node without a pipe calls its template with
// no value, and elseList stays null when there is no else branch.
struct Node {
  NodeKind kind = NodeKind::Text;
  size_t pos = 0;
  std::string text;  // the text, or the called template's name
  std::unique_ptr<Pipe> pipe;
  // The lists sit behind pointers because Node is still incomplete here and its lists hold nodes
  // in turn.
  std::unique_ptr<NodeList> list, elseList;
};

// Holds what Execute needs. The source is kept for line numbers and quoted context in errors, and
// std::less<> allows lookups by string_view.
struct Tree {
  std::string name;
  std::string src;
  std::map<std::string, std::shared_ptr<const NodeList>, std::less<>> templates;
};

namespace {

// Line and column (both from 1, the column in bytes) of a byte offset.
std::string Location(std::string_view src, size_t pos) {
  pos = std::min(pos, src.size());
  size_t line =
      1 + static_cast<size_t>(std::count(src.begin(), src.begin() + static_cast<long>(pos), '\n'));
  size_t nl = src.rfind('\n', pos == 0 ? std::string_view::npos : pos - 1);
  size_t col = (nl == std::string_view::npos || pos == 0) ? pos + 1 : pos - nl;
  return fmt::format("{}:{}", line, col);
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// Bytes from 0x80 up count as letters, so names in other scripts stay in one token without being
// decoded.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

enum class Tok {
  Text,
  LeftDelim,
  RightDelim,
  Bool,
  Char,
  Declare,
  Assign,
  Comma,
  Field,
  Identifier,
  Keyword,
  LeftParen,
  RightParen,
  Number,
  Nil,
  Pipe,
  RawString,
  String,
  Variable,
  Dot,
  Eof
};

struct Token {
  Tok type = Tok::Eof;
  size_t pos = 0;
  // A view into the source string, which therefore has to stay in place and unchanged while tokens
  // are in use.
  std::string_view raw;  // the source text
  // A Char token keeps its code point here as decimal digits, which ParseTerm turns back into a
  // number.
  std::string val;       // decoded text of strings and text
  // Space separates arguments: .a .b are two operands, while $x.b without space is one path.
  bool spaceBefore = false;
};

// Carries a byte offset instead of a finished message, since the lexer doesn't know the template
// name; Template::Parse adds name, line and column.
struct ParseFailure {
  size_t pos;
  std::string msg;
};

std::string Describe(const Token& t) {
  switch (t.type) {
    case Tok::Eof:
      return "EOF";
    case Tok::Keyword:
      return fmt::format("<{}>", t.raw);
    default:
      if (t.raw.size() > 10) return base::Quote(t.raw.substr(0, 10)) + "...";
      return base::Quote(t.raw);
  }
}

// Decodes a double-quoted literal (the quotes included).
std::optional<std::string> Unquote(std::string_view q) {
  std::string out;
  // Needs both quotes present, so the length is at least 2; they are dropped without a check.
  q = q.substr(1, q.size() - 2);
  for (size_t i = 0; i < q.size();) {
    char c = q[i];
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    char e = q[i + 1];
    i += 2;
    // Reads exactly n hex digits and moves i past them on success. Too few characters or a wrong
    // digit makes the whole literal invalid.
    auto hex = [&](size_t n) -> std::optional<uint32_t> {
      if (i + n > q.size()) return std::nullopt;
      uint32_t v = 0;
      for (size_t k = 0; k < n; ++k) {
        char h = q[i + k];
        int d = (h >= '0' && h <= '9')   ? h - '0'
                : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                         : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(d);
      }
      i += n;
      return v;
    };
    switch (e) {
      case 'a':
        out += '\a';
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
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x': {
        auto v = hex(2);
        if (!v) return std::nullopt;
        out += static_cast<char>(*v);
        break;
      }
      case 'u':
      case 'U': {
        auto v = hex(e == 'u' ? 4 : 8);
        // Surrogates from D800 to DFFF and values over the top of Unicode aren't characters and
        // have no valid UTF-8 form.
        if (!v || *v > base::kMaxRune || (*v >= 0xD800 && *v < 0xE000)) return std::nullopt;
        base::AppendRune(out, static_cast<char32_t>(*v));
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          // An octal escape has exactly three digits. The first is already in e, so two more must
          // be there: \101 is 1 * 64 + 0 * 8 + 1 = 65, the letter A.
          if (i + 2 > q.size()) return std::nullopt;
          uint32_t v = static_cast<uint32_t>(e - '0');
          for (int k = 0; k < 2; ++k) {
            char o = q[i++];
            if (o < '0' || o > '7') return std::nullopt;
            v = v * 8 + static_cast<uint32_t>(o - '0');
          }
          // Three octal digits reach 511, but the escape stands for one byte, so \400, which is
          // 256, is refused.
          if (v > 255) return std::nullopt;
          out += static_cast<char>(v);
          break;
        }
        return std::nullopt;
    }
  }
  return out;
}

// Splits the source into text and action tokens. It handles trim markers and comments itself, so
// the parser sees neither.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // Alternates between text up to the next opening delimiter and the action after it. On success
  // the list ends with an Eof token, which the parser needs to stop at.
  std::optional<ParseFailure> Run(std::vector<Token>& out) {
    size_t i = 0;
    bool trimNext = false;
    const size_t n = src_.size();
    while (i <= n) {
      size_t open = src_.find("{{", i);
      size_t textEnd = open == std::string_view::npos ? n : open;
      size_t ts = i, te = textEnd;
      if (trimNext) {
        while (ts < te && IsSpace(src_[ts])) ++ts;
        trimNext = false;
      }
      // The minus is a trim marker when white space follows it. So {{- 3}} trims the text before
      // it, while {{-3}} is the number -3.
      bool trimLeft = open != std::string_view::npos && open + 3 < n && src_[open + 2] == '-' &&
                      IsSpace(src_[open + 3]);
      if (trimLeft)
        while (te > ts && IsSpace(src_[te - 1])) --te;
      // Text that is empty or was trimmed away gives no token.
      if (te > ts) {
        Token t{Tok::Text, ts, src_.substr(ts, te - ts), std::string(src_.substr(ts, te - ts)),
                false};
        out.push_back(std::move(t));
      }
      if (open == std::string_view::npos) break;
      size_t p = open + 2 + (trimLeft ? 2 : 0);
      // A comment must begin right after the opening delimiter or its trim marker and fill the
      // whole action. It leaves no token, but its trim markers still act on the text around it.
      if (src_.substr(p).starts_with("/*")) {
        size_t close = src_.find("*/", p + 2);
        if (close == std::string_view::npos) return ParseFailure{open, "unclosed comment"};
        size_t q = close + 2;
        if (src_.substr(q).starts_with("}}")) {
          i = q + 2;
        } else if (q < n && IsSpace(src_[q]) && src_.substr(q + 1).starts_with("-}}")) {
          // Skips four characters: the space, the minus and the two closing braces.
          i = q + 4;
          trimNext = true;
        } else {
          return ParseFailure{open, "comment ends before closing delimiter"};
        }
        continue;
      }
      out.push_back(Token{Tok::LeftDelim, open, src_.substr(open, p - open), {}, false});
      auto err = LexAction(p, out, trimNext);
      if (err) return err;
      i = p;
    }
    out.push_back(Token{Tok::Eof, n, {}, {}, false});
    return std::nullopt;
  }

 private:
  // Lexes from p to the end of the action; p ends after the closing delimiter.
  std::optional<ParseFailure> LexAction(size_t& p, std::vector<Token>& out, bool& trimNext) {
    const size_t n = src_.size();
    // Run has just pushed the LeftDelim token, so its position can serve for the message about an
    // unclosed action.
    const size_t open = out.back().pos;
    int parenDepth = 0;
    bool space = false;
    // Adds a token, moves p to its end and passes on whether space came before it. Clearing the
    // flag here limits it to the token right after the space.
    auto push = [&](Tok type, size_t start, size_t end, std::string val = {}) {
      out.push_back(Token{type, start, src_.substr(start, end - start), std::move(val), space});
      space = false;
      p = end;
    };
    for (;;) {
      if (p >= n) return ParseFailure{open, "unclosed action"};
      char c = src_[p];
      if (IsSpace(c)) {
        // Must be tested before plain white space is skipped, since the space is part of the
        // closing trim marker. Without it the minus would be read as the start of a number.
        if (src_.substr(p + 1).starts_with("-}}")) {
          if (parenDepth > 0) return ParseFailure{p, "unclosed left paren"};
          push(Tok::RightDelim, p, p + 4);
          trimNext = true;
          return std::nullopt;
        }
        ++p;
        space = true;
        continue;
      }
      if (src_.substr(p).starts_with("}}")) {
        if (parenDepth > 0) return ParseFailure{p, "unclosed left paren"};
        push(Tok::RightDelim, p, p + 2);
        return std::nullopt;
      }
      size_t start = p;
      if (c == '"') {
        size_t q = p + 1;
        for (;; ++q) {
          if (q >= n || src_[q] == '\n') return ParseFailure{start, "unterminated quoted string"};
          // Steps over the escaped character so that an escaped quote doesn't end the string. A
          // newline is refused even after a backslash.
          if (src_[q] == '\\') {
            ++q;
            if (q >= n || src_[q] == '\n') return ParseFailure{start, "unterminated quoted string"};
            continue;
          }
          if (src_[q] == '"') break;
        }
        auto val = Unquote(src_.substr(start, q + 1 - start));
        if (!val)
          return ParseFailure{start,
                              fmt::format("invalid syntax: {}", src_.substr(start, q + 1 - start))};
        push(Tok::String, start, q + 1, std::move(*val));
      } else if (c == '`') {
        size_t q = src_.find('`', p + 1);
        if (q == std::string_view::npos)
          return ParseFailure{start, "unterminated raw quoted string"};
        std::string val;
        // Raw strings may span lines and take backslashes as they are. Carriage returns are
        // dropped, so both kinds of line ending give the same value.
        for (char r : src_.substr(p + 1, q - p - 1))
          if (r != '\r') val += r;
        push(Tok::RawString, start, q + 1, std::move(val));
      } else if (c == '\'') {
        size_t q = p + 1;
        for (;; ++q) {
          if (q >= n || src_[q] == '\n')
            return ParseFailure{start, "unterminated character constant"};
          if (src_[q] == '\\') {
            ++q;
            continue;
          }
          if (src_[q] == '\'') break;
        }
        std::string inner(src_.substr(p + 1, q - p - 1));
        std::optional<std::string> text;
        // Unquote works with double-quoted rules, where an escaped single quote isn't valid and a
        // bare double quote stands for itself only when handled apart. These two cases are
        // therefore settled before the call.
        if (inner == "\\'") {
          text = "'";
        } else if (inner != "\"") {
          text = Unquote("\"" + inner + "\"");
        } else {
          text = "\"";
        }
        // The constant must hold exactly one character, so the first decoded one has to cover the
        // whole text: 'a' passes as 97, while 'ab' is refused.
        auto r = text ? base::DecodeRune(*text) : base::DecodedRune{};
        if (!text || text->empty() || static_cast<size_t>(r.size) != text->size())
          return ParseFailure{start, fmt::format("malformed character constant: {}",
                                                 src_.substr(start, q + 1 - start))};
        push(Tok::Char, start, q + 1, std::to_string(static_cast<uint32_t>(r.rune)));
      } else if (c == '$') {
        // A lone dollar sign is a valid token, the variable for the data given to the template.
        size_t q = p + 1;
        while (q < n && IsAlnum(src_[q])) ++q;
        push(Tok::Variable, start, q);
      } else if (c == '.') {
        // A point begins a number when a digit follows (.5), a path when a name follows (.a), and
        // stands for the current value otherwise.
        if (p + 1 < n && src_[p + 1] >= '0' && src_[p + 1] <= '9') {
          LexNumber(start, push);
        } else if (p + 1 < n && IsAlnum(src_[p + 1])) {
          size_t q = p;
          // Takes a whole path such as .a.b as one token. A point without a name after it is left
          // for the next token.
          while (q < n && src_[q] == '.' && q + 1 < n && IsAlnum(src_[q + 1])) {
            ++q;
            while (q < n && IsAlnum(src_[q])) ++q;
          }
          push(Tok::Field, start, q);
        } else {
          push(Tok::Dot, start, p + 1);
        }
      } else if (c == '+' || c == '-' || (c >= '0' && c <= '9')) {
        LexNumber(start, push);
      } else if (IsAlnum(c)) {
        size_t q = p;
        while (q < n && IsAlnum(src_[q])) ++q;
        std::string_view word = src_.substr(start, q - start);
        static constexpr std::string_view kKeywords[] = {"block",    "break", "continue", "define",
                                                         "else",     "end",   "if",       "range",
                                                         "template", "with"};
        Tok type = Tok::Identifier;
        if (word == "true" || word == "false") {
          type = Tok::Bool;
        } else if (word == "nil") {
          type = Tok::Nil;
        } else if (std::find(std::begin(kKeywords), std::end(kKeywords), word) !=
                   std::end(kKeywords)) {
          type = Tok::Keyword;
        }
        push(type, start, q);
      } else if (c == '|') {
        push(Tok::Pipe, start, p + 1);
      } else if (c == '(') {
        ++parenDepth;
        push(Tok::LeftParen, start, p + 1);
      } else if (c == ')') {
        // The depth is kept here so that unbalanced parentheses are reported at their own place in
        // the source.
        if (--parenDepth < 0) return ParseFailure{start, "unexpected right paren"};
        push(Tok::RightParen, start, p + 1);
      } else if (c == ':') {
        if (p + 1 >= n || src_[p + 1] != '=') return ParseFailure{start, "expected :="};
        push(Tok::Declare, start, p + 2);
      } else if (c == '=') {
        push(Tok::Assign, start, p + 1);
      } else if (c == ',') {
        push(Tok::Comma, start, p + 1);
      } else {
        auto r = base::DecodeRune(src_.substr(p));
        std::string s;
        base::AppendRune(s, r.rune);
        return ParseFailure{start,
                            fmt::format("unrecognized character in action: {}", QuoteRune(r.rune))};
      }
    }
  }

  // Takes in whatever could belong to a number and leaves the checking to ParseNumber, so 12abc is
  // one bad number and not a number followed by a name. A sign is included after an exponent
  // letter, as in 1e+5; in 0x1e+5 the e is a digit and the token ends before the plus.
  template <typename Push>
  void LexNumber(size_t start, Push& push) {
    const size_t n = src_.size();
    size_t q = start;
    if (q < n && (src_[q] == '+' || src_[q] == '-')) ++q;
    while (q < n) {
      char c = src_[q];
      if (IsAlnum(c) || c == '.') {
        ++q;
      } else if ((c == '+' || c == '-') && q > start &&
                 (src_[q - 1] == 'e' || src_[q - 1] == 'E' || src_[q - 1] == 'p' ||
                  src_[q - 1] == 'P') &&
                 !(src_.substr(start, q - start).starts_with("0x") ||
                   src_.substr(start, q - start).starts_with("0X"))) {
        ++q;
      } else {
        break;
      }
    }
    push(Tok::Number, start, q);
  }

  std::string_view src_;
};

// An integer when the text has no fraction or exponent, else a float.
std::optional<Value> ParseNumber(std::string_view raw) {
  std::string text;
  // Underscores may group digits, so 1_000 reads as 1000.
  for (char c : raw)
    if (c != '_') text += c;
  if (text.empty()) return std::nullopt;
  bool neg = false;
  std::string_view body = text;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  // Hex is recognised before the float test because e is also a hex digit: 0x1e is the integer 30,
  // not a float.
  bool hex = body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  bool isFloat = !hex && body.find_first_of(".eEpP") != std::string_view::npos;
  if (!isFloat) {
    int base = 10;
    if (hex) {
      base = 16;
      body.remove_prefix(2);
    } else if (body.size() > 1 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) {
      base = 2;
      body.remove_prefix(2);
    } else if (body.size() > 1 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) {
      base = 8;
      body.remove_prefix(2);
    } else if (body.size() > 1 && body[0] == '0') {
      // A leading zero means octal, so 017 is 15 and 08 is refused. A single 0 doesn't get here,
      // as the body must be longer than one character.
      base = 8;
      body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
    uint64_t v = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v, base);
    // The number must use up the whole text; a stray letter or a value beyond 64 bits makes it
    // invalid.
    if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
    // A negative number may reach 2^63, one more than the largest positive value, so the smallest
    // int64_t can be written out.
    if (v > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return std::nullopt;
    int64_t i = neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
    return Value(i);
  }
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it can't use, so an end before the text's end means bad
  // syntax.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return Value(d);
}

// A recursive-descent parser with one method per level: item list, control block, pipeline,
// command, operand, term. The token list isn't changed after construction, so references from Peek
// and Next stay valid while parsing moves on.
class Parser {
 public:
  Parser(const Tree& tree, std::vector<Token> toks,
         std::map<std::string, std::shared_ptr<const NodeList>, std::less<>>& defs)
      : tree_(tree), toks_(std::move(toks)), defs_(defs) {}

  // Parses the main text. Named definitions go into defs_ as they are met, and the main list is
  // returned for Template::Parse to store.
  base::Result<NodeList> ParseTop() {
    NodeList root;
    vars_ = {"$"};
    for (;;) {
      auto term = ItemList(root, true);
      if (!term) return base::Fail(std::move(term).error());
      if (*term == Term::Eof) return root;
      return Failed(lastTerm_, *term == Term::End ? "unexpected {{end}}" : "unexpected {{else}}");
    }
  }

 private:
  // Tells the caller of ItemList what closed the list. Whether an else is allowed there is for the
  // caller to decide.
  enum class Term { Eof, End, Else };

  base::Error Err(size_t pos, std::string_view msg) const {
    return base::Error(
        fmt::format("template: {}:{}: {}", tree_.name, Location(tree_.src, pos), msg),
        base::ErrorKind::Invalid);
  }
  std::unexpected<base::Error> Failed(size_t pos, std::string_view msg) const {
    return base::Fail(Err(pos, msg));
  }
  std::unexpected<base::Error> Unexpected(const Token& t, std::string_view context) const {
    return Failed(t.pos, fmt::format("unexpected {} in {}", Describe(t), context));
  }

  const Token& Peek(size_t ahead = 0) const {
    // The index is held at the last token, Eof, so looking ahead near the end gives Eof instead of
    // reading past the list.
    return toks_[std::min(k_ + ahead, toks_.size() - 1)];
  }
  const Token& Next() {
    const Token& t = toks_[std::min(k_, toks_.size() - 1)];
    // The position stops at Eof, so further calls keep returning it.
    if (k_ < toks_.size() - 1) ++k_;
    return t;
  }
  base::Status Expect(Tok type, std::string_view context) {
    const Token& t = Next();
    if (t.type != type) return Unexpected(t, context);
    return base::Ok();
  }

  // Items up to {{end}}, {{else}} or the end of the text; after {{else}} the next token is what
  // follows the keyword.
  base::Result<Term> ItemList(NodeList& out, bool top) {
    for (;;) {
      // Actions are consumed through their closing delimiter, so at this point the next token is
      // Text, Eof or a left delimiter.
      const Token& t = Peek();
      if (t.type == Tok::Eof) {
        if (!top) return Failed(t.pos, "unexpected EOF");
        return Term::Eof;
      }
      if (t.type == Tok::Text) {
        Next();
        Node node;
        node.kind = NodeKind::Text;
        node.pos = t.pos;
        node.text = t.val;
        out.push_back(std::move(node));
        continue;
      }
      // A left delimiter.
      const Token& open = Next();
      const Token& kw = Peek();
      if (kw.type == Tok::Keyword) {
        std::string_view word = kw.raw;
        if (word == "end") {
          Next();
          // Remembers where the closing action began, for callers that report an end or else they
          // can't accept.
          lastTerm_ = open.pos;
          LUMECT_TRY(Expect(Tok::RightDelim, "end"));
          return Term::End;
        }
        if (word == "else") {
          Next();
          lastTerm_ = open.pos;
          return Term::Else;
        }
        if (word == "define") {
          // Definitions are accepted at the top level and not inside control blocks or other
          // definitions.
          if (!top) return Failed(kw.pos, "unexpected <define> in command");
          Next();
          LUMECT_TRY(ParseDefinition());
          continue;
        }
        Next();
        LUMECT_TRY_ASSIGN(Node node, Control(word, open.pos, kw));
        out.push_back(std::move(node));
        continue;
      }
      Node node;
      node.kind = NodeKind::Action;
      node.pos = open.pos;
      LUMECT_TRY_ASSIGN(auto pipe, ParsePipeline("command", Tok::RightDelim));
      node.pipe = std::move(pipe);
      out.push_back(std::move(node));
    }
  }

  base::Status ParseDefinition() {
    const Token& name = Next();
    if (name.type != Tok::String && name.type != Tok::RawString)
      return Unexpected(name, "define clause");
    LUMECT_TRY(Expect(Tok::RightDelim, "define clause"));
    // A definition runs with variables of its own, so names from the surrounding text must not
    // count as declared in its body. The outer names return after the body.
    auto saved = std::move(vars_);
    vars_ = {"$"};
    NodeList body;
    LUMECT_TRY_ASSIGN(Term term, ItemList(body, false));
    if (term != Term::End) return Failed(lastTerm_, "unexpected {{else}} in define clause");
    vars_ = std::move(saved);
    // A later definition with the same name replaces the earlier one.
    defs_[name.val] = std::make_shared<const NodeList>(std::move(body));
    return base::Ok();
  }

  base::Result<Node> Control(std::string_view word, size_t pos, const Token& kw) {
    Node node;
    node.pos = pos;
    if (word == "if" || word == "with" || word == "range") {
      node.kind = word == "if" ? NodeKind::If : word == "with" ? NodeKind::With : NodeKind::Range;
      LUMECT_TRY(ParseControl(node, std::string(word)));
      return node;
    }
    if (word == "break" || word == "continue") {
      node.kind = word == "break" ? NodeKind::Break : NodeKind::Continue;
      // A break or continue needs an enclosing range to act on; ifs between the two don't matter,
      // since the depth counts ranges.
      if (rangeDepth_ == 0)
        return Failed(kw.pos, fmt::format("{{{{{}}}}} outside {{{{range}}}}", word));
      LUMECT_TRY(Expect(Tok::RightDelim, fmt::format("{{{{{}}}}}", word)));
      return node;
    }
    if (word == "template" || word == "block") {
      std::string context = fmt::format("{} clause", word);
      const Token& name = Next();
      if (name.type != Tok::String && name.type != Tok::RawString) return Unexpected(name, context);
      node.kind = NodeKind::Template;
      node.text = name.val;
      // The argument of template may be left out, but block must have one. Variables declared in
      // that pipeline are forgotten right after it.
      if (Peek().type != Tok::RightDelim || word == "block") {
        size_t mark = vars_.size();
        LUMECT_TRY_ASSIGN(node.pipe, ParsePipeline(context, Tok::RightDelim));
        vars_.resize(mark);
      } else {
        Next();
      }
      // A block is a definition and a call in one: the body is stored under the name and the node
      // calls it. Since the call looks the name up when it runs, a later define of that name
      // changes what it prints.
      if (word == "block") {
        auto saved = std::move(vars_);
        vars_ = {"$"};
        NodeList body;
        LUMECT_TRY_ASSIGN(Term term, ItemList(body, false));
        if (term != Term::End) return Failed(lastTerm_, "unexpected {{else}} in block clause");
        vars_ = std::move(saved);
        defs_[node.text] = std::make_shared<const NodeList>(std::move(body));
      }
      return node;
    }
    return Failed(kw.pos, fmt::format("unexpected {} in command", Describe(kw)));
  }

  // The pipeline, the list and the else list of if, with and range.
  base::Status ParseControl(Node& node, const std::string& context) {
    // Variables declared in the pipeline or the lists are dropped when the control ends, which
    // limits them to this block.
    size_t mark = vars_.size();
    LUMECT_TRY_ASSIGN(node.pipe, ParsePipeline(context, Tok::RightDelim));
    node.list = std::make_unique<NodeList>();
    if (node.kind == NodeKind::Range) ++rangeDepth_;
    auto term = ItemList(*node.list, false);
    // Lowered before the else list is parsed, so a break there belongs to an outer range. Exec
    // passes the outer flow to that list to match.
    if (node.kind == NodeKind::Range) --rangeDepth_;
    if (!term) return base::Fail(std::move(term).error());
    if (*term == Term::Else) {
      node.elseList = std::make_unique<NodeList>();
      const Token& t = Peek();
      // "else if" and "else with" chain a nested control that ends with the same {{end}}.
      if (t.type == Tok::Keyword &&
          ((context == "if" && t.raw == "if") || (context == "with" && t.raw == "with"))) {
        Next();
        Node inner;
        inner.pos = t.pos;
        inner.kind = node.kind;
        // The nested control consumes the shared {{end}}, so this level must not look for one of
        // its own.
        LUMECT_TRY(ParseControl(inner, context));
        node.elseList->push_back(std::move(inner));
      } else {
        LUMECT_TRY(Expect(Tok::RightDelim, "else"));
        LUMECT_TRY_ASSIGN(Term t2, ItemList(*node.elseList, false));
        if (t2 != Term::End) return Failed(lastTerm_, "expected end; found {{else}}");
      }
    }
    vars_.resize(mark);
    return base::Ok();
  }

  base::Result<std::unique_ptr<Pipe>> ParsePipeline(const std::string& context, Tok end) {
    auto pipe = std::make_unique<Pipe>();
    pipe->pos = Peek().pos;
    // Declarations: $x := ..., $x = ..., and in range $i, $e := ...
    if (Peek().type == Tok::Variable) {
      // Looking one token past the variable tells a declaration or assignment from a plain use
      // such as $x or $x.name.
      const Token& after = Peek(1);
      if (after.type == Tok::Declare || after.type == Tok::Assign) {
        const Token& v = Next();
        Next();
        pipe->isAssign = after.type == Tok::Assign;
        pipe->decl.emplace_back(v.raw);
      } else if (after.type == Tok::Comma) {
        if (context != "range")
          return Failed(after.pos, fmt::format("too many declarations in {}", context));
        const Token& v1 = Next();
        Next();
        const Token& v2 = Next();
        if (v2.type != Tok::Variable) return Unexpected(v2, "range declaration");
        const Token& op = Next();
        if (op.type != Tok::Declare && op.type != Tok::Assign)
          return Unexpected(op, "range declaration");
        pipe->isAssign = op.type == Tok::Assign;
        pipe->decl.emplace_back(v1.raw);
        pipe->decl.emplace_back(v2.raw);
      }
      // Assignment needs a name already declared, while a declaration adds one. A second
      // declaration of a name pushes another entry and hides the first until the block ends.
      for (const auto& name : pipe->decl) {
        if (pipe->isAssign) {
          if (std::find(vars_.begin(), vars_.end(), name) == vars_.end())
            return Failed(pipe->pos, fmt::format("undefined variable \"{}\"", name));
        } else {
          vars_.push_back(name);
        }
      }
    }
    for (;;) {
      const Token& t = Peek();
      if (t.type == end) {
        Next();
        break;
      }
      switch (t.type) {
        case Tok::Bool:
        case Tok::Char:
        case Tok::Dot:
        case Tok::Field:
        case Tok::Identifier:
        case Tok::Number:
        case Tok::Nil:
        case Tok::RawString:
        case Tok::String:
        case Tok::Variable:
        case Tok::LeftParen: {
          LUMECT_TRY_ASSIGN(Command cmd, ParseCommand());
          pipe->cmds.push_back(std::move(cmd));
          break;
        }
        default:
          return Unexpected(t, context);
      }
    }
    if (pipe->cmds.empty()) return Failed(pipe->pos, fmt::format("missing value for {}", context));
    // Later stages receive the previous result as an argument, and a constant, nil or the dot
    // can't take one. Refusing them here reports the error before anything runs.
    for (size_t i = 1; i < pipe->cmds.size(); ++i) {
      ArgKind k = pipe->cmds[i].args[0].kind;
      if (k == ArgKind::Constant || k == ArgKind::Nil || k == ArgKind::Dot)
        return Failed(pipe->cmds[i].pos,
                      fmt::format("non executable command in pipeline stage {}", i + 1));
    }
    return pipe;
  }

  // Reads operands until a closing token or a pipe sign. The closing token is left for
  // ParsePipeline, while the pipe sign is consumed after checking that a command follows.
  base::Result<Command> ParseCommand() {
    Command cmd;
    cmd.pos = Peek().pos;
    for (;;) {
      LUMECT_TRY_ASSIGN(auto arg, ParseOperand());
      if (!arg) return Unexpected(Peek(), "operand");
      cmd.end = arg->end;
      cmd.args.push_back(std::move(*arg));
      const Token& t = Peek();
      if (t.type == Tok::RightDelim || t.type == Tok::RightParen) break;
      if (t.type == Tok::Pipe) {
        Next();
        if (Peek().type == Tok::RightDelim || Peek().type == Tok::RightParen)
          return Failed(t.pos, "missing command after |");
        break;
      }
      // Operands must be parted by space, so "a""b" is an error and not two arguments.
      if (!t.spaceBefore) return Unexpected(t, "operand");
    }
    return cmd;
  }

  // Joins a term with a path written directly after it. One look is enough, because the lexer
  // packs .a.b into a single token.
  base::Result<std::optional<Arg>> ParseOperand() {
    LUMECT_TRY_ASSIGN(auto term, ParseTerm());
    if (!term) return std::optional<Arg>();
    const Token& t = Peek();
    if (t.type != Tok::Field || t.spaceBefore) return term;
    Next();
    auto fields = SplitFields(t.raw);
    switch (term->kind) {
      case ArgKind::Field:
      case ArgKind::Variable:
        term->fields.insert(term->fields.end(), fields.begin(), fields.end());
        term->end = t.pos + t.raw.size();
        return term;
      // A literal or the dot has no fields that can be written this way, so the path is refused
      // with the source text of the term.
      case ArgKind::Constant:
      case ArgKind::Nil:
      case ArgKind::Dot:
        return Failed(t.pos,
                      fmt::format("unexpected . after term {}",
                                  base::Quote(tree_.src.substr(term->pos, term->end - term->pos))));
      // For a function or a parenthesised pipeline the term becomes the base of a chain, evaluated
      // first; (index . 0).name then reads the field from its result.
      default: {
        Arg chain;
        chain.kind = ArgKind::Chain;
        chain.pos = term->pos;
        chain.end = t.pos + t.raw.size();
        chain.fields = std::move(fields);
        chain.base = std::make_unique<Arg>(std::move(*term));
        return std::optional<Arg>(std::move(chain));
      }
    }
  }

  // Needs a text that begins with a point. For .a.b the first round takes a from between offsets 0
  // and 2, the second takes b from offset 2 to the end.
  static std::vector<std::string> SplitFields(std::string_view raw) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < raw.size()) {
      size_t next = raw.find('.', i + 1);
      if (next == std::string_view::npos) next = raw.size();
      out.emplace_back(raw.substr(i + 1, next - i - 1));
      i = next;
    }
    return out;
  }

  // An empty result means that the next token can't begin a term; that token isn't consumed, so
  // the caller can name it in the error.
  base::Result<std::optional<Arg>> ParseTerm() {
    const Token& t = Peek();
    Arg arg;
    arg.pos = t.pos;
    arg.end = t.pos + t.raw.size();
    switch (t.type) {
      case Tok::Identifier: {
        auto b = LookupBuiltin(t.raw);
        if (!b) return Failed(t.pos, fmt::format("function {} not defined", base::Quote(t.raw)));
        arg.kind = ArgKind::Identifier;
        arg.name = std::string(t.raw);
        arg.func = *b;
        break;
      }
      case Tok::Dot:
        arg.kind = ArgKind::Dot;
        break;
      case Tok::Nil:
        arg.kind = ArgKind::Nil;
        break;
      case Tok::Variable: {
        std::string name(t.raw);
        if (std::find(vars_.begin(), vars_.end(), name) == vars_.end())
          return Failed(t.pos, fmt::format("undefined variable \"{}\"", name));
        arg.kind = ArgKind::Variable;
        arg.name = std::move(name);
        break;
      }
      case Tok::Field:
        arg.kind = ArgKind::Field;
        arg.fields = SplitFields(t.raw);
        break;
      case Tok::Bool:
        arg.kind = ArgKind::Constant;
        arg.constant = Value(t.raw == "true");
        break;
      case Tok::Char:
        arg.kind = ArgKind::Constant;
        arg.constant = Value(static_cast<int64_t>(std::stoll(t.val)));
        break;
      case Tok::Number: {
        auto v = ParseNumber(t.raw);
        if (!v) return Failed(t.pos, fmt::format("bad number syntax: {}", base::Quote(t.raw)));
        arg.kind = ArgKind::Constant;
        arg.constant = std::move(*v);
        break;
      }
      case Tok::String:
      case Tok::RawString:
        arg.kind = ArgKind::Constant;
        arg.constant = Value(t.val);
        break;
      case Tok::LeftParen: {
        Next();
        LUMECT_TRY_ASSIGN(arg.pipe, ParsePipeline("parenthesized pipeline", Tok::RightParen));
        arg.kind = ArgKind::Pipe;
        // The token consumed last is the closing parenthesis, so the span in error messages covers
        // both parentheses.
        arg.end = toks_[k_ - 1].pos + 1;
        return std::optional<Arg>(std::move(arg));
      }
      default:
        return std::optional<Arg>();
    }
    Next();
    return std::optional<Arg>(std::move(arg));
  }

  const Tree& tree_;
  std::vector<Token> toks_;
  size_t k_ = 0;
  // Owned by Template::Parse; the parser only adds to it while the tree itself is const here.
  std::map<std::string, std::shared_ptr<const NodeList>, std::less<>>& defs_;
  // The names visible at this point, innermost last. Blocks remember its size and cut it back at
  // their end.
  std::vector<std::string> vars_;
  int rangeDepth_ = 0;
  size_t lastTerm_ = 0;
};

// Also true for an empty list, so a source made up of definitions and blank lines counts as having
// no main text.
bool OnlySpaceText(const NodeList& list) {
  for (const auto& n : list) {
    if (n.kind != NodeKind::Text) return false;
    for (char c : n.text)
      if (!IsSpace(c)) return false;
  }
  return true;
}

// ---- execution ----

constexpr int kMaxDepth = 1000;

// Carries a break or continue up through nested lists until the nearest range takes it.
enum class Flow { Normal, Break, Continue };

// Runs one execution and keeps its changing state, so the Tree can stay const and be used for many
// runs. An object is meant for one Run, which sets up the first variable.
class Exec {
 public:
  Exec(const Tree& tree, std::string& out) : tree_(tree), out_(out) {}

  base::Status Run(const NodeList& list, const Value& data) {
    vars_.push_back({"$", data});
    name_ = tree_.name;
    Flow flow = Flow::Normal;
    return WalkList(data, list, flow);
  }

 private:
  struct Var {
    // Points at names stored in the tree, which outlives the execution, or at the literal for the
    // dollar sign.
    std::string_view name;
    Value value;
  };

  std::unexpected<base::Error> Failed(size_t pos, size_t end, std::string_view msg) const {
    // Quotes the source text in question in the message. When end isn't past pos the context is
    // empty.
    std::string_view context = std::string_view(tree_.src).substr(pos, end > pos ? end - pos : 0);
    std::string ctx(context);
    if (ctx.size() > 20) ctx = fmt::format("{:.20}...", ctx);
    return base::Fail(
        base::Error(fmt::format("template: {}:{}: executing {} at <{}>: {}", tree_.name,
                                Location(tree_.src, pos), base::Quote(name_), ctx, msg)));
  }
  std::unexpected<base::Error> Failed(const Arg& at, std::string_view msg) const {
    return Failed(at.pos, at.end, msg);
  }

  // dot refers to a value held by a calling method or by a list or map kept alive there, and not
  // to an entry of vars_, whose storage can move when a variable is pushed.
  base::Status WalkList(const Value& dot, const NodeList& list, Flow& flow) {
    for (const auto& node : list) {
      LUMECT_TRY(Walk(dot, node, flow));
      // The remaining nodes are skipped, and flow stays set so that callers stop too.
      if (flow != Flow::Normal) return base::Ok();
    }
    return base::Ok();
  }

  base::Status Walk(const Value& dot, const Node& node, Flow& flow) {
    switch (node.kind) {
      case NodeKind::Text:
        out_ += node.text;
        return base::Ok();
      case NodeKind::Action: {
        LUMECT_TRY_ASSIGN(Value v, EvalPipeline(dot, *node.pipe));
        // An action that declares or assigns a variable prints nothing.
        if (node.pipe->decl.empty()) AppendValue(out_, v, 'v', Spec{});
        return base::Ok();
      }
      case NodeKind::If:
      case NodeKind::With: {
        size_t mark = vars_.size();
        LUMECT_TRY_ASSIGN(Value v, EvalPipeline(dot, *node.pipe));
        base::Status st;
        if (IsTrue(v)) {
          // A with makes its value the new dot for the main list; the else list, like both lists
          // of an if, keeps the old one.
          st = WalkList(node.kind == NodeKind::With ? v : dot, *node.list, flow);
        } else if (node.elseList) {
          st = WalkList(dot, *node.elseList, flow);
        }
        vars_.resize(mark);
        return st;
      }
      case NodeKind::Range:
        return WalkRange(dot, node, flow);
      case NodeKind::Template:
        return WalkTemplate(dot, node);
      case NodeKind::Break:
        flow = Flow::Break;
        return base::Ok();
      case NodeKind::Continue:
        flow = Flow::Continue;
        return base::Ok();
    }
    return base::Ok();
  }

  // Runs the list once for each list item or map entry, in key order for maps. Nil and missing
  // values count as empty and lead to the else list; other kinds are an error.
  base::Status WalkRange(const Value& dot, const Node& node, Flow& flow) {
    size_t mark = vars_.size();
    // This local copy shares ownership of the container, so the loop stays valid even if the body
    // assigns a new value to the variable it came from.
    LUMECT_TRY_ASSIGN(Value v, EvalPipeline(dot, *node.pipe));
    const Pipe& pipe = *node.pipe;
    // Runs one round and returns false when the loop should stop. A continue ends the list early
    // but returns true, and neither signal leaves this range.
    auto one = [&](const Value& index, const Value& elem) -> base::Result<bool> {
      if (!pipe.decl.empty()) {
        if (pipe.isAssign) {
          LUMECT_TRY(SetVar(pipe.decl[0], pipe.decl.size() > 1 ? index : elem, node));
          if (pipe.decl.size() > 1) LUMECT_TRY(SetVar(pipe.decl[1], elem, node));
        } else {
          // Evaluating the pipeline pushed the declared names in order, so the last slot belongs
          // to the element and the one before it to the index or key. This holds because vars_ is
          // cut back to the same size after each round.
          vars_[vars_.size() - 1].value = elem;
          if (pipe.decl.size() > 1) vars_[vars_.size() - 2].value = index;
        }
      }
      size_t inner = vars_.size();
      Flow f = Flow::Normal;
      auto st = WalkList(elem, *node.list, f);
      vars_.resize(inner);
      if (!st) return base::Fail(std::move(st).error());
      return f != Flow::Break;
    };
    bool any = false;
    base::Status st;
    switch (v.kind()) {
      case Value::Kind::List: {
        const auto& items = v.AsList().items;
        for (size_t i = 0; i < items.size(); ++i) {
          // Set before the body runs, so a break in the first round still counts as a round and
          // the else list is skipped.
          any = true;
          auto go = one(Value(static_cast<int64_t>(i)), items[i]);
          if (!go) {
            st = base::Fail(std::move(go).error());
            break;
          }
          if (!*go) break;
        }
        break;
      }
      case Value::Kind::Map:
        for (const auto& [k, item] : v.AsMap().entries) {
          any = true;
          auto go = one(Value(k), item);
          if (!go) {
            st = base::Fail(std::move(go).error());
            break;
          }
          if (!*go) break;
        }
        break;
      case Value::Kind::Invalid:
      case Value::Kind::Nil:
        break;
      default:
        vars_.resize(mark);
        return Failed(node.pipe->cmds[0].pos, node.pipe->cmds.back().end,
                      fmt::format("range can't iterate over {}", FormatValue(v)));
    }
    // The else list gets the caller's flow, since a break there is meant for an outer range.
    if (st && !any && node.elseList) st = WalkList(dot, *node.elseList, flow);
    vars_.resize(mark);
    return st;
  }

  base::Status WalkTemplate(const Value& dot, const Node& node) {
    auto it = tree_.templates.find(node.text);
    size_t end = node.pipe ? node.pipe->cmds.back().end : node.pos + 2;
    if (it == tree_.templates.end())
      return Failed(node.pos, end, fmt::format("no such template {}", base::Quote(node.text)));
    // Templates may call themselves, directly or through others. The limit turns endless recursion
    // into an error before it uses up the call stack.
    if (depth_ >= kMaxDepth)
      return Failed(node.pos, end, fmt::format("exceeded maximum template depth ({})", kMaxDepth));
    Value newDot;
    if (node.pipe) {
      size_t mark = vars_.size();
      // The argument is evaluated while the caller's variables are still in place; without a pipe
      // the called template gets no value as its dot.
      LUMECT_TRY_ASSIGN(newDot, EvalPipeline(dot, *node.pipe));
      vars_.resize(mark);
    }
    // The called template starts with a single variable, the dollar sign set to its own dot, so it
    // can't read or change the caller's.
    auto savedVars = std::move(vars_);
    std::string_view savedName = name_;
    vars_ = {{"$", newDot}};
    name_ = it->first;
    ++depth_;
    // A new flow keeps a break in the called template from reaching a range of the caller.
    Flow flow = Flow::Normal;
    auto st = WalkList(newDot, *it->second, flow);
    --depth_;
    vars_ = std::move(savedVars);
    name_ = savedName;
    return st;
  }

  // Searches from the innermost variable outwards, so an assignment changes the nearest
  // declaration, and the change outlasts the block it was made in.
  base::Status SetVar(std::string_view name, const Value& v, const Node& at) {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].name == name) {
        vars_[i].value = v;
        return base::Ok();
      }
    }
    return Failed(at.pos, at.pos, fmt::format("undefined variable: {}", name));
  }

  // Feeds each command's result to the next, then stores the last result in the declared or
  // assigned variables.
  base::Result<Value> EvalPipeline(const Value& dot, const Pipe& pipe) {
    Value value;
    bool have = false;
    for (const auto& cmd : pipe.cmds) {
      // The previous result is copied because value is overwritten while the next command still
      // reads its input through the pointer.
      Value final = value;
      // A null pointer means that nothing was piped in. It can't be replaced by a test of the
      // value, since a stage may produce no value and still count as an argument.
      LUMECT_TRY_ASSIGN(value, EvalCommand(dot, cmd, have ? &final : nullptr));
      have = true;
    }
    for (const auto& name : pipe.decl) {
      if (pipe.isAssign) {
        for (size_t i = vars_.size(); i-- > 0;) {
          if (vars_[i].name == name) {
            vars_[i].value = value;
            break;
          }
        }
      } else {
        vars_.push_back({name, value});
      }
    }
    return value;
  }

  // args includes the operand itself, so more than one entry means that real arguments follow it.
  base::Status NotAFunction(std::span<const Arg> args, const Value* final) {
    if (args.size() > 1 || final)
      return Failed(args[0], fmt::format("can't give argument to non-function {}",
                                         tree_.src.substr(args[0].pos, args[0].end - args[0].pos)));
    return base::Ok();
  }

  // Evaluates one stage by the kind of its first operand. Functions take the arguments and the
  // piped value; for other kinds either of these is an error.
  base::Result<Value> EvalCommand(const Value& dot, const Command& cmd, const Value* final) {
    std::span<const Arg> args(cmd.args);
    const Arg& first = args[0];
    switch (first.kind) {
      case ArgKind::Field:
        return EvalFieldChain(dot, first, first.fields, args, final);
      case ArgKind::Chain: {
        if (first.base->kind == ArgKind::Nil)
          return Failed(first, "indirection through explicit nil");
        LUMECT_TRY_ASSIGN(Value base, EvalArg(dot, *first.base));
        return EvalFieldChain(base, first, first.fields, args, final);
      }
      case ArgKind::Identifier:
        return EvalFunction(dot, first, cmd.pos, cmd.end, args, final);
      case ArgKind::Pipe:
        LUMECT_TRY(NotAFunction(args, final));
        return EvalPipeline(dot, *first.pipe);
      case ArgKind::Variable:
        return EvalVariable(dot, first, args, final);
      case ArgKind::Dot:
        LUMECT_TRY(NotAFunction(args, final));
        return dot;
      case ArgKind::Nil:
        return Failed(first, "nil is not a command");
      case ArgKind::Constant:
        LUMECT_TRY(NotAFunction(args, final));
        return first.constant;
    }
    return Value();
  }

  // The last match wins, so an inner declaration hides an outer one of the same name.
  base::Result<Value> LookupVar(const Arg& at) {
    for (size_t i = vars_.size(); i-- > 0;)
      if (vars_[i].name == at.name) return vars_[i].value;
    return Failed(at, fmt::format("undefined variable: {}", at.name));
  }

  base::Result<Value> EvalVariable(const Value& dot, const Arg& var, std::span<const Arg> args,
                                   const Value* final) {
    LUMECT_TRY_ASSIGN(Value v, LookupVar(var));
    if (var.fields.empty()) {
      LUMECT_TRY(NotAFunction(args, final));
      return v;
    }
    (void)dot;
    return EvalFieldChain(v, var, var.fields, args, final);
  }

  // Follows a path one name at a time, each result being the receiver of the next. Needs at least
  // one name.
  base::Result<Value> EvalFieldChain(Value receiver, const Arg& at,
                                     const std::vector<std::string>& fields,
                                     std::span<const Arg> args, const Value* final) {
    for (size_t i = 0; i + 1 < fields.size(); ++i) {
      LUMECT_TRY_ASSIGN(receiver, EvalField(fields[i], at, false, receiver));
    }
    // Arguments concern the last name alone, so the steps before it are read without them.
    return EvalField(fields.back(), at, args.size() > 1 || final, receiver);
  }

  base::Result<Value> EvalField(const std::string& name, const Arg& at, bool hasArgs,
                                const Value& receiver) {
    switch (receiver.kind()) {
      case Value::Kind::Invalid:
        // A missing value gives a missing value again, so .a.b on a map without a prints <no
        // value> instead of failing.
        return Value();
      case Value::Kind::Record:
        for (const auto& [field, v] : receiver.AsRecord().fields) {
          if (field == name) {
            if (hasArgs)
              return Failed(
                  at, fmt::format("{} has arguments but cannot be invoked as function", name));
            return v;
          }
        }
        break;
      case Value::Kind::Map: {
        if (hasArgs) return Failed(at, fmt::format("{} is not a method but has arguments", name));
        const auto& entries = receiver.AsMap().entries;
        auto it = entries.find(name);
        // A key that isn't there is no error, unlike an unknown record field, which ends at the
        // failure below.
        if (it == entries.end()) return Value();
        return it->second;
      }
      case Value::Kind::Nil:
        return Failed(at, fmt::format("nil pointer evaluating <nil>.{}", name));
      default:
        break;
    }
    return Failed(at, fmt::format("can't evaluate field {} in type {}", name, receiver.TypeName()));
  }

  base::Result<Value> EvalArg(const Value& dot, const Arg& arg) {
    // As an argument the operand stands alone, so a span of just itself tells the called methods
    // that it has no arguments of its own.
    std::span<const Arg> self(&arg, 1);
    switch (arg.kind) {
      case ArgKind::Dot:
        return dot;
      case ArgKind::Nil:
        return Value::Nil();
      case ArgKind::Constant:
        return arg.constant;
      case ArgKind::Field:
        return EvalFieldChain(dot, arg, arg.fields, self, nullptr);
      case ArgKind::Variable:
        return EvalVariable(dot, arg, self, nullptr);
      case ArgKind::Pipe:
        return EvalPipeline(dot, *arg.pipe);
      case ArgKind::Identifier:
        return EvalFunction(dot, arg, arg.pos, arg.end, self, nullptr);
      case ArgKind::Chain: {
        if (arg.base->kind == ArgKind::Nil) return Failed(arg, "indirection through explicit nil");
        LUMECT_TRY_ASSIGN(Value base, EvalArg(dot, *arg.base));
        return EvalFieldChain(base, arg, arg.fields, self, nullptr);
      }
    }
    return Value();
  }

  // A missing value passed to a function arrives as nil.
  static Value AsArgument(Value v) { return v.IsValid() ? std::move(v) : Value::Nil(); }

  // Calls a builtin with the written arguments followed by the piped value, if there is one. A
  // function named as an argument without parentheses arrives here too, with no arguments.
  base::Result<Value> EvalFunction(const Value& dot, const Arg& fn, size_t pos, size_t end,
                                   std::span<const Arg> args, const Value* final) {
    std::span<const Arg> argNodes = args.subspan(1);
    size_t nargs = argNodes.size() + (final ? 1 : 0);
    auto fail = [&](std::string_view msg) { return Failed(pos, end, msg); };
    auto wrongCount = [&](size_t want, bool atLeast) {
      return fail(fmt::format("wrong number of args for {}: want {}{} got {}", fn.name,
                              atLeast ? "at least " : "", want, nargs));
    };
    // These two return the deciding value itself, not a bool: or "" "x" gives x, and and 1 0 gives
    // 0. Arguments after the deciding one aren't evaluated, which lets a first test guard a lookup
    // that would fail.
    if (fn.func == Builtin::And || fn.func == Builtin::Or) {
      if (nargs < 1) return wrongCount(1, true);
      bool wantTrue = fn.func == Builtin::Or;
      Value v;
      for (const auto& a : argNodes) {
        LUMECT_TRY_ASSIGN(v, EvalArg(dot, a));
        v = AsArgument(std::move(v));
        if (IsTrue(v) == wantTrue) return v;
      }
      // The piped value counts as the last argument, so it is the result when none of the written
      // ones decided.
      if (final) v = AsArgument(*final);
      return v;
    }
    std::vector<Value> vals;
    vals.reserve(nargs);
    // Other functions get all their arguments evaluated before the count is checked, so an error
    // inside an argument is reported first.
    for (const auto& a : argNodes) {
      LUMECT_TRY_ASSIGN(Value v, EvalArg(dot, a));
      vals.push_back(AsArgument(std::move(v)));
    }
    if (final) vals.push_back(AsArgument(*final));
    auto calling = [&](const std::string& err) {
      return fail(fmt::format("error calling {}: {}", fn.name, err));
    };
    switch (fn.func) {
      case Builtin::Not:
        if (nargs != 1) return wrongCount(1, false);
        return Value(!IsTrue(vals[0]));
      case Builtin::Len: {
        if (nargs != 1) return wrongCount(1, false);
        const Value& v = vals[0];
        switch (v.kind()) {
          case Value::Kind::String:
            // The length of a text is its number of bytes, in line with index and slice, which
            // also count bytes.
            return Value(static_cast<int64_t>(v.AsString().size()));
          case Value::Kind::List:
            return Value(static_cast<int64_t>(v.AsList().items.size()));
          case Value::Kind::Map:
            return Value(static_cast<int64_t>(v.AsMap().entries.size()));
          case Value::Kind::Nil:
            return calling("len of nil pointer");
          default:
            return calling(fmt::format("len of type {}", v.TypeName()));
        }
      }
      case Builtin::Index: {
        if (nargs < 1) return wrongCount(1, true);
        // Each index replaces item with what it selects, so index x 1 2 goes two levels deep and
        // index x returns x. The original in vals keeps the outer container alive while item is
        // overwritten with one of its elements.
        Value item = vals[0];
        if (item.kind() == Value::Kind::Nil) return calling("index of untyped nil");
        for (size_t i = 1; i < vals.size(); ++i) {
          const Value& idx = vals[i];
          switch (item.kind()) {
            case Value::Kind::List:
            case Value::Kind::String: {
              size_t len = item.kind() == Value::Kind::List ? item.AsList().items.size()
                                                            : item.AsString().size();
              if (idx.kind() == Value::Kind::Nil)
                return calling("cannot index slice/array with nil");
              if (idx.kind() != Value::Kind::Int)
                return calling(
                    fmt::format("cannot index slice/array with type {}", idx.TypeName()));
              int64_t x = idx.AsInt();
              if (x < 0 || static_cast<uint64_t>(x) >= len)
                return calling(fmt::format("index out of range: {}", x));
              if (item.kind() == Value::Kind::List) {
                item = item.AsList().items[static_cast<size_t>(x)];
              } else {
                // Indexing a text gives the byte as an integer: index "abc" 1 is 98.
                item = Value(static_cast<int64_t>(
                    static_cast<unsigned char>(item.AsString()[static_cast<size_t>(x)])));
              }
              break;
            }
            case Value::Kind::Map: {
              if (idx.kind() == Value::Kind::Nil)
                return calling("value is nil; should be of type string");
              if (idx.kind() != Value::Kind::String)
                return calling(fmt::format("value has type {}; should be string", idx.TypeName()));
              const auto& m = item.AsMap();
              auto it = m.entries.find(idx.AsString());
              // A missing key gives the map's zero value if it has one. The result goes through
              // next because the source may belong to the map that item holds.
              Value next = it != m.entries.end() ? it->second : (m.zero ? *m.zero : Value());
              item = std::move(next);
              break;
            }
            default:
              return calling(fmt::format("can't index item of type {}", item.TypeName()));
          }
        }
        return item;
      }
      case Builtin::Slice: {
        if (nargs < 1) return wrongCount(1, true);
        const Value& item = vals[0];
        if (item.kind() == Value::Kind::Nil) return calling("slice of untyped nil");
        size_t nidx = vals.size() - 1;
        if (nidx > 3) return calling(fmt::format("too many slice indexes: {}", nidx));
        size_t len;
        if (item.kind() == Value::Kind::String) {
          if (nidx == 3) return calling("cannot 3-index slice a string");
          len = item.AsString().size();
        } else if (item.kind() == Value::Kind::List) {
          len = item.AsList().items.size();
        } else {
          return calling(fmt::format("can't slice item of type {}", item.TypeName()));
        }
        // The defaults cover the whole value, so slice x 1 runs from 1 to the end. For "abcd" the
        // indexes 1 and 3 give bc.
        size_t idx[3] = {0, len, len};
        for (size_t i = 0; i < nidx; ++i) {
          const Value& x = vals[i + 1];
          if (x.kind() == Value::Kind::Nil) return calling("cannot index slice/array with nil");
          if (x.kind() != Value::Kind::Int)
            return calling(fmt::format("cannot index slice/array with type {}", x.TypeName()));
          // An index equal to the length is allowed here, unlike in index, since it may mark the
          // end of the slice.
          if (x.AsInt() < 0 || static_cast<uint64_t>(x.AsInt()) > len)
            return calling(fmt::format("index out of range: {}", x.AsInt()));
          idx[i] = static_cast<size_t>(x.AsInt());
        }
        if (idx[0] > idx[1])
          return calling(fmt::format("invalid slice index: {} > {}", idx[0], idx[1]));
        // The third index is checked for order but has no effect on the result, which is a new
        // list of the selected items.
        if (nidx == 3 && idx[1] > idx[2])
          return calling(fmt::format("invalid slice index: {} > {}", idx[1], idx[2]));
        if (item.kind() == Value::Kind::String)
          return Value(item.AsString().substr(idx[0], idx[1] - idx[0]));
        const auto& items = item.AsList().items;
        return Value::List(std::vector<Value>(items.begin() + static_cast<long>(idx[0]),
                                              items.begin() + static_cast<long>(idx[1])));
      }
      case Builtin::Print:
        return Value(Sprint(vals));
      case Builtin::Println:
        return Value(Sprintln(vals));
      case Builtin::Printf: {
        if (nargs < 1) return wrongCount(1, true);
        if (vals[0].kind() != Value::Kind::String)
          return fail(
              fmt::format("wrong type for value; expected string; got {}", vals[0].TypeName()));
        return Value(Sprintf(vals[0].AsString(), std::span<const Value>(vals).subspan(1)));
      }
      case Builtin::Eq: {
        if (nargs < 1) return wrongCount(1, true);
        LUMECT_TRY_ASSIGN(bool eq,
                          Equal(vals[0], std::span<const Value>(vals).subspan(1), calling));
        return Value(eq);
      }
      case Builtin::Ne: {
        if (nargs != 2) return wrongCount(2, false);
        LUMECT_TRY_ASSIGN(bool eq,
                          Equal(vals[0], std::span<const Value>(vals).subspan(1), calling));
        return Value(!eq);
      }
      case Builtin::Lt:
      case Builtin::Le:
      case Builtin::Gt:
      case Builtin::Ge: {
        if (nargs != 2) return wrongCount(2, false);
        // The four orderings come from two tests: ge is the opposite of less, le is less or equal,
        // and gt is the opposite of le. Equal is called just when less didn't already settle the
        // answer.
        LUMECT_TRY_ASSIGN(bool less, Less(vals[0], vals[1], calling));
        if (fn.func == Builtin::Lt) return Value(less);
        if (fn.func == Builtin::Ge) return Value(!less);
        bool le = less;
        if (!le) {
          LUMECT_TRY_ASSIGN(le, Equal(vals[0], std::span<const Value>(vals).subspan(1), calling));
        }
        return Value(fn.func == Builtin::Le ? le : !le);
      }
      case Builtin::Html:
      case Builtin::Js:
      case Builtin::Urlquery: {
        // A single text is escaped as it is; other arguments are first joined under the print
        // rules.
        std::string s = vals.size() == 1 && vals[0].kind() == Value::Kind::String
                            ? vals[0].AsString()
                            : Sprint(vals);
        if (fn.func == Builtin::Html) return Value(HTMLEscape(s));
        if (fn.func == Builtin::Js) return Value(JSEscape(s));
        return Value(URLQueryEscape(s));
      }
      default:
        break;
    }
    return Value();
  }

  static bool IsBasic(const Value& v) {
    auto k = v.kind();
    return k == Value::Kind::Bool || k == Value::Kind::Int || k == Value::Kind::Float ||
           k == Value::Kind::String;
  }
  static bool IsNilish(const Value& v) { return v.kind() == Value::Kind::Nil || !v.IsValid(); }

  // True when a equals at least one of the others, so eq x 1 2 asks whether x is 1 or 2. The first
  // match ends the search, and later arguments of another type then cause no error.
  template <typename Calling>
  base::Result<bool> Equal(const Value& a, std::span<const Value> others, Calling& calling) {
    if (others.empty()) return calling("missing argument for comparison");
    for (const auto& b : others) {
      bool truth = false;
      if (a.kind() != b.kind()) {
        // Different kinds aren't converted, so an int against a float is an error. Nil may be
        // compared with anything and is just unequal to other kinds.
        if (!IsNilish(a) && !IsNilish(b)) return calling("incompatible types for comparison");
      } else {
        switch (a.kind()) {
          case Value::Kind::Bool:
            truth = a.AsBool() == b.AsBool();
            break;
          case Value::Kind::Int:
            truth = a.AsInt() == b.AsInt();
            break;
          case Value::Kind::Float:
            truth = a.AsFloat() == b.AsFloat();
            break;
          case Value::Kind::String:
            truth = a.AsString() == b.AsString();
            break;
          case Value::Kind::Nil:
          case Value::Kind::Invalid:
            truth = true;
            break;
          default:
            return calling(fmt::format("non-comparable type {}: {}", FormatValue(b), b.TypeName()));
        }
      }
      if (truth) return true;
    }
    return false;
  }

  // Orders two ints, two floats or two texts, the last by byte values. Bools pass the first test
  // but have no order and fail in the switch.
  template <typename Calling>
  base::Result<bool> Less(const Value& a, const Value& b, Calling& calling) {
    if (!IsBasic(a) || !IsBasic(b)) return calling("invalid type for comparison");
    if (a.kind() != b.kind()) return calling("incompatible types for comparison");
    switch (a.kind()) {
      case Value::Kind::Int:
        return a.AsInt() < b.AsInt();
      case Value::Kind::Float:
        return a.AsFloat() < b.AsFloat();
      case Value::Kind::String:
        return a.AsString() < b.AsString();
      default:
        return calling("invalid type for comparison");
    }
  }

  const Tree& tree_;
  // Belongs to the caller and is written to directly, so it keeps the output produced before an
  // error.
  std::string& out_;
  // Innermost last, as in the parser. After an error it isn't cut back, which does no harm since
  // the whole execution ends.
  std::vector<Var> vars_;
  // The name of the template being run, for error messages; it views a string in the tree.
  std::string_view name_;
  int depth_ = 0;
};

}  // namespace
}  // namespace detail

// ---- Template ----

Template::~Template() = default;

const std::string& Template::Name() const {
  return tree_->name;
}

// Lexes, parses and stores in one go; on failure no Template is made. The result is const and
// holds its own copy of the source, so text need not outlive the call.
base::Result<std::shared_ptr<const Template>> Template::Parse(std::string name,
                                                              std::string_view text) {
  auto tree = std::make_shared<detail::Tree>();
  tree->name = std::move(name);
  tree->src = std::string(text);
  std::vector<detail::Token> toks;
  // The lexer gets the copy in the tree and not the text argument, so token views and error
  // positions refer to the string the parser uses.
  detail::Lexer lexer(tree->src);
  if (auto err = lexer.Run(toks)) {
    return base::Fail(base::Error(fmt::format("template: {}:{}: {}", tree->name,
                                              detail::Location(tree->src, err->pos), err->msg),
                                  base::ErrorKind::Invalid));
  }
  // Definitions are collected apart and moved into the tree after the main text has been parsed
  // and stored.
  decltype(tree->templates) defs;
  detail::Parser parser(*tree, std::move(toks), defs);
  LUMECT_TRY_ASSIGN(detail::NodeList root, parser.ParseTop());
  // A main text of nothing but white space does not replace a definition of the same name.
  if (!(detail::OnlySpaceText(root) && defs.contains(tree->name)))
    defs[tree->name] = std::make_shared<const detail::NodeList>(std::move(root));
  tree->templates = std::move(defs);
  std::shared_ptr<Template> t(new Template());
  t->tree_ = std::move(tree);
  return std::shared_ptr<const Template>(std::move(t));
}

// Appends to out without clearing it, and on an error leaves there what was already written. The
// changing state is in the local Exec, so the same Template can be run again.
base::Status Template::Execute(std::string& out, const Value& data) const {
  // Parse stores a list under the tree's own name in either case, the main text or a definition of
  // that name, so the lookup finds an entry.
  auto it = tree_->templates.find(tree_->name);
  detail::Exec exec(*tree_, out);
  return exec.Run(*it->second, data);
}

}  // namespace lumect::pdash::tmpl
