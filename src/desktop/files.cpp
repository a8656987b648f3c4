// The files around one local conversation: the folder viewer, the chat's links, dropped files and
// the export. Only reads of the conversation's state take the App's lock; file work and the
// opener's commands run without it.
#include "desktop/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/agent_session.h"
#include "base/file.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/strings.h"
#include "desktop/agent_link.h"
#include "desktop/app.h"
#include "session/export.h"
#include "session/trace.h"

namespace lumect::desktop {
namespace {

// Exactly 32 characters, so any five-bit value is a valid index.
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Closes the descriptor on every way out.
class Fd {
 public:
  // Takes ownership of fd; a negative value means there is nothing to close.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and by then it could belong to another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller and leaves -1, so the destructor does nothing afterwards.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A relative path that stays in its folder: not empty, not absolute, no ".." that climbs out.
bool isLocal(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  // Cleaning folds inner "..": "a/../b" becomes "b" and passes, "sub/../../x" becomes "../x" and
  // is refused. A name such as "..x" is no climb, hence the test for "../" with its slash.
  const std::string c = base::Clean(p);
  return c != ".." && !c.starts_with("../");
}

// Every component has to exist, so a broken link is an error here. With a null buffer realpath
// allocates the result, which is freed once it is copied.
base::Result<std::string> realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return base::Fail(base::Error::FromErrno(errno, "lstat", path));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

const RE2& lineReference() {
  // Anchored at the end only. The whole of ":12:4" is matched, since the leftmost match starts at
  // the first colon.
  static const RE2 re("(?::[0-9]+(?::[0-9]+)?|#L[0-9]+(?:-L?[0-9]+)?)$");
  return re;
}

bool endsWithLineReference(std::string_view text) {
  return RE2::PartialMatch(text, lineReference());
}

std::string withoutLineReference(std::string text) {
  RE2::Replace(&text, lineReference(), "");
  return text;
}

// A scheme as URLs have it: a letter, then letters, digits, "+", "-" or ".", then ":".
bool hasScheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return false;
  // "a.txt:12" also counts as having a scheme, because a dot is allowed in one; conversationPath
  // therefore looks for a line reference before it refuses a link.
  for (size_t i = 1; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') return true;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// The decoded path of a "file:" URL on this machine.
base::Result<std::string> localFileURLPath(std::string_view text) {
  auto invalid = [] { return base::Failf("invalid local file URL"); };
  // Skips "file:", which the caller has already matched in any letter case; the text must hold at
  // least those five characters.
  std::string_view rest = text.substr(5);
  // The fragment and the query are cut off before decoding, so an encoded "%23" or "%3F" survives
  // as part of the file's name.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto query = rest.find('?'); query != std::string_view::npos) rest = rest.substr(0, query);
  std::string_view rawPath;
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    // Without a slash after the host there is no path; rawPath stays empty and is refused after
    // decoding.
    rawPath = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    if (!authority.empty() && authority != "localhost") return invalid();
  } else if (rest.starts_with("/")) {
    rawPath = rest;
  } else {
    return invalid();  // "file:name" names nothing on this machine
  }
  auto decoded = base::PercentDecode(rawPath);
  if (!decoded || decoded->empty() || decoded->front() != '/') return invalid();
  return std::move(*decoded);
}

// Picks the base folder by the form of the text: the home folder for "~/", the root for other
// relative paths, none for absolute ones. Unlike resolveFolderPath it does not confine the result
// to the root.
std::string linkCandidate(std::string_view root, std::string_view home, std::string_view text) {
  if (text.starts_with("~/")) return base::Join(home, text.substr(2));
  if (!base::IsAbs(text)) return base::Join(root, text);
  return base::Clean(text);
}

std::string randomBase32(size_t n) {
  const std::string bytes = base::RandomBytes(n);
  std::string out;
  out.reserve(n);
  // One random byte gives one character. 256 is a multiple of 32, so keeping the low five bits
  // favours no character; 26 of them carry 130 bits.
  for (unsigned char b : bytes) out.push_back(kBase32[b & 0x1f]);
  return out;
}

class systemFileOpener final : public FileOpener {
 public:
  explicit systemFileOpener(base::Clock& clock) : clock_(clock) {}

  // The programs are looked up at each call. A program that is found but fails is reported as the
  // error; the next one is not tried.
  base::Status Open(const std::string& path) override {
    // Only absolute paths come here, so no argument can be read as an option.
    if (auto xdg = base::LookPath("xdg-open")) return run({*xdg, path});
    if (auto gio = base::LookPath("gio")) return run({*gio, "open", path});
    return base::Failf("no opener found (install xdg-utils)");
  }

