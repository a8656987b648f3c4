/*
 * Builds error values and searches them as a tree: a node holds either its own text with an
 * optional cause, or a list of joined siblings. Wrap and Join make the inner nodes and leave their
 * kind at None, so Text, HttpStatus and Is recurse downwards to find what the leaves carry. A
 * cause is held through a shared pointer to const, so copies of a wrapped error share one chain.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace lumect::base {

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

Error Error::Http(int status, std::string message) {
  Error e(std::move(message), ErrorKind::HttpStatus);
  e.status_ = status;
  return e;
}

Error Error::FromErrno(int err, std::string_view op, std::string_view path) {
  ErrorKind kind = ErrorKind::None;
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      kind = ErrorKind::NotFound;
      break;
    case EEXIST:
    case ENOTEMPTY:
      kind = ErrorKind::Exists;
      break;
    case EACCES:
    case EPERM:
      kind = ErrorKind::Permission;
      break;
    case ETIMEDOUT:
      kind = ErrorKind::Timeout;
      break;
    case EPIPE:
      kind = ErrorKind::Closed;
      break;
    // Other codes keep kind None; the reason text still tells them apart.
    default:
      break;
  }
  // strerror texts start with a capital letter; our errors are lower case throughout.
  std::string reason = std::strerror(err);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  // With op and path both empty, the text is the bare reason without a leading colon.
  if (!text.empty()) text += ": ";
  text += reason;
  return Error(std::move(text), kind);
}

std::string Error::Text() const {
  if (!joined_.empty()) {
    std::string out;
    for (size_t i = 0; i < joined_.size(); ++i) {
      if (i) out += '\n';
      out += joined_[i].Text();
    }
    return out;
  }
  if (!cause_) return message_;
  if (message_.empty()) return cause_->Text();
  return message_ + ": " + cause_->Text();
}

int Error::HttpStatus() const {
  if (kind_ == ErrorKind::HttpStatus) return status_;
  if (cause_) {
    // Zero means no status below the cause, so the joined siblings are tried next, in order.
    if (int s = cause_->HttpStatus()) return s;
  }
  for (const auto& j : joined_) {
    if (int s = j.HttpStatus()) return s;
  }
  return 0;
}

Error Wrap(Error cause, std::string context) {
  Error e;
  e.message_ = std::move(context);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::optional<Error> Join(std::vector<Error> errs) {
  if (errs.empty()) return std::nullopt;
  // Handing back the sole error itself keeps its kind and message at the top level.
  if (errs.size() == 1) return std::move(errs.front());
  Error e;
  e.joined_ = std::move(errs);
  return e;
}

bool Is(const Error& err, ErrorKind kind) {
  if (err.Kind() == kind) return true;
  if (err.Cause() && Is(*err.Cause(), kind)) return true;
  for (const auto& j : err.Joined()) {
    if (Is(j, kind)) return true;
  }
  return false;
}

}  // namespace lumect::base
