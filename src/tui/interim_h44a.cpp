// temporary until the owner's file lands
#include "tui/model.h"

namespace lumect::tui {

ui::Cmd fetchGitInfo(std::string) {
  return nullptr;
}

}  // namespace lumect::tui
