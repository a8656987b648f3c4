// Compiled by the dropped-result check: with LUMECT_DROP defined it drops a Status and a Result,
// which must fail to compile; without it, the same calls used properly must compile.
#include "base/error.h"

namespace {

lumect::base::Status Save() {
  return lumect::base::Ok();
}
lumect::base::Result<int> Count() {
  return 3;
}
lumect::base::Result<int> Twice() {
  LUMECT_TRY(Save());
  LUMECT_TRY_ASSIGN(int n, Count());
  return 2 * n;
}

}  // namespace

int main() {
#ifdef LUMECT_DROP
  Save();
  Count();
#else
  (void)Save();
  return Twice().value_or(0) == 6 ? 0 : 1;
#endif
}
