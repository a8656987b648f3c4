/*
 * Keeps a window's shells in one locked list and runs two background tasks for each: one moves
 * output from the pseudo-terminal into a bounded buffer, the other collects the ended process. The
 * manager's calls look a session up by id under the state's lock, then work on it under the
 * session's own locks, so a slow shell does not hold up the list. Opening a terminal reserves a
 * slot, launches without the lock, then registers the session. Shutdown closes the list for good,
 * cancels starts in progress and waits, within a time limit, for the stops and those starts to
 * finish.
 */
#include "terminal/terminal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/encoding.h"
#include "base/on_exit.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "crash/crash.h"

namespace lumect::terminal {

void to_json(base::Json& j, const Info& info) {
  j = base::Json::object();
  j["id"] = info.ID;
  j["name"] = info.Name;
  j["directory"] = info.Directory;
  j["sandbox"] = info.Sandbox;
}

void to_json(base::Json& j, const Output& out) {
  j = base::Json::object();
  j["data"] = out.Data;
  j["exited"] = out.Exited;
}

namespace {

constexpr std::string_view kSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string newID() {
  // The low five bits of each random byte choose one of the 32 symbols without bias.
  std::string bytes = base::RandomBytes(kIDLength);
  std::string id;
  id.reserve(kIDLength);
  for (unsigned char b : bytes) id.push_back(kSymbols[b & 0x1f]);
  return id;
}

bool validSize(int columns, int rows) {
  return columns >= kMinColumns && columns <= kMaxColumns && rows >= kMinRows && rows <= kMaxRows;
}

// C0 controls, then DEL together with the C1 range.
bool controlRune(char32_t r) {
  return r <= 0x1f || (r >= 0x7f && r <= 0x9f);
}

}  // namespace

base::Result<std::string> processDirectory(const std::string& pid) {
  // The kernel names a process's current folder in /proc.
  const std::string link = "/proc/" + pid + "/cwd";
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) {
    return base::Fail(base::Wrap(base::Error::FromErrno(errno, "readlink", link),
                                 "read terminal working directory"));
  }
  // readlink cuts a long path silently and adds no terminator, so a result that fills all 4096
  // bytes may be incomplete and is refused; 4095 bytes is the longest accepted.
  if (static_cast<size_t>(n) >= buf.size() || n < 1 || buf[0] != '/') {
    return base::Failf("{}", kDirectoryUnavailable);
  }
  buf.resize(static_cast<size_t>(n));
  // A folder removed under the shell reads "/path (deleted)": no place to start another one.
  if (buf.ends_with(" (deleted)")) return base::Failf("{}", kDirectoryUnavailable);
  return buf;
}

// Held by shared_ptr because the stop tasks of a shutdown may outlive the Manager. mu guards the
// fields and the names of listed sessions. pending counts creates that hold a slot but have not
// yet returned; stopping counts sessions a shutdown took from the list and has not finished
// stopping.
struct Manager::State {
  Launcher start;
  DirectoryLookup lookupDirectory;
  std::mutex mu;
  std::vector<std::shared_ptr<session>> sessions;
  bool closed = false;
  int sequence = 0;
  size_t pending = 0;
  std::map<std::string, base::CancelFunc> starts;
  std::shared_ptr<Event> shutdownDone;
  size_t stopping = 0;

  // The caller holds mu.
  void finishShutdownLocked() {
    if (closed && pending == 0 && stopping == 0 && shutdownDone) shutdownDone->Set();
  }

  std::shared_ptr<session> findLocked(std::string_view id) const {
    for (const auto& s : sessions) {
      if (s->info.ID == id) return s;
    }
    return nullptr;
  }

  // The returned shared_ptr keeps the session valid after mu is released, even if a Close removes
  // it from the list meanwhile.
  base::Result<std::shared_ptr<session>> find(std::string_view id) {
    std::lock_guard lock(mu);
    if (auto s = findLocked(id)) return s;
    return base::Failf("{}", kClosedRefusal);
  }

  base::Result<Info> create(const base::Context& parent, const std::string& folder, int columns,
                            int rows, const sandbox::Sandbox* box);
};

