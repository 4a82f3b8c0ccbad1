/*
 * Exposes the hot-loop detector to Python as a class whose record is the detector itself. Each
 * wrapper converts its arguments, calls the detector and turns the answer into a Python object.
 * The method table and the type slots tie these wrappers to the class.
 */
#include "engine/src/vm/jit/detector_class.hpp"

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/slots.hpp"

namespace ombrel {

using py::Args;

namespace {

// Without an argument the default threshold applies. One that does not convert to an unsigned
// 32-bit integer fails the construction instead of falling back to the default.
py::Result<jit::HotLoopDetector> make(const Args& a) {
  if (!a[0]) return jit::HotLoopDetector(jit::DEFAULT_HOT_THRESHOLD);
  auto t = a.as<std::uint32_t>(0);
  if (!t) return py::err();
  return jit::HotLoopDetector(*t);
}

// Shared by the methods that take a func_id. On a failed conversion they return null before
// touching the detector, so its counts stay as they were.
py::Result<std::string> key(const Args& a) { return a.as<std::string>(0); }

PyObject* record_call(jit::HotLoopDetector& d, PyObject*, const Args& a) {
  auto k = key(a);
  return k ? PyBool_FromLong(d.record_call(*k)) : nullptr;
}

PyObject* mark_compiled(jit::HotLoopDetector& d, PyObject*, const Args& a) {
  auto k = key(a);
  if (!k) return nullptr;
  d.mark_compiled(*k);
  Py_RETURN_NONE;
}

PyObject* is_hot(const jit::HotLoopDetector& d, PyObject*, const Args& a) {
  auto k = key(a);
  return k ? PyBool_FromLong(d.is_hot(*k)) : nullptr;
}

PyObject* is_compiled(const jit::HotLoopDetector& d, PyObject*, const Args& a) {
  auto k = key(a);
  return k ? PyBool_FromLong(d.is_compiled(*k)) : nullptr;
}

PyObject* get_stats(const jit::HotLoopDetector& d, PyObject*) {
  const auto s = d.stats();
  // Each K reads an unsigned long long from the variadic arguments, where nothing converts the
  // type, hence the explicit casts.
  return Py_BuildValue("{s:K,s:K,s:K}", "total_functions_tracked", (unsigned long long)s.tracked, "hot_functions",
                       (unsigned long long)s.hot, "compiled_functions", (unsigned long long)s.compiled);
}

PyObject* reset(jit::HotLoopDetector& d, PyObject*) {
  d.reset();
  Py_RETURN_NONE;
}

}  // namespace

PyMethodDef* HotLoopDetectorClass::methods() {
  using B = py::Borrow;
  // Static because the type keeps pointing into this table after the call; the empty last entry
  // marks its end. Methods taking a non-const detector ask for an exclusive borrow, so a new one
  // that changes state must do the same.
  static PyMethodDef defs[] = {
      py::method<HotLoopDetectorClass, "record_call(func_id)", &record_call, B::Exclusive>(
          "Record a function call. Returns true if function just became hot."),
      py::method<HotLoopDetectorClass, "mark_compiled(func_id)", &mark_compiled, B::Exclusive>(
          "Mark a function as compiled (stop tracking it)."),
      py::method<HotLoopDetectorClass, "is_hot(func_id)", &is_hot>("Check if a function is currently hot."),
      py::method<HotLoopDetectorClass, "is_compiled(func_id)", &is_compiled>(
          "Check if a function has been compiled."),
      py::method<HotLoopDetectorClass, "get_stats()", &get_stats>("Get profiling statistics."),
      py::method<HotLoopDetectorClass, "reset()", &reset, B::Exclusive>("Reset all profiling data."),
      {}};
  return defs;
}

void HotLoopDetectorClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<HotLoopDetectorClass, &make>));
}

}  // namespace ombrel
