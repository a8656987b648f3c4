/*
 * Downloads release archives, checks their length and SHA-256 digest, and unpacks them through
 * libarchive. The download hands chunks to the caller's writer as they arrive and checks length
 * and digest last, so the written bytes may be used only after it has returned success. Extraction
 * either copies one executable into a temporary file beside the archive or unpacks the whole app
 * folder. The library's functions are reached through one shared table filled on first use; its
 * pointers may be null after a failed load, so requireLibrary has to succeed before they are
 * called.
 */
#include "update/download.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <type_traits>

#include "base/context.h"
#include "base/digest.h"
#include "base/file.h"
#include "base/http.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/url.h"

namespace lumect::update {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMaxDownload = 512ll << 20;
constexpr int64_t kMaxBinary = 512ll << 20;
// Applies to the sum of the sizes declared in an app archive, 1073741824 bytes, as well as to a
// single entry.
constexpr int64_t kMaxExpanded = 1ll << 30;
constexpr int64_t kMaxEntries = 20000;
// Counts requests, not redirects: the first request and at most nine followed redirects.
constexpr int kMaxRequests = 10;
constexpr auto kDownloadTimeout = std::chrono::seconds(600);
// Serves as the size of the copy buffers on the stack and as the read block size for single-binary
// extraction.
constexpr std::size_t kBufferSize = 64 * 1024;

// libarchive is loaded on the first extraction, not at every start of the program: it brings an
// XML parser and the Unicode tables with it, and only an update extracts anything.
#define LUMECT_ARCHIVE_FUNCTIONS(X)                                             \
  X(archive_read_new, struct archive* (*)())                                    \
  X(archive_read_free, int (*)(struct archive*))                                \
  X(archive_read_support_format_zip_seekable, int (*)(struct archive*))         \
  X(archive_read_support_format_tar, int (*)(struct archive*))                  \
  X(archive_read_support_filter_gzip, int (*)(struct archive*))                 \
  X(archive_read_open_filename, int (*)(struct archive*, const char*, size_t))  \
  X(archive_read_open_fd, int (*)(struct archive*, int, size_t))                \
  X(archive_read_next_header, int (*)(struct archive*, struct archive_entry**)) \
  X(archive_read_data, la_ssize_t (*)(struct archive*, void*, size_t))          \
  X(archive_error_string, const char* (*)(struct archive*))                     \
  X(archive_filter_code, int (*)(struct archive*, int))                         \
  X(archive_entry_pathname, const char* (*)(struct archive_entry*))             \
  X(archive_entry_filetype, __LA_MODE_T (*)(struct archive_entry*))             \
  X(archive_entry_size, la_int64_t (*)(struct archive_entry*))                  \
  X(archive_entry_hardlink, const char* (*)(struct archive_entry*))             \
  X(archive_entry_perm, __LA_MODE_T (*)(struct archive_entry*))

// Holds one pointer per listed function under the function's own name, so that calls read like
// direct libarchive calls.
struct ArchiveApi {
// type_identity_t lets a function pointer type stand in front of the name; written out plainly,
// "int (*)(struct archive*) name" is not a valid declaration.
#define LUMECT_ARCHIVE_FIELD(name, type) std::type_identity_t<type> name = nullptr;
  LUMECT_ARCHIVE_FUNCTIONS(LUMECT_ARCHIVE_FIELD)
#undef LUMECT_ARCHIVE_FIELD
  std::string error;  // why the library is not usable; empty when it is
};

const ArchiveApi& lib() {
  // A static local is initialised once, even when several threads arrive together. A failed load
  // is therefore remembered too and not tried again until the program restarts.
  static const ArchiveApi api = [] {
    ArchiveApi loaded;
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call. The handle is not
    // closed, because the resolved pointers are used for the rest of the process.
    void* handle = ::dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      loaded.error = why != nullptr ? why : "libarchive.so.13 could not be loaded";
      return loaded;
    }
// The lookup goes on after a missing symbol, but the error keeps the name of the first one.
#define LUMECT_ARCHIVE_RESOLVE(name, type)                      \
  loaded.name = reinterpret_cast<type>(::dlsym(handle, #name)); \
  if (loaded.name == nullptr && loaded.error.empty()) {         \
    loaded.error = "libarchive.so.13 has no " #name;            \
  }
    LUMECT_ARCHIVE_FUNCTIONS(LUMECT_ARCHIVE_RESOLVE)
#undef LUMECT_ARCHIVE_RESOLVE
    return loaded;
  }();
  return api;
}

// Fails when the library could not be loaded; every use of lib() comes after it.
base::Status requireLibrary() {
  if (!lib().error.empty()) return base::Failf("loading the archive library: {}", lib().error);
  return base::Ok();
}

bool isRedirect(int status) {
  // Other 3xx codes, such as 304, count as final answers and are then refused for not being 200.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct ArchiveFree {
  void operator()(struct archive* a) const { lib().archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

base::Error archiveError(struct archive* a) {
  const char* msg = lib().archive_error_string(a);
  return base::Error(msg != nullptr ? msg : "unknown archive error", base::ErrorKind::Invalid);
}

// Closes the descriptor when dropped, unless released.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  base::Status Close(const std::string& path) {
    int f = fd;
    // Cleared before the call, so the destructor cannot close the same number a second time, by
    // then perhaps in use for another file. Closing explicitly matters for written files, since
    // some write errors appear only at close.
    fd = -1;
    if (::close(f) != 0) return base::Fail(base::Error::FromErrno(errno, "close", path));
    return base::Ok();
  }
};

// A new file dir/prefix<random> for writing only, owner read and write only.
base::Result<std::pair<int, std::string>> createTemp(const std::string& dir,
                                                     std::string_view prefix) {
  // On success the caller owns both the open descriptor and the file on disk. Only a taken name is
  // tried again, for at most 101 names.
  for (int attempt = 0;; ++attempt) {
    std::string path = (fs::path(dir) / (std::string(prefix) + base::RandomHex(8))).string();
    // O_EXCL either creates the file or fails, so an existing file or link is never opened or
    // overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::pair(fd, path);
    if (errno != EEXIST || attempt == 100) {
      return base::Fail(base::Error::FromErrno(errno, "open", path));
    }
  }
}

// Copies the current entry's data into fd, failing once more than limit bytes arrive.
base::Status copyEntry(struct archive* a, int fd, const std::string& path, int64_t limit,
                       std::string_view tooLarge) {
  char buf[kBufferSize];
  int64_t total = 0;
  for (;;) {
    la_ssize_t n = lib().archive_read_data(a, buf, sizeof buf);
    if (n < 0) return base::Fail(archiveError(a));
    if (n == 0) return base::Ok();
    total += n;
    // Tested before the write, so fd receives at most limit bytes, and exactly limit is allowed.
    // With limit 100 and two reads of 60 bytes, total reaches 120 and the second chunk is not
    // written.
    if (total > limit)
      return base::Fail(base::Error(std::string(tooLarge), base::ErrorKind::TooLarge));
    if (int e = base::WriteAll(fd, std::string_view(buf, static_cast<std::size_t>(n))); e != 0) {
      return base::Fail(base::Error::FromErrno(e, "write", path));
    }
  }
}

std::string lastElement(std::string_view name) {
  auto slash = name.find_last_of('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

std::string cleanSlashPath(std::string_view p);

// Whether an archive entry is the release's executable: named binary at the top of the archive
// or in the one folder a release may wrap it in. A name that climbs out ("../lumect"), is
// absolute or lies deeper (a completion file of the same name) is not it.
bool isReleaseBinary(const char* raw, std::string_view binary) {
  if (raw == nullptr) return false;
  std::string_view name(raw);
  // Just one "./" is taken off: "./lumect" is accepted, while "././lumect" fails the comparison
  // with its cleaned form.
  if (name.starts_with("./")) name.remove_prefix(2);
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) {
    return false;
  }
  // "a/../lumect" cleans to "lumect" and so differs from itself. In a relative name that is
  // already clean, ".." can stand only at the front, which the other two tests cover.
  if (cleanSlashPath(name) != name || name.starts_with("../") || name == "..") return false;
  if (lastElement(name) != binary) return false;
  // "release/lumect" has one slash and passes; "a/b/lumect" has two and does not.
  return std::count(name.begin(), name.end(), '/') <= 1;
}

base::Result<std::string> extractFromZip(const std::string& path) {
  LUMECT_TRY(requireLibrary());
  ArchivePtr a(lib().archive_read_new());
  // The seekable zip reader works from the directory at the end of the file, so the archive has to
  // be a file that can be sought in, not a stream.
  lib().archive_read_support_format_zip_seekable(a.get());
  if (lib().archive_read_open_filename(a.get(), path.c_str(), kBufferSize) != ARCHIVE_OK) {
    return base::Fail(archiveError(a.get()));
  }
  struct archive_entry* entry = nullptr;
  for (;;) {
    int r = lib().archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return base::Failf("binary lumect.exe not found in archive");
    // ARCHIVE_WARN still delivers a usable entry, so only worse results end the search.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return base::Fail(archiveError(a.get()));
    // Leaving the loop on a match keeps the archive positioned at this entry's data, which
    // copyEntry then reads.
    if (isReleaseBinary(lib().archive_entry_pathname(entry), "lumect.exe") &&
        lib().archive_entry_filetype(entry) == AE_IFREG) {
      break;
    }
  }
  int64_t size = lib().archive_entry_size(entry);
  if (size > kMaxBinary) return base::Failf("binary archive is too large");
  auto tmp = createTemp(fs::path(path).parent_path().string(), ".lumect-extracted-");
  if (!tmp) return base::Fail(std::move(tmp.error()));
  Fd out{tmp->first};
  // The declared size is the limit, so an entry that unpacks to more than it declares fails even
  // far below kMaxBinary.
  auto st = copyEntry(a.get(), out.fd, tmp->second, size, "binary archive is too large");
  // Closed only after a good copy; otherwise the first error is kept and the destructor of out
  // closes the descriptor.
  if (st) st = out.Close(tmp->second);
  if (!st) {
    ::unlink(tmp->second.c_str());
    return base::Fail(std::move(st.error()));
  }
  // The file now belongs to the caller and still has createTemp's mode 0600, without an execute
  // bit.
  return tmp->second;
}

base::Result<std::string> extractFromTar(const std::string& path) {
  LUMECT_TRY(requireLibrary());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return base::Fail(base::Wrap(base::Error::FromErrno(errno, "open", path), "opening archive"));
  // Declared before the archive, so it is destroyed after it: libarchive lets go of the descriptor
  // before it is closed.
  Fd in{fd};
  ArchivePtr a(lib().archive_read_new());
  lib().archive_read_support_filter_gzip(a.get());
  lib().archive_read_support_format_tar(a.get());
  if (lib().archive_read_open_fd(a.get(), in.fd, kBufferSize) != ARCHIVE_OK) {
    return base::Fail(base::Wrap(archiveError(a.get()), "gzip reader"));
  }
  // Only a gzip-compressed tar is a release file.
  if (lib().archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return base::Failf("gzip reader: not a gzip stream");
  }
  struct archive_entry* entry = nullptr;
  for (;;) {
    int r = lib().archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return base::Failf("binary 'lumect' not found in archive");
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return base::Fail(base::Wrap(archiveError(a.get()), "reading tar"));
    }
    // A hard link entry refers to another entry's file and may carry no data itself, so copying it
    // could yield an empty binary.
    if (isReleaseBinary(lib().archive_entry_pathname(entry), "lumect") &&
        lib().archive_entry_filetype(entry) == AE_IFREG &&
        lib().archive_entry_hardlink(entry) == nullptr) {
      break;
    }
  }
  // Capped as in a zip, so that a small compressed file cannot fill the disk.
  int64_t size = lib().archive_entry_size(entry);
  if (size > kMaxBinary) return base::Failf("binary archive is too large");
  auto tmp = createTemp(fs::path(path).parent_path().string(), ".lumect-extracted-");
  if (!tmp) return base::Fail(base::Wrap(std::move(tmp.error()), "creating temp file"));
  Fd out{tmp->first};
  auto st = copyEntry(a.get(), out.fd, tmp->second, size, "binary archive is too large");
  if (!st) {
    ::unlink(tmp->second.c_str());
    return base::Fail(base::Wrap(std::move(st.error()), "extracting binary"));
  }
  if (auto closed = out.Close(tmp->second); !closed) {
    ::unlink(tmp->second.c_str());
    return base::Fail(base::Wrap(std::move(closed.error()), "extracting binary"));
  }
  return tmp->second;
}

// Go's path.Clean for slash-separated names.
std::string cleanSlashPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound includes p.size(), so a trailing slash gives one last empty element, which is
  // dropped; i then passes the end and the loop stops.
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    if (el.empty() || el == ".") {
    } else if (el == "..") {
      // ".." removes the element before it. Where none is left, a relative path keeps it and a
      // rooted one drops it: "../a" stays as it is, "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(el);
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Elements can cancel out completely: "a/.." ends as "." and "/a/.." as "/".
  return out.empty() ? (rooted ? "/" : ".") : out;
}

bool unsafeAppName(std::string_view name) {
  // A name must already be in clean form. "Lumect/../x" cleans to "x" and an empty name to ".", so
  // both are refused, and so is a trailing slash, which the caller has to strip first.
  if (cleanSlashPath(name) != name) return true;
  if (name.find('\\') != std::string_view::npos) return true;
  // The slash belongs to the prefix, so "Lumect2/file" does not count as lying inside "Lumect".
  return name != "Lumect" && !name.starts_with("Lumect/");
}

}  // namespace

base::Status verifyDigest(std::string_view digest, base::Sha256Hasher& state) {
  // 71 is the 7 characters of "sha256:" plus 64 hex digits, so substr(7) below yields exactly the
  // digest. The comparison ignores case, as hex may be written either way.
  if (!digest.starts_with("sha256:") || digest.size() != 71) {
    return base::Failf("release asset has no valid SHA-256 digest");
  }
  if (!base::AsciiEqualFold(state.SumHex(), digest.substr(7))) {
    return base::Failf("download SHA-256 mismatch");
  }
  return base::Ok();
}

base::Status DownloadAsset(const Asset& asset, const Writer& out) {
  return DownloadDesktop(base::Context::Background(), asset, out);
}

base::Status DownloadDesktop(const base::Context& ctx, const Asset& asset, const Writer& out) {
  if (!isPublicAssetURL(asset.URL)) return base::Failf("untrusted release asset URL");
  // The upper bound also keeps the Size + 1 computed below from overflowing.
  if (asset.Size < 1 || asset.Size > kMaxDownload) return base::Failf("invalid app archive size");

  base::HttpOptions opts;
  opts.timeout = kDownloadTimeout;
  opts.followRedirects = false;  // each hop is checked here
  opts.caBundle = ReleaseCaBundle();
  base::HttpClient client(opts);
  base::Url target;
  if (auto e = target.Set(asset.URL)) return base::Failf("invalid asset URL: {}", *e);
  base::Response resp;
  for (int requests = 0;; ++requests) {
    base::Request req;
    req.url = target.Part(CURLUPART_URL);
    req.headers.Set("Accept", "application/octet-stream");
    req.headers.Set("User-Agent", "Lumect-desktop");
    auto r = client.DoStream(ctx, std::move(req));
    if (!r) return base::Fail(std::move(r.error()));
    resp = std::move(*r);
    auto location = resp.headers.Get("Location");
    // A redirect status without a Location header leaves the loop as well and then fails the test
    // for 200.
    if (!isRedirect(resp.status) || !location) break;
    // Lets go of the redirect's body unread before the next request is made.
    resp.stream.reset();
    // On the tenth request requests is 9, so one more redirect makes 9 + 1 reach kMaxRequests and
    // ends the download.
    if (requests + 1 >= kMaxRequests) return base::Failf("invalid asset redirect");
    // Set reports failure with a true value. It runs first and changes target, so the scheme
    // tested is that of the new address, and a hop away from https is refused before it is
    // requested.
    if (target.Set(*location) || base::AsciiLower(target.Part(CURLUPART_SCHEME)) != "https") {
      return base::Failf("invalid asset redirect");
    }
  }
  if (resp.status != 200) {
    return base::Fail(
        base::Error::Http(resp.status, fmt::format("app download returned HTTP {}", resp.status)));
  }

  base::Sha256Hasher hash;
  char buf[kBufferSize];
  int64_t total = 0;
  // One byte beyond the promised size is asked for so that an overlong body shows. With Size 1000
  // reading stops at 1001, which fails the size comparison without fetching the rest.
  const int64_t limit = asset.Size + 1;
  while (total < limit) {
    std::size_t want = static_cast<std::size_t>(std::min<int64_t>(sizeof buf, limit - total));
    auto n = resp.stream->Read(std::span<char>(buf, want));
    if (!n) return base::Fail(std::move(n.error()));
    if (*n == 0) break;
    std::string_view chunk(buf, *n);
    // The hash covers the same bytes, in the same order, as the writer gets. The chunk points into
    // buf, which the next read overwrites, so a writer that needs the data later has to copy it.
    hash.Update(chunk);
    total += static_cast<int64_t>(*n);
    LUMECT_TRY(out(chunk));
  }
  resp.stream.reset();
  // Catches a body that ended early as well as one that went on too long.
  if (total != asset.Size) return base::Failf("app download size mismatch");
  return verifyDigest(asset.Digest, hash);
}

base::Result<std::string> ExtractBinary(const std::string& path, std::string_view assetName) {
  if (assetName.ends_with(".zip")) return extractFromZip(path);
  if (assetName.ends_with(".tar.gz") || assetName.ends_with(".tgz")) return extractFromTar(path);
  // With any other ending the download counts as the executable itself. The returned path is then
  // the input file, not a new temporary one, which matters to a caller that deletes either of
  // them.
  return path;
}

// Unpacks into dest/Lumect and returns that path. When an entry fails, what was written before it
// stays in dest, so removing it is up to the caller.
base::Result<std::string> ExtractDesktop(const base::Context& ctx, const std::string& archive,
                                         const std::string& dest) {
  LUMECT_TRY(requireLibrary());
  // Only a gzip-compressed tar is a desktop release file.
  auto open = [&](std::size_t block) -> base::Result<ArchivePtr> {
    ArchivePtr a(lib().archive_read_new());
    lib().archive_read_support_filter_gzip(a.get());
    lib().archive_read_support_format_tar(a.get());
    if (lib().archive_read_open_filename(a.get(), archive.c_str(), block) != ARCHIVE_OK) {
      return base::Fail(archiveError(a.get()));
    }
    if (lib().archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
      return base::Failf("gzip reader: not a gzip stream");
    }
    return a;
  };
  // The entries are counted before anything is written.
  {
    // This pass needs its own archive handle, because reading a compressed tar only moves forward;
    // the second open starts again at the first entry.
    auto a = open(4096);
    if (!a) return base::Fail(std::move(a.error()));
    struct archive_entry* entry = nullptr;
    int64_t count = 0;
    for (;;) {
      int r = lib().archive_read_next_header(a->get(), &entry);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return base::Fail(archiveError(a->get()));
      // 20000 entries pass, and the 20001st is refused.
      if (++count > kMaxEntries) return base::Failf("too many archive entries");
    }
  }
  auto a = open(16384);
  if (!a) return base::Fail(std::move(a.error()));
  struct archive_entry* entry = nullptr;
  int64_t declaredTotal = 0;
  for (;;) {
    // Cancellation is noticed between entries; a file already being copied is finished first.
    if (auto err = ctx.Err()) return base::Fail(*err);
    int r = lib().archive_read_next_header(a->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return base::Fail(archiveError(a->get()));
    const char* raw = lib().archive_entry_pathname(entry);
    std::string name = raw != nullptr ? raw : "";
    // Tar writes folder names with a trailing slash, which unsafeAppName would refuse as unclean.
    if (name.ends_with('/')) name.pop_back();
    if (unsafeAppName(name)) return base::Failf("unsafe app archive path: {}", base::Quote(name));
    auto type = lib().archive_entry_filetype(entry);
    // Links and devices are refused. An unpacked symbolic link could otherwise lead a later entry
    // to a place outside dest.
    if (type != AE_IFREG && type != AE_IFDIR) return base::Failf("unsupported app archive entry");
    // A hard link would make two names share one file.
    if (lib().archive_entry_hardlink(entry) != nullptr)
      return base::Failf("unsupported app archive entry");
    int64_t size = lib().archive_entry_size(entry);
    // Testing the single size first keeps the sum below from overflowing. Two entries of 600 MiB
    // each pass this test, and the second fails the next one, as 1200 MiB is over 1024 MiB.
    if (size > kMaxExpanded) return base::Failf("expanded app is too large");
    declaredTotal += size;
    if (declaredTotal > kMaxExpanded) return base::Failf("expanded app is too large");

    std::string target = (fs::path(dest) / name).string();
    if (type == AE_IFDIR) {
      LUMECT_TRY(base::MkdirAll(target, 0755));
      continue;
    }
    // An archive need not list a folder before the files in it, so missing parents are made here.
    LUMECT_TRY(base::MkdirAll(fs::path(target).parent_path().string(), 0755));
    // O_EXCL makes a file name that occurs twice in the archive an error instead of an overwrite.
    // The mask 0777 drops the set-user-ID, set-group-ID and sticky bits, and the process umask
    // still applies.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    lib().archive_entry_perm(entry) & 0777);
    if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", target));
    Fd out{fd};
    // Each file is held to its declared size, so the bound on declaredTotal also bounds what is
    // written to disk.
    auto st = copyEntry(a->get(), out.fd, target, size, "expanded app is too large");
    // Closed even after a failed copy, whose error is then reported in preference to one from
    // close.
    auto closed = out.Close(target);
    if (!st) return base::Fail(std::move(st.error()));
    if (!closed) return base::Fail(std::move(closed.error()));
  }
  std::string exe = (fs::path(dest) / "Lumect/Lumect").string();
  struct stat st {};
  // lstat does not follow links, so the executable has to be a regular file itself. lumect-cli is
  // not looked at here; ValidateDesktop checks it.
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return base::Failf("archive has no executable Lumect app");
  }
  return (fs::path(dest) / "Lumect").string();
}

}  // namespace lumect::update
