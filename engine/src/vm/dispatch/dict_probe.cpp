#include "engine/src/vm/dispatch/dict_probe.hpp"

#include <algorithm>

namespace ombrel {

namespace {

// Whether the probes read `d` as Python does for `key`.
bool agrees(PyObject* d, PyObject* key) {
  PyObject* want = PyDict_GetItemWithError(d, key);
  if (PyErr_Occurred()) return false;
  PyObject* got = nullptr;
  int r = PyUnicode_CheckExact(key) ? dict_probe_str(d, key, got) : dict_probe_int(d, PyLong_AsLongLong(key), got);
  return r == (want ? 1 : 0) && (!want || got == want);
}

}  // namespace

bool dict_probe_check() {
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
  if (PyDict_Type.tp_basicsize != Py_ssize_t(sizeof(PyDictObject))) return false;
  // Answered while checking, from what is read so far; the caller sets the
  // state from the answer. Two small tables, one of strs and one of ints
  // (whose keys share slots), each read for every key it holds and for
  // keys it lacks; kept small, for every program with a dict pays for it.
  dict_probe_state = 1;
  bool ok = false;
  PyObject* strs = PyDict_New();
  PyObject* ints = PyDict_New();
  PyObject* keys[8] = {PyUnicode_FromString("a"), PyUnicode_FromString("bc"), PyUnicode_FromString("d\u00e9"),
                       PyUnicode_FromString("zz"), PyLong_FromLong(1), PyLong_FromLong(-1), PyLong_FromLong(9),
                       PyLong_FromLong(17)};
  if (strs && ints && std::all_of(keys, keys + 8, [](PyObject* k) { return k != nullptr; })) {
    ok = true;
    for (int i = 0; ok && i < 3; ++i)
      ok = PyDict_SetItem(strs, keys[i], keys[i + 4]) == 0 && PyDict_SetItem(ints, keys[i + 4], keys[i]) == 0;
    using namespace dict_layout;
    auto layout = [](PyObject* d) { return reinterpret_cast<const Keys*>(reinterpret_cast<PyDictObject*>(d)->ma_keys); };
    ok = ok && layout(strs)->kind == STR_KEYS && layout(ints)->kind == ANY_KEYS && layout(strs)->log2_size == 3 &&
         layout(strs)->log2_index_bytes == 3;
    // "a" is ASCII and "d\u00e9" is not.
    ok = ok && both_compact_ascii(keys[0], keys[0]) && !both_compact_ascii(keys[0], keys[2]);
    for (int i = 0; ok && i < 8; ++i) ok = agrees(strs, keys[i]) && agrees(ints, keys[i]);
  }
  PyErr_Clear();
  Py_XDECREF(strs);
  Py_XDECREF(ints);
  for (PyObject* k : keys) Py_XDECREF(k);
  return ok;
#else
  return false;
#endif
}

}  // namespace ombrel
