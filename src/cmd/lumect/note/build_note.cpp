// The build identity note of an executable (see desktopcli/build_identity.h): linked into both
// programs, each with its own LUMECT_MAIN_PACKAGE, so that the desktop program's self-update and
// its command installer can tell our files from others without running them.
#include <cstdint>

#ifndef LUMECT_MAIN_PACKAGE
#error "LUMECT_MAIN_PACKAGE names the program's main package"
#endif

constexpr char kLumectPackage[] = LUMECT_MAIN_PACKAGE;

struct LumectBuildNote {
  uint32_t namesz;
  uint32_t descsz;
  uint32_t type;
  char name[8];  // "Lumect" and its terminator, padded to four bytes
  char desc[(sizeof kLumectPackage + 3) / 4 * 4];
};

constexpr LumectBuildNote makeLumectBuildNote() {
  LumectBuildNote n{sizeof "Lumect", sizeof kLumectPackage, 1, "Lumect", {}};
  for (unsigned i = 0; i < sizeof kLumectPackage; ++i) n.desc[i] = kLumectPackage[i];
  return n;
}

// Kept by the linker although nothing refers to it.
extern "C" __attribute__((section(".note.lumect"), used, retain, aligned(4)))
const LumectBuildNote lumectBuildNote = makeLumectBuildNote();
