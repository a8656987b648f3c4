// The optional loopback endpoint with the process's own statistics, switched on by LUMECT_PPROF.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumect::cli {

// The listen address for a LUMECT_PPROF value; nullopt when no endpoint is wanted.
std::optional<std::string> pprofAddr(std::string_view value);
// Listens on addr ("host:port"; the host must be localhost or a loopback address, port 0 picks a
// free one) and serves on a thread of its own until program end (base::StopProcessThreads stops
// it). Returns the bound port.
base::Result<int> StartPprofServer(const std::string& addr);
// Starts the endpoint on its own thread when LUMECT_PPROF asks for one; failures are logged.
void startPprofIfEnabled();

}  // namespace lumect::cli
