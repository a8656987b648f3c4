/*
 * Supplies the State template with its two argument errors and with the abort used when a required
 * function is missing.
 */
#include "state/state.h"

#include <cstdio>
#include <cstdlib>

namespace lumect::state::detail {

void Fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

base::Error EmptyOwner() {
  return base::Error("state: owner must not be empty");
}
base::Error NilTransform() {
  return base::Error("state: transform must not be nil");
}

}  // namespace lumect::state::detail
