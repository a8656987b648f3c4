// YAML conventions of the configuration files, over yaml-cpp. This header brings in yaml-cpp, so
// only the code that reads or writes YAML includes it.
//
// Writing. Emit writes one key and its value into a mapping the caller has opened
// (YAML::BeginMap); EmitOmitEmpty leaves the key out when the value is "", 0, false, unset, an
// empty list or map, or a zero duration. Values are written as:
//   - texts through EmitString: quoted when a reader would take them for another type,
//   - booleans as true / false, numbers in their shortest form (through EmitJson),
//   - std::optional: its value, null when unset,
//   - durations as "1m30s",
//   - lists as sequences, string-keyed maps as mappings in key order, base::Json through EmitJson.
//
// Reading. Reader decodes the keys of one mapping over the values already in a record: keys that
// are present replace them, absent keys keep them, unknown keys are ignored; null clears lists,
// maps and optionals and keeps texts, numbers and durations. A value of the wrong type is an error
// "line N: <path>: cannot read <value> as <what>", where <path> is the key below the prefix of
// nested sections ("tools.max_delegate_depth"); decoding goes on and the first error is kept.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/error.h"
#include "base/json.h"

namespace lumect::base::yaml {

// A text scalar, quoted when a reader would otherwise take it for another type ("true", "123",
// "null", "") or when it needs quotes anyway; control characters (a carriage return among them)
// are always written as escapes in double quotes, so every text reads back as written.
void EmitString(YAML::Emitter& out, std::string_view text);
// A JSON value as YAML: objects as mappings with sorted keys, arrays as sequences, numbers in
// their shortest form, null as null.
void EmitJson(YAML::Emitter& out, const Json& value);
// null, as a plain null that reads back as null.
void EmitNull(YAML::Emitter& out);
// Bounds on a parsed document, far beyond any configuration. An alias stands for its whole node
// wherever it is used, so a few hundred bytes of aliases of aliases stand for billions of nodes,
// and an alias inside the node it names makes the document endless; either would exhaust memory
// or the stack of whatever walks the tree.
inline constexpr int kMaxDepth = 64;          // mappings and sequences nested, aliases followed
inline constexpr size_t kMaxNodes = 100'000;  // nodes, once aliases are expanded

// The first document of text, as YAML::Load gives it, once it is known to keep within the
// bounds above; nothing is built of a document that does not. Never throws. Errors (Invalid):
//   - a syntax error, as LoadError gives it;
//   - "yaml: line L, column C: alias refers to a node that contains it";
//   - "yaml: line L, column C: nesting deeper than 64 levels";
//   - "yaml: line L, column C: aliases expand the document past 100000 nodes";
//   - "yaml: line L, column C: duplicate key "name"" for a text key given twice in one mapping
//     (quoted, plain, explicit or through an alias: compared by the text they stand for).
Result<YAML::Node> Load(std::string_view text);

// A YAML node as JSON: plain scalars resolved to null, booleans, integers and floats by the
// YAML 1.2 core rules, quoted scalars and !!str as strings. A node deeper than kMaxDepth (an
// alias inside its own node is endless) or larger than kMaxNodes is an Invalid error ("nesting
// deeper than 64 levels", "more than 100000 nodes").
Result<Json> ToJson(const YAML::Node& node);

// A parse error as "yaml: line L, column C: message" (1-based), or "yaml: message" without a
// position.
Error LoadError(const YAML::Exception& e);

// The key of the next entry of an open mapping; the value comes next.
void EmitKey(YAML::Emitter& out, std::string_view key);
// The same for a key that is any text (a name the user chose, a map's key), written as
// EmitString writes it; a long one is written as an explicit key ("? key"), since a reader refuses
// an implicit key of over 1,024 characters.
void EmitTextKey(YAML::Emitter& out, std::string_view key);

namespace yaml_internal {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

void EmitDuration(YAML::Emitter& out, std::chrono::nanoseconds d);

template <typename T>
void EmitValue(YAML::Emitter& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out << (value ? "true" : "false");
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    EmitString(out, value);
  } else if constexpr (std::is_same_v<T, Json>) {
    EmitJson(out, value);
  } else if constexpr (std::is_arithmetic_v<T>) {
    EmitJson(out, Json(value));
  } else if constexpr (IsDuration<T>::value) {
    EmitDuration(out, std::chrono::duration_cast<std::chrono::nanoseconds>(value));
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      EmitValue(out, *value);
    } else {
      EmitNull(out);
    }
  } else if constexpr (IsVector<T>::value) {
    out << YAML::BeginSeq;
    for (const auto& e : value) EmitValue(out, e);
    out << YAML::EndSeq;
  } else if constexpr (IsStringMap<T>::value) {
    out << YAML::BeginMap;
    for (const auto& [k, v] : value) {
      EmitTextKey(out, k);
      EmitValue(out, v);
    }
    out << YAML::EndMap;
  } else {
    static_assert(sizeof(T) == 0, "no YAML form for this type");
  }
}

template <typename T>
bool IsEmpty(const T& value) {
  if constexpr (IsDuration<T>::value) {
    return value.count() == 0;
  } else {
    return IsEmptyValue(value);
  }
}

}  // namespace yaml_internal

