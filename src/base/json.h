// JSON conventions of the stored and wire formats.
//
// The stored session files, run ledgers and wire formats were first written by an encoder with
// fixed habits, and readers compare bytes, so this writer reproduces them exactly:
//   - record fields in declaration order (the order of Put calls; Json is insertion-ordered),
//   - free maps with their keys sorted at every depth (std::map, SortKeys),
//   - `<` `>` `&` U+2028 U+2029 always written as \u003c \u003e \u0026 \u2028 \u2029,
//     other control characters as \n \r \t or \u00XX, invalid UTF-8 bytes as \ufffd,
//   - floats in the shortest form that reads back to the same value, in exponent form only when
//     the magnitude is below 1e-6 or at least 1e21 (1e+21, 1e-7), integers as integers,
//   - MarshalIndent: two spaces, `"key": value`, `{}` and `[]` for empty containers, no final
//     newline.
// NaN and infinities have no JSON form; they are written as `null` rather than failing, so that
// one bad number never loses a whole saved file.
//
// Raw JSON. A RawJson holds the text of a JSON document without interpreting it. Inside a Json
// tree it lives as a binary value with the subtype kRawJsonSubtype (see ToJson / `Json j = raw;`);
// only this writer understands that marker (nlohmann's dump would print the bytes). The text is
// validated when it is written: the tokens are kept as written (number text included), the
// whitespace is dropped (Marshal) or laid out at the surrounding depth (MarshalIndent), and the
// five escapes above are applied inside its strings. An invalid raw value makes TryMarshal and
// TryMarshalIndent fail ("invalid raw JSON value: ..."); Marshal and MarshalIndent never fail and
// write `null` in its place. An empty RawJson is written as `null`.
//
// Parsing never throws: invalid UTF-8 inside strings and unpaired surrogate escapes become
// U+FFFD; errors name the byte offset in the input. Parsed numbers and strings keep their value
// but not their text: 1.0 is written back as 1 and "\u00e9" as "é", also for a RawJson decoded
// from a parsed document (its text is the compact form of the value).
//
// Records. Beside a record, write:
//
//   void to_json(base::Json& j, const Message& m) {
//     base::Put(j, "Role", m.role);               // always written
//     base::PutOmitEmpty(j, "ToolCallID", m.toolCallId);  // left out when "" / 0 / false / empty
//     base::PutNullIfEmpty(j, "ToolCalls", m.toolCalls);  // null when empty, as a nil list
//     base::Put(j, "Metrics", m.metrics);         // std::optional: null when absent
//   }
//   base::Status from_json(const base::Json& j, Message& m) {
//     base::Decoder d(j);
//     d.Get("Role", m.role).Get("ToolCallID", m.toolCallId).Get("ToolCalls", m.toolCalls);
//     d.Get("Metrics", m.metrics);
//     return d.Finish();
//   }
//
// and use base::ToJson(m) / base::FromJson(j, m) (or base::Unmarshal(text, m)). Do not use
// nlohmann's j.get<Message>(): it would drop the returned Status.
//
// Value rules (ToJson / decoding):
//   - std::optional<T>: null when absent. std::optional<std::vector<T>> therefore gives null when
//     absent and [] when present but empty; a plain std::vector<T> gives [] (PutNullIfEmpty gives
//     null). std::vector<uint8_t> is a base64 string.
//   - std::map / std::unordered_map with string keys: an object with sorted keys; Json values
//     inside a free map are key-sorted at every depth (they are free data).
//   - A Json value is written as it stands; call SortKeys for a Json that is a free map (such as
//     extra_body) before putting it.
//   - Enums without their own to_json are written as their underlying integer.
//   - Decoding ignores unknown keys and leaves missing and null fields untouched (null resets an
//     optional). A key is matched exactly first, then ignoring ASCII case, as the original
//     decoder did. A value of the wrong JSON type (or an integer out of range, or a fraction for
//     an integer) is collected as an error naming the key ("Role: expected string, got number")
//     and decoding goes on; Finish reports the first one.
//
// Hooks for other types (time values, enums stored as text):
//   - a type of our own: `void to_json(Json&, const T&)` and `Status from_json(const Json&, T&)`
//     (a void from_json that throws nlohmann exceptions is accepted too) found by ADL, and
//     optionally `bool JsonIsEmpty(const T&)` for PutOmitEmpty (records are otherwise never
//     empty);
//   - a type we cannot add functions beside (std::chrono types): specialise JsonCodec<T> with
//     static `void Encode(Json&, const T&)`, `Status Decode(const Json&, T&)` and optionally
//     `bool IsEmpty(const T&)`.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace lumect::base {