  base::Status Reveal(const std::string& path) override {
    if (auto gdbus = base::LookPath("gdbus")) {
      // Encoding turns a single quote into %27, so a path cannot end the quoted string in the
      // gdbus argument below. The slashes stay as they are to keep the path's structure.
      const std::string uri = "file://" + base::PercentEncode(path, "-_.~/");
      // A failed call is not reported: the folder is opened instead, and that result is what the
      // caller gets.
      if (run({*gdbus, "call", "--session", "--dest", "org.freedesktop.FileManager1",
               "--object-path", "/org/freedesktop/FileManager1", "--method",
               "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", "''"})) {
        return base::Ok();
      }
    }
    // No file manager on the bus: its folder, which cannot run anything.
    return Open(base::Dir(path));
  }

 private:
  // Runs one command to its end. The timer cancels the context after kOpenLimit, the context ends
  // the child, and Wait then returns.
  base::Status run(std::vector<std::string> argv) {
    // Taken now because argv is moved into the command below, while the messages still need the
    // name.
    const std::string name = base::Base(argv.front());
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto timer = clock_.NewTimer(kOpenLimit, cancel);
    base::Command cmd;
    cmd.argv = std::move(argv);
    // Not a group of its own: the time limit ends the opener, never the application it started.
    auto child = base::Process::Start(ctx, std::move(cmd));
    if (!child) return base::Fail(std::move(child.error()));
    auto status = child->Wait();
    timer->Stop();
    // Asked before the cancel() below, so that the answer can only be about the timer's cancel.
    const bool killed = child->KilledByContext();
    cancel();
    // Checked ahead of the exit status, so a child ended by the time limit is reported as late and
    // not as a failed command.
    if (killed) return base::Failf("{} did not finish within {}s", name, kOpenLimit.count());
    if (!status) return base::Fail(std::move(status.error()));
    if (!status->Success()) return base::Failf("{}: {}", name, status->Text());
    return base::Ok();
  }

