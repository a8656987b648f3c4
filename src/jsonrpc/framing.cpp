/*
 * Writes JSON-RPC messages in either framing and cuts them out of a stream again. Read chooses the
 * method for the framing, and both take lines from ReadLine, which calls Fill when the buffer
 * holds no whole line. The unread bytes are buf_ from start_ to end_; what was read past one
 * message stays there for the next Read, so a second reader on the same descriptor would miss it.
 * Fill may move or reallocate the buffer, so positions are kept as offsets from start_.
 */
#include "jsonrpc/framing.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/strings.h"

namespace lumect::jsonrpc {
namespace {

constexpr std::string_view kLengthHeader = "Content-Length:";

base::Error EndOfStream() {
  return base::Error("EOF", base::ErrorKind::Closed);
}

}  // namespace

std::string EncodeFrame(Framing framing, std::string_view body) {
  std::string out;
  if (framing == Framing::ContentLength) {
    // size() counts bytes, so a two-byte UTF-8 character adds 2 to the length.
    out = fmt::format("Content-Length: {}\r\n\r\n", body.size());
    out.append(body);
  } else {
    out.reserve(body.size() + 1);
    out.append(body);
    out.push_back('\n');
  }
  return out;
}

FrameReader::FrameReader(int fd, Framing framing, int wakeFd, size_t maxMessageBytes,
                         size_t bufferBytes)
    : fd_(fd),
      wakeFd_(wakeFd),
      framing_(framing),
      maxMessageBytes_(maxMessageBytes),
      bufferBytes_(std::max<size_t>(bufferBytes, 64)),
      buf_(bufferBytes_) {}

void FrameReader::Compact() {
  if (start_ == 0) return;
  std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
}

base::Result<bool> FrameReader::Fill(size_t limit) {
  Compact();
  // A full buffer must grow: a read of zero bytes would return 0 and look like the end. It doubles
  // up to limit + 1, the longest line plus its line feed; with a limit of 100, 64 bytes become
  // 101.
  if (end_ == buf_.size())
    buf_.resize(std::max(buf_.size() + 1, std::min(buf_.size() * 2, limit + 1)));
  for (;;) {
    if (wakeFd_ >= 0) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Error::FromErrno(errno, "poll"));
      }
      // Checked before the data, so a stop wins even when more input is waiting.
      if (fds[1].revents != 0)
        return base::Fail(base::Error("stopped", base::ErrorKind::Cancelled));
      if (fds[0].revents == 0) continue;
    }
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "read"));
    }
    if (n == 0) return false;
    end_ += static_cast<size_t>(n);
    return true;
  }
}

base::Result<std::string> FrameReader::ReadLine(size_t limit, std::string_view what) {
  auto tooLong = [&] {
    return base::Fail(base::Error(fmt::format("{} longer than {} bytes", what, limit),
                                  base::ErrorKind::TooLarge));
  };
  size_t scanned = 0;  // bytes after start_ known to hold no line feed
  for (;;) {
    const char* begin = buf_.data() + start_;
    if (auto* nl =
            static_cast<const char*>(std::memchr(begin + scanned, '\n', end_ - start_ - scanned))) {
      auto length = static_cast<size_t>(nl - begin);
      // The limit is tested here as well as below, because an overlong line and its line feed can
      // arrive in one read.
      if (length > limit) return tooLong();
      std::string line(begin, length);
      start_ += length + 1;
      return line;
    }
    scanned = end_ - start_;
    if (scanned > limit) return tooLong();
    auto more = Fill(limit);
    if (!more) return base::Fail(more.error());
    if (!*more) return base::Fail(EndOfStream());
  }
}

base::Result<std::string> FrameReader::Read() {
  auto message = framing_ == Framing::ContentLength ? ReadContentLength() : ReadLineMessage();
  // The buffer is reset and shrunk only when no byte of a next message is left in it.
  if (message && start_ == end_) {
    start_ = end_ = 0;
    // One huge message should not keep its buffer for the life of the connection.
    if (buf_.size() > bufferBytes_) {
      buf_.resize(bufferBytes_);
      buf_.shrink_to_fit();
    }
  }
  return message;
}

base::Result<std::string> FrameReader::ReadLineMessage() {
  for (;;) {
    auto line = ReadLine(maxMessageBytes_, "line");
    if (!line || !line->empty()) return line;
  }
}

base::Result<std::string> FrameReader::ReadContentLength() {
  // A length that does not read as a number counts as none, as does a negative one.
  long long length = 0;
  std::string tooLarge;  // the header's value when it is above the limit
  for (;;) {
    auto line = ReadLine(kMaxHeaderLineBytes, "header line");
    if (!line) return base::Fail(line.error());
    std::string_view text = base::TrimSpace(*line);
    if (text.empty()) break;
    if (!text.starts_with(kLengthHeader)) continue;
    std::string_view value = base::TrimSpace(text.substr(kLengthHeader.size()));
    long long n = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    bool whole = ptr == value.data() + value.size();
    // Every Content-Length line replaces the one before, even when it cannot be read: 5 followed
    // by abc leaves 0, and the message is refused.
    length = 0;
    tooLarge.clear();
    // from_chars stops at the first byte that is no digit, so "12x" is not whole and counts as
    // none. A whole value too big for long long is treated as above the limit, unless it is
    // negative.
    if (whole && ec == std::errc::result_out_of_range && !value.starts_with('-')) {
      tooLarge = std::string(value);
    } else if (whole && ec == std::errc()) {
      length = n;
      if (length > 0 && static_cast<unsigned long long>(length) > maxMessageBytes_) {
        tooLarge = std::string(value);
      }
    }
  }
  if (!tooLarge.empty()) {
    return base::Fail(base::Error(
        fmt::format("Content-Length {} exceeds the limit of {} bytes", tooLarge, maxMessageBytes_),
        base::ErrorKind::TooLarge));
  }
  if (length <= 0) return base::Fail(base::Error("missing Content-Length header"));
  auto want = static_cast<size_t>(length);
  // Part of the body, or all of it, may have come in with the header.
  while (end_ - start_ < want) {
    if (buf_.size() - start_ < want) {
      // Make room for the whole body once, instead of growing step by step.
      Compact();
      if (buf_.size() < want) buf_.resize(want);
    }
    auto more = Fill(want);
    if (!more) return base::Fail(more.error());
    if (!*more) return base::Fail(EndOfStream());
  }
  std::string body(buf_.data() + start_, want);
  start_ += want;
  return body;
}

}  // namespace lumect::jsonrpc