using Json = nlohmann::ordered_json;

// Binary subtype that marks a RawJson inside a Json tree.
inline constexpr std::uint64_t kRawJsonSubtype = 0x4a;

// The text of a JSON document, carried without being interpreted.
class RawJson {
 public:
  RawJson() = default;
  explicit RawJson(std::string text) : text_(std::move(text)) {}

  const std::string& Text() const { return text_; }
  bool Empty() const { return text_.empty(); }
  bool operator==(const RawJson&) const = default;

 private:
  std::string text_;
};

// `Json j = raw;` places the raw marker (an empty RawJson becomes null).
void to_json(Json& j, const RawJson& raw);

// Compact text. Never fails: an invalid raw value is written as null.
std::string Marshal(const Json& value);
// Two-space indented text without a final newline. Never fails, as Marshal.
std::string MarshalIndent(const Json& value);
// As Marshal and MarshalIndent, but an invalid raw value is an error.
Result<std::string> TryMarshal(const Json& value);
Result<std::string> TryMarshalIndent(const Json& value);
// One string in JSON quotes with the escaping rules above.
std::string MarshalString(std::string_view text);

// Parses one JSON document (surrounding whitespace allowed, nothing else after it), at most 1000
// levels deep.
Result<Json> Parse(std::string_view text);
// Whether Parse would accept the text.
bool Valid(std::string_view text);

// A copy with the keys of every object sorted byte-wise, at every depth. Raw values are kept.
Json SortKeys(const Json& value);

// Specialise for types that cannot carry their own to_json/from_json (see the header comment).
template <typename T>
struct JsonCodec {};

namespace json_internal {

std::string_view TypeName(const Json& v);
Error TypeError(std::string_view want, const Json& got);
std::optional<Error> DecodeSigned(const Json& v, std::int64_t min, std::int64_t max,
                                  std::int64_t& out);
std::optional<Error> DecodeUnsigned(const Json& v, std::uint64_t max, std::uint64_t& out);
std::optional<Error> DecodeBytes(const Json& v, std::vector<std::uint8_t>& out);
Json BytesToJson(const std::vector<std::uint8_t>& bytes);
Json FloatToJson(float f);
// Appends a member whose key the caller knows to be new (no look-up).
void AppendMember(Json& object, std::string key, Json value);
std::string RawText(const Json& v);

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
template <typename T, typename H, typename E, typename A>
struct IsStringMap<std::unordered_map<std::string, T, H, E, A>> : std::true_type {};

template <typename T>
concept HasCodecEncode = requires(Json& j, const T& v) {
  JsonCodec<T>::Encode(j, v);
};
template <typename T>
concept HasCodecDecode = requires(const Json& j, T& v) {
  { JsonCodec<T>::Decode(j, v) } -> std::convertible_to<Status>;
};
template <typename T>
concept HasCodecIsEmpty = requires(const T& v) {
  { JsonCodec<T>::IsEmpty(v) } -> std::convertible_to<bool>;
};
template <typename T>
concept HasAdlToJson = requires(Json& j, const T& v) {
  to_json(j, v);
};
template <typename T>
concept HasAdlStatusFromJson = requires(const Json& j, T& v) {
  { from_json(j, v) } -> std::convertible_to<Status>;
};
template <typename T>
concept HasAdlVoidFromJson = requires(const Json& j, T& v) {
  { from_json(j, v) } -> std::same_as<void>;
};
template <typename T>
concept HasAdlIsEmpty = requires(const T& v) {
  { JsonIsEmpty(v) } -> std::convertible_to<bool>;
};
template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

template <typename T>
Json ToJsonValue(const T& value);

template <typename M>
Json MapToJson(const M& m) {
  Json out = Json::object();
  std::vector<const typename M::value_type*> entries;
  entries.reserve(m.size());
  for (const auto& e : m) entries.push_back(&e);
  // Byte order whatever the container's own order is.
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* e : entries) {
    if constexpr (std::is_same_v<typename M::mapped_type, Json>) {
      AppendMember(out, e->first, SortKeys(e->second));
    } else {
      AppendMember(out, e->first, ToJsonValue(e->second));
    }
  }
  return out;
}

