// Archives made by tests: zip and gzip-compressed tar files with the entries a test names,
// crafted ones included (links, unsafe names, duplicates).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/http.h"

namespace lumect::update {

struct TestEntry {
  std::string name;
  std::string data;
  unsigned type = AE_IFREG;  // AE_IFDIR, AE_IFLNK, AE_IFIFO ...
  int perm = 0644;
  std::string link;  // a symbolic link's target
};

// Writes a zip (or, with tar set, a gzip-compressed tar) at path.
inline bool WriteTestArchive(const std::string& path, const std::vector<TestEntry>& entries,
                             bool tar = false) {
  struct archive* a = archive_write_new();
  if (tar) {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  } else {
    archive_write_set_format_zip(a);
    archive_write_set_options(a, "zip:compression=store");
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    return false;
  }
  bool ok = true;
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
    ok = ok && archive_write_header(a, entry) == ARCHIVE_OK;
    if (ok && e.type == AE_IFREG && !e.data.empty()) {
      ok = archive_write_data(a, e.data.data(), e.data.size()) ==
           static_cast<la_ssize_t>(e.data.size());
    }
    archive_entry_free(entry);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

// A gzip-compressed tar whose only entry declares size bytes but carries none: what a
// compressed bomb looks like to a reader that trusts the header.
inline std::string TarHeaderOnly(const std::string& name, long long size) {
  std::string h(512, '\0');
  std::memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 99));
  std::snprintf(&h[100], 8, "%07o", 0755);
  std::snprintf(&h[108], 8, "%07o", 0);
  std::snprintf(&h[116], 8, "%07o", 0);
  std::snprintf(&h[124], 12, "%011llo", size);
  std::snprintf(&h[136], 12, "%011o", 0);
  h[156] = '0';
  std::memcpy(&h[257], "ustar", 6);
  std::memcpy(&h[263], "00", 2);
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(&h[148], 8, "%06o", sum);
  h[155] = ' ';
  auto gz = base::GzipCompress(h + std::string(1024, '\0'));
  return gz ? *gz : std::string();
}

// A zip of stored entries (name, data, Unix mode), written byte by byte: quick enough for the
// tens of thousands of entries that the entry limit needs.
struct StoredEntry {
  std::string name;
  std::string data;
  unsigned mode = 0100644;
};
inline std::string StoredZip(const std::vector<StoredEntry>& entries) {
  auto le = [](std::string& out, uint64_t v, int bytes) {
    char b[8];
    for (int i = 0; i < bytes; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    out.append(b, static_cast<size_t>(bytes));
  };
  std::string body, central;
  body.reserve(entries.size() * 64);
  central.reserve(entries.size() * 80);
  for (const auto& e : entries) {
    uint32_t crc = base::Crc32(e.data);
    uint64_t offset = body.size();
    le(body, 0x04034b50, 4);
    le(body, 20, 2);  // version needed
    le(body, 0, 2);   // flags
    le(body, 0, 2);   // stored
    le(body, 0, 4);   // time and date
    le(body, crc, 4);
    le(body, e.data.size(), 4);
    le(body, e.data.size(), 4);
    le(body, e.name.size(), 2);
    le(body, 0, 2);
    body += e.name;
    body += e.data;
    le(central, 0x02014b50, 4);
    le(central, 0x0314, 2);  // made by: Unix
    le(central, 20, 2);
    le(central, 0, 2);
    le(central, 0, 2);
    le(central, 0, 4);
    le(central, crc, 4);
    le(central, e.data.size(), 4);
    le(central, e.data.size(), 4);
    le(central, e.name.size(), 2);
    le(central, 0, 2);  // extra
    le(central, 0, 2);  // comment
    le(central, 0, 2);  // disk
    le(central, 0, 2);  // internal attributes
    le(central, static_cast<uint64_t>(e.mode) << 16, 4);
    le(central, offset, 4);
    central += e.name;
  }
  std::string out = body + central;
  le(out, 0x06054b50, 4);
  le(out, 0, 4);
  le(out, entries.size(), 2);
  le(out, entries.size(), 2);
  le(out, central.size(), 4);
  le(out, body.size(), 4);
  le(out, 0, 2);
  return out;
}

inline void WriteBytes(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

}  // namespace lumect::update
