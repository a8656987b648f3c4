// Typed reading of the members of a decoded JSON report. A report decodes only when every member
// that the record names has the record's type; null and absent members leave the field at its
// zero value, and members the record does not name are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vexil::parser {

using lumect::base::Json;

// "string", "number", "object" … for the error texts.
std::string_view JsonKind(const Json& value);

// Collects the first type mismatch; every read after it is skipped.
class JsonFields {
 public:
  // The error text of the first mismatch, or "" when all reads matched.
  const std::string& Error() const { return error_; }
  bool Ok() const { return error_.empty(); }

  void Str(const Json& obj, std::string_view key, std::string& out);
  void Int(const Json& obj, std::string_view key, int64_t& out);
  void Uint(const Json& obj, std::string_view key, std::optional<uint64_t>& out);
  void Number(const Json& obj, std::string_view key, double& out);
  void Bool(const Json& obj, std::string_view key, bool& out);
  // The member when it is an array (or an object), else nullptr; a member of another type
  // (except null) is a mismatch.
  const Json* Array(const Json& obj, std::string_view key);
  const Json* Object(const Json& obj, std::string_view key);
  // value itself must be an object (or null); name names it in the error text.
  bool IsObject(const Json& value, std::string_view name);
  // An element of an array that must be a string.
  void Element(const Json& value, std::string_view name, std::string& out);

 private:
  const Json* member(const Json& obj, std::string_view key);
  void mismatch(std::string_view key, std::string_view want, const Json& got);

  std::string error_;
};

}  // namespace vexil::parser
