#include "base/channel.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace lumect::base {

Error ChannelClosedError() {
  return Error("channel closed", ErrorKind::Closed);
}

namespace detail {

namespace {
void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace

bool SpinBeforeSleep() {
  static const bool several = [] {
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 1;
#endif
    return std::thread::hardware_concurrency() > 1;
  }();
  return several;
}

bool SpinUntil(const std::atomic<bool>& ready) {
  // Long enough to bridge the gap between two events of a burst (a few microseconds of work on
  // the sender's side), short enough that a receiver going idle wastes next to nothing.
  constexpr auto kSpin = std::chrono::microseconds(20);
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready.load(std::memory_order_acquire)) return true;
      Pause();
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

void LockSpinning(std::mutex& mu) {
  if (SpinBeforeSleep()) {
    for (int i = 0; i < 200; ++i) {
      if (mu.try_lock()) return;
      Pause();
    }
  }
  mu.lock();
}

}  // namespace detail

namespace {

// Where the scan for a ready channel starts; moves on with every call so that no channel is
// always looked at first.
std::atomic<size_t> selectRotation{0};

std::optional<size_t> FirstReady(std::span<ChannelBase* const> channels, size_t start) {
  for (size_t k = 0; k < channels.size(); ++k) {
    size_t i = (start + k) % channels.size();
    if (channels[i]->RecvReady()) return i;
  }
  return std::nullopt;
}

}  // namespace

Result<size_t> WaitAny(const Context& ctx, std::span<ChannelBase* const> channels) {
  const size_t start =
      channels.empty() ? 0 : selectRotation.fetch_add(1, std::memory_order_relaxed);
  if (auto i = FirstReady(channels, start)) return *i;
  if (auto err = ctx.Err()) return Fail(std::move(*err));

  detail::SelectWaiter waiter;
  for (auto* ch : channels) ch->AddWaiter(&waiter);
  Result<size_t> result = Fail(ChannelClosedError());  // always replaced below
  {
    CancelRegistration wake = ctx.OnCancel([&waiter] { waiter.Signal(); });
    for (;;) {
      // Checked after registering, so a value sent meanwhile has signalled the waiter.
      if (auto i = FirstReady(channels, start)) {
        result = *i;
        break;
      }
      if (auto err = ctx.Err()) {
        result = Fail(std::move(*err));
        break;
      }
      std::unique_lock lk(waiter.mu);
      waiter.cv.wait(lk, [&] { return waiter.signaled; });
      waiter.signaled = false;
    }
  }  // the registration goes before the waiter it signals
  for (auto* ch : channels) ch->RemoveWaiter(&waiter);
  return result;
}

}  // namespace lumect::base
