#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>
#include <utility>

#include "base/file.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "base/utf8.h"

namespace lumect::base {

namespace {

// Go's strconv.FormatFloat(f, 'g', -1, 64), as slog writes floats: the shortest digits that read
// back the same, in exponent form below 1e-4 and from 1e6 up ("1e+06", "1.5e-05", "123456").
void AppendLogFloat(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  int exp = 0;
  if (auto e = s.find('e'); e != std::string_view::npos) {
    std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  }
  if (exp < -4 || exp >= 6) {
    out += s;
    return;
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  out.append(buf, fixed.ptr - buf);
}

// slog's rule: quote empty texts and those holding a space, '=', '"', a control character,
// invalid UTF-8 or a non-printable or space character. A backslash alone needs no quotes.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b != '\\' && (b <= ' ' || b == '=' || b == '"' || b == 0x7f)) return true;
      i++;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    if ((r.rune == kRuneError && r.size == 1) || !IsPrint(r.rune)) return true;
    i += r.size;
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuote(out, s);
  } else {
    out += s;
  }
}

// Local time, RFC 3339 with milliseconds: "2026-12-15T10:00:00.000Z" or "...000+01:00".
std::string NowText() {
  return FormatRFC3339Milli(Time::Now());
}

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "INFO";
}

// Writes whole records to a descriptor. The mutex keeps a record that needs a second write(2)
// (a short write) from being split by another thread's record.
class FdSink final : public LogSink {
 public:
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override {
    if (owned_) ::close(fd_);
  }
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    while (!record.empty()) {
      ssize_t n = ::write(fd_, record.data(), record.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // logging never fails its caller
      }
      record.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool owned_;
  std::mutex mu_;
};

std::mutex& DefaultMutex() {
  static std::mutex mu;
  return mu;
}

Logger& DefaultSlot() {
  static Logger* logger = new Logger(StderrSink());  // never destroyed: logging may run at exit
  return *logger;
}

}  // namespace

void LogValue::RenderError(const void* p, std::string& out) {
  out += static_cast<const Error*>(p)->Text();
}

void LogValue::AppendTo(std::string& out) const {
  switch (kind_) {
    case Kind::String:
      out += str_;
      break;
    case Kind::Char:
      out += static_cast<char>(int_);
      break;
    case Kind::Int:
      fmt::format_to(std::back_inserter(out), "{}", int_);
      break;
    case Kind::Uint:
      fmt::format_to(std::back_inserter(out), "{}", uint_);
      break;
    case Kind::Float:
      AppendLogFloat(out, float_);
      break;
    case Kind::Bool:
      out += int_ ? "true" : "false";
      break;
    case Kind::Duration:
      out += FormatDuration(std::chrono::nanoseconds(int_));
      break;
    case Kind::Custom:
      render_(ptr_, out);
      break;
  }
}

std::string FormatLogRecord(std::string_view timeText, LogLevel level, std::string_view msg,
                            LogAttrs attrs) {
  std::string out;
  out.reserve(64 + msg.size() + attrs.size() * 24);
  out += "time=";
  out += timeText;
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  AppendText(out, msg);
  std::string value;
  for (const LogAttr& a : attrs) {
    out += ' ';
    AppendText(out, a.key);
    out += '=';
    value.clear();
    a.value.AppendTo(value);
    AppendText(out, value);
  }
  out += '\n';
  return out;
}

void Logger::Log(LogLevel level, std::string_view msg, LogAttrs attrs) const {
  if (!Enabled(level)) return;
  sink_->Write(FormatLogRecord(NowText(), level, msg, attrs));
}

Result<std::shared_ptr<LogSink>> OpenLogFile(const std::string& path) {
  if (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto s = MkdirAll(path.substr(0, slash), 0755); !s) return Fail(s.error());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  return std::shared_ptr<LogSink>(std::make_shared<FdSink>(fd, true));
}

std::shared_ptr<LogSink> StderrSink() {
  static const std::shared_ptr<LogSink>* sink =
      new std::shared_ptr<LogSink>(std::make_shared<FdSink>(STDERR_FILENO, false));
  return *sink;
}

Logger DefaultLogger() {
  std::lock_guard lock(DefaultMutex());
  return DefaultSlot();
}

void SetDefaultLogger(Logger logger) {
  Logger old;
  {
    std::lock_guard lock(DefaultMutex());
    old = std::exchange(DefaultSlot(), std::move(logger));
  }
  // The old sink may close its file here, outside the lock.
}

}  // namespace lumect::base
