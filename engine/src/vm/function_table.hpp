#pragma once
// The VM functions of one VM, addressed by the index of a tag-7 `Value`;
// entries are numbered in the order functions are created.
#include <cstddef>
#include <cstdint>
#include <vector>

typedef struct _object PyObject;

namespace ombrel {

struct FunctionEntry {
  PyObject* code;     // the CodeObject
  PyObject* closure;  // may be null
  PyObject* context;  // may be null
};

class FunctionTable {
 public:
  FunctionTable() = default;
  FunctionTable(const FunctionTable&) = delete;
  FunctionTable& operator=(const FunctionTable&) = delete;
  // Releases the entries' references; the caller holds the interpreter lock.
  ~FunctionTable();

  // Takes new references to the given objects.
  uint32_t add(PyObject* code, PyObject* closure, PyObject* context);
  size_t size() const { return entries_.size(); }
  const FunctionEntry& entry(uint32_t index) const { return entries_[index]; }

 private:
  std::vector<FunctionEntry> entries_;
};

}  // namespace ombrel
