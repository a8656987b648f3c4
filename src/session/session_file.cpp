// Reading and writing one session file without holding it twice, the process's remembered
// metadata of the files it wrote, and the lock a process holds on a session it writes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <istream>
#include <mutex>
#include <streambuf>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "session/session.h"

namespace lumect::session {

namespace {

// The parser's own depth limit, which the whole-text path reports.
constexpr int kMaxDepth = 1000;
constexpr size_t kBufferBytes = 1 << 20;

// A descriptor read through a buffer, for the parser.
class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd), buf_(kBufferBytes) {}
  bool Failed() const { return failed_; }

 protected:
  int_type underflow() override {
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data(), buf_.size());
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      failed_ = n < 0;
      return traits_type::eof();
    }
    setg(buf_.data(), buf_.data(), buf_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  std::vector<char> buf_;
  bool failed_ = false;
};

// Thrown from the parser's callback when the file needs the whole-text path.
struct NeedsWholeText {};

bool IsMetadataKey(std::string_view key) {
  return base::AsciiEqualFold(key, "title") || base::AsciiEqualFold(key, "archived_at") ||
         base::AsciiEqualFold(key, "metadata_updated_at");
}

// Decodes the file on fd as it is read. The messages under the top-level "messages" list are
// decoded one at a time and dropped from the tree at once; with metadataOnly every other
// top-level value than the metadata is skipped. False when the file must take the whole-text
// path instead (anything the parser would not take as it stands, or that decodes with an error,
// which that path reports in its own words).
bool StreamDecode(int fd, Session& out, bool metadataOnly) {
  using Event = base::Json::parse_event_t;
  FdBuf buf(fd);
  std::istream in(&buf);
  std::vector<provider::Message> messages;
  std::string key;
  bool sawMessages = false;
  bool inMessages = false;
  auto onEvent = [&](int depth, Event event, base::Json& parsed) -> bool {
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        if (depth + 1 >= kMaxDepth) throw NeedsWholeText{};
        if (inMessages && depth == 2 && event == Event::array_start) throw NeedsWholeText{};
        if (depth == 1 && event == Event::array_start && key == "messages" && !metadataOnly) {
          inMessages = true;
        }
        return true;
      case Event::key:
        if (depth != 1) return true;
        key = parsed.get<std::string>();
        if (metadataOnly) return IsMetadataKey(key);
        // The decoder matches keys ignoring case when no exact one is there; leave such files,
        // and a repeated list, to it.
        if (base::AsciiEqualFold(key, "messages")) {
          if (key != "messages" || sawMessages) throw NeedsWholeText{};
          sawMessages = true;
        }
        return true;
      case Event::object_end:
        if (inMessages && depth == 2) {
          // The content, most of a message, is moved rather than copied: the decoder takes the
          // exact key before any other spelling, and a string decodes as itself.
          std::string content;
          bool movedContent = false;
          if (parsed.is_object()) {
            auto& fields = parsed.get_ref<base::Json::object_t&>();
            if (auto it = fields.find("Content"); it != fields.end() && it->second.is_string()) {
              content = std::move(it->second.get_ref<std::string&>());
              it->second.get_ref<std::string&>().clear();
              movedContent = true;
            }
          }
          provider::Message m;
          if (!base::FromJson(parsed, m)) throw NeedsWholeText{};
          if (movedContent) m.Content = std::move(content);
          messages.push_back(std::move(m));
          return false;
        }
        return true;
      case Event::array_end:
        if (depth == 1) inMessages = false;
        return true;
      case Event::value:
        if (inMessages && depth == 2) throw NeedsWholeText{};
        return true;
    }
    return true;
  };
  base::Json doc;
  try {
    doc = base::Json::parse(in, onEvent, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const NeedsWholeText&) {
    return false;
  } catch (const std::exception&) {
    return false;
  }
  if (buf.Failed()) return false;
  Session s;
  if (!base::FromJson(doc, s)) return false;
  if (!metadataOnly) s.Messages = std::move(messages);
  out = std::move(s);
  return true;
}

// What tells one version of a file from another: a save renames a new file into place.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;

  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

struct Remembered {
  FileIdentity id;
  std::string title;
  std::optional<base::Time> archivedAt;
  std::optional<base::Time> metadataUpdatedAt;
};

