// temporary until the owner's file lands
#include "tui/model.h"

namespace lumect::tui {

// fetchGitInfo: the seam in seams.cpp.

}  // namespace lumect::tui