  base::Clock& clock_;
};

}  // namespace

void to_json(base::Json& j, const FolderEntry& e) {
  j = base::Json{{"name", e.Name}, {"directory", e.Directory}};
}

void to_json(base::Json& j, const FolderListing& l) {
  // Starts as an array, so an empty folder is written as [] and not as null.
  base::Json entries = base::Json::array();
  for (const auto& e : l.Entries) {
    base::Json one;
    to_json(one, e);
    entries.push_back(std::move(one));
  }
  j = base::Json{{"root", l.Root},
                 {"path", l.Path},
                 {"entries", std::move(entries)},
                 {"truncated", l.Truncated}};
}

std::shared_ptr<FileOpener> NewSystemFileOpener(base::Clock& clock) {
  return std::make_shared<systemFileOpener>(clock);
}

// st must describe the file behind any link, as stat gives it. The order of the checks matters:
// bundles first, then other folders, then modes and names, and the content last.
bool opensAsProgram(const std::string& path, const struct stat& st) {
  const std::string ext = base::AsciiLower(base::Ext(path));
  if (ext == ".app") return true;
  // Folders normally carry execute bits, which there mean search permission; without this return
  // the next check would take each of them for a program.
  if (S_ISDIR(st.st_mode)) return false;
  // Any of the three execute bits is enough, whether or not it applies to this user.
  if ((st.st_mode & 0111) != 0) return true;
  // What a file manager starts rather than opens, executable bit or not.
  if (ext == ".desktop" || ext == ".appimage") return true;
  // Pipes, sockets and devices are not opened to look for a "#!".
  if (!S_ISREG(st.st_mode)) return false;
  // O_NONBLOCK keeps the open from waiting should the path have become a pipe since the stat;
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char head[2] = {};
  // A file shorter than two bytes gives a short read and so is no script.
  return ::read(fd.get(), head, sizeof head) == 2 && head[0] == '#' && head[1] == '!';
}

base::Result<std::string> resolveFolderPath(std::string_view root, std::string_view rel) {
  // The text is checked first, so "/etc" or "../" is refused before the disk is touched. Links can
  // only be judged after they are resolved, which the second check below does.
  if (!(rel.empty() || rel == "." || isLocal(rel))) return base::Failf("{}", kOutsideFolderRefusal);
  auto realRoot = realPath(std::string(root));
  if (!realRoot)
    return base::Fail(base::Wrap(std::move(realRoot.error()), "session folder unavailable"));
  // Joined to the resolved root, so both sides of the comparison are free of links; otherwise a
  // root that is itself reached through a link would seem not to contain its own files.
  auto target = realPath(base::Join(*realRoot, rel));
  if (!target) return base::Fail(std::move(target.error()));
  // With the root /w, a link to /w/sub gives "sub" and passes, while a link to /etc gives "../etc"
  // and is refused.
  auto inside = base::Rel(*realRoot, *target);
  if (!inside || !(*inside == "." || isLocal(*inside))) {
    return base::Failf("{}", kOutsideFolderRefusal);
  }
  return std::move(*target);
}

// Tries the text as written first, and only then percent-decoded and without its line reference. A
// file really named "a.txt:12" or "my%20file.txt" therefore wins over the other reading.
base::Result<std::string> conversationPath(std::string_view root, std::string_view home,
                                           std::string_view link) {
  std::string text(base::TrimSpace(link));
  // The length 3 is needed because the set starts with a NUL; built from the bare literal, the
  // view would be empty and match nothing.
  if (text.empty() || text.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return base::Failf("invalid file path");
  }
  if (text.size() >= 5 && base::AsciiEqualFold(text.substr(0, 5), "file:")) {
    auto path = localFileURLPath(text);
    if (!path) return base::Fail(std::move(path.error()));
    text = std::move(*path);
  } else if (hasScheme(text) && !endsWithLineReference(text)) {
    return base::Failf("unsupported link scheme");
  }
  std::string candidate = linkCandidate(root, home, text);
  struct stat st {};
  if (::stat(candidate.c_str(), &st) == 0) return candidate;

  // Text that is not valid percent-encoding is kept as it stands, so a name with a lone "%" can
  // still lose its line reference.
  std::string decoded = base::PercentDecode(text).value_or(text);
  candidate = linkCandidate(root, home, withoutLineReference(std::move(decoded)));
  if (::stat(candidate.c_str(), &st) == 0) return candidate;
  // The error names the second candidate: "missing.txt:3" is reported as missing.txt in the root.
  return base::Fail(
      base::Wrapf(base::Error::FromErrno(errno, "stat", candidate), "cannot open {}", candidate));
}

// The kernel applies the rule while it walks the path, so no gap lies between checking and
// opening. The caller owns the returned descriptor.
base::Result<int> openBeneath(int dirFd, const std::string& rel, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a mode other than zero when no file is to be created.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  // RESOLVE_BENEATH also refuses absolute links, even those that lead back inside, so callers that
  // want to follow such links must pass a path already resolved.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // At most eight retries: the ninth failure in a row is returned, even when it is EINTR or
  // EAGAIN.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dirFd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    const int err = errno;
    // EAGAIN: a rename raced the walk; trying again is what the kernel asks for.
    if ((err == EINTR || err == EAGAIN) && attempt < 8) continue;
    // EXDEV is how the kernel says that the walk would have left dirFd; it gets the same message
    // as the check of the text in resolveFolderPath.
    if (err == EXDEV) return base::Failf("{}", kOutsideFolderRefusal);
    return base::Fail(base::Error::FromErrno(err, "open", rel));
  }
}

// Checks the source by path, opens it, checks the open file again and then copies in pieces. Until
// dest is created, errors return directly; from then on they go through fail, which removes it.
base::Status copyDroppedFile(int dirFd, const std::string& dest, const std::string& source) {
  auto check = [](const struct stat& st) -> base::Status {
    if (!S_ISREG(st.st_mode)) return base::Failf("only regular files can be attached");
    if (st.st_size > kMaxAttachBytes)
      return base::Failf("file exceeds the 256 MiB attachment limit");
    return base::Ok();
  };
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0)
    return base::Fail(base::Error::FromErrno(errno, "stat", source));
  LUMECT_TRY(check(st));
  auto opened = base::OpenRegularFile(source);
  if (!opened) return base::Fail(std::move(opened.error()));
  Fd in(*opened);
  // The path may name another file by now, so type and size are checked again on the descriptor
  // that is actually read.
  if (::fstat(in.get(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", source));
  LUMECT_TRY(check(st));

  // O_EXCL makes dest certain to be this call's own file. Only because of that may fail unlink it.
  auto created = openBeneath(dirFd, dest, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!created) return base::Fail(std::move(created.error()));
  Fd out(*created);
  // The error is passed in ready made, so errno has been read before close and unlinkat can change
  // it.
  auto fail = [&](base::Error err) -> base::Status {
    if (out.get() >= 0) ::close(out.release());
    ::unlinkat(dirFd, dest.c_str(), 0);
    return base::Fail(std::move(err));
  };
  // One byte past the limit tells a file that grew since it was looked at.
  std::vector<char> buf(1 << 20);
  int64_t copied = 0;
  // A file of exactly 268435456 bytes fills 256 buffers of 1 MiB; then want is 1, the read returns
  // 0 and the copy succeeds. If that read finds a byte, copied ends one past the limit and the
  // copy is refused.
  while (copied <= kMaxAttachBytes) {
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(buf.size()), kMaxAttachBytes + 1 - copied));
    const ssize_t n = ::read(in.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::Error::FromErrno(errno, "read", source));
    }
    if (n == 0) break;
    if (int err = base::WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)));
        err != 0) {
      return fail(base::Error::FromErrno(err, "write", dest));
    }
    copied += n;
  }
  if (copied > kMaxAttachBytes)
    return fail(base::Error("file exceeds the 256 MiB attachment limit"));
  // Closed by hand because a late write error can surface here. release() has already left -1, so
  // neither fail nor the destructor closes it again.
  if (::close(out.release()) != 0) return fail(base::Error::FromErrno(errno, "close", dest));
  return base::Ok();
}

