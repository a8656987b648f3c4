// Connects the shell tool to the output compression engine: the tools package only declares the
// seam, since the engine's hook sits beside it rather than under it.
#pragma once

namespace lumect::app {

// Installs the engine's hook as the shell tool's output filter, once per process. Whether a
// command's output is compressed stays up to the environment's compress-commands switch.
void InstallCompressionHook();

}  // namespace lumect::app
