/*
 * Turns YAML into JSON values or record fields and writes values back as YAML. Load parses the
 * text twice: BoundsCheck first follows the events and throws on a document that breaks the bounds
 * or repeats a text key, and only then is the node tree built. ToJson walks a tree under limits of
 * its own and resolves plain scalars through ResolvePlain. NeedsQuotes asks the same function, so
 * a text that would read back as another type is written in quotes. Nested Readers share one error
 * slot, where the first error stays until Finish reports it.
 */
#include "base/yaml.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <sstream>

#include <yaml-cpp/eventhandler.h>

#include "base/quote.h"
#include "base/timefmt.h"

namespace lumect::base::yaml {
namespace {

// Needs at least one digit, so a bare "0x" or "-" is no integer. A sign is refused, as ResolveInt
// has already taken one off.
bool IsDigits(std::string_view s, int radix) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = radix == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                          : (c >= '0' && c < static_cast<char>('0' + radix));
    if (!ok) return false;
  }
  return true;
}

// Gives an int64_t where the value fits, a uint64_t from 2^63 to 2^64 - 1, and nullopt beyond.
// ResolvePlain then tries ResolveFloat, so 18446744073709551616 becomes a double.
std::optional<Json> ResolveInt(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  int radix = 10;
  if (body.starts_with("0x")) {
    radix = 16;
    body.remove_prefix(2);
  } else if (body.starts_with("0o")) {
    radix = 8;
    body.remove_prefix(2);
  }
  if (!IsDigits(body, radix)) return std::nullopt;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude, radix);
  if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;  // too big
  if (!negative) {
    if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Json(static_cast<int64_t>(magnitude));
    }
    return Json(magnitude);
  }
  // The negative side reaches one further: for -9223372036854775808 the magnitude is 2^63, 0 -
  // magnitude wraps to the same bits, and the cast gives the lowest int64_t.
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
    return std::nullopt;
  }
  return Json(static_cast<int64_t>(0 - magnitude));
}

std::optional<Json> ResolveFloat(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  static constexpr std::array<std::string_view, 3> kInf = {".inf", ".Inf", ".INF"};
  static constexpr std::array<std::string_view, 3> kNan = {".nan", ".NaN", ".NAN"};
  for (auto inf : kInf) {
    if (body == inf) {
      double v = std::numeric_limits<double>::infinity();
      return Json(negative ? -v : v);
    }
  }
  // Equal sizes mean that no sign was removed; "-.nan" is no float and stays a string.
  if (body.size() == s.size()) {
    for (auto nan : kNan) {
      if (body == nan) return Json(std::numeric_limits<double>::quiet_NaN());
    }
  }
  // from_chars would also take "inf", "nan" and a second minus sign, so the first character has to
  // be a digit or a dot.
  if (body.empty() ||
      !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) {
    return std::nullopt;
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // A text read only in part, such as "1.2.3", or out of range, such as "1e999", is no float and
  // ends up as a string.
  if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;
  return Json(negative ? -v : v);
}

// The value a plain scalar stands for under the YAML 1.2 core schema.
Json ResolvePlain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // Integers go first, since ResolveFloat would accept "12" too and make it a double.
  if (auto i = ResolveInt(s)) return *i;
  if (auto f = ResolveFloat(s)) return *f;
  return std::string(s);
}

bool NeedsQuotes(std::string_view s) {
  if (!ResolvePlain(s).is_string()) return true;
  // yaml-cpp writes a carriage return plain, where the reader takes it for (part of) a line
  // break: "a\r" reads back as "a". In double quotes it and every other control is escaped.
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  // Older readers take these for booleans.
  static constexpr std::array<std::string_view, 6> kOldBools = {"y", "n", "yes", "no", "on", "off"};
  // Compared in lower case, so "Yes" and "NO" are quoted as well.
  std::string lower(s);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto b : kOldBools) {
    if (lower == b) return true;
  }
  return false;
}

std::string DepthText() {
  return fmt::format("nesting deeper than {} levels", kMaxDepth);
}
std::string SizeText() {
  return fmt::format("aliases expand the document past {} nodes", kMaxNodes);
}

