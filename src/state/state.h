// A versioned value rebuilt from the ordered transforms of several owners.
//
// Each owner (a non-empty name) registers a list of transforms. On every change the container
// starts again from a fresh base value, runs the transforms of every owner in the order in which
// the owners first registered, and publishes the result under a new version. The published value
// is never changed in place; readers take a private copy with Snapshot and compare versions.
//
// Writers are serialised by one lock held while the transforms run; readers only wait for the
// short store at the end of a rebuild. A transform must not call Replace or Remove of its own
// container (it would wait for itself); it may call Snapshot and then sees the previous value.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace lumect::state {

namespace detail {
[[noreturn]] void Fatal(const char* message);
base::Error EmptyOwner();
base::Error NilTransform();
}  // namespace detail

template <typename T>
class State {
 public:
  // Receives the value under construction; may change it or replace it whole.
  using Transform = std::function<base::Status(T&)>;
  using InitialFunc = std::function<T()>;
  using CloneFunc = std::function<T(const T&)>;

  // initial is required (a missing one stops the program). A missing clone copies the value
  // with its copy constructor.
  State(InitialFunc initial, CloneFunc clone)
      : initial_(std::move(initial)), clone_(std::move(clone)), value_(FirstValue()) {}

  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Sets the owner's transforms (registering a new owner behind all present ones) and
  // republishes. An empty list keeps the owner registered and in its place. A failing transform
  // leaves everything as it was and its error is returned unchanged.
  base::Status Replace(std::string_view owner, std::vector<Transform> transforms) {
    if (owner.empty()) return base::Fail(detail::EmptyOwner());
    for (const auto& t : transforms) {
      if (!t) return base::Fail(detail::NilTransform());
    }
    std::lock_guard op(opMu_);
    auto [owners, nextOrder] = CopyOwners();
    auto it = owners.find(owner);
    if (it != owners.end()) {
      it->second.transforms = std::move(transforms);
    } else {
      ++nextOrder;
      owners.emplace(std::string(owner), Contribution{nextOrder, std::move(transforms)});
    }
    return RebuildAndPublish(std::move(owners), nextOrder);
  }

  // Drops the owner and republishes; an unknown owner changes nothing (no new version).
  base::Status Remove(std::string_view owner) {
    if (owner.empty()) return base::Fail(detail::EmptyOwner());
    std::lock_guard op(opMu_);
    auto [owners, nextOrder] = CopyOwners();
    auto it = owners.find(owner);
    if (it == owners.end()) return base::Ok();
    owners.erase(it);
    return RebuildAndPublish(std::move(owners), nextOrder);
  }

  // A copy of the published value and its version, from one publication.
  std::pair<T, std::uint64_t> Snapshot() const {
    std::shared_lock lock(mu_);
    return {clone_(value_), version_};
  }

 private:
  struct Contribution {
    std::uint64_t order = 0;
    std::vector<Transform> transforms;
  };
  using OwnerTable = std::map<std::string, Contribution, std::less<>>;

  T FirstValue() {
    if (!initial_) detail::Fatal("state: initial function must not be nil");
    if (!clone_) {
      if constexpr (std::is_copy_constructible_v<T>) {
        clone_ = [](const T& v) { return v; };
      } else {
        detail::Fatal("state: clone function must not be nil");
      }
    }
    return clone_(initial_());
  }

  std::pair<OwnerTable, std::uint64_t> CopyOwners() const {
    std::shared_lock lock(mu_);
    return {owners_, nextOrder_};
  }

  base::Status RebuildAndPublish(OwnerTable owners, std::uint64_t nextOrder) {
    T value = initial_();
    std::vector<const Contribution*> ordered;
    ordered.reserve(owners.size());
    for (const auto& [name, c] : owners) ordered.push_back(&c);
    std::sort(ordered.begin(), ordered.end(),
              [](const Contribution* a, const Contribution* b) { return a->order < b->order; });
    for (const Contribution* c : ordered) {
      for (const auto& t : c->transforms) {
        if (auto st = t(value); !st) return st;
      }
    }
    T published = clone_(value);
    std::unique_lock lock(mu_);
    owners_ = std::move(owners);
    nextOrder_ = nextOrder;
    ++version_;
    value_ = std::move(published);
    return base::Ok();
  }

  InitialFunc initial_;
  CloneFunc clone_;
  std::mutex opMu_;
  mutable std::shared_mutex mu_;
  OwnerTable owners_;
  std::uint64_t nextOrder_ = 0;
  T value_;
  std::uint64_t version_ = 0;
};

}  // namespace lumect::state
