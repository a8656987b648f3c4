/*
 * Turns SIGINT into the cancellation of a context. The signal handler writes a byte to a pipe, and
 * a watcher thread polling that pipe calls the cancel function. A second pipe wakes the thread
 * when the object is destroyed, so that it can be joined before the final cancel. The handler
 * reaches its pipe through a process-wide descriptor, where -1 means that nobody listens.
 */
#include "cmd/lumect/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace lumect::cli {
namespace {

// The handler may only write a byte; the watcher thread does the rest.
std::atomic<int> signalFd{-1};
std::mutex installMu;
struct sigaction previousAction {};

void onInterrupt(int) {
  // write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  int fd = signalFd.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

InterruptContext::InterruptContext(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  int sigPipe[2];
  // Non-blocking at both ends: the handler cannot stall on a full pipe, and the watcher's read
  // loop ends once the pipe is empty.
  if (::pipe2(sigPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    ::close(sigPipe[0]);
    ::close(sigPipe[1]);
    stopPipe_[0] = stopPipe_[1] = -1;
    return;
  }
  {
    std::lock_guard lock(installMu);
    signalFd.store(sigPipe[1]);
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &previousAction);
  }
  int readFd = sigPipe[0];
  int writeFd = sigPipe[1];
  int stopFd = stopPipe_[0];
  watcher_ = std::thread([readFd, writeFd, stopFd, cancel = cancel_] {
    pollfd fds[2] = {{readFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The stop pipe is looked at before the signal pipe, so destruction wins when both are
      // ready.
      if (n < 0 || (fds[1].revents != 0)) break;
      if (fds[0].revents != 0) {
        char buf[16];
        while (::read(readFd, buf, sizeof buf) > 0) {
        }
        cancel();
      }
    }
    ::close(readFd);
    ::close(writeFd);
  });
}

InterruptContext::~InterruptContext() {
  if (watcher_.joinable()) {
    {
      std::lock_guard lock(installMu);
      ::sigaction(SIGINT, &previousAction, nullptr);
      signalFd.store(-1);
    }
    char b = 0;
    [[maybe_unused]] auto n = ::write(stopPipe_[1], &b, 1);
    watcher_.join();
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
  }
  cancel_();
}

}  // namespace lumect::cli
