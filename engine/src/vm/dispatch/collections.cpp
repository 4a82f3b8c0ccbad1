// Lists, tuples, sets, dicts, slices, f-string parts and unpacking. The VM
// keeps no native containers: each is a Python object held through the
// object table.
#include <Python.h>

#include <fmt/format.h>

#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"

namespace ombrel {

namespace {

using Op = bytecode::VmOpcode;

Step fail(VMState& vm, VmError&& e) {
  vm.fail(std::move(e));
  return Step::Fail;
}

Step fail_py(VMState& vm) { return fail(vm, vm_error_from_pyerr()); }

// The top `n` values as Python objects, deepest first; the values are
// removed and released. A count beyond the stack takes what is there.
bool take_objects(Frame& f, uint32_t n, std::vector<py::Owned>& out) {
  uint32_t size = f.stack.size();
  uint32_t k = std::min(n, size);
  bool ok = true;
  out.reserve(k);
  for (uint32_t i = size - k; i < size; ++i) {
    Value v = f.stack[i];
    if (ok) {
      out.push_back(py::Owned::steal(v.to_py()));
      ok = bool(out.back());
    }
    release(v);
  }
  f.stack.set_size(size - k);
  return ok && k == n;
}

std::string type_name_or_value(PyObject* o) {
  if (is_program_object(o)) return program_type_name(o);
  py::Owned name = py::Owned::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  const char* s = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (!s) {
    PyErr_Clear();
    return "value";
  }
  return s;
}

// The items of the popped operand, or the unpacking error.
bool drain(VMState& vm, std::vector<py::Owned>& items) {
  Frame& f = vm.current();
  Value v = f.stack.pop();
  py::Owned obj = py::Owned::steal(v.to_py());
  release(v);
  if (!obj) return vm.fail(vm_error_from_pyerr());
  py::Owned it = py::Owned::steal(PyObject_GetIter(obj.get()));
  if (!it) {
    PyErr_Clear();
    return vm.fail(type_error("Cannot unpack non-iterable " + type_name_or_value(obj.get())));
  }
  while (PyObject* item = PyIter_Next(it.get())) items.push_back(py::Owned::steal(item));
  if (PyErr_Occurred()) return vm.fail(vm_error_from_pyerr());
  return true;
}

PyObject* empty_string() {
  // Python's empty string is one object made at start-up: asking for it
  // never allocates, so it cannot fail when memory has run out.
  static PyObject* const empty = PyUnicode_FromStringAndSize("", 0);
  return empty;
}

bool push_item(VMState& vm, PyObject* item) {
  auto v = Value::from_py(item);
  if (!v) {
    std::move(v.error()).restore();
    return vm.fail(vm_error_from_pyerr());
  }
  vm.current().stack.push(*v);
  return true;
}

}  // namespace

Step op_build(VMState& vm, uint8_t op, uint32_t n) {
  Frame& f = vm.current();
  if (Op(op) == Op::BuildDict) {
    // Pairs were pushed key then value in source order: insert them in that
    // order, so the dict iterates as written and a repeated key keeps its
    // last value.
    uint32_t size = f.stack.size();
    uint32_t k = std::min<uint64_t>(uint64_t(n) * 2, size);
    uint32_t base = size - k;
    // Sized for its pairs at once: no table grows as they go in.
    py::Owned dict = py::Owned::steal(_PyDict_NewPresized(Py_ssize_t(k / 2)));
    bool ok = bool(dict);
    if (k % 2) {  // a lone value at the bottom of a short stack pairs with None
      py::Owned val = py::Owned::steal(f.stack[base].to_py());
      ok = ok && val && PyDict_SetItem(dict.get(), Py_None, val.get()) == 0;
    }
    // An object's word lends its object (the stack keeps its count until the
    // pairs are in, and the dict takes references of its own); any other
    // word is made an object.
    ObjectTable& objects = ObjectTable::instance();
    auto as_py = [&](Value v, py::Owned& made) -> PyObject* {
      if (v.is(ValueTag::Object)) return objects.peek_held(v.handle());
      made = py::Owned::steal(v.to_py());
      return made.get();
    };
    for (uint32_t i = base + (k % 2); i + 1 < size; i += 2) {
      if (ok) {
        py::Owned made_key, made_val;
        PyObject* key = as_py(f.stack[i], made_key);
        PyObject* val = key ? as_py(f.stack[i + 1], made_val) : nullptr;
        ok = val && PyDict_SetItem(dict.get(), key, val) == 0;
      }
    }
    // The interpreter lock is held: a last count frees its slot at once.
    for (uint32_t i = base; i < size; ++i) release_attached(f.stack[i]);
    f.stack.set_size(base);
    if (!ok) return fail_py(vm);
    return push_new_object(vm, dict.release());
  }
  if ((Op(op) == Op::BuildList || Op(op) == Op::BuildTuple) && n <= f.stack.size()) {
    // Straight from the stack into the new container, without a list of
    // references on the side.
    bool list = Op(op) == Op::BuildList;
    PyObject* c = list ? PyList_New(Py_ssize_t(n)) : PyTuple_New(Py_ssize_t(n));
    if (!c) return fail_py(vm);
    uint32_t size = f.stack.size(), base = size - n;
    bool ok = true;
    for (uint32_t i = 0; i < n && ok; ++i) {
      PyObject* item = f.stack[base + i].to_py();
      ok = item != nullptr;
      if (list) PyList_SET_ITEM(c, i, item);
      else PyTuple_SET_ITEM(c, i, item);
    }
    std::optional<VmError> error;
    if (!ok) error = vm_error_from_pyerr();  // taken before releases can run code
    for (uint32_t i = base; i < size; ++i) release(f.stack[i]);
    f.stack.set_size(base);
    if (error) {
      Py_DECREF(c);  // the items not filled in are null, which its release skips
      return fail(vm, std::move(*error));
    }
    return push_new_object(vm, c);
  }
  std::vector<py::Owned> items;
  if (!take_objects(f, n, items)) {
    if (PyErr_Occurred()) return fail_py(vm);
    return fail(vm, runtime_error(fmt::format("malformed bytecode: {} operands needed, {} on the stack", n, items.size())));
  }
  switch (Op(op)) {
    case Op::BuildList:
    case Op::BuildTuple: {
      bool list = Op(op) == Op::BuildList;
      PyObject* c = list ? PyList_New(Py_ssize_t(n)) : PyTuple_New(Py_ssize_t(n));
      if (!c) return fail_py(vm);
      for (uint32_t i = 0; i < n; ++i) {
        if (list) PyList_SET_ITEM(c, i, items[i].release());
        else PyTuple_SET_ITEM(c, i, items[i].release());
      }
      return push_new_object(vm, c);
    }
    case Op::BuildSet: {
      if (!vm.set_type) {
        py::Owned builtins = py::Owned::steal(PyImport_ImportModule("builtins"));
        vm.set_type = builtins ? py::Owned::steal(PyObject_GetAttrString(builtins.get(), "set")) : py::Owned();
        if (!vm.set_type) return fail_py(vm);
      }
      py::Owned list = py::Owned::steal(PyList_New(Py_ssize_t(n)));
      if (!list) return fail_py(vm);
      for (uint32_t i = 0; i < n; ++i) PyList_SET_ITEM(list.get(), i, items[i].release());
      return push_new_object(vm, PyObject_CallOneArg(vm.set_type.get(), list.get()));
    }
    case Op::BuildSlice:
      if (n != 2 && n != 3) return fail(vm, runtime_error(fmt::format("BUILD_SLICE expects 2 or 3 args, got {}", n)));
      return push_new_object(vm, PySlice_New(items[0].get(), items[1].get(), n == 3 ? items[2].get() : nullptr));
    default: {  // BuildString: the string parts joined, anything else left out
      LockedRef parts = LockedRef::steal(PyList_New(0));
      if (!parts) return fail_py(vm);
      for (py::Owned& o : items)
        if (PyUnicode_Check(o.get()) && PyList_Append(parts.get(), o.get()) < 0) return fail_py(vm);
      return push_new_object(vm, PyUnicode_Join(empty_string(), parts.get()));
    }
  }
}

// An f-string's parts joined: the common short ones straight from the
// stack into one tuple, without the general gathering.
Step build_string(VMState& vm, uint32_t n) {
  Frame& f = vm.current();
  uint32_t size = f.stack.size();
  if (n > size || n > 16) return op_build(vm, uint8_t(Op::BuildString), n);
  PyObject* parts[16];
  uint32_t k = 0;
  bool ok = true;
  for (uint32_t i = size - n; i < size; ++i) {
    Value v = f.stack[i];
    if (ok && v.is(ValueTag::Object)) {
      PyObject* o = v.to_py();
      if (!o) ok = false;
      else if (PyUnicode_Check(o)) parts[k++] = o;
      else Py_DECREF(o);
    }
    release(v);
  }
  f.stack.set_size(size - n);
  PyObject* text = nullptr;
  if (ok) {
    if (k == 1 && PyUnicode_CheckExact(parts[0])) text = Py_NewRef(parts[0]);
    else if (k == 2) text = PyUnicode_Concat(parts[0], parts[1]);  // a new exact string, as joining gives
    else if (LockedRef t = LockedRef::steal(PyTuple_New(k))) {
      for (uint32_t i = 0; i < k; ++i) PyTuple_SET_ITEM(t.get(), i, Py_NewRef(parts[i]));
      text = PyUnicode_Join(empty_string(), t.get());
    }
  }
  for (uint32_t i = 0; i < k; ++i) Py_DECREF(parts[i]);
  if (!ok) return fail_py(vm);
  if (k == 0) text = Py_NewRef(empty_string());
  return push_new_object(vm, text);
}

Step op_format_value(VMState& vm, uint32_t arg) {
  Frame& f = vm.current();
  if (arg == 0 || arg == 2) {
    // No format spec, no conversion or `!s`: a string stands for itself and
    // a small integer is written out here, without a Python int.
    Value v = f.stack.top();
    if (v.is(ValueTag::Int)) {
      auto digits = fmt::format_int(v.as_int());
      PyObject* text = PyUnicode_FromStringAndSize(digits.data(), Py_ssize_t(digits.size()));
      if (!text) return fail_py(vm);
      f.stack.pop();
      return push_new_object(vm, text);
    }
    if (v.is(ValueTag::Object)) {
      LockedRef o = LockedRef::steal(v.to_py());
      if (!o) return fail_py(vm);
      if (PyUnicode_CheckExact(o.get())) return Step::Next;
    }
  }
  LockedRef spec;
  if (arg & 1) {
    Value s = f.stack.pop();
    spec = LockedRef::steal(s.to_py());
    release(s);
    if (!spec) return fail_py(vm);
  } else {
    spec = LockedRef::steal(Py_NewRef(empty_string()));
  }
  Value v = f.stack.pop();
  LockedRef value = LockedRef::steal(v.to_py());
  release(v);
  if (!value || !spec) return fail_py(vm);
  switch ((arg >> 1) & 3) {
    case 1: value = LockedRef::steal(PyObject_Str(value.get())); break;
    case 2: value = LockedRef::steal(PyObject_Repr(value.get())); break;
    case 3: value = LockedRef::steal(PyObject_ASCII(value.get())); break;
    default: break;
  }
  if (!value) return fail_py(vm);
  return push_new_object(vm, PyObject_Format(value.get(), spec.get()));
}

Step op_unpack(VMState& vm, uint8_t op, uint32_t arg) {
  std::vector<py::Owned> items;
  if (!drain(vm, items)) return Step::Fail;
  size_t count = items.size();
  if (Op(op) == Op::UnpackSequence) {
    if (count != arg) return fail(vm, runtime_error(fmt::format("Cannot unpack {} values into {} variables", count, arg)));
    for (size_t i = count; i-- > 0;)
      if (!push_item(vm, items[i].get())) return Step::Fail;
    return Step::Next;
  }
  size_t before = arg >> 8, after = arg & 0xff;
  if (count < before + after)
    return fail(vm, runtime_error(fmt::format("Not enough values to unpack (expected at least {}, got {})",
                                              before + after, count)));
  for (size_t i = count; i-- > count - after;)
    if (!push_item(vm, items[i].get())) return Step::Fail;
  py::Owned middle = py::Owned::steal(PyList_New(Py_ssize_t(count - after - before)));
  if (!middle) return fail_py(vm);
  for (size_t i = before; i < count - after; ++i) PyList_SET_ITEM(middle.get(), Py_ssize_t(i - before), items[i].release());
  if (!push_item(vm, middle.get())) return Step::Fail;
  for (size_t i = before; i-- > 0;)
    if (!push_item(vm, items[i].get())) return Step::Fail;
  return Step::Next;
}

}  // namespace ombrel
