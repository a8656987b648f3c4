// The retry layer around a model stream: a failed stream starts again with the same request
// after a fixed schedule of waits (418 seconds over 10 retries), with a countdown event for every
// second of waiting, an "inference.retry" record, and the sub-agent's concurrency slot given back
// while it waits.
#pragma once

#include <array>
#include <chrono>

#include "agent/session/gate_slot.h"
#include "base/context.h"
#include "base/error.h"

namespace lumect::agent {

inline constexpr int kMaxInferenceRetries = 10;
// The wait before retry n + 1, indexed by the retries already made.
inline constexpr std::array<std::chrono::seconds, kMaxInferenceRetries> kRetrySchedule = {
    std::chrono::seconds(1),  std::chrono::seconds(1),  std::chrono::seconds(1),
    std::chrono::seconds(3),  std::chrono::seconds(5),  std::chrono::seconds(7),
    std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(60),
    std::chrono::seconds(300)};

// A refused connection to an endpoint on this machine or the local network is retried only
// while the waits add up to at most this: no waiting starts a server that is not running.
inline constexpr std::chrono::seconds kLocalRefusedBudget{30};

// Whether a failed request would fail the same way again: the service refused the credentials
// (401, 403), does not know the model or endpoint (404), or refused the request as malformed
// (400, 422). Such a failure ends the turn at once; everything else (no answer, 408, 409, 429,
// 5xx, a cut stream) is retried on the schedule.
bool IsPermanentInferenceError(const base::Error& err);

}  // namespace lumect::agent
