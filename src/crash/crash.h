// Guarded tasks: an exception that escapes a task's function (a panic) is logged with the stack of
// the throw, written to a crash report in the state folder and handed to the caller's handler,
// instead of taking the program down through std::terminate.
//
//   crash::SafeGo([self] { self->RunTurn(); },
//                 [self](const crash::PanicValue& p) {
//                   self->Emit(ErrorEvent(fmt::format("agent panic: {}", p)));
//                 });
//
// Linking this package installs a process-wide hook on __cxa_throw that records the raw frame
// addresses of every throw (symbolized only when a guard reports), so the reported stack is the
// one of the throw, not of the catch.
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace lumect::crash {

// The escaped exception and its text: what() for std::exception, the text of a thrown string or
// base::Error, otherwise a description naming the thrown type.
struct PanicValue {
  std::exception_ptr exception;
  std::string text;
};

// Called on the task's thread after the panic was logged and reported.
using PanicHandler = std::function<void(const PanicValue&)>;

// Set once at start by a development build: guards then let the exception go on, so the program
// ends as an ordinary crash (std::terminate) and writes no report.
extern std::atomic<bool> DevBuild;

// "crashes" under lumect in XDG_STATE_HOME when that is set and not empty, else
// ~/.local/state/lumect/crashes. Empty when no home folder can be found.
std::string CrashDir();

// Writes a report named by the local date and time ("2026-12-15T10-00-00.log", mode 0644; a
// second report in the same second gets "-1", "-2", ... before ".log") and returns its path, or
// "" after logging why none could be written.
std::string WriteCrashReport(std::string_view value, std::string_view stack);

// The panic's text and the stack of the throw that raised it (or, when that throw was not
// recorded, of the caller). For front ends that catch on their own thread: call inside the catch.
PanicValue PanicValueOf(std::exception_ptr ex);
std::string PanicStack(const std::exception_ptr& ex);

namespace detail {
// Logs, reports and calls the handler; rethrows instead when DevBuild is on.
void Recover(std::exception_ptr ex, const PanicHandler& handler);
}  // namespace detail

// Runs fn on the calling thread; a panic escaping it is handled as described above (the handler
// may be empty) and Guard returns normally. A normal return does nothing.
template <typename Fn>
void Guard(Fn&& fn, const PanicHandler& handler = nullptr) {
  try {
    std::forward<Fn>(fn)();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish unwinding
  } catch (...) {
    detail::Recover(std::current_exception(), handler);
  }
}

// Starts fn under Guard on a new thread and returns at once. The process owns the thread and joins
// it once fn has returned (base::StartOwnedThread), at the latest at program end.
void SafeGo(std::function<void()> fn, PanicHandler handler = nullptr);

}  // namespace lumect::crash

template <>
struct fmt::formatter<lumect::crash::PanicValue> : fmt::formatter<std::string> {
  auto format(const lumect::crash::PanicValue& p, format_context& ctx) const {
    return fmt::formatter<std::string>::format(p.text, ctx);
  }
};
