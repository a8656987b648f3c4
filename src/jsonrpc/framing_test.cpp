/*
 * Checks FrameReader on real pipes, where bytes may arrive in pieces. PipeFeed writes a fixed
 * input from a thread and then closes the write end, which gives the reader its end of stream; the
 * test calls Read and compares each message or error. Small buffers and limits are passed where a
 * test needs the buffer to grow or the limit to be met.
 */
#include "jsonrpc/framing.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.h"

namespace lumect::jsonrpc {
namespace {

// The bytes written into a pipe by a thread (so large inputs cannot fill it up), read back.
class PipeFeed {
 public:
  explicit PipeFeed(std::string data) {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    // The thread takes its own copy of the descriptor and the moved data, and closes the write end
    // when done; while that end is open the reader would wait instead of meeting the end.
    writer_ = std::thread([fd = fds_[1], data = std::move(data)] {
      size_t off = 0;
      while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fd);
    });
  }
  ~PipeFeed() {
    ::close(fds_[0]);
    writer_.join();
  }
  int Fd() const { return fds_[0]; }

 private:
  int fds_[2];
  std::thread writer_;
};

std::string Frame(std::string_view body) {
  return EncodeFrame(Framing::ContentLength, body);
}

TEST(FrameReaderTest, ReadsFramesWithHeaders) {
  std::string big(3 << 20, 'x');  // larger than the read buffer
  // The second frame has a header to ignore and spaces around its length, which are trimmed. The
  // third body is 3145730 bytes, above the default buffer of 1048576, so the buffer must grow;
  // null after it shows that no following byte is lost.
  std::string input = Frame("{\"a\":1}") +
                      "Content-Type: application/vscode-jsonrpc\r\nContent-Length:  5 \r\n\r\n" +
                      "[1,2]" + Frame("\"" + big + "\"") + Frame("null");
  PipeFeed feed(input);
  FrameReader reader(feed.Fd(), Framing::ContentLength);
  EXPECT_EQ(reader.Read().value(), "{\"a\":1}");
  EXPECT_EQ(reader.Read().value(), "[1,2]");
  EXPECT_EQ(reader.Read().value(), "\"" + big + "\"");
  EXPECT_EQ(reader.Read().value(), "null");
  auto end = reader.Read();
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), base::ErrorKind::Closed));
}

TEST(FrameReaderTest, BrokenFrames) {
  // Kind None means that only the text is checked. 67108865 is one above the default limit of 64
  // MiB, and the length made of nines does not fit in a long long but is still reported as too
  // large.
  struct Case {
    std::string input;
    std::string error;
    base::ErrorKind kind;
  } cases[] = {
      {"content-length: 2\r\n\r\n{}", "missing Content-Length header", base::ErrorKind::None},
      {"Content-Length: abc\r\n\r\n{}", "missing Content-Length header", base::ErrorKind::None},
      {"Content-Length: -4\r\n\r\n{}", "missing Content-Length header", base::ErrorKind::None},
      {"Content-Length: 0\r\n\r\n", "missing Content-Length header", base::ErrorKind::None},
      {"Content-Length: 10\r\n\r\n{\"id\"", "EOF", base::ErrorKind::Closed},
      {"Content-Length: 10\r\n", "EOF", base::ErrorKind::Closed},
      {"Content-Length: 67108865\r\n\r\n",
       "Content-Length 67108865 exceeds the limit of 67108864 bytes", base::ErrorKind::TooLarge},
      {"Content-Length: 99999999999999999999999\r\n\r\n",
       "Content-Length 99999999999999999999999 exceeds the limit of 67108864 bytes",
       base::ErrorKind::TooLarge},
      {std::string(kMaxHeaderLineBytes + 10, 'a'), "header line longer than 65536 bytes",
       base::ErrorKind::TooLarge},
  };
  for (const auto& c : cases) {
    PipeFeed feed(c.input);
    FrameReader reader(feed.Fd(), Framing::ContentLength);
    auto got = reader.Read();
    ASSERT_FALSE(got) << c.input.substr(0, 40);
    EXPECT_EQ(got.error().Text(), c.error) << c.input.substr(0, 40);
    if (c.kind != base::ErrorKind::None) {
      EXPECT_TRUE(base::Is(got.error(), c.kind));
    }
  }
}

// Lines: empty ones are skipped, a carriage return stays part of the message, a line longer than
// the read buffer is read whole, and the bytes after the last line feed are not a message.
TEST(FrameReaderTest, ReadsLines) {
  // 307200 bytes against a buffer of 262144, so the line is put together from more than one read.
  std::string big(300 << 10, 'y');  // longer than the buffer below
  std::string input = EncodeFrame(Framing::Line, "{\"a\":1}") + "\n\n" + "{}\r\n" + big + "\n" +
                      "   \n" + "{\"cut\"";
  PipeFeed feed(input);
  FrameReader reader(feed.Fd(), Framing::Line, -1, kMaxMessageBytes, 256 << 10);
  EXPECT_EQ(reader.Read().value(), "{\"a\":1}");
  EXPECT_EQ(reader.Read().value(), "{}\r");
  EXPECT_EQ(reader.Read().value(), big);
  EXPECT_EQ(reader.Read().value(), "   ");
  auto end = reader.Read();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "EOF");
  EXPECT_TRUE(base::Is(end.error(), base::ErrorKind::Closed));
}

// The limit holds whether or not the line feed came in the same read as the line.
TEST(FrameReaderTest, MessagesAboveTheLimit) {
  // {:x<101} pads an empty string with x to 101 characters. The 5000 bytes have no line feed at
  // all, so the error must come from the count of bytes scanned so far.
  struct Case {
    Framing framing;
    std::string input;
    std::string error;
  } cases[] = {
      {Framing::Line, fmt::format("{:x<101}\n", ""), "line longer than 100 bytes"},
      {Framing::Line, std::string(5000, 'x'), "line longer than 100 bytes"},
      {Framing::ContentLength, fmt::format("Content-Length: 101\r\n\r\n{:x<101}", ""),
       "Content-Length 101 exceeds the limit of 100 bytes"},
  };
  for (const auto& c : cases) {
    PipeFeed feed(c.input);
    FrameReader reader(feed.Fd(), c.framing, -1, 100, 64);
    auto got = reader.Read();
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().Text(), c.error);
    EXPECT_TRUE(base::Is(got.error(), base::ErrorKind::TooLarge)) << c.error;
  }
  // Exactly at the limit is fine.
  PipeFeed feed(fmt::format("{:x<100}\n", ""));
  // The 64-byte buffer grows to limit + 1 = 101, just enough for 100 bytes and the line feed.
  FrameReader reader(feed.Fd(), Framing::Line, -1, 100, 64);
  EXPECT_EQ(reader.Read().value(), std::string(100, 'x'));
}

TEST(FrameReaderTest, WakeStopsABlockedRead) {
  int data[2], wake[2];
  ASSERT_EQ(::pipe2(data, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(wake, O_CLOEXEC), 0);
  FrameReader reader(data[0], Framing::ContentLength, wake[0]);
  // The byte may be written before or after Read starts to wait. It stays in the pipe, so poll
  // sees it either way.
  std::thread stopper([&] { ASSERT_EQ(::write(wake[1], "x", 1), 1); });
  auto got = reader.Read();  // nothing is ever written to data
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrorKind::Cancelled));
  for (int fd : {data[0], data[1], wake[0], wake[1]}) ::close(fd);
}

}  // namespace
}  // namespace lumect::jsonrpc