template <typename T>
Json ToJsonValue(const T& value) {
  if constexpr (HasCodecEncode<T>) {
    Json j;
    JsonCodec<T>::Encode(j, value);
    return j;
  } else if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, RawJson>) {
    Json j;
    to_json(j, value);
    return j;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Json(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Json(std::string(std::string_view(value)));
  } else if constexpr (std::is_same_v<T, float>) {
    return FloatToJson(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Json(static_cast<double>(value));
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      return Json(static_cast<std::int64_t>(value));
    } else {
      return Json(static_cast<std::uint64_t>(value));
    }
  } else if constexpr (IsOptional<T>::value) {
    return value ? ToJsonValue(*value) : Json(nullptr);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return BytesToJson(value);
  } else if constexpr (IsVector<T>::value) {
    Json out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    arr.reserve(value.size());
    for (const auto& e : value) arr.push_back(ToJsonValue(e));
    return out;
  } else if constexpr (IsStringMap<T>::value) {
    return MapToJson(value);
  } else if constexpr (HasAdlToJson<T>) {
    Json j;
    to_json(j, value);
    return j;
  } else if constexpr (std::is_enum_v<T>) {
    return ToJsonValue(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_constructible_v<Json, const T&>) {
    return Json(value);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type: add to_json or JsonCodec");
  }
}

template <typename T>
bool IsEmpty(const T& value) {
  if constexpr (HasCodecIsEmpty<T>) {
    return JsonCodec<T>::IsEmpty(value);
  } else if constexpr (HasAdlIsEmpty<T>) {
    return JsonIsEmpty(value);
  } else if constexpr (std::is_same_v<T, Json>) {
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return value.Empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string_view(value).empty();
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return value == T{};
  } else if constexpr (IsOptional<T>::value) {
    return !value.has_value();
  } else if constexpr (requires { value.empty(); }) {
    return value.empty();
  } else {
    return false;  // records are never empty
  }
}

// Decodes v into out. On failure, `where` gets the path below the key ("[2]", "[\"k\"]").
template <typename T>
std::optional<Error> DecodeInto(const Json& v, T& out, std::string& where) {
  if constexpr (HasCodecDecode<T>) {
    if (v.is_null()) return std::nullopt;
    Status s = JsonCodec<T>::Decode(v, out);
    if (!s) return s.error();
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, Json>) {
    out = v;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, RawJson>) {
    if (!v.is_null()) out = RawJson(RawText(v));
    return std::nullopt;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return std::nullopt;
    }
    typename T::value_type inner{};
    auto err = DecodeInto(v, inner, where);
    out = std::move(inner);
    return err;
  } else {
    if (v.is_null()) return std::nullopt;
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return TypeError("bool", v);
      out = v.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return TypeError("string", v);
      out = v.get_ref<const std::string&>();
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return TypeError("number", v);
      out = static_cast<T>(v.get<double>());
    } else if constexpr (Integer<T>) {
      if constexpr (std::is_signed_v<T>) {
        std::int64_t n = 0;
        if (auto e =
                DecodeSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), n)) {
          return e;
        }
        out = static_cast<T>(n);
      } else {
        std::uint64_t n = 0;
        if (auto e = DecodeUnsigned(v, std::numeric_limits<T>::max(), n)) return e;
        out = static_cast<T>(n);
      }
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      return DecodeBytes(v, out);
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return TypeError("array", v);
      const auto& arr = v.get_ref<const Json::array_t&>();
      T result(arr.size());
      std::optional<Error> first;
      for (std::size_t i = 0; i < arr.size(); ++i) {
        std::string inner;
        if (auto e = DecodeInto(arr[i], result[i], inner); e && !first) {
          first = std::move(e);
          where = fmt::format("[{}]{}", i, inner);
        }
      }
      out = std::move(result);
      return first;
    } else if constexpr (IsStringMap<T>::value) {
      if (!v.is_object()) return TypeError("object", v);
      T result;
      std::optional<Error> first;
      for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) {
        typename T::mapped_type value{};
        std::string inner;
        if (auto err = DecodeInto(e, value, inner); err && !first) {
          first = std::move(err);
          where = fmt::format("[\"{}\"]{}", k, inner);
        }
        result.insert_or_assign(k, std::move(value));
      }
      out = std::move(result);
      return first;
    } else if constexpr (HasAdlStatusFromJson<T>) {
      Status s = from_json(v, out);
      if (!s) return s.error();
    } else if constexpr (HasAdlVoidFromJson<T>) {
      try {
        from_json(v, out);
      } catch (const std::exception& e) {
        return Error(e.what(), ErrorKind::Invalid);
      }
    } else if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> n{};
      if (auto e = DecodeInto(v, n, where)) return e;
      out = static_cast<T>(n);
    } else {
      try {
        out = v.get<T>();
      } catch (const std::exception& e) {
        return Error(e.what(), ErrorKind::Invalid);
      }
    }
    return std::nullopt;
  }
}

}  // namespace json_internal

