/*
 * Feeds FrameReader through real pipes and checks the bodies and errors it returns. PipeFeed
 * writes the input from its own thread and then closes the write end, which the reader sees as the
 * end of the stream. The last test uses two bare pipes instead, to show that the wake descriptor
 * ends a read that has no data.
 */
#include "lsp/frame.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.h"

namespace lumect::lsp {
namespace {

// The bytes written into a pipe by a thread (so large inputs cannot fill it up), read back.
class PipeFeed {
 public:
  explicit PipeFeed(std::string data) {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    // The thread holds its own copies of the descriptor and the data, so it does not touch the
    // PipeFeed object.
    writer_ = std::thread([fd = fds_[1], data = std::move(data)] {
      size_t off = 0;
      while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n <= 0) break;
        // write may accept only part of the data, so the loop goes on from where it stopped.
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

TEST(FrameReaderTest, ReadsFramesWithHeaders) {
  std::string big(3 << 20, 'x');  // larger than the read buffer
  // The second frame has a foreign header before its length and extra spaces around the 5, which
  // must be trimmed.
  std::string input = EncodeFrame("{\"a\":1}") +
                      "Content-Type: application/vscode-jsonrpc\r\nContent-Length:  5 \r\n\r\n" +
                      "[1,2]" + EncodeFrame("\"" + big + "\"") + EncodeFrame("null");
  PipeFeed feed(input);
  FrameReader reader(feed.Fd());
  EXPECT_EQ(reader.ReadFrame().value(), "{\"a\":1}");
  EXPECT_EQ(reader.ReadFrame().value(), "[1,2]");
  EXPECT_EQ(reader.ReadFrame().value(), "\"" + big + "\"");
  EXPECT_EQ(reader.ReadFrame().value(), "null");
  // The stream ends between two frames here; BrokenFrames covers an end inside a header or a body.
  auto end = reader.ReadFrame();
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), base::ErrorKind::Closed));
}

TEST(FrameReaderTest, BrokenFrames) {
  // Kind None means that only the text is compared. The length 67108865 is one byte above the
  // limit and still fits a long long, while the 23-digit one overflows it; both must give the same
  // kind of error with the number as written.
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
    FrameReader reader(feed.Fd());
    auto got = reader.ReadFrame();
    ASSERT_FALSE(got) << c.input.substr(0, 40);
    EXPECT_EQ(got.error().Text(), c.error) << c.input.substr(0, 40);
    if (c.kind != base::ErrorKind::None) {
      EXPECT_TRUE(base::Is(got.error(), c.kind));
    }
  }
}

TEST(FrameReaderTest, WakeStopsABlockedRead) {
  int data[2], wake[2];
  ASSERT_EQ(::pipe2(data, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(wake, O_CLOEXEC), 0);
  // The write end of data stays open until the end of the test, so the reader cannot return
  // because of an end of stream.
  FrameReader reader(data[0], wake[0]);
  // The byte may arrive before or after the reader starts to poll. It stays in the pipe unread, so
  // both orders give the same result.
  std::thread stopper([&] { ASSERT_EQ(::write(wake[1], "x", 1), 1); });
  auto got = reader.ReadFrame();  // nothing is ever written to data
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrorKind::Cancelled));
  for (int fd : {data[0], data[1], wake[0], wake[1]}) ::close(fd);
}

}  // namespace
}  // namespace lumect::lsp