// --- the App's operations ------------------------------------------------------------------

void App::SetFileOpener(std::shared_ptr<FileOpener> opener) {
  std::lock_guard lock(mu_);
  opener_ = std::move(opener);
}

// Creates the system opener on first use unless one was set. The caller gets a shared pointer, so
// it can run slow commands without the lock and the opener survives a SetFileOpener meanwhile.
std::shared_ptr<FileOpener> App::fileOpener() {
  std::lock_guard lock(mu_);
  if (!opener_) opener_ = NewSystemFileOpener(clock_ ? *clock_ : base::RealClock());
  return opener_;
}

base::Result<std::string> App::folderRoot(std::string_view expectedRoot) const {
  const SessionLocation location = GetSessionLocation();
  if (location.Remote) return base::Failf("folder browsing is available for local sessions only");
  if (location.Path.empty()) return base::Failf("send a message to create the session folder");
  std::string root = base::Clean(location.Path);
  // An empty expectedRoot skips the comparison. Otherwise it has to equal the cleaned root, the
  // form that FolderListing::Root carries, so a viewer still showing an earlier folder is told to
  // refresh.
  if (!expectedRoot.empty() && expectedRoot != root) {
    return base::Failf("session location changed; refresh the folder viewer");
  }
  return root;
}

base::Result<FolderListing> App::ListSessionFolder(std::string_view root, std::string_view path) {
  auto base = folderRoot(root);
  if (!base) return base::Fail(std::move(base.error()));
  auto resolved = resolveFolderPath(*base, path);
  if (!resolved) return base::Fail(std::move(resolved.error()));
  // The resolved folder, opened below the resolved root: a link inside the folder that names
  // its target absolutely still works, and a link swapped in meanwhile cannot lead out.
  auto realRoot = realPath(*base);
  if (!realRoot)
    return base::Fail(base::Wrap(std::move(realRoot.error()), "session folder unavailable"));
  // Free of links, because both ends are resolved: a link "inlink" to the folder sub becomes
  // "sub", which openBeneath accepts.
  auto inside = base::Rel(*realRoot, *resolved);
  if (!inside) return base::Fail(std::move(inside.error()));
  // O_PATH is enough for a starting point of the walk and needs no read permission on the root.
  Fd rootFd(::open(realRoot->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (rootFd.get() < 0) return base::Fail(base::Error::FromErrno(errno, "open", *realRoot));
  // The path as asked for, used in messages and to join entry names; the folder itself is opened
  // through inside.
  const std::string rel = path.empty() ? std::string(".") : std::string(path);
  auto opened = openBeneath(rootFd.get(), *inside, O_RDONLY | O_DIRECTORY);
  if (!opened) return base::Fail(std::move(opened.error()));
  DIR* dir = ::fdopendir(*opened);
  // On success the stream owns the descriptor and closedir closes it. On failure it is still ours,
  // and errno is saved before close can overwrite it.
  if (dir == nullptr) {
    const int err = errno;
    ::close(*opened);
    return base::Fail(base::Error::FromErrno(err, "open", rel));
  }

  struct raw {
    std::string name;
    bool directory = false;
    // Links are only marked while reading and resolved after the cut, so the costly lookup is
    // limited to entries that are listed.
    bool link = false;
  };
  std::vector<raw> read;
  std::optional<base::Error> failure;
  // Reads up to 2001 entries, the last only to learn that there are more. The kept ones are the
  // first in directory order; sorting comes later and does not choose them.
  while (read.size() <= kMaxFolderEntries) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) failure = base::Error::FromErrno(errno, "readdir", rel);
      break;
    }
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    raw r{.name = std::string(name)};
    unsigned char type = ent->d_type;
    // Some file systems leave the type out. The entry is then looked at without following a link;
    // if that fails too, it is listed as a file.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Only folders and links matter below, so everything else may pass as a regular file.
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    r.directory = type == DT_DIR;
    r.link = type == DT_LNK;
    read.push_back(std::move(r));
  }
  ::closedir(dir);
  if (failure) return base::Fail(std::move(*failure));

  FolderListing listing{
      .Root = *base, .Path = std::string(path), .Entries = {}, .Truncated = false};
  listing.Truncated = read.size() > kMaxFolderEntries;
  if (listing.Truncated) read.resize(kMaxFolderEntries);
  for (auto& r : read) {
    bool directory = r.directory;
    // A link is a folder only when it leads to one inside the conversation's folder.
    if (r.link) {
      // A link that is broken or leads outside stays in the listing, but as a file.
      auto target = resolveFolderPath(*base, base::Join(rel, r.name));
      directory = target && base::DirExists(*target);
    }
    listing.Entries.push_back(FolderEntry{.Name = std::move(r.name), .Directory = directory});
  }
  // Sorted only now, when links to folders are known and can be grouped with the folders.
  std::sort(listing.Entries.begin(), listing.Entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) {
              if (a.Directory != b.Directory) return a.Directory;
              return a.Name < b.Name;
            });
  return listing;
}