// The JSON form of a value by the rules above.
template <typename T>
Json ToJson(const T& value) {
  return json_internal::ToJsonValue(value);
}

// Whether PutOmitEmpty leaves the value out: "", 0, false, nullopt, empty containers, an empty
// RawJson, a null or empty Json. Records are never empty unless they say so (see hooks).
template <typename T>
bool IsEmptyValue(const T& value) {
  return json_internal::IsEmpty(value);
}

// Sets obj[key]; obj becomes an object if it was null.
template <typename T>
void Put(Json& obj, std::string_view key, const T& value) {
  obj[std::string(key)] = json_internal::ToJsonValue(value);
}
inline void Put(Json& obj, std::string_view key, const char* value) {
  obj[std::string(key)] = std::string(value);
}

// As Put, but leaves the field out when the value is empty.
template <typename T>
void PutOmitEmpty(Json& obj, std::string_view key, const T& value) {
  if (obj.is_null()) obj = Json::object();
  if (!json_internal::IsEmpty(value)) Put(obj, key, value);
}

// As Put, but writes null for an empty container (the form of a list that was never filled).
template <typename T>
void PutNullIfEmpty(Json& obj, std::string_view key, const T& value) {
  if (value.empty()) {
    obj[std::string(key)] = nullptr;
  } else {
    Put(obj, key, value);
  }
}

// Reads the fields of one JSON object. Holds a reference: the Json must outlive the Decoder.
class Decoder {
 public:
  // A null value decodes as an empty object; any other non-object is an error.
  explicit Decoder(const Json& value);
  Decoder(Json&&) = delete;

  // Decodes the key into field when it is present; errors are collected, never thrown.
  template <typename T>
  Decoder& Get(std::string_view key, T& field) {
    const Json* v = Find(key);
    if (v == nullptr) return *this;
    std::string where;
    if (auto err = json_internal::DecodeInto(*v, field, where)) {
      AddError(Wrap(std::move(*err), std::string(key) + where));
    }
    return *this;
  }

  // The value under key (exact match first, then ignoring ASCII case), or nullptr.
  const Json* Find(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  // For checks of a record's own.
  void AddError(Error err);
  // The first error collected, if any.
  Status Finish() const;
  const std::vector<Error>& Errors() const { return errors_; }

 private:
  const Json* object_ = nullptr;
  std::vector<Error> errors_;
};

// Decodes a whole value (a record via its from_json).
template <typename T>
Status FromJson(const Json& value, T& out) {
  std::string where;
  if (auto err = json_internal::DecodeInto(value, out, where)) {
    if (!where.empty()) return Fail(Wrap(std::move(*err), where));
    return Fail(std::move(*err));
  }
  return Ok();
}

// Parse and FromJson.
template <typename T>
Status Unmarshal(std::string_view text, T& out) {
  auto parsed = Parse(text);
  if (!parsed) return Fail(std::move(parsed.error()));
  return FromJson(*parsed, out);
}

}  // namespace lumect::base
