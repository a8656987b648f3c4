#include "crash/crash.h"

#include <backtrace.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#include <unwind.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "base/error.h"
#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process_threads.h"
#include "base/timefmt.h"

namespace lumect::crash {

std::atomic<bool> DevBuild{false};

namespace {

// ---- Stacks of throws ----
//
// A C++ exception carries no stack, and by the time a guard catches it the throwing frames are
// gone. So every throw records its raw return addresses (no symbols, no allocation) in a small
// per-thread ring keyed by the exception object; a guard looks its exception up there and
// symbolizes only then. The ring holds a few entries because code may throw and catch other
// exceptions while the first one unwinds (destructors, catch-and-rethrow blocks).

constexpr int kMaxFrames = 64;
constexpr unsigned kRingSize = 4;

struct ThrowTrace {
  const void* object;
  const std::type_info* type;
  int count;
  std::uintptr_t pcs[kMaxFrames];
};

struct ThrowRing {
  ThrowTrace traces[kRingSize];
  unsigned next;
};

// Plain data, so no thread-local constructor runs inside __cxa_throw.
thread_local ThrowRing tRing;

struct UnwindState {
  ThrowTrace* trace;
  int skip;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* ctx, void* arg) {
  auto* state = static_cast<UnwindState*>(arg);
  int beforeInsn = 0;
  std::uintptr_t ip = _Unwind_GetIPInfo(ctx, &beforeInsn);
  if (ip == 0) return _URC_END_OF_STACK;
  if (state->skip > 0) {
    state->skip--;
    return _URC_NO_REASON;
  }
  // A return address points after the call, possibly into the next function when the call was
  // the last instruction (a noreturn call): step back into the call itself.
  if (!beforeInsn) ip--;
  ThrowTrace* t = state->trace;
  t->pcs[t->count++] = ip;
  return t->count == kMaxFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// skip counts the frames above the ones wanted, this function's own included.
[[gnu::noinline]] void CaptureStack(ThrowTrace& t, int skip) {
  t.count = 0;
  UnwindState state{&t, skip};
  _Unwind_Backtrace(&CollectFrame, &state);
}

[[gnu::noinline]] void RecordThrow(void* object, std::type_info* type) {
  ThrowRing& ring = tRing;
  ThrowTrace& t = ring.traces[ring.next++ % kRingSize];
  t.object = nullptr;
  CaptureStack(t, 3);  // CaptureStack, RecordThrow and __cxa_throw
  t.type = type;
  t.object = object;
}

using CxaThrowFn = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrowFn RealCxaThrow() {
  static std::atomic<CxaThrowFn> real{nullptr};
  CxaThrowFn fn = real.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<CxaThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
    if (fn == nullptr) {
      static const char kMsg[] = "lumect: cannot find __cxa_throw\n";
      [[maybe_unused]] auto n = ::write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
      std::abort();
    }
    real.store(fn, std::memory_order_release);
  }
  return fn;
}

const void* ObjectOf(const std::exception_ptr& ex) {
  // libstdc++'s exception_ptr is one pointer to the thrown object, the same pointer that
  // __cxa_throw received.
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&ex), sizeof object);
  return object;
}

bool FindThrow(const std::exception_ptr& ex, ThrowTrace& out) {
  const void* object = ObjectOf(ex);
  if (object == nullptr) return false;
  const std::type_info* type = ex.__cxa_exception_type();
  ThrowRing& ring = tRing;
  for (unsigned i = 1; i <= kRingSize; i++) {
    const ThrowTrace& t = ring.traces[(ring.next - i) % kRingSize];
    if (t.object == object && t.count > 0 &&
        (type == nullptr || t.type == nullptr || *t.type == *type)) {
      out = t;
      return true;
    }
  }
  return false;
}

// ---- Symbols ----

std::mutex& SymbolMutex() {
  static std::mutex mu;
  return mu;
}

void IgnoreBacktraceError(void*, const char*, int) {}

// One state for the process, built on first use (it reads the debug information) and kept: the
// library never frees it. Calls are serialized by SymbolMutex.
backtrace_state* SymbolState() {
  static backtrace_state* state =
      backtrace_create_state(nullptr, 0, &IgnoreBacktraceError, nullptr);
  return state;
}

std::string Demangle(const char* name) {
  if (name == nullptr) return {};
  if (std::strncmp(name, "_Z", 2) == 0) {
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status == 0 && out != nullptr) {
      std::string s(out);
      std::free(out);
      return s;
    }
    std::free(out);
  }
  return name;
}

struct SourceFrame {
  std::string function;
  std::string file;
  int line;
};

int OnPcInfo(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  if (function != nullptr || file != nullptr) {
    static_cast<std::vector<SourceFrame>*>(data)->push_back(
        {Demangle(function), file ? file : "", line});
  }
  return 0;
}

void OnSymInfo(void* data, std::uintptr_t pc, const char* name, std::uintptr_t value,
               std::uintptr_t) {
  if (name != nullptr) {
    *static_cast<std::string*>(data) = fmt::format("{}+{:#x}", Demangle(name), pc - value);
  }
}