// The metadata of the session files this process last read or wrote, by path. Bounded: a
// process that lists thousands of sessions forgets and reads again.
struct MetadataMemory {
  std::mutex mu;
  std::unordered_map<std::string, Remembered> byPath;

  static MetadataMemory& Get() {
    static MetadataMemory m;
    return m;
  }
  void Remember(const std::string& path, const FileIdentity& id, const Session& s) {
    std::lock_guard lock(mu);
    if (byPath.size() >= 512 && !byPath.contains(path)) byPath.clear();
    byPath[path] = Remembered{id, s.Title, s.ArchivedAt, s.MetadataUpdatedAt};
  }
  std::optional<Remembered> Find(const std::string& path, const FileIdentity& id) {
    std::lock_guard lock(mu);
    auto it = byPath.find(path);
    if (it == byPath.end() || !(it->second.id == id)) return std::nullopt;
    return it->second;
  }
  void Forget(const std::string& path) {
    std::lock_guard lock(mu);
    byPath.erase(path);
  }
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Close() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_;
};

// Follows a session file's parse without building anything, up to the first user message. The
// keys looked at are the exact ones the decoder takes first.
class CleanupPeek : public base::Json::json_sax_t {
 public:
  bool Kept() const { return userMessage_ && provider_ && *provider_ != "stub"; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool string(string_t& v) override {
    if (depth_ == 1 && key_ == "provider") provider_ = v;
    if (depth_ == 3 && inMessages_ && key_ == "Role" && v == "user") userMessage_ = true;
    // Stopping the parse here is what makes the peek cheap: the rest is never read.
    return !Kept();
  }
  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1 || depth_ == 3) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool open(bool array) {
    ++depth_;
    if (depth_ == 2) inMessages_ = array && key_ == "messages";
    key_.clear();
    return depth_ < kMaxDepth;
  }
  bool close() {
    if (depth_ == 2) inMessages_ = false;
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::string key_;
  bool inMessages_ = false;
  bool userMessage_ = false;
  std::optional<std::string> provider_;
};

// Reads the file on fd (open on path) as LoadPath does; metadataOnly skips the messages.
base::Result<Session> ReadOpenFile(int fd, const std::string& path, bool metadataOnly,
                                   bool* parseError) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    Session s;
    if (StreamDecode(fd, s, metadataOnly)) {
      MetadataMemory::Get().Remember(path, IdentityOf(st), s);
      return s;
    }
    if (::lseek(fd, 0, SEEK_SET) != 0)
      return base::Fail(base::Error::FromErrno(errno, "seek", path));
  }
  auto data = base::ReadAll(fd, path);
  if (!data) return base::Fail(std::move(data.error()));
  Session s;
  if (auto decoded = DecodeSession(*data, s); !decoded) {
    if (parseError) *parseError = true;
    return base::Fail(std::move(decoded.error()));
  }
  if (S_ISREG(st.st_mode)) MetadataMemory::Get().Remember(path, IdentityOf(st), s);
  return s;
}

}  // namespace

namespace detail {

base::Result<Session> LoadPath(const std::string& path, bool* parseError) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  return ReadOpenFile(fd.get(), path, false, parseError);
}

bool SurelyKeptByCleanup(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  FdBuf buf(fd.get());
  std::istream in(&buf);
  CleanupPeek peek;
  try {
    (void)base::Json::sax_parse(in, &peek);
  } catch (const std::exception&) {
    return false;
  }
  return peek.Kept();
}

