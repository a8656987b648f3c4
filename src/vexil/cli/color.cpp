/*
 * Wraps report text in ANSI colour sequences and pads it into table columns. The colour functions
 * go through Wrap, which reads one process-wide flag and hands the text back plain while the flag
 * is off, so callers need no check of their own. The flag starts off, so InitColor or
 * SetColorEnabled has to run before colour appears.
 */
#include "vexil/cli/color.h"

#include <sys/stat.h>

#include <atomic>

namespace vexil::cli {
namespace {

std::atomic<bool> gColor{false};

std::string Wrap(std::string_view code, std::string_view s) {
  if (!gColor.load(std::memory_order_relaxed)) return std::string(s);
  std::string out;
  out.reserve(s.size() + code.size() + 4);
  out.append(code).append(s).append("\x1b[0m");
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts
// once.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

bool colorEnabled() {
  return gColor.load(std::memory_order_relaxed);
}
void SetColorEnabled(bool on) {
  gColor.store(on, std::memory_order_relaxed);
}
void InitColor() {
  struct stat st {};
  // A failed fstat, as with a closed descriptor 1, leaves colour off.
  SetColorEnabled(::fstat(1, &st) == 0 && S_ISCHR(st.st_mode));
}

std::string boldGreen(std::string_view s) {
  return Wrap("\x1b[1;32m", s);
}
std::string boldCyan(std::string_view s) {
  return Wrap("\x1b[1;36m", s);
}
std::string green(std::string_view s) {
  return Wrap("\x1b[32m", s);
}
std::string yellow(std::string_view s) {
  return Wrap("\x1b[33m", s);
}
std::string red(std::string_view s) {
  return Wrap("\x1b[31m", s);
}
std::string cyan(std::string_view s) {
  return Wrap("\x1b[36m", s);
}

std::string colorizePct(double pct, std::string_view text) {
  if (pct >= 70) return boldGreen(text);
  if (pct >= 40) return yellow(text);
  return red(text);
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  for (size_t n = CodePoints(s); n < width; ++n) out += ' ';
  return out;
}

std::string PadLeft(std::string_view s, size_t width) {
  const size_t n = CodePoints(s);
  // The test keeps the unsigned width - n from wrapping when s is already wider.
  std::string out(n < width ? width - n : 0, ' ');
  out.append(s);
  return out;
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

}  // namespace vexil::cli