// key: value, by the rules in the header comment.
template <typename T>
void Emit(YAML::Emitter& out, std::string_view key, const T& value) {
  EmitKey(out, key);
  yaml_internal::EmitValue(out, value);
}

// As Emit, but leaves the key out when the value is empty, zero, false or unset.
template <typename T>
void EmitOmitEmpty(YAML::Emitter& out, std::string_view key, const T& value) {
  if (!yaml_internal::IsEmpty(value)) Emit(out, key, value);
}

// Reads the keys of one mapping (see the header comment). A top-level Reader keeps the first
// error itself (Finish); a nested one, made by Nested, Section or RecordMap, hands its errors to
// the reader it came from and names its keys below a prefix. The node is held by handle; a
// Reader is neither copied nor moved, since nested readers point at their root's error.
class Reader {
 public:
  explicit Reader(YAML::Node node);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // A reader of node whose keys are named prefix + key and whose errors go where this one's do.
  Reader Nested(YAML::Node node, std::string prefix) const;

  // The value under key, or an undefined node (also when the node is no mapping).
  YAML::Node Find(std::string_view key) const;
  // The key as errors name it: the prefix and the key.
  std::string Path(std::string_view key) const;

  // Records "line N: <path>: cannot read <v> as <want>" unless an error is already kept.
  void Fail(const YAML::Node& v, std::string_view key, std::string_view want);
  // Records err unless an error is already kept.
  void Fail(Error err);

  // A scalar as text; null keeps the field.
  void Text(std::string_view key, std::string& field);
  // A sequence of scalars; null clears it.
  void List(std::string_view key, std::vector<std::string>& field);
  // A mapping of texts, merged into the field (null values as ""); null clears it.
  void StringMap(std::string_view key, std::map<std::string, std::string>& field);
  // A mapping of free values (see ToJson), merged into the field; null clears it.
  void Object(std::string_view key, std::map<std::string, Json>& field);

  // The scalar v decoded by yaml-cpp's rules for T, or nullopt with an error recorded.
  template <typename T>
  std::optional<T> Scalar(const YAML::Node& v, std::string_view key, std::string_view want) {
    T out{};
    if (!v.IsScalar() || !YAML::convert<T>::decode(v, out)) {
      Fail(v, key, want);
      return std::nullopt;
    }
    return out;
  }

  // A number or boolean (want names it in errors: "an integer", "a boolean"); null keeps it.
  template <typename T>
  void Number(std::string_view key, T& field, std::string_view want) {
    YAML::Node v = Find(key);
    if (!v.IsDefined() || v.IsNull()) return;
    if (auto n = Scalar<T>(v, key, want)) field = *n;
  }

  // As Number for an optional value; null resets it.
  template <typename T>
  void Optional(std::string_view key, std::optional<T>& field, std::string_view want) {
    YAML::Node v = Find(key);
    if (!v.IsDefined()) return;
    if (v.IsNull()) return field.reset();
    if (auto n = Scalar<T>(v, key, want)) field = *n;
  }
  // A tri-state switch.
  void OptBool(std::string_view key, std::optional<bool>& field) {
    Optional(key, field, "a boolean");
  }

  // A duration text ("1m30s"); a bare number is an error. Null keeps it.
  void Duration(std::string_view key, std::chrono::nanoseconds& field);
  // As Duration, but a whole number is also read, as nanoseconds.
  void DurationOrNanoseconds(std::string_view key, std::chrono::nanoseconds& field);

  // A nested section decoded field by field over the current values by decode(Reader&); null
  // keeps them.
  template <typename F>
  void Section(std::string_view key, F&& decode) {
    YAML::Node v = Find(key);
    if (!v.IsDefined() || v.IsNull()) return;
    if (!v.IsMap()) return Fail(v, key, "a mapping");
    Reader sub = Nested(v, Path(key) + ".");
    decode(sub);
  }

  // A map of records: each entry decoded by decode(Reader&, const YAML::Node&, T&) into a fresh
  // value and stored whole, beside the entries already there; null clears the map. A null entry
  // stores a fresh value.
  template <typename T, typename F>
  void RecordMap(std::string_view key, std::map<std::string, T>& field, F&& decode) {
    YAML::Node v = Find(key);
    if (!v.IsDefined()) return;
    if (v.IsNull()) return field.clear();
    if (!v.IsMap()) return Fail(v, key, "a mapping");
    for (const auto& kv : v) {
      if (!kv.first.IsScalar()) {
        Fail(kv.first, key, "a text");
        continue;
      }
      T entry{};
      if (!kv.second.IsNull() && !kv.second.IsMap()) {
        Fail(kv.second, Path(key) + "." + kv.first.Scalar(), "a mapping");
        continue;
      }
      Reader sub = Nested(kv.second, Path(key) + "." + kv.first.Scalar() + ".");
      decode(sub, kv.second, entry);
      field[kv.first.Scalar()] = std::move(entry);
    }
  }

  // The first error kept, for this reader and every reader nested in it.
  Status Finish() const;

 private:
  Reader(YAML::Node node, std::string prefix, std::optional<Error>* error);

  YAML::Node node_;
  std::string prefix_;
  std::optional<Error> own_;
  std::optional<Error>* error_;
};

}  // namespace lumect::base::yaml