namespace {

// Takes output from the shell until it ends; a full buffer holds it until a read makes room.
void readLoop(const std::shared_ptr<session>& s) {
  std::string block(kReadBlock, '\0');
  for (;;) {
    auto n = s->file->Read(block);
    if (!n) break;
    {
      std::unique_lock lock(s->mu);
      // Waits until the whole block fits. With 250000 bytes buffered, a 16384-byte block would
      // pass 262144, so it waits; one read takes 65536, leaving 184464, and the block goes in.
      // While this waits nothing more is read from the terminal.
      s->ready.wait(lock, [&] { return s->closed || s->buffer.size() + *n <= kBufferLimit; });
      if (s->closed) break;
      s->buffer.append(block.data(), *n);
    }
    s->notifyOutput();
  }
  {
    std::lock_guard lock(s->mu);
    // Reached on every way out of the loop, read error and close alike, so that waiting reads
    // learn no more output will come.
    s->eof = true;
  }
  s->notifyOutput();
}

// Setting closed under mu before the wake-up ensures that a reader waiting for room sees it and
// leaves. The write deadline then breaks off a write still waiting on the terminal, before the
// shell itself is stopped.
void stopSession(session& s) {
  {
    std::lock_guard lock(s.mu);
    s.closed = true;
  }
  s.ready.notify_all();
  if (s.file) s.file->SetWriteDeadline(std::chrono::steady_clock::now());
  stopShell(s);
}

// Takes at most 65536 bytes, and Exited needs both the end of output and an emptied buffer. With
// 100000 bytes left after the shell ended, the first read returns 65536 without Exited and the
// second 34464 with it; further reads return no data and Exited again.
Output readSession(session& s) {
  Output out;
  {
    std::lock_guard lock(s.mu);
    const size_t n = std::min(s.buffer.size(), kMaxReadBytes);
    out.Data = base::Base64Encode(std::string_view(s.buffer).substr(0, n));
    out.Exited = s.eof && n == s.buffer.size();
    if (n == s.buffer.size()) {
      // Swapping with a fresh string gives the memory back, where clear() would usually keep the
      // capacity.
      std::string().swap(s.buffer);
    } else {
      s.buffer.erase(0, n);
    }
  }
  s.ready.notify_all();
  return out;
}

}  // namespace

base::Result<Info> Manager::State::create(const base::Context& parent, const std::string& folder,
                                          int columns, int rows, const sandbox::Sandbox* box) {
  std::optional<sandbox::Sandbox> copy;
  if (box != nullptr) copy = *box;  // a value copy: later changes of the conversation stay there
  auto [ctx, cancel] = base::WithCancel(parent);
  const std::string key = newID();
  Launcher launcher;
  {
    std::lock_guard lock(mu);
    if (closed) {
      cancel();
      return base::Failf("{}", kShuttingDownRefusal);
    }
    // Starts in progress count too, so parallel creates cannot pass the limit together: 30 open
    // and 2 starting already refuse another.
    if (sessions.size() + pending >= kMaxTerminals) {
      cancel();
      return base::Failf("at most {} terminals may be open", kMaxTerminals);
    }
    ++pending;
    starts[key] = cancel;
    launcher = start;
  }
  // Gives the slot back on every return from here on. It is declared before the later lock on mu,
  // so that lock is released first and this one does not deadlock. On success the session is
  // already listed when pending drops, so the count may briefly be one too high but not too low.
  // The context is cancelled on success as well: it covers the start, not the shell's life.
  base::OnExit release([this, &key, cancel] {
    {
      std::lock_guard lock(mu);
      --pending;
      starts.erase(key);
      finishShutdownLocked();
    }
    cancel();
  });

  if (!validSize(columns, rows)) return base::Failf("{}", kSizeRefusal);
  if (auto err = ctx.Err()) return base::Fail(*err);

  base::Result<Launch> launched = base::Failf("terminal: no launcher");
  // A confined start does not go through the replaceable launcher.
  if (copy) {
    launched = startConfinedShell(ctx, folder, columns, rows, &*copy);
  } else if (launcher) {
    launched = launcher(ctx, folder, columns, rows);
  } else {
    launched = startShell(ctx, folder, columns, rows);
  }
  if (!launched) return base::Fail(std::move(launched.error()));

  auto s = std::make_shared<session>();
  s->info = Info{.ID = newID(), .Directory = folder, .Sandbox = copy.has_value()};
  s->confinement = std::move(copy);
  s->file = launched->file;
  s->cmd = launched->cmd;
  // Each task holds its own reference, so the session lives until both have ended, whether or not
  // it is still listed.
  crash::SafeGo([s] { readLoop(s); });
  crash::SafeGo([s] { waitShell(*s); });

  std::unique_lock lock(mu);
  // A shutdown during the launch has already taken its list, without this session, so the shell
  // must be stopped here. mu is released first because stopping can take a while; the slot is
  // still pending, so the shutdown waits for it.
  if (closed || ctx.IsDone()) {
    lock.unlock();
    stopSession(*s);
    return base::Failf("{}", kShuttingDownRefusal);
  }
  // Counts registered terminals and does not go back: after "Terminal 1" and "Terminal 2" are
  // closed, the next is "Terminal 3".
  ++sequence;
  s->info.Name = fmt::format("Terminal {}", sequence);
  sessions.push_back(s);
  // Copied while mu is held, since Rename may change the name as soon as the session is listed.
  return s->info;
}

