/*
 * Joins the generated name and text lookups of the embedded document sets into one table of
 * function pointers.
 */
#include "skills/builtin.h"

namespace lumect::skills {

namespace internal {
// Generated from builtin/*/ at build time.
std::optional<std::string_view> CoreText(std::string_view fileName);
std::span<const std::string_view> CoreNames();
std::optional<std::string_view> VantrelText(std::string_view fileName);
std::span<const std::string_view> VantrelNames();
std::optional<std::string_view> ScanText(std::string_view fileName);
std::span<const std::string_view> ScanNames();
}  // namespace internal

const std::vector<BuiltinSet>& builtinSets() {
  // Built at the first call and kept until the process ends, so callers may hold the reference.
  // The order of the rows is the loading order.
  static const std::vector<BuiltinSet> sets = {
      {internal::CoreNames, internal::CoreText},
      {internal::VantrelNames, internal::VantrelText},
      {internal::ScanNames, internal::ScanText},
  };
  return sets;
}

}  // namespace lumect::skills
