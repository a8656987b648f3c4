// The `save-tokens` subcommand: the door to the output compression engine's own commands.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/lumect/root_command.h"

namespace lumect::cli {

CommandSpec saveTokensCommand();

// The engine's table as the subcommand sees it: a word and its handler.
using SaveTokensTable =
    std::map<std::string, std::function<int64_t(const std::vector<std::string>&)>>;

// Lists the words, or looks the first argument up and runs it. Exit code 0 is success; any
// other code is an error naming the command.
base::Status RunSaveTokens(const std::vector<std::string>& args, const SaveTokensTable& table,
                           std::ostream& out);

}  // namespace lumect::cli
