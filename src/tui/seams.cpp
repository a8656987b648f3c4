/*
 * Gives the fixed line that asks for a secret's name.
 */
#include "tui/seams.h"

namespace lumect::tui {

std::string secretsWizardState::prompt() const {
  return "Secret name (for example API_TOKEN):";
}

}  // namespace lumect::tui
