// What the terminal program keeps in the user's zsh set-up.
#pragma once

#include <string>
#include <vector>

#include "cmd/lumect/command.h"

namespace lumect::cli {

// "--resume" and the id, then the flags model, provider, base-url, unsafe-auto-allow, notify and
// save-data that the user gave (a boolean only when true; the API key never).
std::vector<std::string> buildResumeArgs(const ParsedCommand& cmd, const std::string& sessionID);
// The arguments as one shell command line: an argument with a character the shell would read
// specially goes between single quotes (a quote inside written '\'').
std::string shellJoin(const std::vector<std::string>& args);

// Removes the resume hook that older versions put into ~/.zshrc, and their resume file.
void removeResumeHook();
void removeResumeHookFrom(const std::string& path);

}  // namespace lumect::cli
