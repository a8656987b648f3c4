/*
 * Turns a stop signal into the cancellation of a context. The handler writes one byte to a
 * non-blocking pipe; a watcher thread polls that pipe, records the first signal and calls cancel.
 * A second pipe lets the destructor end the watcher, which is joined before the object's members
 * go. The pipe's descriptor and the saved dispositions are process-wide, so they describe one
 * installed listener at a time.
 */
#include "base/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

namespace lumect::base {
namespace {

constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

// The handler may only write the signal's number; the watcher thread does the rest.
std::atomic<int> signalFd{-1};
std::mutex installMu;
std::array<struct sigaction, kStopSignals.size()> previousActions{};

void onSignal(int sig) {
  // write may change errno, and the interrupted code may be about to read it.
  int saved = errno;
  int fd = signalFd.load();
  if (fd >= 0) {
    char b = static_cast<char>(sig);
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(sig);
  }
}

InterruptContext::InterruptContext(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  int sigPipe[2];
  // Without pipes there is no watcher or handler; the context still follows its parent, and the
  // destructor only cancels.
  if (::pipe2(sigPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    ::close(sigPipe[0]);
    ::close(sigPipe[1]);
    stopPipe_[0] = stopPipe_[1] = -1;
    return;
  }
  {
    std::lock_guard lock(installMu);
    // Published before the handlers go in, so the first signal already finds a descriptor.
    signalFd.store(sigPipe[1]);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kStopSignals.size(); ++i) {
      ::sigaction(kStopSignals[i], &sa, &previousActions[i]);
    }
  }
  int readFd = sigPipe[0];
  int writeFd = sigPipe[1];
  int stopFd = stopPipe_[0];
  watcher_ = std::thread([readFd, writeFd, stopFd, cancel = cancel_, seen = signal_] {
    // A program may block the signals in its own threads so that none of them ends it: this one
    // takes them, so the handler runs somewhere.
    sigset_t stop;
    sigemptyset(&stop);
    for (int sig : kStopSignals) sigaddset(&stop, sig);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    pollfd fds[2] = {{readFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      // SA_RESTART does not resume poll, so a signal taken on this thread lands here.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents != 0)) break;
      if (fds[0].revents != 0) {
        char buf[16];
        ssize_t got;
        // Reads until the non-blocking pipe is empty; otherwise poll would report it again at
        // once.
        while ((got = ::read(readFd, buf, sizeof buf)) > 0) {
          int expected = 0;
          // Succeeds only while the value is 0, so later signals do not replace the first.
          seen->compare_exchange_strong(expected, static_cast<unsigned char>(buf[0]));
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
      // The old dispositions return before the watcher closes the pipe that the handler writes to.
      for (size_t i = 0; i < kStopSignals.size(); ++i) {
        ::sigaction(kStopSignals[i], &previousActions[i], nullptr);
      }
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

}  // namespace lumect::base