// Follows the parse events of one document and stops it, by throwing, as soon as it goes past
// the bounds: it keeps the size and height of each node an anchor names, so an alias costs what
// its node costs without being walked again.
class BoundsCheck : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Child(mark, std::nullopt);
    Done(mark, anchor, 1, 0);
  }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    Child(mark, value);
    // Kept so that an alias used as a key is compared by the text it stands for.
    if (anchor != YAML::NullAnchor) {
      if (texts_.size() <= anchor) texts_.resize(anchor + 1);
      texts_[anchor] = value;
    }
    Done(mark, anchor, 1, 0);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // Anchors are numbered from 1 as they appear; one still open is an ancestor of the alias.
    if (anchor >= named_.size() || !named_[anchor].done) {
      // In "&a [&b x, *a]" the inner b finishes first and grows named_, which leaves the slot of a
      // with done false; the size check alone would miss that alias.
      throw YAML::ParserException(mark, "alias refers to a node that contains it");
    }
    Child(mark, anchor < texts_.size() ? texts_[anchor] : std::nullopt);
    aliased_ = true;
    // Charges the parent with the full size and height of the named node. No anchor is passed, so
    // named_ stays unchanged.
    Done(mark, YAML::NullAnchor, named_[anchor].size, named_[anchor].height);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    // Child must come before Start: it takes the turn in the enclosing mapping, and once Start has
    // pushed this sequence, the back of open_ is the sequence itself.
    Child(mark, std::nullopt);
    Start(mark, anchor, false);
  }
  void OnSequenceEnd() override { End(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Child(mark, std::nullopt);
    Start(mark, anchor, true);
  }
  void OnMapEnd() override { End(); }

 private:
  struct Shape {
    size_t size = 0;  // nodes, aliases expanded
    int height = 0;   // collections nested in it, itself included
    bool done = false;
  };
  struct Open {
    YAML::Mark mark;
    YAML::anchor_t anchor;
    Shape shape;
    bool map = false;
    bool atKey = true;           // in a mapping: the next node is a key
    std::set<std::string> keys;  // in a mapping: the text keys so far
  };

  // A node begins: in a mapping every other one is a key, and a text key may appear once. The
  // readers take the first of two equal keys and other code may look at the second, so a file
  // that names a setting twice would mean two things at once.
  void Child(const YAML::Mark& mark, const std::optional<std::string>& text) {
    if (open_.empty() || !open_.back().map) return;
    Open& parent = open_.back();
    const bool key = parent.atKey;
    // Flips for values as well as keys, and before the early return below; a node that skipped it
    // would make the following values count as keys.
    parent.atKey = !parent.atKey;
    if (!key || !text) return;
    if (!parent.keys.insert(*text).second) {
      throw YAML::ParserException(mark, fmt::format("duplicate key {}", Quote(*text)));
    }
  }

  void Start(const YAML::Mark& mark, YAML::anchor_t anchor, bool map) {
    // A collection counts itself with size 1 and height 1; Done adds its children.
    open_.push_back({mark, anchor, {1, 1, false}, map, true, {}});
    if (open_.size() > static_cast<size_t>(kMaxDepth)) {
      throw YAML::ParserException(mark, DepthText());
    }
  }
  void End() {
    // Removed before Done runs, so that the finished collection is charged to its parent, then at
    // the back of open_.
    Open o = open_.back();
    open_.pop_back();
    Done(o.mark, o.anchor, o.shape.size, o.shape.height);
  }
  void Done(const YAML::Mark& mark, YAML::anchor_t anchor, size_t size, int height) {
    if (anchor != YAML::NullAnchor) {
      if (named_.size() <= anchor) named_.resize(anchor + 1);
      named_[anchor] = {size, height, true};
    }
    // Start cannot see the levels an alias brings in: with 60 collections open, an alias of a node
    // of height 5 makes 65 and is refused here.
    if (open_.size() + static_cast<size_t>(height) > static_cast<size_t>(kMaxDepth)) {
      throw YAML::ParserException(mark, DepthText());
    }
    if (open_.empty()) return;
    // A list of ten scalars has size 11, and a list of ten aliases of it 1 + 10 * 11 = 111. The
    // next such lists have 1,111 and 11,111, and the one after that would reach 111,111, so its
    // tenth alias stops the document.
    Shape& parent = open_.back().shape;
    parent.size += size;  // each term is at most kMaxNodes + 1: no overflow
    parent.height = std::max(parent.height, height + 1);
    // Without aliases the text's own size bounds the tree.
    if (aliased_ && parent.size > kMaxNodes) throw YAML::ParserException(mark, SizeText());
  }

  std::vector<Open> open_;
  std::vector<Shape> named_;
  std::vector<std::optional<std::string>> texts_;  // the text of each anchored scalar
  bool aliased_ = false;
};

