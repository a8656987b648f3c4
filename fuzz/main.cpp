// The entry points libFuzzer calls: the target is chosen by the program's name (fuzz_sse runs
// the target sse), or by LUMECT_FUZZ_TARGET when the program is run under another name.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "base/log.h"
#include "crash/crash.h"
#include "fuzz/fuzz.h"

namespace lumect::fuzz {
namespace {

std::map<std::string, TargetFn>& Table() {
  static std::map<std::string, TargetFn> table;
  return table;
}

TargetFn chosen = nullptr;

}  // namespace

Registration::Registration(const char* name, TargetFn fn) {
  Table()[name] = fn;
}

}  // namespace lumect::fuzz

// A panic that a guarded task would survive (an exception escaping a message handler) is a fault
// of the parser: here it stops the run with its report instead of being logged to a crash file.
void lumect::crash::detail::Recover(std::exception_ptr ex, const PanicHandler&) {
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz: panic in a guarded task: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "fuzz: panic in a guarded task\n");
  }
  std::abort();
}

using namespace lumect::fuzz;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  std::string name;
  if (const char* env = std::getenv("LUMECT_FUZZ_TARGET"); env && *env) {
    name = env;
  } else if (*argc > 0) {
    name = (*argv)[0];
    name = name.substr(name.find_last_of('/') + 1);
    if (name.starts_with("fuzz_")) name = name.substr(5);
  }
  auto it = Table().find(name);
  if (it == Table().end()) {
    std::fprintf(stderr, "no fuzz target named \"%s\"; the targets are:", name.c_str());
    for (const auto& [n, fn] : Table()) std::fprintf(stderr, " %s", n.c_str());
    std::fprintf(stderr, "\n");
    std::exit(2);
  }
  chosen = it->second;
  // The parsers log what they drop; a run of millions of inputs should not print it all.
  lumect::base::SetDefaultLogger(lumect::base::Logger());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return chosen(data, size);
}
