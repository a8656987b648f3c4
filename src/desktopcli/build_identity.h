// The build identity our executables carry: a note section written at link time, holding the
// main package path of the program. It is read from the file's section headers, so a file can be
// recognised as one of ours without running it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumect::desktopcli {

// The project's module path; with "/cmd/lumect" it names the terminal program, with
// "/cmd/Lumect" the desktop program.
inline constexpr std::string_view kModulePath = "lumect.dev/lumect";
inline constexpr std::string_view kTerminalMainPackage = "lumect.dev/lumect/cmd/lumect";
inline constexpr std::string_view kDesktopMainPackage = "lumect.dev/lumect/cmd/Lumect";

// The section, the note's owner name and its type, as src/cmd/lumect/note/build_note.cpp writes
// them.
inline constexpr std::string_view kNoteSection = ".note.lumect";
inline constexpr std::string_view kNoteName = "Lumect";
inline constexpr uint32_t kNoteType = 1;

struct ElfIdentity {
  uint16_t machine = 0;     // e_machine
  std::string mainPackage;  // empty when the file carries no note of ours
};

// Reads an ELF file's machine and our note (following links). Fails when the file cannot be read
// or is not a well-formed ELF file.
base::Result<ElfIdentity> ReadElfIdentity(const std::string& path);

// The e_machine of an architecture as release names spell it ("amd64", "arm64"); 0 for others.
uint16_t ElfMachine(std::string_view arch);

}  // namespace lumect::desktopcli
