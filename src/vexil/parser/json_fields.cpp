/*
 * Each reader asks member for the value, which yields nothing for an absent or null member or once
 * an error is recorded, then checks the JSON type and either writes the output or reports to
 * mismatch. The error text is the only state, so a caller can chain many reads and test Ok once at
 * the end. An output is written only after its type check, so a skipped or failed read leaves the
 * caller's value unchanged.
 */
#include "vexil/parser/json_fields.h"

#include <fmt/format.h>

#include <limits>

namespace vexil::parser {

std::string_view JsonKind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "boolean";
    // Signed and unsigned storage share one word, so -1 and 7 read alike in an error text.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

const Json* JsonFields::member(const Json& obj, std::string_view key) {
  // A parent that is not an object acts like one without the member and records no error; IsObject
  // is the call that reports it.
  if (!error_.empty() || !obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // The pointer refers into obj, so it holds only while obj lives and is not changed.
  return &*it;
}

void JsonFields::mismatch(std::string_view key, std::string_view want, const Json& got) {
  if (error_.empty()) {
    // Int on a member "count" holding "x" gives "cannot read string count as integer".
    error_ = fmt::format("cannot read {} {} as {}", JsonKind(got), key, want);
  }
}

void JsonFields::Str(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return;
  if (!v->is_string()) return mismatch(key, "string", *v);
  out = v->get<std::string>();
}

void JsonFields::Int(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return;
  // is_number_integer is also true for unsigned storage, so the second test leaves just the signed
  // values, which the parser uses for negative numbers.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
  } else if (v->is_number_unsigned() &&
             v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get<uint64_t>());
  } else {
    mismatch(key, "integer", *v);
  }
}

void JsonFields::Uint(const Json& obj, std::string_view key, std::optional<uint64_t>& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return;
  // The test is on the storage kind, so a parsed -1 is a mismatch.
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
  } else {
    mismatch(key, "unsigned integer", *v);
  }
}

void JsonFields::Number(const Json& obj, std::string_view key, double& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return;
  // Integers pass as well, so 3 reads as 3.0.
  if (!v->is_number()) return mismatch(key, "number", *v);
  out = v->get<double>();
}

void JsonFields::Bool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return mismatch(key, "boolean", *v);
  out = v->get<bool>();
}

const Json* JsonFields::Array(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) {
    mismatch(key, "array", *v);
    return nullptr;
  }
  return v;
}

const Json* JsonFields::Object(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) {
    mismatch(key, "object", *v);
    return nullptr;
  }
  return v;
}

bool JsonFields::IsObject(const Json& value, std::string_view name) {
  if (!error_.empty()) return false;
  if (value.is_object()) return true;
  // Null gives false without an error, so false alone does not mean the decoding failed.
  if (!value.is_null()) mismatch(name, "object", value);
  return false;
}

void JsonFields::Element(const Json& value, std::string_view name, std::string& out) {
  // An array element has no key to look up, so the checks that member makes are repeated here.
  if (!error_.empty() || value.is_null()) return;
  if (!value.is_string()) return mismatch(name, "string", value);
  out = value.get<std::string>();
}

}  // namespace vexil::parser
