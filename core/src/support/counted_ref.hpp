#pragma once
// Shared ownership of an object that counts its owners itself (a member
// `mutable std::atomic<long> owners`): one word where a shared_ptr takes
// two, for records that many small objects point at.
#include <atomic>
#include <cstddef>
#include <utility>

namespace ombrel {

template <class T>
class CountedRef {
 public:
  CountedRef() = default;
  CountedRef(std::nullptr_t) {}
  // A new object owned by the result alone.
  template <class... A>
  static CountedRef make(A&&... args) {
    return CountedRef(new T{std::forward<A>(args)...});
  }
  CountedRef(const CountedRef& o) noexcept : p_(o.p_) {
    if (p_) p_->owners.fetch_add(1, std::memory_order_relaxed);
  }
  CountedRef(CountedRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  CountedRef& operator=(CountedRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~CountedRef() { reset(); }
  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr); p && p->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  long use_count() const { return p_ ? p_->owners.load(std::memory_order_relaxed) : 0; }
  friend bool operator==(const CountedRef& a, const CountedRef& b) { return a.p_ == b.p_; }
  friend bool operator==(const CountedRef& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  explicit CountedRef(T* p) : p_(p) { p_->owners.store(1, std::memory_order_relaxed); }
  T* p_ = nullptr;
};

}  // namespace ombrel
