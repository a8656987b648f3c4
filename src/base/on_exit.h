// Runs a function on every way out of a scope: the end of a transition, a mark to clear.
#pragma once

#include <utility>

namespace lumect::base {

template <typename F>
class OnExit {
 public:
  explicit OnExit(F fn) : fn_(std::move(fn)) {}
  ~OnExit() { fn_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F fn_;
};

}  // namespace lumect::base
