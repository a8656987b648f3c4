// Small ELF files for tests: a 64-bit header, our build identity note (or none) and the section
// name table, which is all the identity reader looks at.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "desktopcli/build_identity.h"

namespace lumect::desktopcli {

#if defined(__aarch64__)
inline constexpr uint16_t kThisMachine = EM_AARCH64;
#else
inline constexpr uint16_t kThisMachine = EM_X86_64;
#endif

inline std::string FakeElf(std::string_view mainPackage, uint16_t machine = kThisMachine) {
  // Note fields are aligned to 4 bytes, so a length of 5 becomes (5 + 3) / 4 * 4 = 8, while 8
  // stays 8.
  auto pad4 = [](std::string s) {
    s.resize((s.size() + 3) / 4 * 4, '\0');
    return s;
  };
  std::string note;
  if (!mainPackage.empty()) {
    std::string name = pad4(std::string(kNoteName) + '\0');
    std::string desc = pad4(std::string(mainPackage) + '\0');
    // The header gives both lengths with the closing NUL but without the padding; a reader has to
    // round them up itself to find the next field.
    uint32_t head[3] = {static_cast<uint32_t>(kNoteName.size() + 1),
                        static_cast<uint32_t>(mainPackage.size() + 1), kNoteType};
    note.append(reinterpret_cast<const char*>(head), sizeof head);
    note += name + desc;
  }
  // Offset 0 is the empty name that section 0 uses. The note's name therefore starts at 1, and
  // ".shstrtab" follows that name and its NUL, at the name's length + 2.
  std::string names = std::string("\0", 1) + std::string(kNoteSection) + '\0' + ".shstrtab" + '\0';
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = machine;
  eh.e_version = EV_CURRENT;
  eh.e_ehsize = sizeof eh;
  eh.e_shentsize = sizeof(Elf64_Shdr);
  const uint64_t noteAt = sizeof eh, namesAt = noteAt + note.size();
  // The section headers start at the next multiple of 8: if the names end at 101, the table goes
  // to 104.
  eh.e_shoff = (namesAt + names.size() + 7) / 8 * 8;
  eh.e_shnum = 3;
  eh.e_shstrndx = 2;
  Elf64_Shdr sh[3]{};
  sh[1].sh_name = 1;
  sh[1].sh_type = SHT_PROGBITS;
  sh[1].sh_offset = noteAt;
  sh[1].sh_size = note.size();
  sh[2].sh_name = static_cast<uint32_t>(kNoteSection.size() + 2);
  sh[2].sh_type = SHT_STRTAB;
  sh[2].sh_offset = namesAt;
  sh[2].sh_size = names.size();
  // Without a note, entry 1 turns into a null section, so the count of 3 and the name table's
  // index 2 still hold.
  if (note.empty()) sh[1] = Elf64_Shdr{};
  std::string out(reinterpret_cast<const char*>(&eh), sizeof eh);
  out += note + names;
  // Fills the gap up to e_shoff, so the table lands where the header says it is.
  out.resize(eh.e_shoff, '\0');
  out.append(reinterpret_cast<const char*>(sh), sizeof sh);
  return out;
}

// Writes an executable fake at path.
inline void WriteFakeElf(const std::string& path, std::string_view mainPackage,
                         uint16_t machine = kThisMachine) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, so the content is written before
  // the permissions change.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << FakeElf(mainPackage, machine);
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

}  // namespace lumect::desktopcli
