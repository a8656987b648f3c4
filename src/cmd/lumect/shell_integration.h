// What the terminal program keeps in the user's zsh set-up.
#pragma once

#include <string>
#include <vector>

#include "cmd/lumect/command.h"
#include "cmd/lumect/root_command.h"

namespace lumect::cli {

// "--resume" and the id, then the flags model, provider, base-url, unsafe-auto-allow, notify and
// save-data that the user gave (a boolean only when true; the API key never).
std::vector<std::string> buildResumeArgs(const ParsedCommand& cmd, const std::string& sessionID);
// The resume arguments; then "--worktree" and the branch when there is one, else "--cwd" and the
// final folder when it differs from the session's folder.
std::vector<std::string> buildFullResumeArgs(const ParsedCommand& cmd, const std::string& sessionID,
                                             const std::string& worktreeBranch,
                                             const std::string& finalDir,
                                             const std::string& sessionDir);
// The running name and the full resume arguments as one command line.
std::string buildFullResumeCmd(const ParsedCommand& cmd, const std::string& sessionID,
                               const std::string& worktreeBranch, const std::string& finalDir,
                               const std::string& sessionDir);
// The arguments as one shell command line. Only arguments made of letters, digits and a few
// harmless marks stand bare; others go between single quotes (a quote inside written '\''), an
// empty one as ''. One holding a control character is written $'...' with escapes, so that the
// line stays one line: a recalled command never runs more than it says.
std::string shellJoin(const std::vector<std::string>& args);

// The value completions of the persistent flags.
void registerFlagCompletions(RootSpec& root);
// The zsh completion script for the running name ("lumect" or "lmdev").
std::string completionScript(const std::string& runningName);
// "completions_<name>.zsh" in the state folder.
std::string completionScriptPath(const std::string& runningName);
// For zsh users (SHELL ends in "/zsh"): writes the completion script and the block in ~/.zshrc
// that loads it. Silent; every failure leaves things as they were.
void ensureCompletions();
// Adds the block that sources scriptPath, marked by marker, to the file at zshrcPath once, after
// removing legacy blocks. A missing file counts as empty; an unreadable one is left alone. A
// symbolic link is written through to its target.
void installCompletionHook(const std::string& zshrcPath, const std::string& scriptPath,
                           const std::string& marker);
std::string removeLegacyCompletionHook(std::string_view text);
// Removes the block that ensureCompletions added to ~/.zshrc (for every running name); the rest
// of the file stays as it was. A file without the block is not touched.
void removeCompletionHook();
void removeCompletionHookFrom(const std::string& zshrcPath);

// HISTFILE, else ~/.zsh_history; empty when neither is known.
std::string histFilePath();
// Whether the last non-empty line of the file's last 512 bytes is an extended entry
// (": <start>:<elapsed>;<command>").
bool isExtendedHistory(const std::string& path);
// Appends the command line to the zsh history file in the file's form; failures are ignored.
void appendToHistFile(const std::string& commandLine);
void appendToHistFilePath(const std::string& path, const std::string& commandLine);

// Removes the resume hook that older versions put into ~/.zshrc, and their resume file.
void removeResumeHook();
void removeResumeHookFrom(const std::string& path);

}  // namespace lumect::cli
