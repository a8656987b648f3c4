#include "base/channel.h"

#include <atomic>

namespace lumect::base {

Error ChannelClosedError() {
  return Error("channel closed", ErrorKind::Closed);
}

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