// nodes is one counter for the whole walk, and depth is the number of collections around this
// node. The limits are needed here too, because ToJson accepts a node that did not come through
// Load and may contain itself.
Result<Json> ToJsonBounded(const YAML::Node& node, int depth, size_t& nodes) {
  if (++nodes > kMaxNodes) {
    return Fail(Error(fmt::format("more than {} nodes", kMaxNodes), ErrorKind::Invalid));
  }
  switch (node.Type()) {
    case YAML::NodeType::Map:
    case YAML::NodeType::Sequence: {
      // The outermost collection has depth 0, so 64 nested ones pass and the 65th fails, as in
      // BoundsCheck.
      if (depth >= kMaxDepth) return Fail(Error(DepthText(), ErrorKind::Invalid));
      const bool map = node.IsMap();
      Json out = map ? Json::object() : Json::array();
      for (const auto& e : node) {
        auto v = ToJsonBounded(map ? e.second : e, depth + 1, nodes);
        if (!v) return v;
        if (map) {
          out[e.first.Scalar()] = std::move(*v);
        } else {
          out.push_back(std::move(*v));
        }
      }
      return out;
    }
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      const std::string& s = node.Scalar();
      // yaml-cpp tags a plain scalar "?" and a quoted one "!", so a quoted "12" goes on to the
      // string at the end.
      if (tag == "?") return ResolvePlain(s);
      if (tag == "tag:yaml.org,2002:null") return Json(nullptr);
      // These tags resolve even a quoted text: !!int "12" gives 12. A text that resolves to no
      // other type, as in !!int abc, stays a string.
      if (tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:int" ||
          tag == "tag:yaml.org,2002:float") {
        Json v = ResolvePlain(s);
        if (!v.is_string()) return v;
      }
      return Json(s);
    }
    default:
      return Json(nullptr);
  }
}

}  // namespace

Result<YAML::Node> Load(std::string_view text) {
  const std::string input(text);
  try {
    {
      // This pass builds no nodes. An empty text holds no document, so check gets no events and
      // YAML::Load returns a null node.
      std::istringstream in(input);
      YAML::Parser parser(in);
      BoundsCheck check;
      parser.HandleNextDocument(check);
    }
    return YAML::Load(input);
  } catch (const YAML::Exception& e) {
    // Caught before std::exception, its base class, since the handler below would lose the
    // position. The errors BoundsCheck throws arrive here too.
    return Fail(LoadError(e));
  } catch (const std::exception& e) {
    return Fail(Error(fmt::format("yaml: {}", e.what()), ErrorKind::Invalid));
  }
}

void EmitNull(YAML::Emitter& out) {
  // A plain "null" text would be written quoted, and read back as a string.
  out.SetNullFormat(YAML::LowerNull);
  out << YAML::Null;
}

void EmitString(YAML::Emitter& out, std::string_view text) {
  // The style holds for the next scalar only, so it is set anew for each text.
  if (NeedsQuotes(text)) out << YAML::DoubleQuoted;
  out << std::string(text);
}

