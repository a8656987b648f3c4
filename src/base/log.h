// Structured logging: key-and-value text records, one line each, in the form Go's slog text
// handler writes them, so the log files read and grep the same way:
//
//   time=2026-12-15T10:00:00.000Z level=INFO msg="session saved" id=3fa8c2d1 bytes=512
//
// Usage:
//
//   base::LogInfo("session saved", {{"id", id}, {"bytes", n}});
//   base::LogError("failed to write crash report", {{"error", err}});   // err is a base::Error
//
//   base::Logger log = base::DefaultLogger();
//   log.Warn("retrying request", {{"attempt", 2}, {"wait", std::chrono::milliseconds(250)}});
//
// Front ends route records to their own file once at start:
//
//   if (auto sink = base::OpenLogFile(path)) base::SetDefaultLogger(base::Logger(*sink));
//
// Values are strings, integers, floats, bools, durations ("1.5s"), base::Error (its text, put
// under the key "error" by convention) and anything {fmt} can format. Values are read while the
// call runs and never kept, so temporaries are fine; do not store an attribute list.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "base/error.h"

namespace lumect::base {

enum class LogLevel { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute value. Cheap to build: texts are viewed, other values are rendered only when the
// record is written.
class LogValue {
 public:
  LogValue(std::string_view s) : kind_(Kind::String), str_(s) {}
  LogValue(const char* s) : kind_(Kind::String), str_(s ? s : "<nil>") {}
  LogValue(const std::string& s) : kind_(Kind::String), str_(s) {}
  LogValue(char c) : kind_(Kind::Char), int_(static_cast<unsigned char>(c)) {}
  LogValue(bool b) : kind_(Kind::Bool), int_(b ? 1 : 0) {}
  template <typename T>
  requires(std::signed_integral<T> && !std::same_as<T, char> && !std::same_as<T, bool>)
      LogValue(T v)
      : kind_(Kind::Int), int_(static_cast<std::int64_t>(v)) {}
  template <typename T>
  requires(std::unsigned_integral<T> && !std::same_as<T, char> && !std::same_as<T, bool>)
      LogValue(T v)
      : kind_(Kind::Uint), uint_(static_cast<std::uint64_t>(v)) {}
  template <typename T>
  requires std::floating_point<T> LogValue(T v)
      : kind_(Kind::Float), float_(static_cast<double>(v)) {}
  template <typename Rep, typename Period>
  LogValue(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::Duration),
        int_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  LogValue(const Error& err) : kind_(Kind::Custom), ptr_(&err), render_(&RenderError) {}
  // Anything else that {fmt} can format, written as fmt::format("{}", v).
  template <typename T>
  requires(!std::convertible_to<const T&, std::string_view> && !std::is_arithmetic_v<T> &&
           !std::same_as<T, Error> && fmt::is_formattable<T>::value) LogValue(const T& v)
      : kind_(Kind::Custom), ptr_(&v), render_(&RenderFmt<T>) {}

  // Appends the value's text, unquoted.
  void AppendTo(std::string& out) const;

 private:
  enum class Kind { String, Char, Int, Uint, Float, Bool, Duration, Custom };
  using Render = void (*)(const void*, std::string&);
  static void RenderError(const void* p, std::string& out);
  template <typename T>
  static void RenderFmt(const void* p, std::string& out) {
    fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(p));
  }

  Kind kind_;
  std::string_view str_;
  union {
    std::int64_t int_;
    std::uint64_t uint_;
    double float_;
  };
  const void* ptr_ = nullptr;
  Render render_ = nullptr;
};

struct LogAttr {
  std::string_view key;
  LogValue value;
};

using LogAttrs = std::initializer_list<LogAttr>;

// Where finished records go: each Write gets one whole line, newline included. Sinks must be safe
// to call from several threads.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view record) = 0;
};

// Appends records to a file (O_APPEND, created with mode 0644 less the umask; missing folders are
// created with 0755). Each record is one write(2), so lines from several threads or processes
// sharing the file never interleave.
Result<std::shared_ptr<LogSink>> OpenLogFile(const std::string& path);
// Standard error, one write(2) per record.
std::shared_ptr<LogSink> StderrSink();

// A sink and a lowest level. Copies share the sink; a default-constructed logger drops everything.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<LogSink> sink, LogLevel minLevel = LogLevel::Info)
      : sink_(std::move(sink)), minLevel_(minLevel) {}

  // Debug records are below the default lowest level and so are not written.
  void Debug(std::string_view msg, LogAttrs attrs = {}) const { Log(LogLevel::Debug, msg, attrs); }
  void Info(std::string_view msg, LogAttrs attrs = {}) const { Log(LogLevel::Info, msg, attrs); }
  void Warn(std::string_view msg, LogAttrs attrs = {}) const { Log(LogLevel::Warn, msg, attrs); }
  void Error(std::string_view msg, LogAttrs attrs = {}) const { Log(LogLevel::Error, msg, attrs); }
  void Log(LogLevel level, std::string_view msg, LogAttrs attrs) const;

  bool Enabled(LogLevel level) const { return sink_ && level >= minLevel_; }
  const std::shared_ptr<LogSink>& Sink() const { return sink_; }

 private:
  std::shared_ptr<LogSink> sink_;
  LogLevel minLevel_ = LogLevel::Info;
};

// The process-wide logger; standard error at level info until a front end replaces it.
// Both calls are thread-safe; records already being written finish on the old sink.
Logger DefaultLogger();
void SetDefaultLogger(Logger logger);

// Shorthands for the default logger.
inline void LogDebug(std::string_view msg, LogAttrs attrs = {}) {
  DefaultLogger().Log(LogLevel::Debug, msg, attrs);
}
inline void LogInfo(std::string_view msg, LogAttrs attrs = {}) {
  DefaultLogger().Log(LogLevel::Info, msg, attrs);
}
inline void LogWarn(std::string_view msg, LogAttrs attrs = {}) {
  DefaultLogger().Log(LogLevel::Warn, msg, attrs);
}
inline void LogError(std::string_view msg, LogAttrs attrs = {}) {
  DefaultLogger().Log(LogLevel::Error, msg, attrs);
}

// The whole record line for a given time text (RFC 3339 with milliseconds), newline included.
// Logger uses it with the current local time; exposed so the format can be checked exactly.
std::string FormatLogRecord(std::string_view timeText, LogLevel level, std::string_view msg,
                            LogAttrs attrs);

}  // namespace lumect::base
