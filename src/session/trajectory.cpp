/*
 * Turns a folder of saved session files into Trajectory rows, newest first. FolderLoader::List
 * calls ListAll, whose worker threads read each file and pass its text to SkimSessionFile, which
 * checks the whole JSON but builds only the small members. With a ListingCache, a file whose stamp
 * is unchanged gives its earlier row without being read. One listing at a time runs on a cache,
 * and callers that arrive meanwhile can share the result of a later one. Archived rows are dropped
 * and the Resumable flag is set last, on each caller's own copy.
 */
#include "session/trajectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_set>

#include "base/json.h"
#include "base/on_exit.h"
#include "base/path.h"
#include "base/strings.h"

namespace lumect::session {

namespace {

// Wider than the whitespace between JSON tokens, which SkipWs limits to four characters: this set
// is for message text and also has \v and \f.
constexpr std::string_view kSpace = " \t\n\r\v\f";

// The result is a view into s, so the caller must keep that text alive. Text made only of
// whitespace gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Expects text already trimmed at the front, otherwise the first line could be blank. Without a
// newline, find gives npos and substr takes the whole text.
std::string FirstLine(std::string_view trimmed) {
  return std::string(trimmed.substr(0, trimmed.find('\n')));
}

// A validating JSON scanner that skips values without building them. It accepts exactly what the
// full parser accepts, except that it does not look inside string bytes beyond escapes and
// control characters (the full parser replaces invalid UTF-8 rather than failing).
class Skimmer {
 public:
  // The scanner keeps pointers into the caller's text and copies nothing, so the text must outlive
  // it and the views taken from it. No terminating zero is needed, since reads are checked against
  // end.
  Skimmer(const char* p, const char* end) : p_(p), end_(end) {}

  const char* Pos() const { return p_; }
  bool AtEnd() const { return p_ == end_; }
  // Gives '\0' at the end, which matches none of the characters the callers test for, so they need
  // no separate check for the end.
  char Peek() const { return p_ < end_ ? *p_ : '\0'; }

  void SkipWs() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // Moves only on a match, so callers can use it both as a test and as a step.
  bool Consume(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // At '"': skips the string; sets hasEscape when it holds a backslash.
  bool SkipString(bool* hasEscape = nullptr) {
    if (!Consume('"')) return false;
    // Marks the bytes that end a plain run: control characters below 0x20, the quote and the
    // backslash. Built once, on first use.
    static const auto special = [] {
      std::array<bool, 256> t{};
      for (int i = 0; i < 0x20; ++i) t[i] = true;
      t['"'] = true;
      t['\\'] = true;
      return t;
    }();
    for (;;) {
      // Long texts are crossed eight bytes at a time while eight remain. A block with a marked
      // byte is not skipped; the byte loop below finds the exact place, and it also handles the
      // last few bytes.
      while (p_ + 8 <= end_) {
        if (special[static_cast<unsigned char>(p_[0])] ||
            special[static_cast<unsigned char>(p_[1])] ||
            special[static_cast<unsigned char>(p_[2])] ||
            special[static_cast<unsigned char>(p_[3])] ||
            special[static_cast<unsigned char>(p_[4])] ||
            special[static_cast<unsigned char>(p_[5])] ||
            special[static_cast<unsigned char>(p_[6])] ||
            special[static_cast<unsigned char>(p_[7])]) {
          break;
        }
        p_ += 8;
      }
      while (p_ < end_ && !special[static_cast<unsigned char>(*p_)]) ++p_;
      // The text ended before the closing quote.
      if (p_ >= end_) return false;
      char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') return false;  // a raw control character
      if (hasEscape) *hasEscape = true;
      if (p_ >= end_) return false;
      c = *p_++;
      switch (c) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u':
          for (int i = 0; i < 4; ++i) {
            if (p_ >= end_ || !std::isxdigit(static_cast<unsigned char>(*p_))) return false;
            ++p_;
          }
          break;
        default:
          return false;
      }
    }
  }

