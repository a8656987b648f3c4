// Server-sent events: a reader that turns a byte source (a streamed HTTP body) into events,
// line by line, with a bound on the line length.
//
// The event-stream rules: "event:", "data:" (several data lines join with "\n"), "id:",
// "retry:", comments (lines starting with ':'), LF, CRLF and CR line ends, a blank line
// dispatching the event. A block without data lines dispatches nothing. At the end of the
// stream an unfinished event (no blank line after it) is discarded, as the format prescribes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace lumect::base {

class BodyReader;

struct SseEvent {
  std::string type;  // the "event:" field; empty means "message"
  std::string data;
  std::string id;  // the last event id seen on the stream (it carries over between events)
  std::optional<std::int64_t> retry;  // the last valid "retry:" value in milliseconds
};

struct SseOptions {
  // A longer line is an error of kind TooLarge, never a silent cut.
  std::size_t maxLineBytes = 4u << 20;
  // Bound of one event's data (the joined data lines).
  std::size_t maxEventBytes = 32u << 20;
};

class SseReader {
 public:
  // Reads up to buf.size() bytes, waiting for at least one; 0 at the end.
  using Source = std::function<Result<std::size_t>(std::span<char>)>;

  explicit SseReader(Source source, SseOptions opts = {});
  // Over a streamed HTTP body, which must outlive the reader.
  explicit SseReader(BodyReader& body, SseOptions opts = {});

  // The next event into ev (its buffers are reused): true for an event, false at the end of the
  // stream. Returns as soon as the event's blank line has arrived.
  Result<bool> Next(SseEvent& ev);

 private:
  // The next line without its line end; nullopt at the end of the stream.
  Result<std::optional<std::string_view>> NextLine();
  Status Fill();

  Source source_;
  SseOptions opts_;
  std::string buf_;
  std::size_t pos_ = 0;      // start of the unparsed bytes
  std::size_t end_ = 0;      // end of the valid bytes in buf_
  std::size_t scanned_ = 0;  // bytes from pos_ on known to hold no line end
  bool eof_ = false;
  bool skipLf_ = false;   // the last line ended with CR: a following LF belongs to it
  bool started_ = false;  // a leading byte-order mark was checked
  std::optional<Error> failed_;
  // Fields of the event being built.
  std::string type_;
  std::string data_;
  std::string lastId_;
  std::optional<std::int64_t> retry_;
  bool hasData_ = false;
};

}  // namespace lumect::base
