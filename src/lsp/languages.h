// Which language server serves which kind of file. Both tables are fixed at build time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumect::lsp {

// A server program, looked up on the search path, and its arguments.
struct ServerConfig {
  std::string cmd;
  std::vector<std::string> args;
};

// The language id of a file: "dockerfile" for a file named Dockerfile (any case), else by its
// extension in lower case; empty when the kind of file is not supported.
std::string DetectLanguageID(std::string_view path);

// The server for a language id, or nullopt.
std::optional<ServerConfig> LookupServer(std::string_view languageID);

}  // namespace lumect::lsp
