#pragma once
// `SeqIter`: the VM's iterator over a list or tuple, stepping by index
// without a Python-level next() call.
#include <Python.h>

#include <atomic>
#include <optional>

#include "engine/src/binding/class.hpp"
#include "engine/src/value/value.hpp"

namespace ombrel {

struct SeqIterRecord {
  py::Owned seq;
  size_t index = 0;
  size_t len = 0;  // taken when the iterator was made
  bool is_tuple = false;

  // The next element (one count), none at the end, or the Python error.
  std::expected<std::optional<Value>, PyError> next_value();
};

struct SeqIterClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::SeqIter);
  using Record = SeqIterRecord;
  static void slots(std::vector<PyType_Slot>& s);
};
using SeqIterType = py::Class<SeqIterClass>;

// The SeqIter type once make_seq_iter has made an iterator (null before,
// when no iterator of it can exist): the loop's test of an iterator's kind
// in one comparison, without the type's first-use checks.
inline std::atomic<PyTypeObject*> seq_iter_type{nullptr};  // set by pool threads too

// A new SeqIter over a list or tuple; null with the error set.
PyObject* make_seq_iter(PyObject* seq);
// Takes the one reference to a SeqIter nothing else holds, whose loop is
// done with it, and keeps the iterator for make_seq_iter's next call, its
// sequence released: true. False, nothing changed, for any other object,
// or when one is kept already. The caller holds the interpreter lock.
bool keep_seq_iter(PyObject* it);

}  // namespace ombrel