Manager::Manager() : state_(std::make_shared<State>()) {}

Manager::~Manager() {
  bool open = false;
  {
    std::lock_guard lock(state_->mu);
    open = !state_->closed && (!state_->sessions.empty() || state_->pending > 0);
  }
  if (open) (void)Shutdown();
}

void Manager::SetStart(Launcher start) {
  std::lock_guard lock(state_->mu);
  state_->start = std::move(start);
}

void Manager::SetLookupDirectory(DirectoryLookup lookup) {
  std::lock_guard lock(state_->mu);
  state_->lookupDirectory = std::move(lookup);
}

base::Result<Info> Manager::Create(const std::string& folder, int columns, int rows) {
  // Only a shutdown cancels it (through its start key).
  return state_->create(base::Context::Background(), folder, columns, rows, nullptr);
}

base::Result<Info> Manager::CreateContext(const base::Context& ctx, const std::string& folder,
                                          int columns, int rows) {
  return state_->create(ctx, folder, columns, rows, nullptr);
}

base::Result<Info> Manager::CreateSandbox(const std::string& folder, int columns, int rows,
                                          const sandbox::Sandbox* box) {
  // A missing sandbox is refused here, because create would take null as a request for an
  // unconfined shell.
  if (box == nullptr) return base::Failf("{}", kSandboxRequired);
  return state_->create(base::Context::Background(), folder, columns, rows, box);
}

base::Result<Info> Manager::CreateFrom(std::string_view id, int columns, int rows) {
  LUMECT_TRY_ASSIGN(auto source, state_->find(id));
  std::string folder = source->info.Directory;
  // When the current folder cannot be found, for example because the shell has exited, the new
  // terminal opens where the source started.
  if (auto current = Directory(id)) folder = std::move(*current);
  if (source->confinement) {
    const sandbox::Sandbox box = *source->confinement;
    return state_->create(base::Context::Background(), folder, columns, rows, &box);
  }
  return state_->create(base::Context::Background(), folder, columns, rows, nullptr);
}

// processMu is released during the lookup, then reaped is checked again. Once the shell is
// collected, the system may give its process id to another process, so a folder found in that gap
// is dropped.
base::Result<std::string> Manager::Directory(std::string_view id) {
  LUMECT_TRY_ASSIGN(auto s, state_->find(id));
  std::string pid;
  {
    std::lock_guard lock(s->processMu);
    if (s->reaped) return base::Failf("{}", kExitedRefusal);
    pid_t target = s->cmd->pid;
    // A confined shell runs below the confinement's own processes; at its prompt it is the
    // terminal's foreground group, led by the shell.
    if (s->confinement) {
      if (pid_t fg = s->file->ForegroundGroup(); fg > 0) target = fg;
    }
    pid = std::to_string(target);
  }
  DirectoryLookup lookup;
  {
    std::lock_guard lock(state_->mu);
    lookup = state_->lookupDirectory;
  }
  auto dir = lookup ? lookup(pid) : processDirectory(pid);
  std::lock_guard lock(s->processMu);
  if (s->reaped) return base::Failf("{}", kExitedRefusal);
  return dir;
}

std::vector<Info> Manager::List() {
  std::lock_guard lock(state_->mu);
  std::vector<Info> out;
  out.reserve(state_->sessions.size());
  for (const auto& s : state_->sessions) out.push_back(s->info);
  return out;
}

base::Result<Output> Manager::Read(std::string_view id) {
  LUMECT_TRY_ASSIGN(auto s, state_->find(id));
  return readSession(*s);
}

