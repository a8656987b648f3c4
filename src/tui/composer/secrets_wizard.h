// The secrets wizard: three questions in the composer (name, value, destination), then the secret
// goes into the project's .env, kept out of version control by a .gitignore entry and a git
// pre-commit hook, or into the global secrets file. The value never reaches the transcript, the
// prompt history or the log, and is masked on screen while it is typed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "ui/textarea.h"

namespace lumect::tui {

class model;

// Whether name can stand as a variable of an environment file: [A-Z_][A-Z0-9_]*.
bool validSecretName(std::string_view name);

// The .env text with name set to value: a line that assigns name (with or without "export",
// over several lines when its quoted value spans them) is replaced in place and any later ones
// dropped; without one the assignment is appended. Every other line stays byte for byte. An empty
// old text gets the file's header first.
std::string editEnvText(std::string_view old, const std::string& name, const std::string& value);

// Sets name in dir/.env, written atomically with mode 0600.
base::Status setLocalSecret(const std::string& dir, const std::string& name,
                            const std::string& value);

// Adds ".env" to dir/.gitignore unless a line already says exactly that.
base::Status ensureGitignore(const std::string& dir);

enum class hookOutcome {
  installed,     // the check runs on every commit (written now or already there)
  noRepository,  // dir is in no git repository: nothing to guard
};
// Puts the .env check into the pre-commit hook git runs for dir's repository, right after the
// hook's first line so that an existing hook's own exit cannot skip it.
base::Result<hookOutcome> ensurePreCommitHook(const std::string& dir);

// The repository's common git folder for a folder inside it (in a linked work tree, the main
// repository's), or empty when there is none.
std::string findGitCommonDir(const std::string& start);

}  // namespace lumect::tui
