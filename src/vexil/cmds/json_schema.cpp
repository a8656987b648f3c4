/*
 * Reduces a JSON document to an outline of its shape, with type names in place of values.
 * FilterJSONSchema parses the text and passes the root to extractSchema, which recurses and
 * returns text already indented for its depth. Callers trim that indent when the child goes on the
 * same line as its key or bracket.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "base/strings.h"
#include "vexil/cmds/compressors.h"

namespace vexil::cmds {
namespace {

namespace base = lumect::base;

bool IsScalar(const base::Json& v) {
  return v.is_null() || v.is_boolean() || v.is_number() || v.is_string();
}

std::string extractSchema(const base::Json& value, int depth, int maxDepth) {
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  // A value at maxDepth itself is still described. With maxDepth 0, {"a":1} shows its key as "a:
  // ...".
  if (depth > maxDepth) return indent + "...";
  if (value.is_null()) return indent + "null";
  if (value.is_boolean()) return indent + "bool";
  if (value.is_number_integer()) return indent + "int";
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // A whole-valued float such as 3.0 is reported as int.
    return indent + (std::isfinite(d) && std::floor(d) == d ? "int" : "float");
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // Length in bytes is tested first, so a long URL shows as string[80], not url.
    if (s.size() > 50) return fmt::format("{}string[{}]", indent, s.size());
    if (s.size() >= 4 && s.starts_with("http")) return indent + "url";
    // Only a guess, hence the question mark: 2024-01-05 fits, but so does some-thing.
    if (s.find('-') != std::string::npos && s.size() == 10) return indent + "date?";
    return indent + "string";
  }
  if (value.is_array()) {
    if (value.empty()) return indent + "[]";
    // The first element speaks for the whole array, so [1,"a"] becomes [int] (2).
    const std::string c = extractSchema(value.front(), depth + 1, maxDepth);
    if (value.size() == 1) return fmt::format("{}[\n{}\n{}]", indent, c, indent);
    return fmt::format("{}[{}] ({})", indent, base::TrimSpace(c), value.size());
  }
  if (value.empty()) return indent + "{}";
  std::vector<std::string> keys;
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  std::string out = indent + "{";
  for (size_t i = 0; i < keys.size(); ++i) {
    // With 17 keys, 16 are listed in sorted order and the last line reads "+1 more keys".
    if (i == 16) {
      out += fmt::format("\n{}  ... +{} more keys", indent, keys.size() - 16);
      break;
    }
    const base::Json& v = value[keys[i]];
    const std::string c = extractSchema(v, depth + 1, maxDepth);
    if (IsScalar(v)) {
      out += fmt::format("\n{}  {}: {}{}", indent, keys[i], base::TrimSpace(c),
                         i + 1 == keys.size() ? "" : ",");
    } else {
      out += fmt::format("\n{}  {}:\n{}", indent, keys[i], c);
    }
  }
  out += "\n" + indent + "}";
  return out;
}

}  // namespace

base::Result<std::string> FilterJSONSchema(std::string_view text, int maxDepth) {
  auto value = base::Parse(text);
  if (!value) return base::Fail(base::Wrap(std::move(value.error()), "failed to parse JSON"));
  return extractSchema(*value, 0, maxDepth);
}

}  // namespace vexil::cmds
