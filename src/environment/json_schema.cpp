/*
 * Checks a JSON schema once and then validates values against it. CompileSchema walks the schema,
 * first for the shape of its type and subschema keywords and then for unsupported keywords and
 * malformed values, and stops at the first error. Only a schema that passed becomes a Schema
 * object, so validate reads keyword values without checking their kind again. Validation recurses
 * through properties and items, carries the JSON pointer of the current place, and gathers its
 * errors in one shared list.
 */
#include "environment/json_schema.h"

#include <array>
#include <cmath>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/quote.h"

namespace lumect::environment {

using base::Json;

namespace {

// The type names a schema may use. typeOf must return the same spellings, because hasType compares
// the two as text.
constexpr std::array<std::string_view, 7> kTypeNames = {"string", "number", "integer", "boolean",
                                                        "array",  "object", "null"};

bool isTypeName(std::string_view s) {
  for (auto t : kTypeNames) {
    if (s == t) return true;
  }
  return false;
}

// These three lists group keywords by the shape of their value: an object of subschemas, one
// subschema, or an array of subschemas. They include keywords that kUnsupported refuses, so a
// misshapen "anyOf" is reported for its shape before it is reported as unsupported.
constexpr std::string_view kObjectKeywords[] = {"properties", "patternProperties", "$defs",
                                                "definitions", "dependentSchemas"};
constexpr std::string_view kSingleKeywords[] = {
    "items", "additionalItems",  "additionalProperties",  "contains",     "not", "if", "then",
    "else",  "unevaluatedItems", "unevaluatedProperties", "propertyNames"};
constexpr std::string_view kListKeywords[] = {"allOf", "anyOf", "oneOf", "prefixItems"};

// Assertion and applicator keywords this validator does not implement. A schema naming one is
// refused: silently skipping it would accept arguments its author meant to refuse.
constexpr std::string_view kUnsupported[] = {
    "pattern",
    "patternProperties",
    "additionalProperties",
    "propertyNames",
    "dependentRequired",
    "dependentSchemas",
    "dependencies",
    "allOf",
    "anyOf",
    "oneOf",
    "not",
    "if",
    "then",
    "else",
    "prefixItems",
    "additionalItems",
    "contains",
    "minContains",
    "maxContains",
    "uniqueItems",
    "const",
    "multipleOf",
    "minProperties",
    "maxProperties",
    "unevaluatedItems",
    "unevaluatedProperties",
    "$ref",
    "$dynamicRef",
    "$recursiveRef",
    "contentMediaType",
    "contentEncoding",
    "contentSchema",
};

// Names the JSON type by value, not by how the number is stored: 2.0 is "integer" and 2.5 is
// "number". The isfinite test is needed because an infinity equals its own truncation and would
// otherwise pass as an integer.
std::string typeOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float: {
      double d = v.get<double>();
      return std::isfinite(d) && std::trunc(d) == d ? "integer" : "number";
    }
    default:
      return "unknown";
  }
}

// Every integer is also a number, so "number" accepts both results of typeOf, while "integer"
// accepts 2.0 but not 2.5.
bool hasType(const Json& v, std::string_view want) {
  std::string got = typeOf(v);
  if (want == "number") return got == "integer" || got == "number";
  return got == want;
}

// The kind as messages name it: a float without fraction is still "number" to a reader.
std::string shownType(const Json& v) {
  return v.is_number() ? "number" : typeOf(v);
}

// The type test comes first so that the value is read as a double only when it is a number. A
// count written as 3.0 is accepted, while 2.5, -1 and "3" are not.
bool isCount(const Json& v) {
  return typeOf(v) == "integer" && v.get<double>() >= 0;
}

