// Msg: one loop message of any copyable type, dispatched by type.
//
//   ui::Msg m = ui::KeyPressMsg{...};
//   if (const auto* k = m.As<ui::KeyPressMsg>()) ...
//   ui::Match(m, [&](const ui::KeyPressMsg& k) { ... }, [&](const ui::WindowSizeMsg& w) { ... });
//
// Small messages (up to 64 bytes that move without throwing) live inside the Msg, so the input
// decoder's key messages cost no allocation; larger ones go to the heap. The type test is one
// pointer comparison.
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace lumect::ui {

// Identifies a message type: equal for the same type, and usable as a map key.
using MsgType = const void*;

namespace detail {
template <typename T>
struct MsgTag {
  static constexpr char id = 0;
};
}  // namespace detail

template <typename T>
constexpr MsgType MsgTypeOf() {
  return &detail::MsgTag<std::remove_cvref_t<T>>::id;
}

class Msg {
 public:
  Msg() = default;
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Msg> &&
           std::is_copy_constructible_v<std::remove_cvref_t<T>>)
      Msg(T&& value) {  // NOLINT: implicit, so any message converts where a Msg is expected
    using V = std::remove_cvref_t<T>;
    ops_ = &OpsFor<V>::ops;
    if constexpr (Inline<V>()) {
      ::new (static_cast<void*>(buf_)) V(std::forward<T>(value));
    } else {
      heap_ = new V(std::forward<T>(value));
    }
  }
  Msg(const Msg& other) : ops_(other.ops_) {
    if (ops_) ops_->copy(other, *this);
  }
  Msg(Msg&& other) noexcept : ops_(other.ops_) {
    if (ops_) {
      ops_->move(other, *this);
      other.ops_ = nullptr;
    }
  }
  Msg& operator=(const Msg& other) {
    if (this != &other) {
      Msg copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Msg& operator=(Msg&& other) noexcept {
    if (this != &other) {
      Reset();
      ops_ = other.ops_;
      if (ops_) {
        ops_->move(other, *this);
        other.ops_ = nullptr;
      }
    }
    return *this;
  }
  ~Msg() { Reset(); }

  // False for the empty message (a command that produced nothing).
  explicit operator bool() const { return ops_ != nullptr; }
  bool Empty() const { return ops_ == nullptr; }
  MsgType Type() const { return ops_ ? ops_->type : nullptr; }
  // The type's name as the compiler spells it (for logs and test failures).
  const char* TypeName() const { return ops_ ? ops_->info->name() : "(none)"; }

  template <typename T>
  bool Is() const {
    return ops_ && ops_->type == MsgTypeOf<T>();
  }
  template <typename T>
  const T* As() const {
    if (!Is<T>()) return nullptr;
    return static_cast<const T*>(Ptr());
  }
  template <typename T>
  T* As() {
    if (!Is<T>()) return nullptr;
    return static_cast<T*>(Ptr());
  }

 private:
  static constexpr std::size_t kInline = 64;

  struct Ops {
    MsgType type;
    const std::type_info* info;
    void (*copy)(const Msg& from, Msg& to);
    void (*move)(Msg& from, Msg& to);  // leaves from's storage destroyed
    void (*destroy)(Msg& m);
    bool inlined;
  };

  template <typename V>
  static constexpr bool Inline() {
    return sizeof(V) <= kInline && alignof(V) <= alignof(std::max_align_t) &&
           std::is_nothrow_move_constructible_v<V>;
  }

  template <typename V>
  struct OpsFor {
    static V* Get(Msg& m) {
      if constexpr (Inline<V>()) {
        return std::launder(reinterpret_cast<V*>(m.buf_));
      } else {
        return static_cast<V*>(m.heap_);
      }
    }
    static const V* Get(const Msg& m) { return Get(const_cast<Msg&>(m)); }
    static void Copy(const Msg& from, Msg& to) {
      if constexpr (Inline<V>()) {
        ::new (static_cast<void*>(to.buf_)) V(*Get(from));
      } else {
        to.heap_ = new V(*Get(from));
      }
    }
    static void Move(Msg& from, Msg& to) {
      if constexpr (Inline<V>()) {
        V* src = Get(from);
        ::new (static_cast<void*>(to.buf_)) V(std::move(*src));
        src->~V();
      } else {
        to.heap_ = from.heap_;
        from.heap_ = nullptr;
      }
    }
    static void Destroy(Msg& m) {
      if constexpr (Inline<V>()) {
        Get(m)->~V();
      } else {
        delete Get(m);
      }
    }
    static constexpr Ops ops{MsgTypeOf<V>(), &typeid(V), &Copy, &Move, &Destroy, Inline<V>()};
  };

  void* Ptr() const { return ops_->inlined ? const_cast<unsigned char*>(buf_) : heap_; }

  void Reset() {
    if (ops_) {
      ops_->destroy(*this);
      ops_ = nullptr;
    }
  }

  const Ops* ops_ = nullptr;
  union {
    alignas(std::max_align_t) unsigned char buf_[kInline];
    void* heap_;
  };
};

namespace detail {
template <typename F>
struct FirstArg : FirstArg<decltype(&F::operator())> {};
template <typename C, typename R, typename A>
struct FirstArg<R (C::*)(A) const> {
  using type = std::remove_cvref_t<A>;
};
template <typename C, typename R, typename A>
struct FirstArg<R (C::*)(A)> {
  using type = std::remove_cvref_t<A>;
};
template <typename R, typename A>
struct FirstArg<R (*)(A)> {
  using type = std::remove_cvref_t<A>;
};
}  // namespace detail

// Calls the first handler whose parameter type is the message's type; true when one was called.
// Each handler takes one message type by (const) reference.
template <typename... F>
bool Match(const Msg& msg, F&&... handlers) {
  bool done = false;
  (
      [&] {
        if (done) return;
        using T = typename detail::FirstArg<std::remove_cvref_t<F>>::type;
        if (const T* v = msg.As<T>()) {
          handlers(*v);
          done = true;
        }
      }(),
      ...);
  return done;
}

}  // namespace lumect::ui