  // Skips one value of any type after leading whitespace. On failure the position is left wherever
  // the error was found, so callers give up on the whole text.
  bool SkipValue(int depth = 0) {
    // Each nested object or array is one more recursive call, so the limit makes very deep nesting
    // fail before it can use up the stack.
    if (depth > 1000) return false;
    SkipWs();
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"':
        return SkipString();
      case '{': {
        ++p_;
        SkipWs();
        // The empty object is settled before the loop. Inside it a key must follow each comma, so
        // {"a":1,} is refused.
        if (Consume('}')) return true;
        for (;;) {
          SkipWs();
          if (!SkipString()) return false;
          SkipWs();
          if (!Consume(':')) return false;
          if (!SkipValue(depth + 1)) return false;
          SkipWs();
          if (Consume('}')) return true;
          if (!Consume(',')) return false;
        }
      }
      case '[': {
        ++p_;
        SkipWs();
        if (Consume(']')) return true;
        for (;;) {
          if (!SkipValue(depth + 1)) return false;
          SkipWs();
          if (Consume(']')) return true;
          if (!Consume(',')) return false;
        }
      }
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return SkipNumber();
    }
  }

 private:
  // The length is compared first so that memcmp does not read past the end. What follows the word
  // is left to the caller: "truex" passes here and fails at the x, where a comma or closing
  // bracket is due.
  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }
  bool Digits() {
    const char* s = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > s;
  }
  // For "01" this takes the 0 and succeeds with the position on the 1, and the caller then fails
  // because it expects a comma or a closing bracket. "1." and "1e" fail here, since a digit must
  // follow.
  bool SkipNumber() {
    Consume('-');
    if (Consume('0')) {
      // no leading zeros
    } else if (!Digits()) {
      return false;
    }
    if (Consume('.') && !Digits()) return false;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (!Consume('+')) Consume('-');
      if (!Digits()) return false;
    }
    return true;
  }

  const char* p_;
  const char* end_;
};

