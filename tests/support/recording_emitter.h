// A page-event sink for tests of the desktop backend: it keeps every event in order and lets a
// test wait for one. Header-only.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "desktop/emitter.h"

namespace lumect::testsupport {

class RecordingEmitter final : public desktop::Emitter {
 public:
  struct Event {
    std::string name;
    base::Json value;
  };

  void Emit(const std::string& name, const base::Json& value) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back({name, value});
    }
    cv_.notify_all();
  }

  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The names in order, leaving out the streaming and bookkeeping ones a test rarely cares for.
  std::vector<std::string> Names(bool all = false) const {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (all || !IsNoise(e.name)) out.push_back(e.name);
    }
    return out;
  }
  std::vector<Event> Named(const std::string& name) const {
    std::vector<Event> out;
    for (const auto& e : Events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // Waits until count events of that name have arrived; the last of them, or nullopt on time-out.
  std::optional<Event> WaitFor(const std::string& name, size_t count = 1,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    std::optional<Event> found;
    cv_.wait_for(lock, timeout, [&] {
      size_t n = 0;
      for (const auto& e : events_) {
        if (e.name == name && ++n == count) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  static bool IsNoise(const std::string& name) {
    return name == "agent:context-usage" || name == "agent:cost-update" ||
           name == "agent:response-metrics" || name == "agent:message-delta" ||
           name == "agent:thinking-delta";
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace lumect::testsupport