base::Status App::OpenSessionFile(std::string_view root, std::string_view path) {
  // Listing accepts an empty root, opening does not: the caller has to say which folder the path
  // was seen in.
  if (root.empty()) return base::Failf("refresh the folder viewer first");
  auto base = folderRoot(root);
  if (!base) return base::Fail(std::move(base.error()));
  auto resolved = resolveFolderPath(*base, path);
  if (!resolved) return base::Fail(std::move(resolved.error()));
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "stat", *resolved));
  }
  // The viewer opens documents; a program in the folder is shown, never started.
  auto opener = fileOpener();
  // The resolved path is handed over, so the opener receives the link's target and the very path
  // whose mode was checked.
  return opensAsProgram(*resolved, st) ? opener->Reveal(*resolved) : opener->Open(*resolved);
}

base::Status App::OpenConversationPath(std::string_view link) {
  // The empty argument skips the comparison of roots, since a chat link carries no root of its
  // own.
  auto root = folderRoot("");
  if (!root) return base::Fail(std::move(root.error()));
  const std::string home = base::HomeDir();
  if (home.empty()) return base::Failf("could not find the home folder");
  auto path = conversationPath(*root, home, link);
  if (!path) return base::Fail(std::move(path.error()));
  // conversationPath returns only a path, while opensAsProgram needs the mode as well.
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0)
    return base::Fail(base::Error::FromErrno(errno, "stat", *path));
  auto opener = fileOpener();
  auto st2 = opensAsProgram(*path, st) ? opener->Reveal(*path) : opener->Open(*path);
  if (!st2) return base::Fail(base::Wrapf(std::move(st2.error()), "could not open {}", *path));
  return base::Ok();
}

