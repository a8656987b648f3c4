// Loading a declarative output filter file: decoding, compiling its filters, running them over a
// command's output and running the file's own inline tests.
#include <sstream>
#include <vector>

#include "fuzz/fuzz.h"
#include "vexil/filter/toml_filter.h"

using namespace lumect;

namespace lumect::fuzz::filter_toml {
constexpr std::string_view kOutput =
    "\x1b[32mok\x1b[0m   src/a.cpp\nwarning: unused variable 'x'\n\n"
    "error: expected ';'\n  --> src/b.rs:3:7\nFAILED tests/c.py::test_d - assert 1 == 2\n"
    "Compiling lumect v0.1.0\n  Finished dev [unoptimized] target(s) in 2.1s\n";

LUMECT_FUZZ_TARGET(filter_toml) {
  std::string_view text = fuzz::AsText(data, size);
  std::ostringstream warnings;
  auto filters = vexil::filter::ParseAndCompile(text, "fuzz.toml", warnings);
  if (!filters) return 0;
  for (const auto& f : *filters) (void)vexil::filter::ApplyFilter(f, kOutput);
  std::vector<vexil::filter::TestOutcome> outcomes;
  vexil::filter::CollectTestOutcomes(text, outcomes, warnings);
  return 0;
}

}  // namespace lumect::fuzz::filter_toml
