// The engine's own command table, reached through `lumect save-tokens <word> [arguments...]`,
// and the handlers behind the words that need more than a fixed argument prefix.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vexil::cli {

// Takes the arguments after the word; returns the exit status (0: success).
using Handler = std::function<int64_t(const std::vector<std::string>&)>;

// The table, built on first use and never changed afterwards.
const std::map<std::string, Handler>& Commands();

int64_t RunGit(const std::vector<std::string>& args);
int64_t RunCargo(const std::vector<std::string>& args);
int64_t RunGo(const std::vector<std::string>& args);
int64_t RunRuff(const std::vector<std::string>& args);
int64_t RunPip(const std::vector<std::string>& args);
int64_t RunVitest(const std::vector<std::string>& args);
int64_t RunPrisma(const std::vector<std::string>& args);
int64_t RunPnpm(const std::vector<std::string>& args);
int64_t RunLS(const std::vector<std::string>& args);
int64_t RunWc(const std::vector<std::string>& args);
int64_t RunJSON(const std::vector<std::string>& args);
int64_t RunRead(const std::vector<std::string>& args);
int64_t RunConfig(const std::vector<std::string>& args);
int64_t RunProxy(const std::vector<std::string>& args);
int64_t RunRawCache();
int64_t RunVerify();
int64_t RunRewrite(const std::vector<std::string>& args);
// The command text unchanged with status 0, or "" and 1 when it turns compression off.
std::pair<std::string, int> RewriteCommand(const std::string& command);

}  // namespace vexil::cli
