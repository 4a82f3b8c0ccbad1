#include "engine/src/vm/jit/detector_class.hpp"

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/slots.hpp"

namespace ombrel {

using py::Args;

namespace {

constexpr std::string_view new_params[] = {"threshold"};
constexpr py::Sig new_sig{"HotLoopDetector.__new__", new_params, 0};
py::Result<jit::HotLoopDetector> make(const Args& a) {
  if (!a[0]) return jit::HotLoopDetector(jit::DEFAULT_HOT_THRESHOLD);
  auto t = py::noted(py::to_u32(a[0]), "threshold");
  if (!t) return py::err();
  return jit::HotLoopDetector(*t);
}

constexpr std::string_view key_params[] = {"func_id"};
constexpr py::Sig record_sig{"HotLoopDetector.record_call", key_params, 1};
constexpr py::Sig mark_sig{"HotLoopDetector.mark_compiled", key_params, 1};
constexpr py::Sig hot_sig{"HotLoopDetector.is_hot", key_params, 1};
constexpr py::Sig compiled_sig{"HotLoopDetector.is_compiled", key_params, 1};

py::Result<std::string> key(const Args& a) { return py::noted(py::to_string(a[0]), "func_id"); }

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
  static PyMethodDef defs[] = {
      py::def<HotLoopDetectorClass, record_sig, &record_call, B::Exclusive>(
          "record_call", "record_call($self, func_id)\n--\n\nRecord a function call. Returns true if function just became hot."),
      py::def<HotLoopDetectorClass, mark_sig, &mark_compiled, B::Exclusive>(
          "mark_compiled", "mark_compiled($self, func_id)\n--\n\nMark a function as compiled (stop tracking it)."),
      py::def<HotLoopDetectorClass, hot_sig, &is_hot>(
          "is_hot", "is_hot($self, func_id)\n--\n\nCheck if a function is currently hot."),
      py::def<HotLoopDetectorClass, compiled_sig, &is_compiled>(
          "is_compiled", "is_compiled($self, func_id)\n--\n\nCheck if a function has been compiled."),
      py::def_noargs<HotLoopDetectorClass, &get_stats>("get_stats", "get_stats($self)\n--\n\nGet profiling statistics."),
      py::def_noargs<HotLoopDetectorClass, &reset, B::Exclusive>("reset", "reset($self)\n--\n\nReset all profiling data."),
      {}};
  return defs;
}

void HotLoopDetectorClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back({Py_tp_new, reinterpret_cast<void*>(&py::constructor<HotLoopDetectorClass, new_sig, &make>)});
}

}  // namespace ombrel
