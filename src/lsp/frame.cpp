/*
 * Wraps message bodies in a Content-Length header and cuts them out of a byte stream again.
 * FrameReader keeps the unread bytes in buf_ between start_ and end_: ReadLine and ReadFrame
 * consume at start_, and Fill appends at end_ when they run short. Fill may move the bytes to the
 * front and reallocate, so pointers and offsets taken before it are stale afterwards. Bytes past a
 * frame stay buffered for the next ReadFrame.
 */
#include "lsp/frame.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/strings.h"

namespace lumect::lsp {
namespace {

constexpr std::string_view kLengthHeader = "Content-Length:";

base::Error EndOfStream() {
  return base::Error("EOF", base::ErrorKind::Closed);
}

}  // namespace

std::string EncodeFrame(std::string_view body) {
  std::string out = fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out.append(body);
  return out;
}

FrameReader::FrameReader(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd), buf_(kReadBufferBytes) {}

base::Result<bool> FrameReader::Fill() {
  // The unread bytes move to the front so that the room already consumed is used before the buffer
  // grows.
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // Keeps the length passed to read above zero; a read of zero bytes returns 0 and would look like
  // the end of the stream.
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  for (;;) {
    if (wakeFd_ >= 0) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Error::FromErrno(errno, "poll"));
      }
      // Checked before the data descriptor, so a stop wins even when input is waiting. Any event
      // counts, a hang-up included.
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

base::Result<std::string> FrameReader::ReadLine() {
  // Marks how far the search for a newline has come, so that a long line is not searched from its
  // start after each Fill.
  size_t scanned = start_;
  for (;;) {
    auto* begin = buf_.data() + scanned;
    if (auto* nl = static_cast<char*>(std::memchr(begin, '\n', end_ - scanned))) {
      std::string line(buf_.data() + start_, nl + 1);
      start_ = static_cast<size_t>(nl + 1 - buf_.data());
      return line;
    }
    if (end_ - start_ > kMaxHeaderLineBytes) {
      return base::Fail(
          base::Error(fmt::format("header line longer than {} bytes", kMaxHeaderLineBytes),
                      base::ErrorKind::TooLarge));
    }
    scanned = end_ - start_;  // offsets move when Fill compacts the buffer
    auto more = Fill();
    if (!more) return base::Fail(more.error());
    if (!*more) return base::Fail(EndOfStream());
    // With unread bytes at 100 to 150, scanned becomes 50; Fill moves them to 0, and the search
    // resumes at 50.
    scanned += start_;
  }
}

base::Result<std::string> FrameReader::ReadFrame() {
  // A length that does not read as a number counts as none, as does a negative one.
  long long length = 0;
  std::string tooLarge;  // the header's value when it is above the limit
  for (;;) {
    auto line = ReadLine();
    if (!line) return base::Fail(line.error());
    std::string_view text = base::TrimSpace(*line);
    if (text.empty()) break;
    // Other headers are skipped. The match is case-sensitive, so "content-length:" is skipped too.
    if (!text.starts_with(kLengthHeader)) continue;
    std::string_view value = base::TrimSpace(text.substr(kLengthHeader.size()));
    long long n = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    bool whole = ptr == value.data() + value.size();
    // The last header wins, even a bad one: 5 followed by abc leaves no length.
    length = 0;
    tooLarge.clear();
    // On overflow from_chars leaves n alone but still moves ptr past the digits, so whole holds
    // for an oversized number.
    if (whole && ec == std::errc::result_out_of_range && !value.starts_with('-')) {
      tooLarge = std::string(value);
    } else if (whole && ec == std::errc()) {
      length = n;
      if (length > 0 && static_cast<unsigned long long>(length) > kMaxFrameBytes) {
        tooLarge = std::string(value);
      }
    }
  }
  if (!tooLarge.empty()) {
    return base::Fail(base::Error(
        fmt::format("Content-Length {} exceeds the limit of {} bytes", tooLarge, kMaxFrameBytes),
        base::ErrorKind::TooLarge));
  }
  if (length <= 0) return base::Fail(base::Error("missing Content-Length header"));
  auto want = static_cast<size_t>(length);
  while (end_ - start_ < want) {
    if (buf_.size() - start_ < want) {
      // Make room for the whole body once, instead of growing step by step.
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
      if (buf_.size() < want) buf_.resize(want);
    }
    auto more = Fill();
    if (!more) return base::Fail(more.error());
    if (!*more) return base::Fail(EndOfStream());
  }
  std::string body(buf_.data() + start_, want);
  start_ += want;
  // The buffer is reset only when nothing is unread; otherwise shrinking could cut off the start
  // of the next frame.
  if (start_ == end_) {
    start_ = end_ = 0;
    // One huge answer should not keep its buffer for the life of the connection.
    if (buf_.size() > kReadBufferBytes) {
      buf_.resize(kReadBufferBytes);
      buf_.shrink_to_fit();
    }
  }
  return body;
}

}  // namespace lumect::lsp
