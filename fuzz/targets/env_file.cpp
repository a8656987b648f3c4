// The secrets file reader: any file gives entries or an error, and entries that the writer
// accepts read back unchanged from what it wrote.
#include "config/secrets.h"
#include "fuzz/fuzz.h"

using namespace lumect;

namespace lumect::fuzz::env_file {

LUMECT_FUZZ_TARGET(env_file) {
  fuzz::MemFile file(fuzz::AsText(data, size));
  auto entries = config::ReadEnvFile(file.Path());
  if (!entries) return 0;
  auto text = config::FormatEnvFile(*entries);
  if (!text) return 0;
  fuzz::MemFile written(*text);
  auto back = config::ReadEnvFile(written.Path());
  if (!back) fuzz::Broken("a written secrets file does not read");
  if (*back != *entries) fuzz::Broken("a written secrets file reads back changed");
  return 0;
}

}  // namespace lumect::fuzz::env_file