// gdb-like lines, innermost first; an inlined call gets a line of its own with the same address.
std::string Symbolize(const std::uintptr_t* pcs, int count) {
  std::string out;
  std::lock_guard lock(SymbolMutex());
  backtrace_state* state = SymbolState();
  int n = 0;
  for (int i = 0; i < count; i++) {
    std::uintptr_t pc = pcs[i];
    std::vector<SourceFrame> frames;
    if (state != nullptr) backtrace_pcinfo(state, pc, &OnPcInfo, &IgnoreBacktraceError, &frames);
    bool named = false;
    for (const SourceFrame& f : frames) {
      if (f.function.empty()) continue;
      named = true;
      out += fmt::format("#{:<2} {:#018x} in {}", n++, pc, f.function);
      if (!f.file.empty()) out += fmt::format(" at {}:{}", f.file, f.line);
      out += '\n';
    }
    if (named) continue;
    std::string symbol;
    if (state != nullptr) {
      backtrace_syminfo(state, pc, &OnSymInfo, &IgnoreBacktraceError, &symbol);
    }
    Dl_info info{};
    bool haveModule = dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_fname;
    if (symbol.empty() && haveModule && info.dli_sname != nullptr) {
      symbol = fmt::format("{}+{:#x}", Demangle(info.dli_sname),
                           pc - reinterpret_cast<std::uintptr_t>(info.dli_saddr));
    }
    out += fmt::format("#{:<2} {:#018x} in {}", n++, pc, symbol.empty() ? "??" : symbol);
    // The offset in the module lets addr2line name the frame later.
    if (haveModule) {
      out += fmt::format(" from {}+{:#x}", info.dli_fname,
                         pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
    }
    out += '\n';
  }
  return out;
}

// ---- Reports ----

base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "write", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

}  // namespace

std::string CrashDir() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state != '\0') {
    return std::string(state) + "/lumect/crashes";
  }
  std::string home = base::HomeDir();
  if (home.empty()) return {};
  return home + "/.local/state/lumect/crashes";
}

std::string WriteCrashReport(std::string_view value, std::string_view stack) {
  std::string dir = CrashDir();
  if (dir.empty()) {
    base::LogError("failed to create crash dir", {{"error", "no home folder"}});
    return {};
  }
  if (auto made = base::MkdirAll(dir, 0755); !made) {
    base::LogError("failed to create crash dir", {{"error", made.error()}});
    return {};
  }

  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string stem = fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string timeText =
      base::FormatRFC3339(base::Time::InLocal(std::chrono::system_clock::from_time_t(now)));
  std::string content =
      fmt::format("lumect crash report\ntime: {}\npanic: {}\n\n{}", timeText, value, stack);
  if (content.back() != '\n') content += '\n';

  // O_EXCL claims a name no other report has, so two reports in one second (from two tasks or
  // two processes) both survive: the later one gets a numbered name.
  std::string path;
  int fd = -1;
  for (int attempt = 0;; attempt++) {
    path = attempt == 0 ? fmt::format("{}/{}.log", dir, stem)
                        : fmt::format("{}/{}-{}.log", dir, stem, attempt);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) break;
    if (errno == EEXIST && attempt < 10000) continue;
    base::LogError("failed to write crash report",
                   {{"error", base::Error::FromErrno(errno, "open", path)}});
    return {};
  }
  base::Status written = WriteAll(fd, content, path);
  if (::close(fd) != 0 && written)
    written = base::Fail(base::Error::FromErrno(errno, "close", path));
  if (!written) {
    base::LogError("failed to write crash report", {{"error", written.error()}});
    return {};
  }
  return path;
}

PanicValue PanicValueOf(std::exception_ptr ex) {
  PanicValue value{ex, {}};
  if (!ex) {
    value.text = "no exception";
    return value;
  }
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    value.text = e.what();
  } catch (const base::Error& e) {
    value.text = e.Text();
  } catch (const std::string& s) {
    value.text = s;
  } catch (const char* s) {
    value.text = s ? s : "<nil>";
  } catch (int v) {
    value.text = fmt::format("{}", v);
  } catch (long v) {
    value.text = fmt::format("{}", v);
  } catch (long long v) {
    value.text = fmt::format("{}", v);
  } catch (unsigned v) {
    value.text = fmt::format("{}", v);
  } catch (unsigned long v) {
    value.text = fmt::format("{}", v);
  } catch (double v) {
    value.text = fmt::format("{}", v);
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    value.text = type ? fmt::format("exception of type {}", Demangle(type->name()))
                      : std::string("unknown exception");
  }
  return value;
}

std::string PanicStack(const std::exception_ptr& ex) {
  ThrowTrace trace;
  if (FindThrow(ex, trace)) return Symbolize(trace.pcs, trace.count);
  // Thrown on another thread (an exception_ptr passed along) or before the ring saw it.
  CaptureStack(trace, 2);  // CaptureStack and PanicStack
  return "the throw was not recorded; stack of the handler:\n" + Symbolize(trace.pcs, trace.count);
}

namespace detail {

void Recover(std::exception_ptr ex, const PanicHandler& handler) {
  if (DevBuild.load()) std::rethrow_exception(ex);
  PanicValue value;
  try {
    std::string stack = PanicStack(ex);
    value = PanicValueOf(ex);
    base::LogError("background task panicked", {{"error", value.text}, {"stack", stack}});
    WriteCrashReport(value.text, stack);
  } catch (...) {
    // Out of memory while reporting: the handler must still hear of the panic.
    value.exception = ex;
    if (value.text.empty()) value.text = "panic";
  }
  if (handler) handler(value);
}

}  // namespace detail

void SafeGo(std::function<void()> fn, PanicHandler handler) {
  base::StartOwnedThread(
      [fn = std::move(fn), handler = std::move(handler)] { Guard(fn, handler); });
}

}  // namespace lumect::crash

// The throw hook. A definition in the program takes precedence over libstdc++'s, also for the
// throws inside libstdc++ itself (std::vector::at, std::stoi, ...); the real one is the next
// definition in lookup order (the sanitizer runtime's interceptor when there is one, which then
// calls libstdc++'s).
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  lumect::crash::RecordThrow(object, type);
  lumect::crash::RealCxaThrow()(object, type, destructor);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
