// The bound object's method table: every method name of the Desktop, the ones bound for the
// page with their handlers, the ones bound but still waiting for their backend, and the
// program's own calls that are never bound.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace lumect::gui {

class Desktop;

// What a bound method whose backend is not built yet answers.
inline constexpr std::string_view kNotAvailableYet = "not available yet";

// A page method: its name, the number of arguments the page passes (a JSON array in the page's
// order), and its handler, which reads the arguments and gives the result record.
struct BoundMethod {
  using Handler = base::Result<base::Json> (*)(Desktop& d, const base::Json& args);
  std::string_view name;
  std::size_t arity = 0;
  Handler call = nullptr;  // null: fails with kNotAvailableYet
};

// The methods that answer for real.
std::span<const BoundMethod> BuiltMethods();
// Bound, but failing with kNotAvailableYet until their backend lands.
std::span<const BoundMethod> PendingMethods();
// The framework's hooks and the start-up's own calls: methods of the Desktop that the page must
// never reach, so they are never bound.
std::span<const std::string_view> ProgramOnlyMethods();

}  // namespace lumect::gui
