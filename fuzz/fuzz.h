// The fuzz targets and the helpers they share: the input as a file, and the input handed out
// in pieces.
//
// All targets live in one program (one link, one compile of the shared headers); each is run
// under its own name, a link to the program named fuzz_<target> (see main.cpp).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace lumect::fuzz {

using TargetFn = int (*)(const uint8_t* data, size_t size);

// Adds a target to the program's table; used through LUMECT_FUZZ_TARGET.
struct Registration {
  Registration(const char* name, TargetFn fn);
};

// Defines the target `name`: a body over `data` and `size` that returns 0.
#define LUMECT_FUZZ_TARGET(name)                                    \
  int FuzzOne(const uint8_t* data, size_t size);                    \
  const ::lumect::fuzz::Registration kRegistration(#name, FuzzOne); \
  int FuzzOne(const uint8_t* data, size_t size)

// Stops the run with a report when a property the parser promises does not hold.
[[noreturn]] inline void Broken(const char* what) {
  std::fprintf(stderr, "fuzz: property broken: %s\n", what);
  std::abort();
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input as an anonymous in-memory file, for readers that open a path or read a descriptor.
class MemFile {
 public:
  explicit MemFile(std::string_view bytes) : fd_(::memfd_create("fuzz-input", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    if (::lseek(fd_, 0, SEEK_SET) != 0) std::abort();
  }
  ~MemFile() { ::close(fd_); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  int Fd() const { return fd_; }
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

// Hands the bytes out in pieces of a fixed size, so that lines and frames cross read boundaries
// the way a network delivers them.
class Pieces {
 public:
  Pieces(std::string_view bytes, size_t piece)
      : bytes_(bytes), piece_(std::max<size_t>(piece, 1)) {}

  size_t Read(std::span<char> buf) {
    size_t n = std::min({buf.size(), bytes_.size() - pos_, piece_});
    std::copy_n(bytes_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  std::string_view Next() {
    std::string_view p = bytes_.substr(pos_, piece_);
    pos_ += p.size();
    return p;
  }
  bool Done() const { return pos_ >= bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t piece_;
  size_t pos_ = 0;
};

// Targets whose input is a byte stream take its first byte as the piece size (1 to 256) and the
// rest as the stream; an empty input is an empty stream.
struct Split {
  size_t piece;
  std::string_view rest;
};
inline Split SplitPieceSize(const uint8_t* data, size_t size) {
  if (size == 0) return {1, {}};
  return {size_t{data[0]} + 1, AsText(data + 1, size - 1)};
}

}  // namespace lumect::fuzz
