/*
 * Turns a byte source into server-sent events. Next pulls lines from NextLine, which scans buf_
 * and calls Fill for more bytes when no complete line is left; fields gather in the reader's
 * members until a blank line hands them to the caller. pos_ <= scanned_ <= end_ holds whenever a
 * line search starts. A line is a view into buf_ that the next Fill may overwrite, so Next copies
 * what it keeps before asking for another.
 */
#include "base/sse.h"

#include <cstring>

#include "base/http.h"

namespace lumect::base {

namespace {
constexpr std::size_t kInitialBuffer = 64u << 10;
}

SseReader::SseReader(Source source, SseOptions opts) : source_(std::move(source)), opts_(opts) {}

SseReader::SseReader(BodyReader& body, SseOptions opts)
    : SseReader([&body](std::span<char> buf) { return body.Read(buf); }, opts) {}

Status SseReader::Fill() {
  // Move the unparsed tail to the front, and grow only when a single line fills the buffer.
  if (pos_ > 0) {
    std::size_t left = end_ - pos_;
    if (left > 0) std::memmove(buf_.data(), buf_.data() + pos_, left);
    end_ = left;
    scanned_ -= pos_;
    pos_ = 0;
  }
  if (buf_.empty()) buf_.resize(kInitialBuffer);
  // Without free room the source would get an empty span, and its 0 would be taken for the end of
  // the stream.
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  auto n = source_(std::span<char>(buf_.data() + end_, buf_.size() - end_));
  if (!n) return Fail(n.error());
  if (*n == 0) {
    eof_ = true;
  } else {
    end_ += *n;
  }
  return Ok();
}

Result<std::optional<std::string_view>> SseReader::NextLine() {
  for (;;) {
    // Waits for a byte before deciding; if none is there yet, the flag stays set and the loop goes
    // on to Fill.
    if (skipLf_ && pos_ < end_) {
      skipLf_ = false;
      if (buf_[pos_] == '\n') {
        ++pos_;
        if (scanned_ < pos_) scanned_ = pos_;
      }
    }
    if (!started_) {
      // A leading UTF-8 byte-order mark is dropped; decide as soon as the bytes tell.
      static constexpr std::string_view kBom = "\xEF\xBB\xBF";
      std::size_t have = std::min(end_ - pos_, kBom.size());
      // Compares only the bytes that have arrived: a lone 0xEF may still become the mark, so the
      // loop reads on, while a 'd' settles it at once.
      bool prefix = std::string_view(buf_.data() + pos_, have) == kBom.substr(0, have);
      if (!prefix || have == kBom.size() || eof_) {
        started_ = true;
        if (prefix && have == kBom.size()) {
          pos_ += kBom.size();
          scanned_ = pos_;
        }
      }
    }
    if (started_ && !skipLf_) {
      const char* base = buf_.data();
      const char* from = base + scanned_;
      std::size_t len = end_ - scanned_;
      // Most streams end lines with LF; look for it first and check only the line for a CR.
      const char* lf = static_cast<const char*>(std::memchr(from, '\n', len));
      const char* stop = lf ? lf : base + end_;
      // Searching only up to the LF makes the earlier line end win: in "a\rb\n" the CR at index 1
      // ends the line "a".
      const char* cr = static_cast<const char*>(std::memchr(from, '\r', stop - from));
      const char* eol = cr ? cr : lf;
      if (eol) {
        std::size_t lineLen = eol - (base + pos_);
        if (lineLen > opts_.maxLineBytes) {
          return Fail(Error(fmt::format("sse: line longer than {} bytes", opts_.maxLineBytes),
                            ErrorKind::TooLarge));
        }
        std::string_view line(base + pos_, lineLen);
        if (eol == cr) {
          if (cr + 1 < base + end_) {
            pos_ = (cr[1] == '\n') ? (cr - base) + 2 : (cr - base) + 1;
          } else {
            pos_ = (cr - base) + 1;
            skipLf_ = true;  // the LF of a CRLF may come with the next read
          }
        } else {
          pos_ = (lf - base) + 1;
        }
        scanned_ = pos_;
        return std::optional<std::string_view>(line);
      }
      // The next search starts after these bytes, so a long line that comes in small reads is not
      // scanned again from its start.
      scanned_ = end_;
      // Checked on the unfinished line too, which keeps the buffer from growing without bound when
      // no line end comes.
      if (end_ - pos_ > opts_.maxLineBytes) {
        return Fail(Error(fmt::format("sse: line longer than {} bytes", opts_.maxLineBytes),
                          ErrorKind::TooLarge));
      }
    }
    if (eof_) {
      // A last line without a line end still counts as a line; the event it may belong to is
      // then discarded for want of a blank line.
      if (pos_ < end_) {
        std::string_view line(buf_.data() + pos_, end_ - pos_);
        pos_ = scanned_ = end_;
        return std::optional<std::string_view>(line);
      }
      return std::optional<std::string_view>();
    }
    if (auto st = Fill(); !st) return Fail(st.error());
  }
}

Result<bool> SseReader::Next(SseEvent& ev) {
  // An error is final: later calls return it again and read nothing.
  if (failed_) return Fail(*failed_);
  for (;;) {
    auto next = NextLine();
    if (!next) {
      failed_ = next.error();
      return Fail(*failed_);
    }
    if (!*next) {
      type_.clear();
      data_.clear();
      hasData_ = false;
      return false;
    }
    std::string_view line = **next;
    if (line.empty()) {
      if (!hasData_) {
        // Only the type belongs to the block; lastId_ and retry_ stay for later events.
        type_.clear();
        continue;
      }
      // ev gets the built strings and gives its old ones back; the clear calls then remove the
      // caller's previous text from them.
      ev.type.swap(type_);
      ev.data.swap(data_);
      ev.id = lastId_;
      ev.retry = retry_;
      type_.clear();
      data_.clear();
      hasData_ = false;
      return true;
    }
    if (line.front() == ':') continue;  // a comment
    std::string_view field = line;
    std::string_view value;
    if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      field = line.substr(0, colon);
      value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
      // Tests hasData_ and not data_.empty(), since an empty first data line counts too: two bare
      // "data:" lines give "\n".
      if (hasData_) data_ += '\n';
      if (data_.size() + value.size() > opts_.maxEventBytes) {
        failed_ = Error(fmt::format("sse: event data larger than {} bytes", opts_.maxEventBytes),
                        ErrorKind::TooLarge);
        return Fail(*failed_);
      }
      data_.append(value);
      hasData_ = true;
    } else if (field == "event") {
      type_.assign(value);
    } else if (field == "id") {
      // An id holding NUL is ignored; an empty one resets lastId_.
      if (value.find('\0') == std::string_view::npos) lastId_.assign(value);
    } else if (field == "retry") {
      // At most 18 digits, so ms stays below 10^18 and cannot overflow.
      if (!value.empty() && value.size() < 19 &&
          value.find_first_not_of("0123456789") == std::string_view::npos) {
        std::int64_t ms = 0;
        for (char c : value) ms = ms * 10 + (c - '0');
        retry_ = ms;
      }
    }
    // Other fields are ignored.
  }
}

}  // namespace lumect::base