// Reads before waiting, so buffered output returns at once. A wake-up can be left over from output
// already taken; the read then comes back empty and the loop waits again against the same
// deadline. Output arriving just before the wait leaves the wake-up pending, so it is not missed.
// After the time limit, one last read may return empty data.
base::Result<Output> Manager::WaitRead(std::string_view id) {
  LUMECT_TRY_ASSIGN(auto s, state_->find(id));
  const auto deadline = std::chrono::steady_clock::now() + kWaitReadTimeout;
  for (;;) {
    Output out = readSession(*s);
    if (!out.Data.empty() || out.Exited) return out;
    if (!s->waitChanged(deadline)) return readSession(*s);
  }
}

base::Status Manager::Write(std::string_view id, std::string_view data) {
  auto decoded = base::Base64Decode(data);
  if (!decoded || decoded->size() > kMaxInputBytes) return base::Failf("{}", kInputRefusal);
  LUMECT_TRY_ASSIGN(auto s, state_->find(id));
  // Held for the whole write so that the bytes of two calls do not mix. mu is held just for the
  // check, which lets output keep flowing and lets a stop mark the session closed while a write
  // waits.
  std::lock_guard write(s->writeMu);
  {
    std::lock_guard lock(s->mu);
    if (s->closed || s->eof) return base::Failf("{}", kClosedRefusal);
  }
  return s->file->Write(*decoded);
}

base::Status Manager::Resize(std::string_view id, int columns, int rows) {
  if (!validSize(columns, rows)) return base::Failf("{}", kSizeRefusal);
  LUMECT_TRY_ASSIGN(auto s, state_->find(id));
  return resizePTY(s->file.get(), columns, rows);
}

base::Status Manager::Rename(std::string_view id, std::string_view name) {
  const std::string_view trimmed = base::TrimSpace(name);
  // The limit counts characters after trimming, not bytes: 80 two-byte characters pass at 160
  // bytes.
  const size_t runes = base::RuneCount(trimmed);
  bool valid = runes >= 1 && runes <= kMaxNameRunes;
  for (std::string_view rest = trimmed; valid && !rest.empty();) {
    auto r = base::DecodeRune(rest);
    if (controlRune(r.rune)) valid = false;
    rest.remove_prefix(static_cast<size_t>(r.size));
  }
  if (!valid) return base::Failf("{}", kNameRefusal);
  std::lock_guard lock(state_->mu);
  auto s = state_->findLocked(id);
  if (!s) return base::Failf("{}", kClosedRefusal);
  s->info.Name = std::string(trimmed);
  return base::Ok();
}

// An unknown id is ignored, so closing twice does nothing more. The session leaves the list first,
// which frees its slot and makes later calls refuse the id while the shell is still being stopped
// outside mu.
void Manager::Close(std::string_view id) {
  std::shared_ptr<session> s;
  {
    std::lock_guard lock(state_->mu);
    auto& all = state_->sessions;
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e->info.ID == id; });
    if (it == all.end()) return;
    s = *it;
    all.erase(it);
  }
  stopSession(*s);
}

base::Status Manager::Shutdown() {
  return ShutdownContext(base::Context::Background());
}

// The first call starts the stops; later calls find closed set and just wait on the same event.
// Running out of time ends the wait, not the stops, and the manager stays closed to new terminals.
base::Status Manager::ShutdownContext(const base::Context& parent) {
  auto [ctx, cancel] = base::WithTimeout(parent, kShutdownTimeout);
  base::OnExit end([c = cancel] { c(); });
  std::shared_ptr<Event> done;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->closed) {
      state_->closed = true;
      state_->shutdownDone = std::make_shared<Event>();
      for (auto& [key, cancelStart] : state_->starts) cancelStart();
      auto all = std::move(state_->sessions);
      state_->sessions.clear();
      // Set before the tasks start, and they need mu to lower it, so the count cannot reach zero
      // early.
      state_->stopping = all.size();
      for (auto& s : all) {
        crash::SafeGo([state = state_, s] {
          stopSession(*s);
          std::lock_guard lock(state->mu);
          --state->stopping;
          state->finishShutdownLocked();
        });
      }
      // With nothing open and nothing starting, no task will set the event, so it is set here.
      state_->finishShutdownLocked();
    }
    done = state_->shutdownDone;
  }
  // The stops finish on their own tasks; only the time limit cuts the wait short.
  while (!done->WaitFor(std::chrono::milliseconds(20))) {
    // The event knows nothing of the context, so the wait runs in 20 ms slices with a check
    // between them.
    if (ctx.IsDone()) return base::Fail(ctx.Err().value_or(base::DeadlineExceededError()));
  }
  return base::Ok();
}

}  // namespace lumect::terminal
