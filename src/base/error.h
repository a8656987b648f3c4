// Error values: a text, an optional kind, an optional cause and optional joined siblings.
// Expected failures travel as values (Result<T>, Status); exceptions are reserved for faults.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace lumect::base {

enum class ErrorKind {
  None,
  NotFound,
  Exists,
  Permission,
  Cancelled,
  DeadlineExceeded,
  HttpStatus,  // carries the status code
  Invalid,     // malformed input
  TooLarge,    // a bounded read or write went over its limit
  Timeout,     // an I/O time-out that is not a context deadline
  Closed,      // a channel, pipe or connection was closed
};

class Error {
 public:
  // An error with its own text only.
  explicit Error(std::string message, ErrorKind kind = ErrorKind::None);

  static Error Http(int status, std::string message);
  // From an errno value, in the "op path: reason" form ("open /x: no such file or directory").
  static Error FromErrno(int err, std::string_view op, std::string_view path = {});

  // The whole text: own message, then ": " and the cause's text; joined errors one per line.
  std::string Text() const;
  // Only this link's own text.
  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  // The first HTTP status code found along the chain, or 0.
  int HttpStatus() const;
  const Error* Cause() const { return cause_.get(); }
  const std::vector<Error>& Joined() const { return joined_; }

  friend Error Wrap(Error cause, std::string context);
  friend std::optional<Error> Join(std::vector<Error> errs);

 private:
  Error() = default;
  std::string message_;
  ErrorKind kind_ = ErrorKind::None;
  int status_ = 0;
  std::shared_ptr<const Error> cause_;
  std::vector<Error> joined_;
};

// "context: cause", keeping the cause for Is and HttpStatus.
Error Wrap(Error cause, std::string context);
// Wrap with a formatted context.
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}
// Several errors as one, one message per line. No errors gives nothing; one passes unchanged.
std::optional<Error> Join(std::vector<Error> errs);
// Whether the error or anything it wraps or joins has the kind.
bool Is(const Error& err, ErrorKind kind);

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// A value or the error that stopped it. [[nodiscard]]: a dropped result is a failure nobody
// hears about, so ignoring one fails to compile (-Werror=unused-result); a call whose failure
// really does not matter says so with (void).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline Status Ok() {
  return {};
}
inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Returns the failure of a Status or Result expression from the enclosing function.
#define LUMECT_TRY(expr)                                                  \
  do {                                                                    \
    if (auto lumect_try_result_ = (expr); !lumect_try_result_)            \
      return ::lumect::base::Fail(std::move(lumect_try_result_).error()); \
  } while (0)

#define LUMECT_TRY_CONCAT_(a, b) a##b
#define LUMECT_TRY_NAME_(line) LUMECT_TRY_CONCAT_(lumect_try_value_, line)
// `LUMECT_TRY_ASSIGN(auto fd, OpenFile(path));` declares fd from the value of a Result, or returns
// its failure from the enclosing function.
#define LUMECT_TRY_ASSIGN(decl, expr) LUMECT_TRY_ASSIGN_(LUMECT_TRY_NAME_(__LINE__), decl, expr)
#define LUMECT_TRY_ASSIGN_(tmp, decl, expr)                      \
  auto tmp = (expr);                                             \
  if (!tmp) return ::lumect::base::Fail(std::move(tmp).error()); \
  decl = std::move(*tmp)

}  // namespace lumect::base

template <>
struct fmt::formatter<lumect::base::Error> : fmt::formatter<std::string> {
  auto format(const lumect::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.Text(), ctx);
  }
};