void EmitJson(YAML::Emitter& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      // Held in a local because items() refers to the object it walks, which must live through the
      // loop.
      Json sorted = SortKeys(value);
      out << YAML::BeginMap;
      for (const auto& [k, v] : sorted.items()) {
        EmitTextKey(out, k);
        EmitJson(out, v);
      }
      out << YAML::EndMap;
      break;
    }
    case Json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& v : value) EmitJson(out, v);
      out << YAML::EndSeq;
      break;
    case Json::value_t::string:
      EmitString(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::boolean:
      // Booleans and numbers skip EmitString, which would quote them and so turn them into strings
      // for the reader.
      out << (value.get<bool>() ? "true" : "false");
      break;
    case Json::value_t::number_float: {
      double d = value.get<double>();
      // JSON has no form for NaN and the infinities, so they are written in spellings that
      // ResolveFloat reads.
      if (std::isnan(d)) {
        out << ".nan";
      } else if (std::isinf(d)) {
        out << (d > 0 ? ".inf" : "-.inf");
      } else {
        out << Marshal(value);
      }
      break;
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      out << Marshal(value);
      break;
    case Json::value_t::binary:  // raw JSON: its parsed value
      if (auto parsed = Parse(Marshal(value))) {
        EmitJson(out, *parsed);
      } else {
        EmitNull(out);
      }
      break;
    default:
      EmitNull(out);
      break;
  }
}

// The count starts at zero on each call, so Reader::Object gives each of its entries the full
// allowance.
Result<Json> ToJson(const YAML::Node& node) {
  size_t nodes = 0;
  return ToJsonBounded(node, 0, nodes);
}

// Takes msg rather than what(), where yaml-cpp has already put the position. Its marks count from
// 0, hence the + 1.
Error LoadError(const YAML::Exception& e) {
  if (!e.mark.is_null()) {
    return Error(
        fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg),
        ErrorKind::Invalid);
  }
  return Error(fmt::format("yaml: {}", e.msg), ErrorKind::Invalid);
}

// Makes no NeedsQuotes check, so it suits fixed keys; keys that come from data go through
// EmitTextKey.
void EmitKey(YAML::Emitter& out, std::string_view key) {
  out << YAML::Key << std::string(key) << YAML::Value;
}

void EmitTextKey(YAML::Emitter& out, std::string_view key) {
  // An escape writes a byte as at most four characters, so a key of up to 200 bytes stays well
  // inside the limit and is written as before.
  constexpr size_t kLongestImplicitKey = 200;
  // At four characters a byte, 200 bytes give 800, which is below the 1,024 a reader allows.
  if (key.size() > kLongestImplicitKey) out << YAML::LongKey;
  out << YAML::Key;
  EmitString(out, key);
  out << YAML::Value;
}

namespace yaml_internal {

// FormatDuration never yields a text that EmitString would quote; it goes through it all the
// same so that every text is written one way.
void EmitDuration(YAML::Emitter& out, std::chrono::nanoseconds d) {
  EmitString(out, FormatDuration(d));
}

}  // namespace yaml_internal

// error_ points into this same object, so a top-level Reader must stay where it was built.
Reader::Reader(YAML::Node node) : node_(std::move(node)), error_(&own_) {}

Reader::Reader(YAML::Node node, std::string prefix, std::optional<Error>* error)
    : node_(std::move(node)), prefix_(std::move(prefix)), error_(error) {}

// Hands on error_, not the address of own_, so errors from any depth land in the top-level Reader,
// which must outlive those nested in it. The result is built in place, since a Reader cannot be
// copied.
Reader Reader::Nested(YAML::Node node, std::string prefix) const {
  return Reader(std::move(node), std::move(prefix), error_);
}

