// A log sink that keeps every record in memory, for tests that check what was logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace lumect::testsupport {

class MemoryLogSink : public base::LogSink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.emplace_back(record);
  }
  std::vector<std::string> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Every record, one after the other.
  std::string Text() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& r : records_) out += r;
    return out;
  }
  // How many records contain needle.
  size_t Count(std::string_view needle) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& r : records_) n += r.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

}  // namespace lumect::testsupport
