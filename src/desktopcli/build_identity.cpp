/*
 * Opens an executable as plain data and takes two facts from its ELF headers: the machine code and
 * the package path stored in a note section. ReadElfIdentity checks file kind, magic, byte order
 * and class, then picks the header layout for parse, which walks the section table to the note.
 * File bounds each read by a size taken from fstat, so that size must be set before the first
 * read.
 */
#include "desktopcli/build_identity.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace lumect::desktopcli {
namespace {

// Section tables of real programs are small; anything past these bounds is a crafted file.
constexpr uint64_t kMaxSections = 65535;
constexpr uint64_t kMaxNoteBytes = 4096;
constexpr uint64_t kMaxNamesBytes = 1 << 20;

// Owns the descriptor, so each early return closes it; copying is deleted because two owners would
// close it twice.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Exactly n bytes at offset, or false.
  bool read(uint64_t offset, void* out, uint64_t n) const {
    // Subtracting avoids the wrap-around that offset + n could hit: with size_ 100 and offset 90,
    // a request for 20 fails because 20 > 10.
    if (offset > size_ || n > size_ - offset) return false;
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      // Zero is end of file, possible if the file shrank after fstat, and counts as failure.
      if (got <= 0) return false;
      p += got;
      offset += static_cast<uint64_t>(got);
      n -= static_cast<uint64_t>(got);
    }
    return true;
  }
  uint64_t size_ = 0;

 private:
  int fd_;
};

// Holds the section header fields parse needs, wide enough for both the 32-bit and the 64-bit
// layout.
struct Section {
  uint32_t name = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t type = 0;
};

template <typename Ehdr, typename Shdr>
base::Result<ElfIdentity> parse(const File& f) {
  auto bad = [] { return base::Failf("malformed ELF file"); };
  Ehdr eh{};
  if (!f.read(0, &eh, sizeof eh)) return bad();
  ElfIdentity out;
  out.machine = eh.e_machine;
  // A file without a section table still succeeds, with the machine set and mainPackage empty.
  if (eh.e_shoff == 0 || eh.e_shnum == 0) return out;
  if (eh.e_shentsize != sizeof(Shdr) || eh.e_shnum > kMaxSections || eh.e_shstrndx >= eh.e_shnum) {
    return bad();
  }
  std::vector<Section> sections(eh.e_shnum);
  for (uint64_t i = 0; i < eh.e_shnum; ++i) {
    Shdr sh{};
    if (!f.read(eh.e_shoff + i * sizeof(Shdr), &sh, sizeof sh)) return bad();
    sections[i] = {sh.sh_name, sh.sh_offset, sh.sh_size, sh.sh_type};
  }
  const Section& names = sections[eh.e_shstrndx];
  if (names.size > kMaxNamesBytes) return bad();
  std::string table(names.size, '\0');
  if (!f.read(names.offset, table.data(), names.size)) return bad();
  for (const auto& s : sections) {
    // The bound keeps the name pointer inside the table, and the string's own terminator ends a
    // name that runs to its end. SHT_NOBITS sections occupy no file bytes to read.
    if (s.name >= table.size() || s.type == SHT_NOBITS) continue;
    if (std::string_view(table.c_str() + s.name) != kNoteSection) continue;
    if (s.size < 12 || s.size > kMaxNoteBytes) return bad();
    std::string note(s.size, '\0');
    if (!f.read(s.offset, note.data(), s.size)) return bad();
    uint32_t head[3];
    std::memcpy(head, note.data(), sizeof head);
    const uint64_t namesz = head[0], descsz = head[1];
    // The descriptor starts after the name padded to four bytes: "Lumect" with its terminator has
    // namesz 7, so nameEnd is 19 and descAt 20.
    const uint64_t nameEnd = 12 + namesz, descAt = 12 + ((namesz + 3) & ~uint64_t{3});
    if (nameEnd > note.size() || descAt + descsz > note.size()) return bad();
    std::string_view name(note.data() + 12, namesz);
    if (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    // Only the first note in a section is examined; a mismatch moves on to the next section.
    if (head[2] != kNoteType || name != kNoteName) continue;
    std::string_view desc(note.data() + descAt, descsz);
    out.mainPackage = std::string(desc.substr(0, desc.find('\0')));
    return out;
  }
  return out;
}

}  // namespace

base::Result<ElfIdentity> ReadElfIdentity(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  File f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", path));
  if (!S_ISREG(st.st_mode)) return base::Failf("not an ELF file");
  f.size_ = static_cast<uint64_t>(st.st_size);
  unsigned char ident[EI_NIDENT];
  if (!f.read(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    return base::Failf("not an ELF file");
  }
  // Our builds are little-endian; a file of the other byte order is not for this machine anyway.
  if (ident[EI_DATA] != ELFDATA2LSB) return base::Failf("unsupported ELF byte order");
  if (ident[EI_CLASS] == ELFCLASS64) return parse<Elf64_Ehdr, Elf64_Shdr>(f);
  if (ident[EI_CLASS] == ELFCLASS32) return parse<Elf32_Ehdr, Elf32_Shdr>(f);
  return base::Failf("malformed ELF file");
}

uint16_t ElfMachine(std::string_view arch) {
  if (arch == "amd64" || arch == "x86_64") return EM_X86_64;
  if (arch == "arm64" || arch == "aarch64") return EM_AARCH64;
  return 0;
}

}  // namespace lumect::desktopcli
