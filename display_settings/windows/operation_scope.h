#pragma once

// What one operation of the calling thread keeps while it runs (the display layer reads Windows
// afresh every time, and keeps nothing between operations): the thread's outermost scope owns it,
// an inner scope shares it, and outside a scope there is none. Scopes end in reverse order, which
// scopes give.

namespace velkor {

// One kind of memory, a type of its own, for each thing an operation keeps.
template <typename Memory>
class OperationScope {
 public:
  OperationScope() {
    if (outermost() == nullptr) {
      outermost() = this;
    }
  }
  ~OperationScope() {
    if (outermost() == this) {
      outermost() = nullptr;
    }
  }

  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;
  OperationScope(OperationScope&&) = delete;
  OperationScope& operator=(OperationScope&&) = delete;

  /// The memory of the calling thread's outermost scope; null outside a scope.
  [[nodiscard]] static Memory* current() { return outermost() == nullptr ? nullptr : &outermost()->memory_; }

 private:
  // A plain pointer, because the static mingw runtime can crash destroying a thread_local object
  // at thread exit.
  static OperationScope*& outermost() {
    thread_local OperationScope* scope = nullptr;
    return scope;
  }

  Memory memory_{};
};

}  // namespace velkor
