// The built-in skill documents carried inside the executable: three sets, each a folder of
// Markdown documents embedded at build time. A document with a name in its front matter is a
// skill; the others are reference documents of the skill in the same set.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lumect::skills {

struct BuiltinSet {
  // The document names of the set, in byte order.
  std::span<const std::string_view> (*names)();
  // A document's text by name.
  std::optional<std::string_view> (*text)(std::string_view fileName);
};

// The sets in loading order: the general skills, the vantrel set, the scan-competition set.
const std::vector<BuiltinSet>& builtinSets();

}  // namespace lumect::skills
