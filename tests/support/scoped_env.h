// Sets or clears an environment variable for the life of the object and puts the old value back.
// Header-only so that any test executable can use it without linking the test support library.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace lumect::testsupport {

class ScopedEnv {
 public:
  // A null value clears the variable.
  ScopedEnv(std::string name, const char* value)
      : ScopedEnv(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}
  ScopedEnv(std::string name, const std::string& value)
      : ScopedEnv(std::move(name), std::optional<std::string>(value)) {}
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (!active_) return;
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(ScopedEnv&& other) noexcept
      : name_(std::move(other.name_)), old_(std::move(other.old_)), active_(other.active_) {
    other.active_ = false;
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv& operator=(ScopedEnv&&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
  bool active_ = true;
};

}  // namespace lumect::testsupport
