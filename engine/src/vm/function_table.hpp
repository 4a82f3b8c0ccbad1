#pragma once
// The VM functions of one VM, addressed by the index of a tag-7 `Value`;
// entries are numbered in the order functions are created and never removed.
//
// Entries live in chunks that never move, and the count is published after
// an entry is complete, so that VM code running without the interpreter lock
// (ND thread-mode items) reads entries while another item adds one. Adding
// happens with the interpreter lock held, which orders the writers.
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "engine/src/binding/py.hpp"
#include "engine/src/vm/code_object.hpp"

namespace ombrel {

struct NativeScope;

struct FunctionEntry {
  CodeRef code;
  py::Owned code_object;                 // the Python CodeObject the record came from
  std::shared_ptr<NativeScope> closure;  // may be empty
  py::Owned context;                     // may be empty
};

class FunctionTable {
 public:
  FunctionTable() = default;
  FunctionTable(const FunctionTable&) = delete;
  FunctionTable& operator=(const FunctionTable&) = delete;
  ~FunctionTable() {
    uint32_t n = size_.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < n; ++i) slot(i).~FunctionEntry();
    for (size_t k = 0; k < CHUNKS; ++k)
      if (FunctionEntry* c = chunks_[k].load(std::memory_order_relaxed))
        ::operator delete(static_cast<void*>(c), std::align_val_t(alignof(FunctionEntry)));
  }

  uint32_t add(FunctionEntry entry) {
    uint32_t i = size_.load(std::memory_order_relaxed);
    auto [k, at] = place(i);
    FunctionEntry* c = chunks_[k].load(std::memory_order_relaxed);
    if (!c) {
      c = static_cast<FunctionEntry*>(
          ::operator new(chunk_size(k) * sizeof(FunctionEntry), std::align_val_t(alignof(FunctionEntry))));
      chunks_[k].store(c, std::memory_order_release);
    }
    new (c + at) FunctionEntry(std::move(entry));
    size_.store(i + 1, std::memory_order_release);
    return i;
  }
  size_t size() const { return size_.load(std::memory_order_acquire); }
  // The caller has read an index below `size()`.
  const FunctionEntry& entry(uint32_t index) const { return const_cast<FunctionTable*>(this)->slot(index); }

 private:
  // Chunk k holds FIRST << k entries, so 26 chunks hold every 32-bit index.
  static constexpr uint32_t FIRST = 64;
  static constexpr size_t CHUNKS = 26;
  static constexpr size_t chunk_size(size_t k) { return size_t(FIRST) << k; }
  static std::pair<size_t, size_t> place(uint32_t i) {
    uint64_t j = uint64_t(i) / FIRST + 1;
    size_t k = size_t(std::bit_width(j) - 1);
    return {k, size_t(i) - size_t(FIRST) * ((size_t(1) << k) - 1)};
  }
  FunctionEntry& slot(uint32_t i) {
    auto [k, at] = place(i);
    return chunks_[k].load(std::memory_order_acquire)[at];
  }

  std::array<std::atomic<FunctionEntry*>, CHUNKS> chunks_{};
  std::atomic<uint32_t> size_{0};
};

}  // namespace ombrel
