#pragma once
// The counted storage behind big integers, complex numbers and every counted
// `PureValue`: two atomic counts followed by the data. Words carry the
// address of the data, so the counts lie 16 and 8 bytes before it. Blocks
// cross into and out of native plugins, which free what the host made and
// the other way round, so both sides use the C library's malloc and free.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

namespace ombrel {

struct HeapBlock {
  std::atomic<uint64_t> strong;
  std::atomic<uint64_t> weak;  // 1 while any strong reference exists

  static HeapBlock* of(const void* data) {
    return reinterpret_cast<HeapBlock*>(const_cast<char*>(static_cast<const char*>(data)) - sizeof(HeapBlock));
  }
  void* data() { return reinterpret_cast<char*>(this) + sizeof(HeapBlock); }
};
static_assert(sizeof(HeapBlock) == 16);

namespace heap {

[[noreturn]] inline void die(const char* why) {
  std::fprintf(stderr, "ombrel: fatal: %s\n", why);
  std::abort();
}

// A new block with strong 1 and weak 1; returns the address of its data.
template <class T, class... Args>
T* make(Args&&... args) {
  static_assert(alignof(T) <= alignof(std::max_align_t));
  void* mem = std::malloc(sizeof(HeapBlock) + sizeof(T));
  if (!mem) die("out of memory allocating a value");
  auto* block = new (mem) HeapBlock{{1}, {1}};
  return new (block->data()) T(std::forward<Args>(args)...);
}

inline void retain(const void* data) {
  uint64_t before = HeapBlock::of(data)->strong.fetch_add(1, std::memory_order_relaxed);
  if (int64_t(before) < 0) die("reference count overflow");
}

inline uint64_t strong_count(const void* data) {
  return HeapBlock::of(data)->strong.load(std::memory_order_relaxed);
}

// Drops one strong reference; the last one destroys the data, then gives up
// the weak reference that strong references hold together.
template <class T>
void release(T* data) {
  HeapBlock* block = HeapBlock::of(data);
  if (block->strong.fetch_sub(1, std::memory_order_release) != 1) return;
  std::atomic_thread_fence(std::memory_order_acquire);
  std::destroy_at(data);
  if (block->weak.fetch_sub(1, std::memory_order_release) == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    block->~HeapBlock();
    std::free(block);
  }
}

}  // namespace heap
}  // namespace ombrel
