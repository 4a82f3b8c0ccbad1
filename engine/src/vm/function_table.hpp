#pragma once
// The VM functions of one VM, addressed by the index of a tag-7 `Value`;
// entries are numbered in the order functions are created and never removed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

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

  uint32_t add(FunctionEntry entry) {
    entries_.push_back(std::move(entry));
    return uint32_t(entries_.size() - 1);
  }
  size_t size() const { return entries_.size(); }
  const FunctionEntry& entry(uint32_t index) const { return entries_[index]; }
  // Shares every entry of `other` (code, closure and context), in order.
  void copy_from(const FunctionTable& other) { entries_ = other.entries_; }

 private:
  std::vector<FunctionEntry> entries_;
};

}  // namespace ombrel
