/*
 * Serves the VM's requests for globals, operators, attributes and items by turning each value word
 * into a Python object, making the matching C API call and turning the answer back into a word or
 * an error. Results of most value-producing calls pass through one helper that owns the new
 * reference and picks the error mapping. Global lookups share one kept word, so a word handed out
 * is only held by the host until a later successful lookup replaces it. Broadcast and ND requests
 * are refused with a runtime error.
 */
#include "engine/src/vm/core/provisional_host.hpp"

#include <Python.h>

#include "engine/src/vm/core/counting.hpp"
#include "engine/src/vm/core/ops.hpp"
#include "engine/src/vm/py_interop/convert.hpp"

namespace ombrel {

namespace {

using Kind = VmError::Kind;

// Reads the pending Python error, so call it only after a C API call or conversion has failed.
VmError runtime() { return runtime_error_from_pyerr(); }

// The length goes in explicitly, so the view needs no terminating null. The result is null with a
// Python error set when the bytes are not valid UTF-8, which is why callers test the key before
// using it.
py::Owned key_of(std::string_view name) {
  return py::Owned::steal(PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size())));
}

// Takes over the reference, and accepts null as "the call failed with a Python error set", so a C
// API result can be passed in directly. The flag picks which of the two error mappings is used.
HostResult<Value> value_of(PyObject* owned, bool runtime_errors) {
  py::Owned o = py::Owned::steal(owned);
  if (!o) return std::unexpected(runtime_errors ? runtime() : vm_error_from_pyerr());
  auto v = Value::from_py(o.get());
  if (!v) {
    // The conversion's error becomes the pending Python error again, so both failures leave
    // through the same mapping.
    std::move(v.error()).restore();
    return std::unexpected(runtime_errors ? runtime() : vm_error_from_pyerr());
  }
  return *v;
}

class ProvisionalHost final : public VMHost {
 public:
  ProvisionalHost(PyObject* globals, PyObject* context)
      : globals_(py::Owned::borrow(globals)), context_(py::Owned::borrow(context)) {
    builtins_ = py::Owned::steal(PyImport_ImportModule("builtins"));
    // A failed import only disables the builtins fallback; the error must not stay pending after
    // construction.
    if (!builtins_) PyErr_Clear();
  }
  ~ProvisionalHost() override { release(scratch_); }