// Keys match by their text, quoted or plain. The undefined node lets callers tell an absent key
// from one set to null.
YAML::Node Reader::Find(std::string_view key) const {
  if (!node_.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  for (const auto& kv : node_) {
    if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

std::string Reader::Path(std::string_view key) const {
  return prefix_ + std::string(key);
}

void Reader::Fail(const YAML::Node& v, std::string_view key, std::string_view want) {
  // The first error wins in any case, so no message is built for a later one.
  if (*error_) return;
  std::string got = v.IsScalar() ? Quote(v.Scalar())
                    : v.IsMap()  ? std::string("a mapping")
                                 : std::string("a sequence");
  Fail(Error(
      fmt::format("line {}: {}: cannot read {} as {}", v.Mark().line + 1, Path(key), got, want),
      ErrorKind::Invalid));
}

void Reader::Fail(Error err) {
  if (!*error_) *error_ = std::move(err);
}

// Takes the text without resolving its type, so 123 is read as "123" and true as "true".
void Reader::Text(std::string_view key, std::string& field) {
  YAML::Node v = Find(key);
  if (!v.IsDefined() || v.IsNull()) return;
  if (!v.IsScalar()) return Fail(v, key, "a text");
  field = v.Scalar();
}

void Reader::List(std::string_view key, std::vector<std::string>& field) {
  YAML::Node v = Find(key);
  if (!v.IsDefined()) return;
  if (v.IsNull()) return field.clear();
  if (!v.IsSequence()) return Fail(v, key, "a list");
  // Collected aside, so a wrong entry leaves field as it was; a good list replaces the old one
  // whole.
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.IsScalar()) return Fail(e, key, "a text");
    out.push_back(e.Scalar());
  }
  field = std::move(out);
}

void Reader::StringMap(std::string_view key, std::map<std::string, std::string>& field) {
  YAML::Node v = Find(key);
  if (!v.IsDefined()) return;
  if (v.IsNull()) return field.clear();
  if (!v.IsMap()) return Fail(v, key, "a mapping");
  // Entries go straight into field: those read before a wrong one stay, and older ones are kept
  // unless the mapping names them again.
  for (const auto& kv : v) {
    if (!kv.first.IsScalar()) return Fail(kv.first, key, "a text");
    if (kv.second.IsNull()) {
      field[kv.first.Scalar()] = "";
      continue;
    }
    if (!kv.second.IsScalar()) return Fail(kv.second, key, "a text");
    field[kv.first.Scalar()] = kv.second.Scalar();
  }
}

void Reader::Object(std::string_view key, std::map<std::string, Json>& field) {
  YAML::Node v = Find(key);
  if (!v.IsDefined()) return;
  if (v.IsNull()) return field.clear();
  if (!v.IsMap()) return Fail(v, key, "a mapping");
  for (const auto& kv : v) {
    auto j = ToJson(kv.second);
    if (!j) {
      // The errors of ToJson carry no position, so the line of the entry is added here.
      const int line = kv.second.Mark().line + 1;
      return Fail(Error(fmt::format("line {}: {}: {}", line, Path(key), j.error().Text()),
                        ErrorKind::Invalid));
    }
    field[kv.first.Scalar()] = std::move(*j);
  }
}

void Reader::Duration(std::string_view key, std::chrono::nanoseconds& field) {
  YAML::Node v = Find(key);
  if (!v.IsDefined() || v.IsNull()) return;
  if (!v.IsScalar()) return Fail(v, key, "a duration");
  auto d = ParseDuration(v.Scalar());
  if (!d) return Fail(v, key, "a duration");
  field = *d;
}

void Reader::DurationOrNanoseconds(std::string_view key, std::chrono::nanoseconds& field) {
  YAML::Node v = Find(key);
  if (!v.IsDefined() || v.IsNull()) return;
  if (!v.IsScalar()) return Fail(v, key, "a duration");
  const std::string& s = v.Scalar();
  int64_t ns = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), ns);
  // The whole text must be a number: "90" is 90 ns, while in "1m30s" reading stops after the 1 and
  // Duration takes over. An integer too large for int64_t goes there too.
  if (ec == std::errc() && ptr == s.data() + s.size()) {
    field = std::chrono::nanoseconds(ns);
    return;
  }
  Duration(key, field);
}

Status Reader::Finish() const {
  // Qualified, because inside the class a plain Fail names the member functions. A nested Reader
  // gives the same answer as its root, as both read one slot.
  if (*error_) return base::Fail(**error_);
  return Ok();
}

}  // namespace lumect::base::yaml