// Notes the conversation under the lock, copies without it, then takes the lock again to see that
// the conversation is still the same. Either all paths are returned or the copies are removed.
base::Result<std::vector<std::string>> App::AttachDroppedFiles(
    const std::vector<std::string>& paths) {
  if (paths.empty()) return std::vector<std::string>{};
  std::string id, dir;
  bool sandboxed = false;
  {
    std::lock_guard lock(mu_);
    if (transitioning_ || remoteConn_ || !sess_) return base::Failf("{}", kAttachRefusal);
    id = sess_->ID;
    dir = sess_->Directory;
    sandboxed = sess_->Sandbox.has_value();
  }
  // Outside a sandbox the prompt names the files where they are.
  if (!sandboxed) return paths;
  if (paths.size() > kMaxAttachFiles) return base::Failf("attach at most 32 files at once");
  // The conversation's folder need not exist yet.
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Fail(std::move(st.error()));
  Fd dirFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return base::Fail(base::Error::FromErrno(errno, "open", dir));
  // Each drop gets a folder of its own. mkdirat fails if the name exists, so files of an earlier
  // drop are never mixed in or removed by rollback.
  const std::string folder = "attachments-" + randomBase32(26);
  if (::mkdirat(dirFd.get(), folder.c_str(), 0700) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "mkdir", base::Join(dir, folder)));
  }

  std::vector<std::string> copies;
  // Files go first, because AT_REMOVEDIR only removes an empty folder. The copy that failed is not
  // in the list; copyDroppedFile has already removed it.
  auto rollback = [&] {
    for (const auto& rel : copies) ::unlinkat(dirFd.get(), rel.c_str(), 0);
    ::unlinkat(dirFd.get(), folder.c_str(), AT_REMOVEDIR);
  };
  std::vector<std::string> out;
  for (size_t i = 0; i < paths.size(); ++i) {
    // The number keeps equal names apart: /x/a.txt and /y/a.txt become 1-a.txt and 2-a.txt.
    const std::string name = fmt::format("{}-{}", i + 1, base::Base(paths[i]));
    const std::string rel = folder + "/" + name;
    if (auto st = copyDroppedFile(dirFd.get(), rel, paths[i]); !st) {
      rollback();
      return base::Fail(base::Wrapf(std::move(st.error()), "attach {}", base::Base(paths[i])));
    }
    copies.push_back(rel);
    out.push_back(base::Join(dir, folder, name));
  }
  {
    std::lock_guard lock(mu_);
    // The ID is compared because another conversation may have become current during the copying;
    // its prompt must not name files in this one's folder.
    if (!sess_ || sess_->ID != id || transitioning_) {
      rollback();
      return base::Failf("{}", kAttachChangedRefusal);
    }
  }
  return out;
}

// Copies the conversation under the lock, renders it without the lock and writes a new file into
// its folder. The returned path is absolute.
base::Result<std::string> App::ExportSession(std::string_view format) {
  const std::string name(base::TrimSpace(format));
  std::string ext;
  if (name.empty() || name == "md" || name == "markdown") {
    ext = "md";
  } else if (name == "html" || name == "json") {
    ext = name;
  } else {
    return base::Failf("unknown format {}; use markdown, json, or html", base::Quote(name));
  }

  session::Session record;
  std::vector<provider::Message> messages;
  {
    std::lock_guard lock(mu_);
    if (!sess_ || transitioning_ || remoteConn_) return base::Failf("{}", kExportRefusal);
    record = *sess_;
    // While an agent session exists its messages are exported, otherwise the ones held in the
    // session record.
    messages = agentSession_ ? detail::Front(agentSession_)->Messages() : sess_->Messages;
  }
  record.Messages = session::DisplayMessages(store_, record.ID, messages);
  const auto bundle = session::BuildExportBundle(store_, record);
  std::string text;
  if (ext == "md") {
    text = bundle.Markdown();
  } else if (ext == "html") {
    text = bundle.HTML();
  } else {
    auto json = bundle.JSON();
    if (!json) return base::Fail(std::move(json.error()));
    text = std::move(*json);
  }

  if (record.Directory.empty()) return base::Failf("export requires a conversation directory");
  auto folder = base::Abs(record.Directory);
  if (!folder) return base::Fail(std::move(folder.error()));
  auto failed = [](base::Error err) {
    return base::Fail(base::Wrap(std::move(err), "export failed"));
  };
  std::string path;
  int fd = -1;
  // Each try draws a new number for the name. Only a name already taken leads to another try, and
  // after 101 of them the error is returned.
  for (int attempt = 0; fd < 0; ++attempt) {
    uint32_t n = 0;
    const std::string bytes = base::RandomBytes(sizeof n);
    // Joins the four bytes with the first one highest: 1, 2, 3, 4 give 16909060.
    for (unsigned char b : bytes) n = (n << 8) | b;
    path = base::Join(*folder, fmt::format("session-{}-{}.{}", record.ID, n, ext));
    // O_EXCL never overwrites an existing file or writes through a link, and mode 0600 keeps the
    // conversation private to the user.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) {
      return failed(base::Error::FromErrno(errno, "open", path));
    }
  }
  if (int err = base::WriteAll(fd, text); err != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return failed(base::Error::FromErrno(err, "write", path));
  }
  // A failed close may mean lost data, so the file is removed and no path returned. errno is saved
  // before unlink can change it.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return failed(base::Error::FromErrno(err, "close", path));
  }
  return path;
}

}  // namespace lumect::desktop