  HostResult<std::optional<Value>> get_global(std::string_view name) override {
    py::Owned key = key_of(name);
    if (!key) return std::unexpected(runtime());
    // Gives a borrowed reference, and null both for a missing key and for a failed lookup; only
    // the pending error tells them apart.
    PyObject* found = globals_ ? PyDict_GetItemWithError(globals_.get(), key.get()) : nullptr;
    if (!found && PyErr_Occurred()) return std::unexpected(runtime());
    // Declared outside the block because `found` merely points at what it owns until the
    // conversion below has read it.
    py::Owned held;
    if (!found && builtins_) {
      held = py::Owned::steal(PyObject_GetAttr(builtins_.get(), key.get()));
      if (!held) PyErr_Clear();
      found = held.get();
    }
    // An unknown name is a success with an empty optional, not an error.
    if (!found) return std::optional<Value>();
    auto v = Value::from_py(found);
    if (!v) {
      std::move(v.error()).restore();
      return std::unexpected(runtime());
    }
    // The word is the host's until the next lookup; the caller counts it.
    release(scratch_);
    // Stored without another count: the kept word carries the one from the conversion, and the
    // returned copy shares it.
    scratch_ = *v;
    return std::optional<Value>(*v);
  }
  HostResult<void> set_global(std::string_view name, Value value) override {
    if (!globals_) return {};
    py::Owned key = key_of(name);
    py::Owned obj = py::Owned::steal(value.to_py());
    if (!key || !obj || PyDict_SetItem(globals_.get(), key.get(), obj.get()) < 0) return std::unexpected(runtime());
    return {};
  }
  HostResult<void> delete_global(std::string_view name) override {
    if (!globals_) return {};
    py::Owned key = key_of(name);
    // Deleting a name that is not there counts as success: the KeyError passes this test and is
    // cleared below. Other errors are returned.
    if (!key || (PyDict_DelItem(globals_.get(), key.get()) < 0 && !PyErr_ExceptionMatches(PyExc_KeyError)))
      return std::unexpected(runtime());
    PyErr_Clear();
    return {};
  }
  HostResult<Value> call_operator(uint8_t index, Value left, Value right) override {
    py::Owned a = py::Owned::steal(left.to_py());
    // The right side is converted only if the left succeeded, so testing `b` alone covers both.
    // The same chaining is used by the attribute, item and containment methods.
    py::Owned b = a ? py::Owned::steal(right.to_py()) : py::Owned();
    if (!b) return std::unexpected(vm_error_from_pyerr());
    PyObject* r = nullptr;
    switch (index) {
      case OperatorTable::Add: r = PyNumber_Add(a.get(), b.get()); break;
      case OperatorTable::Sub: r = PyNumber_Subtract(a.get(), b.get()); break;
      case OperatorTable::Mul: r = PyNumber_Multiply(a.get(), b.get()); break;
      case OperatorTable::TrueDiv: r = PyNumber_TrueDivide(a.get(), b.get()); break;
      case OperatorTable::FloorDiv: r = PyNumber_FloorDivide(a.get(), b.get()); break;
      case OperatorTable::Mod: r = PyNumber_Remainder(a.get(), b.get()); break;
      // None as the third argument means a power without a modulus.
      case OperatorTable::Pow: r = PyNumber_Power(a.get(), b.get(), Py_None); break;
      case OperatorTable::Lt: r = PyObject_RichCompare(a.get(), b.get(), Py_LT); break;
      case OperatorTable::Le: r = PyObject_RichCompare(a.get(), b.get(), Py_LE); break;
      case OperatorTable::Gt: r = PyObject_RichCompare(a.get(), b.get(), Py_GT); break;
      // Any index without a case above is compared with `>=`.
      default: r = PyObject_RichCompare(a.get(), b.get(), Py_GE); break;
    }
    // Operator failures use the general mapping, whereas attribute and item reads pass true to get
    // the runtime one.
    return value_of(r, false);
  }
  HostResult<py::Owned> registry() override { return std::unexpected(runtime_error("Context not available")); }
  HostResult<py::Owned> get_iter(PyObject* object) override {
    py::Owned it = py::Owned::steal(PyObject_GetIter(object));
    if (!it) return std::unexpected(runtime());
    return it;
  }
  // Looks in the globals dict only, so a builtin such as `len` can be found by get_global and
  // still give false here. A failed check also reads as false, with its error cleared.
  bool has_global(std::string_view name) override {
    if (!globals_) return false;
    py::Owned key = key_of(name);
    int r = key ? PyDict_Contains(globals_.get(), key.get()) : -1;
    if (r < 0) PyErr_Clear();
    return r > 0;
  }
  // A non-empty closure scope wins, then the globals dict, and with neither the scope is the empty
  // alternative.
  ScopeRef definition_scope(const NativeScopeRef* closure) override {
    if (closure && *closure) return *closure;
    if (globals_) return globals_;
    return std::monostate{};
  }
  HostResult<Value> get_attr(Value object, std::string_view name) override {
    py::Owned o = py::Owned::steal(object.to_py());
    if (!o) return std::unexpected(runtime());
    // A string_view may lack the terminating null that the C call needs.
    std::string n(name);
    PyObject* r = PyObject_GetAttrString(o.get(), n.c_str());
    if (!r) {
      // The message is rebuilt from Python's own text plus the object and name, instead of going
      // through runtime().
      std::string text = python_error_text();
      return std::unexpected(runtime_error(attribute_error_with_suggestion(o.get(), name, std::move(text))));
    }
    return value_of(r, true);
  }
  HostResult<void> set_attr(Value object, std::string_view name, Value value) override {
    py::Owned o = py::Owned::steal(object.to_py());
    py::Owned v = o ? py::Owned::steal(value.to_py()) : py::Owned();
    std::string n(name);
    if (!v || PyObject_SetAttrString(o.get(), n.c_str(), v.get()) < 0) return std::unexpected(runtime());
    return {};
  }
  HostResult<Value> get_item(Value object, Value key) override {
    py::Owned o = py::Owned::steal(object.to_py());
    py::Owned k = o ? py::Owned::steal(key.to_py()) : py::Owned();
    if (!k) return std::unexpected(runtime());
    return value_of(PyObject_GetItem(o.get(), k.get()), true);
  }
  HostResult<void> set_item(Value object, Value key, Value value) override {
    py::Owned o = py::Owned::steal(object.to_py());
    py::Owned k = o ? py::Owned::steal(key.to_py()) : py::Owned();
    py::Owned v = k ? py::Owned::steal(value.to_py()) : py::Owned();
    if (!v || PyObject_SetItem(o.get(), k.get(), v.get()) < 0) return std::unexpected(runtime());
    return {};
  }
  HostResult<Value> contains(Value item, Value container) override {
    py::Owned c = py::Owned::steal(container.to_py());
    py::Owned i = c ? py::Owned::steal(item.to_py()) : py::Owned();
    // Python takes the container first, the reverse of this method's parameters. A failed
    // conversion gives -1 as well, so it shares the error path.
    int r = i ? PySequence_Contains(c.get(), i.get()) : -1;
    if (r < 0) return std::unexpected(runtime());
    return Value::boolean(r != 0);
  }
  // Handed out by reference; op_nd tests it to choose between a declaration bound to the context
  // and one without it.
  py::Owned& context_slot() override { return context_; }
  HostResult<void> merge_globals_into(PyObject* dict) override {
    // Names present in both dicts take the value from the globals: {x: 1} merged with globals {x:
    // 2} ends as {x: 2}.
    if (globals_ && PyDict_Update(dict, globals_.get()) < 0) return std::unexpected(runtime());
    return {};
  }
  HostResult<py::Owned> broadcast(PyObject*, PyObject*, PyObject*, bool) override { return unavailable("broadcast"); }
  HostResult<py::Owned> nd_recursion(PyObject*, PyObject*) override { return unavailable("ND recursion"); }
  HostResult<py::Owned> nd_map(PyObject*, PyObject*) override { return unavailable("ND map"); }
  HostResult<py::Owned> nd_recursion_each(PyObject*, PyObject*) override { return unavailable("ND recursion"); }
  HostResult<py::Owned> nd_map_each(PyObject*, PyObject*) override { return unavailable("ND map"); }

 private:
  // The text passed in starts the message, as in "ND map is not available in this build".
  static HostResult<py::Owned> unavailable(const char* what) {
    return std::unexpected(runtime_error(std::string(what) + " is not available in this build"));
  }

  py::Owned globals_;
  py::Owned context_;
  py::Owned builtins_;
  // Holds the count behind the last global returned; released when a later lookup replaces it or
  // the host is destroyed.
  Value scratch_;
};

}  // namespace

// The class is local to this file, so hosts are made here. Null globals are allowed for: lookups
// then go straight to builtins, and stores and deletes succeed without effect.
std::unique_ptr<VMHost> make_provisional_host(PyObject* globals, PyObject* context) {
  return std::make_unique<ProvisionalHost>(globals, context);
}

}  // namespace ombrel