// Counts characters of UTF-8 text by skipping continuation bytes, which have the bit form
// 10xxxxxx. "é" is stored as C3 A9: C3 counts, A9 does not, so its length is 1. The length
// keywords are measured in these units, not in bytes.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Escapes a property name for use as one JSON pointer token: "a/b~c" becomes "a~1b~0c". Working in
// a single pass matters, since replacing "/" first and "~" afterwards would escape the new "~" a
// second time.
std::string escapePointer(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// The pointer of the whole document is the empty text, which would leave a message starting with a
// bare colon, so it is shown as "/".
std::string shown(const std::string& pointer) {
  return pointer.empty() ? "/" : pointer;
}

// Declared ahead because compile and compileKeywords call each other for nested schemas.
base::Status compile(const Json& schema, const std::string& at);

// Checks the keyword values that validate later reads unguarded. The schema must already have
// passed validateSubschema, which ensures that "properties" is an object and "items" a single
// subschema.
base::Status compileKeywords(const Json& s, const std::string& at) {
  for (const auto& [key, value] : s.items()) {
    // A key in neither this list nor the checks below passes without comment, which is how
    // annotations such as "title" are accepted.
    for (auto u : kUnsupported) {
      if (key == u) return base::Failf("unsupported schema keyword {}", base::Quote(key));
    }
  }
  // An empty enum is accepted here, and then no value can match it.
  if (auto it = s.find("enum"); it != s.end() && !it->is_array()) {
    return base::Failf("schema enum must be an array");
  }
  if (auto it = s.find("required"); it != s.end()) {
    if (!it->is_array()) return base::Failf("schema required must be an array");
    for (const Json& e : *it) {
      if (!e.is_string()) return base::Failf("schema required must list property names");
    }
  }
  for (std::string_view k : {"minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum"}) {
    if (auto it = s.find(k); it != s.end() && !it->is_number()) {
      return base::Failf("schema {} must be a number", k);
    }
  }
  for (std::string_view k : {"minLength", "maxLength", "minItems", "maxItems"}) {
    if (auto it = s.find(k); it != s.end() && !isCount(*it)) {
      return base::Failf("schema {} must be a non-negative integer", k);
    }
  }
  // Only these two keywords lead deeper. The other subschema keywords were refused above, except
  // "$defs" and "definitions", which validate never applies.
  if (auto it = s.find("properties"); it != s.end()) {
    for (const auto& [name, sub] : it->items()) {
      LUMECT_TRY(compile(sub, at + "/properties/" + escapePointer(name)));
    }
  }
  if (auto it = s.find("items"); it != s.end()) LUMECT_TRY(compile(*it, at + "/items"));
  return base::Ok();
}

// The shape check covers the whole subtree before any keyword is judged, so a shape error wins:
// {"pattern": "x", "type": "int"} reports the invalid type, not the unsupported keyword.
base::Status compile(const Json& schema, const std::string& at) {
  if (schema.is_boolean()) return base::Ok();
  LUMECT_TRY(validateSubschema(schema));
  return compileKeywords(schema, at);
}

// Appends every violation of s by v to errs and returns nothing; an unchanged list means the value
// is valid. The schema must have passed compile, since the conversions below rely on its checks.
void validate(const Json& s, const Json& v, const std::string& at, std::vector<base::Error>& errs) {
  if (s.is_boolean()) {
    if (!s.get<bool>()) errs.push_back(base::Errorf("{}: no value is allowed here", shown(at)));
    return;
  }
  // compile left only two forms, one name or a non-empty list of names, and one matching name is
  // enough.
  if (auto it = s.find("type"); it != s.end()) {
    std::vector<std::string> want;
    if (it->is_string()) {
      want.push_back(it->get<std::string>());
    } else {
      for (const Json& t : *it) want.push_back(t.get<std::string>());
    }
    bool ok = false;
    for (const auto& w : want) ok = ok || hasType(v, w);
    if (!ok) {
      errs.push_back(base::Errorf("{}: expected {}, got {}", shown(at), fmt::join(want, " or "),
                                  shownType(v)));
      return;  // the other keywords would only repeat the mismatch
    }
  }
  // JsonEqual compares numbers by value, so an enum containing 1 also accepts 1.0.
  if (auto it = s.find("enum"); it != s.end()) {
    bool found = false;
    for (const Json& e : *it) found = found || JsonEqual(e, v);
    if (!found) {
      errs.push_back(base::Errorf("{}: value must be one of {}", shown(at), base::Marshal(*it)));
    }
  }
  // Keywords for numbers, texts, arrays and objects apply only to values of that kind: a text
  // passes {"minimum": 5} unless "type" refuses it.
  if (v.is_number()) {
    double d = v.get<double>();
    // An absent keyword gives an empty optional, not 0, so a bound of 0 is still enforced. The
    // inclusive bounds use < and >, the exclusive ones <= and >=: for a bound of 2, the value 2
    // passes "minimum" but fails "exclusiveMinimum".
    auto bound = [&](std::string_view key) -> std::optional<double> {
      auto it = s.find(key);
      if (it == s.end()) return std::nullopt;
      return it->get<double>();
    };
    if (auto m = bound("minimum"); m && d < *m) {
      errs.push_back(base::Errorf("{}: {} is less than the minimum {}", shown(at), base::Marshal(v),
                                  base::Marshal(s["minimum"])));
    }
    if (auto m = bound("maximum"); m && d > *m) {
      errs.push_back(base::Errorf("{}: {} is greater than the maximum {}", shown(at),
                                  base::Marshal(v), base::Marshal(s["maximum"])));
    }
    if (auto m = bound("exclusiveMinimum"); m && d <= *m) {
      errs.push_back(base::Errorf("{}: {} must be greater than {}", shown(at), base::Marshal(v),
                                  base::Marshal(s["exclusiveMinimum"])));
    }
    if (auto m = bound("exclusiveMaximum"); m && d >= *m) {
      errs.push_back(base::Errorf("{}: {} must be less than {}", shown(at), base::Marshal(v),
                                  base::Marshal(s["exclusiveMaximum"])));
    }
  }
  // Read as a double because isCount also lets through counts stored as floats, such as 3.0.
  auto count = [&](std::string_view key) -> std::optional<double> {
    auto it = s.find(key);
    if (it == s.end()) return std::nullopt;
    return it->get<double>();
  };
  if (v.is_string()) {
    double n = static_cast<double>(codePoints(v.get_ref<const std::string&>()));
    if (auto m = count("minLength"); m && n < *m) {
      errs.push_back(base::Errorf("{}: text shorter than {} characters", shown(at), *m));
    }
    if (auto m = count("maxLength"); m && n > *m) {
      errs.push_back(base::Errorf("{}: text longer than {} characters", shown(at), *m));
    }
  }
  if (v.is_array()) {
    double n = static_cast<double>(v.size());
    if (auto m = count("minItems"); m && n < *m) {
      errs.push_back(base::Errorf("{}: fewer than {} items", shown(at), *m));
    }
    if (auto m = count("maxItems"); m && n > *m) {
      errs.push_back(base::Errorf("{}: more than {} items", shown(at), *m));
    }
    if (auto it = s.find("items"); it != s.end()) {
      // The index becomes a pointer token, so a bad second element of "tags" is reported at
      // "/tags/1".
      for (size_t i = 0; i < v.size(); ++i) {
        validate(*it, v[i], fmt::format("{}/{}", at, i), errs);
      }
    }
  }
  if (v.is_object()) {
    if (auto it = s.find("required"); it != s.end()) {
      // Stands apart from "properties": a name can be required without being declared there.
      for (const Json& name : *it) {
        if (!v.contains(name.get<std::string>())) {
          errs.push_back(base::Errorf("{}: missing required property {}", shown(at),
                                      base::Quote(name.get<std::string>())));
        }
      }
    }
    if (auto it = s.find("properties"); it != s.end()) {
      // Goes through the declared names, not the members of the value. An undeclared member is
      // therefore accepted, and a declared but absent one is an error only when "required" lists
      // it.
      for (const auto& [name, sub] : it->items()) {
        if (auto m = v.find(name); m != v.end()) {
          validate(sub, *m, at + "/" + escapePointer(name), errs);
        }
      }
    }
  }
}

}  // namespace

