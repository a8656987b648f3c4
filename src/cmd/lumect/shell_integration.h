// What the terminal program keeps in the user's zsh set-up.
#pragma once

#include <string>

namespace lumect::cli {

// Removes the resume hook that older versions put into ~/.zshrc, and their resume file.
void removeResumeHook();
void removeResumeHookFrom(const std::string& path);

}  // namespace lumect::cli
