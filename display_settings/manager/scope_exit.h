#pragma once

// A scope-exit action: runs its callable when the scope is left (normal return or unwinding)
// while it is still armed. Boost 1.81 has no Boost.Scope, and the manager needs exactly this:
// guards that undo a partial apply unless the apply got far enough to disarm them.

#include <type_traits>
#include <utility>

namespace velkor {

template <typename Fn>
class ScopeExit {
 public:
  explicit ScopeExit(Fn fn, bool armed = true) noexcept(std::is_nothrow_move_constructible_v<Fn>)
      : fn_(std::move(fn)), armed_(armed) {}

  ~ScopeExit() noexcept(noexcept(std::declval<Fn&>()())) {
    if (armed_) {
      // Disarm first: a callable that throws during a normal exit must not be run a second time.
      armed_ = false;
      fn_();
    }
  }

  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ScopeExit(ScopeExit&&) = delete;
  ScopeExit& operator=(ScopeExit&&) = delete;

  void setActive(bool armed) noexcept { armed_ = armed; }
  void disarm() noexcept { armed_ = false; }
  [[nodiscard]] bool isActive() const noexcept { return armed_; }

 private:
  Fn fn_;
  bool armed_;
};

template <typename Fn>
ScopeExit(Fn) -> ScopeExit<Fn>;

}  // namespace velkor
