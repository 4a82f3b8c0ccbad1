#include "engine/src/vm/host/seq_iter.hpp"

#include <utility>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/entry.hpp"
#include "engine/src/binding/slots.hpp"

namespace ombrel {

std::expected<std::optional<Value>, PyError> SeqIterRecord::next_value() {
  if (index >= len) return std::optional<Value>();
  PyObject* s = seq.get();
  // The sequence's own items, as every other walk of a list or tuple reads
  // them (unpacking, spreading, `list(xs)`): a subclass's `__getitem__` is
  // not how it iterates.
  const bool list = PyList_Check(s);
  if (Py_ssize_t(index) >= (list ? PyList_GET_SIZE(s) : PyTuple_GET_SIZE(s))) {
    // The list shrank since the loop began.
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    return std::unexpected(PyError::fetch());
  }
  PyObject* item = Py_NewRef(list ? PyList_GET_ITEM(s, Py_ssize_t(index)) : PyTuple_GET_ITEM(s, Py_ssize_t(index)));
  ++index;
  auto v = Value::from_py(item);
  Py_DECREF(item);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<Value>(*v);
}

namespace {

// An iterator a loop finished with and nobody else held (keep_seq_iter),
// its sequence let go, for the next loop to take instead of a new one: a
// walk of a short list makes and drops one per pass. Read and written under
// the interpreter lock.
PyObject* spare = nullptr;

}  // namespace

PyObject* make_seq_iter(PyObject* seq) {
  if (PyObject* o = std::exchange(spare, nullptr)) {
    SeqIterRecord& r = SeqIterType::record(o);
    r.seq = py::Owned::borrow(seq);
    r.index = 0;
    r.len = size_t(Py_SIZE(seq));
    r.is_tuple = PyTuple_Check(seq) != 0;
    return o;
  }
  SeqIterRecord r{py::Owned::borrow(seq), 0, size_t(Py_SIZE(seq)), PyTuple_Check(seq) != 0};
  auto o = SeqIterType::create(std::move(r));
  if (!o) return nullptr;
  seq_iter_type.store(Py_TYPE(*o), std::memory_order_relaxed);
  return *o;
}

bool keep_seq_iter(PyObject* it) {
  if (spare || Py_REFCNT(it) != 1 || Py_TYPE(it) != SeqIterType::type_object_raw() ||
      SeqIterType::flag_value(it) != 0)
    return false;
  SeqIterRecord& r = SeqIterType::record(it);
  // The sequence goes last, as the iterator's own release would drop it:
  // what that runs finds the spare already kept. The caller holds the lock:
  // no asking which thread runs, as py::decref would.
  PyObject* seq = r.seq.release();
  r.index = r.len = 0;
  spare = it;
  Py_XDECREF(seq);
  if (py::detail::deferred_pending.load(std::memory_order_relaxed)) [[unlikely]]
    py::detail::apply_deferred();
  return true;
}

namespace {

PyObject* self_iter(PyObject* self) { return Py_NewRef(self); }

PyObject* iter_next(SeqIterRecord& r, PyObject*) {
  if (r.index >= r.len) return nullptr;  // exhausted: StopIteration without an error set
  PyObject* item = PySequence_GetItem(r.seq.get(), Py_ssize_t(r.index));
  if (item) ++r.index;
  return item;
}

}  // namespace

void SeqIterClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_iter, &self_iter));
  s.push_back(py::slot<Py_tp_iternext, SeqIterClass, &iter_next, py::Borrow::Exclusive>());
}

}  // namespace ombrel