// The text of a JSON string token.
std::optional<std::string> StringValue(std::string_view token, bool hasEscape) {
  // Plain ASCII without escapes only needs its quotes cut off: "abc" is a token of five bytes, and
  // substr(1, 3) gives the text. Anything else goes through the full parser, so that escapes and
  // invalid UTF-8 come out as they would there.
  if (!hasEscape) {
    bool ascii = std::all_of(token.begin(), token.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return std::string(token.substr(1, token.size() - 2));
  }
  auto v = base::Parse(token);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// What a row needs from the messages: how many there are, and the first line of the first user
// message that is not blank, or an empty string if there is none.
struct MessagesSummary {
  int64_t count = 0;
  std::string firstUser;
};

// The message keys whose JSON type the full decoder checks, with the first byte a value of the
// right type may start with ('n' for null is always fine).
bool MessageValueTypeOk(std::string_view key, char first) {
  // Only the first byte is judged here. Skipping the value afterwards confirms that it really is
  // null, or a complete value of its type.
  if (first == 'n') return true;
  auto is = [&](std::string_view name) { return base::AsciiEqualFold(key, name); };
  if (is("ResponseMetrics") || is("Compaction")) return first == '{';
  if (is("CodexReasoning") || is("Parts") || is("ToolCalls")) return first == '[';
  if (is("Role") || is("Content") || is("ToolCallID")) return first == '"';
  return true;
}

// Reads the messages array, or null in its place, without building the messages. It still checks
// each one to the end after the first user text is found, because the count and the validity of
// the file depend on all of them.
bool SkimMessages(Skimmer& s, MessagesSummary& out) {
  s.SkipWs();
  if (s.Peek() == 'n') return s.SkipValue();
  if (!s.Consume('[')) return false;
  s.SkipWs();
  if (s.Consume(']')) return true;
  bool found = false;
  for (;;) {
    s.SkipWs();
    // Null elements are counted too, though they offer no role or text.
    ++out.count;
    if (s.Peek() == 'n') {
      if (!s.SkipValue()) return false;
    } else {
      if (!s.Consume('{')) return false;
      // Views of the raw tokens, decoded only once the object is closed, because Content may come
      // before Role.
      std::string_view role, content;
      bool roleEsc = false, contentEsc = false, roleExact = false, contentExact = false;
      s.SkipWs();
      if (!s.Consume('}')) {
        for (;;) {
          s.SkipWs();
          const char* k = s.Pos();
          bool keyEsc = false;
          if (!s.SkipString(&keyEsc)) return false;
          std::string key;
          if (keyEsc) {
            auto decoded = StringValue(std::string_view(k, s.Pos() - k), true);
            if (!decoded) return false;
            key = *decoded;
          } else {
            // Drops the quotes: "Role" takes six bytes as a token, so four are copied from k + 1.
            key.assign(k + 1, s.Pos() - k - 2);
          }
          s.SkipWs();
          if (!s.Consume(':')) return false;
          s.SkipWs();
          if (!MessageValueTypeOk(key, s.Peek())) return false;
          const char* v = s.Pos();
          bool esc = false;
          bool isString = s.Peek() == '"';
          if (isString ? !s.SkipString(&esc) : !s.SkipValue()) return false;
          std::string_view token(v, s.Pos() - v);
          // Exact key first, then any case, as the decoder matches.
          if (isString && (key == "Role" || (!roleExact && base::AsciiEqualFold(key, "Role")))) {
            role = token, roleEsc = esc, roleExact = roleExact || key == "Role";
          } else if (isString && (key == "Content" ||
                                  (!contentExact && base::AsciiEqualFold(key, "Content")))) {
            content = token, contentEsc = esc, contentExact = contentExact || key == "Content";
          }
          s.SkipWs();
          if (s.Consume('}')) break;
          if (!s.Consume(',')) return false;
        }
      }
      // An empty view means that no string was given for the role; the token of an empty string
      // still holds its two quotes. The content, often long, is decoded only for a user message,
      // and only until one with visible text is found.
      if (!found && !role.empty()) {
        auto r = StringValue(role, roleEsc);
        if (!r) return false;
        if (*r == "user" && !content.empty()) {
          auto c = StringValue(content, contentEsc);
          if (!c) return false;
          std::string_view t = TrimSpace(*c);
          if (!t.empty()) {
            out.firstUser = FirstLine(t);
            found = true;
          }
        }
      }
    }
    s.SkipWs();
    if (s.Consume(']')) return true;
    if (!s.Consume(',')) return false;
  }
}

// Reads the whole file name of the folder dir into buf (reused between files); st is the opened
// file's status.
bool ReadInto(int dir, const std::string& name, std::string& buf, struct stat& st) {
  // Opened relative to the folder's descriptor, so the lookup stays in the folder that was listed
  // even if its path is renamed meanwhile.
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The status is taken from the open descriptor and before reading, so it belongs to the file
  // actually read, and a write made later shows up as a changed stamp.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // A file of 100 bytes gets 101: the first read returns 100, and the next finds the end in the
  // spare byte without enlarging the buffer. The size is at least 1, so the doubling below does
  // not start from zero.
  size_t want = static_cast<size_t>(st.st_size) + 1;  // one more, to notice growth
  buf.resize(want);
  size_t got = 0;
  for (;;) {
    if (got == buf.size()) buf.resize(buf.size() * 2);
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Cuts off the unused tail, including bytes left over from an earlier, longer file.
  buf.resize(got);
  return true;
}

// The cast comes before the multiplication so that the product is computed in 64 bits whatever the
// width of time_t.
int64_t Nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

namespace detail {

// Gives the row for one file, or nothing if the text is malformed, does not decode as a session or
// has an empty ID. All members except messages and items are parsed one by one into a small
// object, which then goes through the ordinary session decoder.
std::optional<Trajectory> SkimSessionFile(std::string_view text, bool resumable) {
  Skimmer s(text.data(), text.data() + text.size());
  s.SkipWs();
  if (!s.Consume('{')) return std::nullopt;  // null or another type names no session
  base::Json small = base::Json::object();
  MessagesSummary messages;
  s.SkipWs();
  if (!s.Consume('}')) {
    for (;;) {
      s.SkipWs();
      const char* k = s.Pos();
      bool keyEsc = false;
      if (!s.SkipString(&keyEsc)) return std::nullopt;
      auto key = StringValue(std::string_view(k, s.Pos() - k), keyEsc);
      if (!key) return std::nullopt;
      s.SkipWs();
      if (!s.Consume(':')) return std::nullopt;
      if (base::AsciiEqualFold(*key, "messages")) {
        // A repeated messages key starts afresh, so the last one wins, as it does for the other
        // members through the assignment below.
        messages = {};
        if (!SkimMessages(s, messages)) return std::nullopt;
      } else {
        s.SkipWs();
        const char* v = s.Pos();
        if (!s.SkipValue()) return std::nullopt;
        // Transcript items are opaque and may be large: checked above, never built.
        if (!base::AsciiEqualFold(*key, "items")) {
          auto value = base::Parse(std::string_view(v, s.Pos() - v));
          if (!value) return std::nullopt;
          small[*key] = std::move(*value);
        }
      }
      s.SkipWs();
      if (s.Consume('}')) break;
      if (!s.Consume(',')) return std::nullopt;
    }
  }
  s.SkipWs();
  // Anything but whitespace after the closing brace makes the file invalid.
  if (!s.AtEnd()) return std::nullopt;
  Session session;
  if (!base::FromJson(small, session)) return std::nullopt;
  if (session.ID.empty()) return std::nullopt;
  Trajectory row = FromSession(session, resumable);
  // The decoded session was given no messages, so FromSession counted none and found no user text.
  // Both fields come from the skimmed summary.
  row.MessageCount = messages.count;
  row.FirstUserMessage = std::move(messages.firstUser);
  return row;
}

}  // namespace detail

// Makes the row from a session held in memory. Its choice of first user message must agree with
// SkimMessages, or the same session would show different rows: blank texts are passed over, and
// "\n Fix it\nnow" gives "Fix it".
Trajectory FromSession(const Session& s, bool resumable) {
  Trajectory t;
  t.ID = s.ID;
  t.Title = s.Title;
  t.ArchivedAt = s.ArchivedAt;
  t.Summary = s.Summary;
  t.UpdatedAt = s.UpdatedAt;
  t.Directory = s.Directory;
  t.Model = s.Model;
  t.Provider = s.Provider;
  t.MessageCount = static_cast<int64_t>(s.Messages.size());
  t.TotalCostUSD = s.TotalCostUSD;
  t.CompactionCount = s.CompactionCount;
  for (const auto& m : s.Messages) {
    if (m.Role != provider::kRoleUser) continue;
    std::string_view trimmed = TrimSpace(m.Content);
    if (trimmed.empty()) continue;
    t.FirstUserMessage = FirstLine(trimmed);
    break;
  }
  t.Resumable = resumable;
  return t;
}

// Gives the one cache for a folder, created on first use; paths that base::Clean makes equal share
// it. The reference stays valid because entries are never removed and each cache sits behind its
// own pointer, which growth of the map does not move. The lock here covers the map only, not the
// cache returned.
ListingCache& FolderListingCache(const std::string& dir) {
  static std::mutex mu;
  // Never destroyed: a listing may still run on another thread during exit.
  static auto* caches = new std::unordered_map<std::string, std::unique_ptr<ListingCache>>();
  std::lock_guard lock(mu);
  auto& c = (*caches)[base::Clean(dir)];
  if (!c) c = std::make_unique<ListingCache>();
  return *c;
}

size_t ListingCache::Size() const {
  std::unique_lock lock(mu_);
  // The running listing changes the entries: count them between listings.
  while (running_) done_.wait(lock);
  return entries_.size();
}

// Without a cache, each call lists the folder itself. With one, a caller either runs the listing
// or waits for one that began after its call. If listing 4 is running, a new caller needs number 5
// or later, since 4 may already have read a file that changed since. One waiter then runs 5, and
// the others with the same suffix take its rows.
base::Result<std::vector<Trajectory>> FolderLoader::List() const {
  base::Result<std::vector<Trajectory>> all = std::vector<Trajectory>{};
  if (!Cache) {
    all = ListAll(nullptr);
  } else {
    ListingCache& c = *Cache;
    std::unique_lock lock(c.mu_);
    // Any listing numbered from here on starts after this call: its rows are fresh enough.
    const uint64_t fresh = c.started_ + 1;
    ++c.waiting_;
    for (;;) {
      // The suffix decides which files are read, so a result for another suffix is of no use
      // however fresh it is. A failed listing is shared in the same way as a successful one.
      if (c.last_ && c.last_->number >= fresh && c.last_->suffix == Suffix) {
        all = c.last_->rows;
        --c.waiting_;
        break;
      }
      if (!c.running_) {
        // The runner no longer counts as waiting, so after its listing waiting_ tells whether
        // anybody else might want the rows.
        --c.waiting_;
        c.running_ = true;
        const uint64_t number = ++c.started_;
        // The lock is released for the disk work so that others can queue up. running_ keeps them
        // away from the entries, which ListAll uses without the lock.
        lock.unlock();
        auto rows = ListAll(&c);
        lock.lock();
        c.running_ = false;
        if (c.waiting_ > 0) {
          c.last_ = std::make_shared<const ListingCache::Run>(
              ListingCache::Run{.number = number, .suffix = Suffix, .rows = rows});
        } else {
          // Nobody is waiting, and later callers will need a higher number, so the rows are not
          // kept.
          c.last_.reset();
        }
        all = std::move(rows);
        // All must wake: waiters may want different suffixes, and Size waits on the same
        // condition.
        c.done_.notify_all();
        break;
      }
      c.done_.wait(lock);
    }
  }
  if (!all) return all;
  std::vector<Trajectory> rows;
  rows.reserve(all->size());
  for (auto& r : *all) {
    if (!IncludeArchived && r.ArchivedAt) continue;
    rows.push_back(std::move(r));
    // A cached row still has the flag of the loader that first read it, so it is set anew for this
    // one.
    rows.back().Resumable = Resumable;
  }
  return rows;
}

// Reads the folder and returns all rows, archived ones included. With a cache, the caller must
// have set running_, because the entries are used here without the lock. Files that cannot be read
// or hold no session are left out without an error; only failing to open the folder is one.
base::Result<std::vector<Trajectory>> FolderLoader::ListAll(ListingCache* cache) const {
  using Stamp = ListingCache::Stamp;
  using Entry = ListingCache::Entry;
  const auto stampOf = [](const struct stat& st) {
    return Stamp{.dev = st.st_dev,
                 .ino = st.st_ino,
                 .size = st.st_size,
                 .mtimeNs = Nanos(st.st_mtim),
                 .ctimeNs = Nanos(st.st_ctim)};
  };
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A file changed later than this may change again within the resolution of its timestamps and
  // keep the same stamp, so its row is not cached yet. The clock is read before any file, which
  // keeps the limit on the early side.
  const int64_t settled = Nanos(now) - (cache ? cache->settle_.count() : 0);

  std::vector<Trajectory> rows;
  DIR* d = ::opendir(Dir.c_str());
  if (d == nullptr) {
    // A folder that does not exist yet simply has no sessions, and rows remembered from an earlier
    // one are dropped.
    if (errno == ENOENT) {
      if (cache) cache->entries_.clear();
      return rows;
    }
    return base::Fail(base::Error::FromErrno(errno, "open", Dir));
  }
  base::OnExit closeDir([d] { ::closedir(d); });
  // This descriptor belongs to d and is closed with it, so it must not be closed separately.
  const int dfd = ::dirfd(d);
  std::vector<std::string> names;
  size_t candidates = 0;  // files of any suffix, for bounding the cache
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
    if (e->d_type == DT_DIR) continue;  // other types are checked when opened
    // Counted before the suffix test because one cache serves loaders of different suffixes, and
    // its size must be judged against all of their files.
    ++candidates;
    if (Suffix && !detail::SessionIDFromFilename(name, *Suffix)) continue;
    names.emplace_back(name);
  }

  // One slot for each name, written only by the worker that drew its index, so the slots need no
  // lock.
  std::vector<std::optional<Trajectory>> found(names.size());
  // Per file, for the cache: what was read, and whether it was read at all.
  std::vector<std::optional<Entry>> fresh(cache ? names.size() : 0);
  // Bytes and not vector<bool>, whose packed bits would make workers on neighbouring files write
  // to the same memory.
  std::vector<char> reread(cache ? names.size() : 0);
  const bool lookUp = cache && !cache->entries_.empty();
  std::atomic<size_t> next{0};
  auto work = [&] {
    std::string buf;
    for (size_t i = next++; i < names.size(); i = next++) {
      struct stat st {};
      const Entry* known = nullptr;
      // Follows symbolic links, as opening the file does, so both stamps describe the same target.
      if (lookUp && ::fstatat(dfd, names[i].c_str(), &st, 0) == 0) {
        // Only the workers read the map while the listing runs; it changes after they end.
        auto it = cache->entries_.find(names[i]);
        if (it != cache->entries_.end() && it->second.stamp == stampOf(st)) known = &it->second;
      }
      if (known) {
        // The remembered row may be empty: a file found to hold no session is not read again until
        // it changes.
        found[i] = known->row;
        continue;
      }
      // Marked before reading, so that a failed read, or a file changed too recently to cache,
      // also removes the old entry below.
      if (cache) reread[i] = 1;
      if (!ReadInto(dfd, names[i], buf, st)) continue;
      found[i] = detail::SkimSessionFile(buf, Resumable);
      if (cache && std::max(Nanos(st.st_mtim), Nanos(st.st_ctim)) < settled) {
        fresh[i] = Entry{.stamp = stampOf(st), .row = found[i]};
      }
    }
  };
  // The first listing of a cached folder often finds its files on the disk alone, which serves
  // many reads at once: it reads with more threads than there are cores.
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t cap = cache && !lookUp ? 32 : std::min<size_t>(cores, 8);
  // One thread for each 32 files, rounded up: 32 files need one, 33 need two. With no files the
  // result is 0, and the call to work() below returns at once.
  size_t threads = std::min<size_t>(cap, (names.size() + 31) / 32);
  std::vector<std::jthread> pool;
  // Starts at 1 because the calling thread does a share of the work itself.
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  // Destroying the jthreads joins them. Only after this may the results be read and the cache
  // entries changed.
  pool.clear();

  if (cache) {
    auto& entries = cache->entries_;
    for (size_t i = 0; i < names.size(); ++i) {
      if (fresh[i]) {
        entries.insert_or_assign(std::move(names[i]), std::move(*fresh[i]));
      } else if (reread[i]) {
        entries.erase(names[i]);
      }
    }
    // Files that went away leave their rows behind; once those could outnumber the folder's,
    // only what is still there is kept.
    if (entries.size() > 2 * candidates + 64) {
      std::unordered_set<std::string> present;
      ::rewinddir(d);
      while (dirent* e = ::readdir(d)) present.insert(e->d_name);
      std::erase_if(entries, [&](const auto& e) { return !present.contains(e.first); });
    }
  }

  // Sorted by position, then moved once: a row is large to move about.
  std::vector<size_t> order;
  order.reserve(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i]) order.push_back(i);
  }
  // Newest first; rows with equal times keep the order in which the folder gave their names.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return found[a]->UpdatedAt > found[b]->UpdatedAt; });
  rows.reserve(order.size());
  for (size_t i : order) rows.push_back(std::move(*found[i]));
  return rows;
}

// Keeps the rows where one of six fields contains the query, ignoring the case of ASCII letters
// only. The first user message is not searched. An empty query keeps everything, and the order of
// the rows does not change.
std::vector<Trajectory> Filter(const std::vector<Trajectory>& rows, std::string_view query) {
  if (query.empty()) return rows;
  const std::string q = base::AsciiLower(query);
  std::vector<Trajectory> out;
  for (const auto& r : rows) {
    for (const std::string* f :
         {&r.ID, &r.Title, &r.Summary, &r.Directory, &r.Model, &r.Provider}) {
      if (base::AsciiLower(*f).find(q) != std::string::npos) {
        out.push_back(r);
        // One matching field is enough, and stopping here keeps a row from being added twice.
        break;
      }
    }
  }
  return out;
}

}  // namespace lumect::session