std::optional<Session> DiskMetadata(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (auto known = MetadataMemory::Get().Find(path, IdentityOf(st))) {
    Session s;
    s.Title = known->title;
    s.ArchivedAt = known->archivedAt;
    s.MetadataUpdatedAt = known->metadataUpdatedAt;
    return s;
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  auto s = ReadOpenFile(fd.get(), path, true, nullptr);
  if (!s) return std::nullopt;
  return std::move(*s);
}

bool FileUnchanged(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && MetadataMemory::Get().Find(path, IdentityOf(st));
}

void ForgetFile(const std::string& path) {
  MetadataMemory::Get().Forget(path);
}

base::Status WriteSessionFile(const std::string& path, const Session& s, bool durable) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
    return base::Fail(base::Error::FromErrno(EISDIR, "write", path));
  }
  const std::string dir = base::Dir(path);
  const std::string name = base::Base(path);
  // Named as every atomic writer names its temporary files, so a kill's leftover is swept.
  auto temp = base::CreateTempFile(dir + "/." + name.substr(0, 200) + ".tmp-");
  if (!temp) return base::Fail(std::move(temp.error()));
  const std::string tmp = temp->path;
  Fd fd(temp->fd);
  // Holds the temporary file's lock past the close below until the rename is done.
  Fd lock(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  auto fail = [&](base::Error err) {
    fd.Close();
    ::unlink(tmp.c_str());
    return base::Fail(std::move(err));
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail(base::Error::FromErrno(errno, "chmod", path));

  std::string buf;
  buf.reserve(kBufferBytes);
  int writeErr = 0;
  auto flush = [&] {
    if (writeErr == 0 && !buf.empty()) writeErr = base::WriteAll(fd.get(), buf);
    buf.clear();
  };
  auto encoded = EncodeSessionTo(s, [&](std::string_view piece) {
    if (writeErr != 0) return;
    if (buf.size() + piece.size() > kBufferBytes) flush();
    if (piece.size() >= kBufferBytes) {
      writeErr = base::WriteAll(fd.get(), piece);
    } else {
      buf.append(piece);
    }
  });
  if (!encoded) return fail(base::Wrap(encoded.error(), "marshaling session"));
  flush();
  if (writeErr != 0) return fail(base::Error::FromErrno(writeErr, "write", path));
  if (durable && ::fsync(fd.get()) != 0) {
    return fail(base::Error::FromErrno(errno, "sync", path));
  }
  struct stat written {};
  const bool known = ::fstat(fd.get(), &written) == 0;
  if (int err = fd.Close()) return fail(base::Error::FromErrno(err, "close", path));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::Error::FromErrno(err, "rename", path));
  }
  if (known) {
    MetadataMemory::Get().Remember(path, IdentityOf(written), s);
  } else {
    MetadataMemory::Get().Forget(path);
  }
  return base::Ok();
}

}  // namespace detail

// ---- the session lock ----

SessionLock::SessionLock(SessionLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

SessionLock& SessionLock::operator=(SessionLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

void SessionLock::Release() {
  if (fd_ < 0) return;
  // Removed while still held: whoever opened this file in the meantime finds it gone once it
  // gets the lock, and opens the next one.
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

std::string Store::LockPathWithSuffix(std::string_view id, std::string_view suffix) const {
  return base::Join(dir_, detail::SanitizeID(id) + std::string(suffix) + ".lock");
}

namespace {

// The process id a holder wrote into its lock file. A holder writes it right after it got the
// lock, so an empty file is read again for a moment.
pid_t HolderPid(int fd) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0) return static_cast<pid_t>(std::atol(buf));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

}  // namespace

base::Result<SessionLock> Store::Lock(std::string_view id, std::string_view suffix) const {
  if (auto st = base::MkdirAll(dir_, 0755); !st) {
    return base::Fail(base::Wrap(st.error(), "creating session dir"));
  }
  const std::string path = LockPathWithSuffix(id, suffix);
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      return base::Fail(
          base::Wrapf(base::Error::FromErrno(errno, "open", path), "locking session {}", id));
    }
    SessionLock lock;
    lock.fd_ = fd;
    lock.path_ = path;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      if (err == EWOULDBLOCK) {
        pid_t holder = HolderPid(fd);
        lock.fd_ = -1;
        ::close(fd);
        if (holder > 0) {
          return base::Failf("session {} is in use by another lumect (pid {})", id, holder);
        }
        return base::Failf("session {} is in use by another lumect", id);
      }
      // A file system without such locks: the session is written all the same.
      if (err != ENOLCK && err != EOPNOTSUPP && err != ENOSYS && err != EINVAL) {
        lock.fd_ = -1;
        ::close(fd);
        return base::Fail(
            base::Wrapf(base::Error::FromErrno(err, "lock", path), "locking session {}", id));
      }
    }
    // The holder before us may have removed the file between our open and our lock.
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
      lock.fd_ = -1;
      ::close(fd);
      continue;
    }
    std::string pid = fmt::format("{}\n", ::getpid());
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
      // The pid only names the holder in a refusal; the lock itself holds.
    }
    return lock;
  }
}

}  // namespace lumect::session
