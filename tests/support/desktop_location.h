// The desktop's conversations start in a sandbox of their own when nothing is remembered; the
// tests that are not about the location have them work in the temporary home's working folder.
#pragma once

#include <string>

#include "tests/support/temp_home.h"

namespace lumect::testsupport {

inline void UseWorkFolderLocation(const TempHome& home) {
  TempHome::Write(home.ConfigDir() + "/gui-location.json",
                  R"({"sandbox":false,"path":")" + home.WorkDir() + R"("})");
}

}  // namespace lumect::testsupport
