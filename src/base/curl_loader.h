// libcurl is not linked into the programs but loaded at run time: it and the two dozen libraries
// it needs cost a program more to load than everything else it links, and most of a run does
// not wait for HTTP. The curl functions the tree calls are defined in curl_loader.cpp and resolve
// the library on their first call; a program starts loading it in the background at its start,
// so that the first request finds it loaded.
#pragma once

#include <optional>
#include <string>

namespace lumect::base {

// Loads libcurl now (once per process; later calls return at once). Thread-safe: a caller that
// comes while another thread loads it waits for that load.
void LoadHttpLibrary();

// Starts LoadHttpLibrary on a thread the process owns, for the start of a program.
void PreloadHttpLibrary();

// Why libcurl could not be loaded; nullopt once it loaded (LoadHttpLibrary is called first).
std::optional<std::string> HttpLibraryError();

}  // namespace lumect::base
