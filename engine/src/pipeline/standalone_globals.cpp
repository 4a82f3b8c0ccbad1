#include "engine/src/pipeline/standalone_globals.hpp"

#include <marshal.h>

#include "engine/src/pipeline/standalone_helpers.hpp"

#include "engine/src/freeze/frozen_py.hpp"
#include "engine/src/loader/import_loader.hpp"
#include "engine/src/vm/host/globals_proxy.hpp"
#include "engine/src/vm/dispatch/call_support.hpp"
#include "engine/src/vm/host/namespaces.hpp"

namespace ombrel {

using py::Owned;

namespace {

constexpr const char* BUILTIN_NAMES[] = {
    "abs", "min", "max", "range", "len", "int", "float", "str", "bool", "list", "dict", "tuple", "set", "complex",
    "sorted", "reversed", "enumerate", "zip", "map", "filter", "format", "repr", "ascii", "sum", "round",
    "isinstance", "hasattr", "getattr", "setattr", "print", "input", "open", "chr", "ord", "hex", "bin", "oct",
    "hash", "id", "callable", "iter", "next", "any", "all", "slice", "frozenset", "bytes", "bytearray",
    "memoryview", "object", "super", "staticmethod", "classmethod", "property", "vars", "dir", "Exception",
    "TypeError", "ValueError", "NameError", "IndexError", "KeyError", "AttributeError", "ZeroDivisionError",
    "RuntimeError", "MemoryError", "ArithmeticError", "LookupError"};
static_assert(std::size(BUILTIN_NAMES) == 68);

// The helpers' code, read once per process (immortal: never released); the
// text is compiled instead when the embedded code does not load.
PyObject* helpers_code() {
  static PyObject* code = nullptr;
  if (code) return code;
  PyObject* c = PyMarshal_ReadObjectFromString(STANDALONE_HELPERS_CODE.data(), Py_ssize_t(STANDALONE_HELPERS_CODE.size()));
  if (!c || !PyCode_Check(c)) {
    Py_XDECREF(c);
    PyErr_Clear();
    std::string text(STANDALONE_HELPERS_SOURCE);
    c = Py_CompileString(text.c_str(), "<ombrel builtins>", Py_file_input);
  }
  return code = c;
}

// The builtins' names as Python strings, made once per process (interned,
// like the identifiers of Python code); a slot is null when making it failed.
PyObject* const* builtin_keys() {
  static PyObject* keys[std::size(BUILTIN_NAMES)] = {};
  static bool made = false;
  if (!made) {
    for (size_t i = 0; i < std::size(BUILTIN_NAMES); ++i) {
      keys[i] = PyUnicode_InternFromString(BUILTIN_NAMES[i]);
      if (!keys[i]) PyErr_Clear();
    }
    made = true;
  }
  return keys;
}

// `jit` and `pure` are a fresh `lambda f: f` per host; its compiled form is
// made once per process (immortal: never released).
PyObject* identity_code() {
  static PyObject* code = nullptr;
  if (!code) code = Py_CompileString("lambda f: f", "<string>", Py_eval_input);
  return code;
}

// What running "lambda f: f" as a string with the builtins as its globals
// gives, without compiling the text again for every host.
Owned make_identity() {
  PyObject* builtins = PyEval_GetBuiltins();
  PyObject* code = identity_code();
  if (!code) return Owned();
  // Running a string puts `__builtins__` into globals that lack it.
  PyObject* has = PyDict_GetItemString(builtins, "__builtins__");
  if (!has && PyDict_SetItemString(builtins, "__builtins__", builtins) < 0) return Owned();
  return Owned::steal(PyEval_EvalCode(code, builtins, nullptr));
}

// The helpers' namespace, run once and kept for the process: its functions
// hold it as their globals, so one made per host was a cycle that only
// Python's collector took back, and a run of fresh pipelines held memory
// until it came round.
py::Result<Owned> run_helpers() {
  static PyObject* made = nullptr;
  if (made) return Owned::borrow(made);
  PyObject* code = helpers_code();
  if (!code) return py::err();
  Owned ns = Owned::steal(PyDict_New());
  if (!ns || PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return py::err();
  // The list spread's extend, which runs a map or filter of a VM function
  // as a broadcast runs its elements.
  Owned extend = Owned::steal(new_spread_extend());
  if (!extend || PyDict_SetItemString(ns.get(), "_extend", extend.get()) < 0) return py::err();
  Owned r = Owned::steal(PyEval_EvalCode(code, ns.get(), ns.get()));
  if (!r) return py::err();
  made = ns.release();
  return Owned::borrow(made);
}

// Stores `object` under `name` when it converts; a failure skips the name.
bool bind(Globals& g, const char* name, PyObject* object) {
  if (!object) {
    PyErr_Clear();
    return false;
  }
  auto v = Value::from_py(object);
  if (!v) return false;  // the error goes with it
  g.set(name, *v);
  v->decref();
  return true;
}

// `freeze` and `thaw` as the module offers them; built from the module's
// own definitions when the module cannot be imported or offers neither.
void bind_freezing(Globals& g) {
  static constexpr const char* NAMES[] = {"freeze", "thaw"};
  bool bound = false;
  if (Owned engine = Owned::steal(PyImport_ImportModule("ombrel._engine"))) {
    for (const char* name : NAMES)
      if (Owned f = Owned::steal(PyObject_GetAttrString(engine.get(), name)))
        bound = bind(g, name, f.get()) || bound;
  }
  PyErr_Clear();
  if (bound) return;
  for (PyMethodDef* def = freeze_function_defs(); def->ml_name; ++def) {
    bind(g, def->ml_name, Owned::steal(PyCFunction_New(def, nullptr)).get());
    PyErr_Clear();
  }
}

}  // namespace

std::expected<std::unique_ptr<StandaloneHost>, PyError> build_standalone_globals(PyObject* context) {
  auto failed = [] { return std::unexpected(PyError::fetch()); };
  auto globals = std::make_shared<Globals>();
  auto ops = OperatorTable::load();
  if (!ops) return std::unexpected(std::move(ops.error()));
  Owned builtins = Owned::steal(PyImport_ImportModule("builtins"));
  if (!builtins) return failed();
  Globals& g = *globals;
  // The module's own dictionary answers every one of these names as its
  // attribute lookup would (no type attribute of a module shares them).
  PyObject* const* keys = builtin_keys();
  PyObject* dict = PyModule_CheckExact(builtins.get()) ? PyModule_GetDict(builtins.get()) : nullptr;
  for (size_t i = 0; i < std::size(BUILTIN_NAMES); ++i) {
    if (dict && keys[i]) {
      bind(g, BUILTIN_NAMES[i], PyDict_GetItemWithError(dict, keys[i]));
      continue;
    }
    bind(g, BUILTIN_NAMES[i], Owned::steal(PyObject_GetAttrString(builtins.get(), BUILTIN_NAMES[i])).get());
  }
  g.set("True", Value::boolean(true));
  g.set("False", Value::boolean(false));
  g.set("None", Value::nil());
  if (Owned identity = make_identity()) {
    bind(g, "jit", identity.get());
    bind(g, "pure", identity.get());
  } else {
    PyErr_Clear();
  }
  if (Owned memo = Owned::steal(PyImport_ImportModule("ombrel.cachesys.memoization")))
    bind(g, "cached", Owned::steal(PyObject_GetAttrString(memo.get(), "standalone_cached")).get());
  else
    PyErr_Clear();
  bind_freezing(g);
  auto helpers = run_helpers();
  if (!helpers) return failed();
  for (const char* name : {"fold", "reduce"}) bind(g, name, PyDict_GetItemString(helpers->get(), name));
  for (const char* name : {"__ombrel_spread_list", "__ombrel_spread_tuple", "__ombrel_spread_set", "__ombrel_spread_dict"})
    bind(g, name, PyDict_GetItemString(helpers->get(), name));
  auto meta = OmbrelMetaType::create({});
  if (!meta) return failed();
  Owned meta_obj = Owned::steal(*meta);
  if (PyObject_SetAttrString(meta_obj.get(), "main", Py_True) < 0) return failed();
  auto meta_value = Value::from_py(meta_obj.get());
  if (!meta_value) return std::unexpected(std::move(meta_value.error()));
  g.set("META", *meta_value);
  meta_value->decref();
  Owned nd = Owned::steal(build_nd_namespace());
  if (!nd) return failed();
  bind(g, "ND", nd.get());
  Owned runtime = Owned::steal(build_runtime_namespace());
  if (!runtime) return failed();
  bind(g, "RUNTIME", runtime.get());
  auto proxy = GlobalsProxyType::create({globals, KeptGlobals()});
  if (!proxy) return failed();
  Owned proxy_obj = Owned::steal(*proxy);
  PyObject* make = PyDict_GetItemString(helpers->get(), "_make_omb_loader");
  if (!make) {
    PyErr_SetString(PyExc_RuntimeError, "missing _make_omb_loader");
    return failed();
  }
  Owned omb_loader = Owned::steal(PyObject_CallOneArg(make, proxy_obj.get()));
  if (!omb_loader) return failed();
  Owned import = Owned::steal(ImportLoader::create(globals, nullptr, omb_loader.get(), context));
  if (!import) return failed();
  bind(g, "import", import.get());
  return std::make_unique<StandaloneHost>(std::move(globals), std::move(*ops), Owned::borrow(context));
}

}  // namespace ombrel
