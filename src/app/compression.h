// Connects the shell tool to the output compression engine. The tools package only declares the
// seam, so that it and its tests stay free of the engine; the program fills it here.
#pragma once

namespace lumect::app {

// Installs the engine's hook as the shell tool's output filter, once per process. Whether a
// command's output is compressed stays up to the environment's compress-commands switch.
void InstallCompressionHook();

}  // namespace lumect::app