base::Status validateSubschema(const Json& value) {
  if (value.is_boolean()) return base::Ok();
  if (value.is_object()) return validateSchemaTypes(value);
  return base::Failf("subschema must be an object or boolean");
}

// Recurses through validateSubschema into every keyword of the three lists. It judges shape alone,
// so a well-formed "allOf" passes here and is refused only by compileKeywords.
base::Status validateSchemaTypes(const Json& schema) {
  if (auto it = schema.find("type"); it != schema.end()) {
    if (it->is_string()) {
      if (!isTypeName(it->get<std::string>())) {
        return base::Failf("invalid schema type {}", base::Quote(it->get<std::string>()));
      }
    } else if (it->is_array()) {
      if (it->empty()) return base::Failf("schema type list must not be empty");
      // The list form prints a bad name without quotes and an element that is no text as JSON,
      // whereas the single form above quotes the name. The tests compare these messages exactly.
      for (const Json& e : *it) {
        if (!e.is_string() || !isTypeName(e.get<std::string>())) {
          return base::Failf("invalid schema type {}",
                             e.is_string() ? e.get<std::string>() : base::Marshal(e));
        }
      }
    } else {
      return base::Failf("schema type must be a string or list");
    }
  }
  for (auto key : kObjectKeywords) {
    auto it = schema.find(key);
    if (it == schema.end()) continue;
    if (!it->is_object()) return base::Failf("schema {} must be an object", key);
    for (const auto& [name, sub] : it->items()) LUMECT_TRY(validateSubschema(sub));
  }
  for (auto key : kSingleKeywords) {
    if (auto it = schema.find(key); it != schema.end()) LUMECT_TRY(validateSubschema(*it));
  }
  for (auto key : kListKeywords) {
    auto it = schema.find(key);
    if (it == schema.end()) continue;
    if (!it->is_array()) return base::Failf("schema {} must be an array", key);
    for (const Json& sub : *it) LUMECT_TRY(validateSubschema(sub));
  }
  return base::Ok();
}

// The constructor of Schema is private and this function is its friend, so the checks cannot be
// skipped on the way to a Schema. The document is copied, and later changes to the argument have
// no effect on it.
base::Result<Schema> CompileSchema(const Json& schema) {
  LUMECT_TRY(compile(schema, ""));
  return Schema(schema);
}

base::Status Schema::Validate(const Json& instance) const {
  // All violations are collected before joining, so the caller sees every problem at once. With
  // none, Join gives no error and the instance is valid.
  std::vector<base::Error> errs;
  validate(schema_, instance, "", errs);
  if (auto err = base::Join(std::move(errs))) return base::Fail(std::move(*err));
  return base::Ok();
}

bool JsonEqual(const Json& a, const Json& b) {
  // Must come before the type comparison, because 1 and 1.0 are stored as different types and yet
  // are equal. Two integers are compared as integers, so large neighbours that would round to the
  // same double stay distinct.
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes and unique keys, finding each member of a in b is enough; the reverse
    // search is not needed. Values go through JsonEqual again, so {"a": 1} equals {"a": 1.0}.
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items()) {
      auto it = b.find(k);
      if (it == b.end() || !JsonEqual(v, *it)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!JsonEqual(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace lumect::environment
