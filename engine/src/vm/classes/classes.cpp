#include "engine/src/vm/classes/classes.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/value/py_int.hpp"
#include "engine/src/value/py_list.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/code/detach.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/code/native_scope.hpp"
#include "engine/src/vm/code/function_table.hpp"
#include "engine/src/vm/host/hosts.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "vm/src/value/diagnostic_text.hpp"
#include "vm/src/value/parameter_words.hpp"

namespace ombrel {

using py::Args;
using py::Owned;
using py::Result;

namespace {

PyObject* str(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size())); }

template <class T, class F>
PyObject* tuple_of(const std::vector<T>& items, F&& convert) {
  Owned t = Owned::steal(PyTuple_New(Py_ssize_t(items.size())));
  if (!t) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* o = convert(items[i]);
    if (!o) return nullptr;
    PyTuple_SET_ITEM(t.get(), Py_ssize_t(i), o);
  }
  return t.release();
}

PyObject* str_tuple(const std::vector<std::string>& v) {
  return tuple_of(v, [](const std::string& s) { return str(s); });
}
// What Python sees as the default of a required parameter and of one whose
// default is an expression, and gives back to the constructor to make one.
// Each is one object for the process that pickles as itself, so a function
// pickled and loaded again keeps its required parameters and its computed
// defaults (`CodeObject._parameter_default` gives them back by kind).
enum class MarkerKind : int { Required = 0, Computed = 1 };

struct MarkerObject {
  PyObject_HEAD
  MarkerKind kind;
};

PyObject* marker_repr(PyObject* self) {
  return PyUnicode_FromString(reinterpret_cast<MarkerObject*>(self)->kind == MarkerKind::Required ? "<required>"
                                                                                                  : "<computed default>");
}

PyObject* marker_reduce(PyObject* self, PyObject*) {
  PyObject* cls = reinterpret_cast<PyObject*>(CodeObjectType::type_object());
  if (!cls) return nullptr;
  Owned make = Owned::steal(PyObject_GetAttrString(cls, "_parameter_default"));
  if (!make) return nullptr;
  return Py_BuildValue("(O(i))", make.get(), int(reinterpret_cast<MarkerObject*>(self)->kind));
}

PyObject* marker(MarkerKind kind) {
  static PyMethodDef methods[] = {{"__reduce__", marker_reduce, METH_NOARGS, nullptr}, {}};
  static PyType_Slot slots[] = {{Py_tp_repr, reinterpret_cast<void*>(marker_repr)},
                                {Py_tp_methods, methods},
                                {0, nullptr}};
  static PyType_Spec spec{"ombrel._engine.ParameterDefault", sizeof(MarkerObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};
  // Kept for the process, as the markers are.
  static PyTypeObject* const type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  static PyObject* const made[2] = {
      [] {
        if (!type) return static_cast<PyObject*>(nullptr);
        auto* m = PyObject_New(MarkerObject, type);
        if (m) m->kind = MarkerKind::Required;
        return reinterpret_cast<PyObject*>(m);
      }(),
      [] {
        if (!type) return static_cast<PyObject*>(nullptr);
        auto* m = PyObject_New(MarkerObject, type);
        if (m) m->kind = MarkerKind::Computed;
        return reinterpret_cast<PyObject*>(m);
      }()};
  return made[int(kind)];
}
PyObject* required_marker() { return marker(MarkerKind::Required); }
PyObject* not_passed_marker() { return marker(MarkerKind::Computed); }

// A value as Python sees it in a code object's constants and defaults: the
// parameter words as their markers.
PyObject* code_value_to_py(Value x) {
  if (x.is_canary() || x.bits() == NOT_PASSED) {
    PyObject* m = marker(x.is_canary() ? MarkerKind::Required : MarkerKind::Computed);
    return m ? Py_NewRef(m) : nullptr;
  }
  return x.to_py();
}
// The converse, for the constructor: one count held by the result.
std::expected<Value, PyError> code_value_from_py(PyObject* o) {
  if (o == required_marker()) return Value::from_bits(CANARY);
  if (o == not_passed_marker()) return Value::from_bits(NOT_PASSED);
  return Value::from_py(o);
}

PyObject* value_tuple(const std::vector<Value>& v) { return tuple_of(v, code_value_to_py); }

std::string str_of(PyObject* o) {
  Owned s = Owned::steal(PyObject_Str(o));
  const char* t = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
  if (!t) {
    PyErr_Clear();
    return {};
  }
  return t;
}

}  // namespace

// --- CodeObject ---------------------------------------------------------------------

namespace {

Result<CodeObjectRecord> make_code(const Args& a) {
  CodeObject c;
  auto nlocals = a.as<std::uint64_t>(3);
  if (!nlocals) return py::err();
  auto nargs = a.as<std::uint64_t>(6);
  if (!nargs) return py::err();
  auto name = a.as<std::string>(8);
  if (!name) return py::err();
  auto vararg = a.as<std::int32_t>(10);
  if (!vararg) return py::err();
  if (!a.as<py::DictArg>(5)) return py::err();
  c.nlocals = *nlocals;
  c.nargs = *nargs;
  c.name = std::move(*name);
  c.vararg_idx = *vararg;
  if (!a.as<py::TupleArg>(0)) return py::err();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a[0]); ++i) {
    PyObject* item = PyTuple_GET_ITEM(a[0], i);
    if (!PyTuple_Check(item)) return py::detail::downcast_error(item, "tuple");
    if (PyTuple_GET_SIZE(item) < 2) return py::raise(PyExc_IndexError, "tuple index out of range");
    auto op = py::to_u8(PyTuple_GET_ITEM(item, 0));
    if (!op) return py::err();
    auto arg = py::to_u32(PyTuple_GET_ITEM(item, 1));
    if (!arg) return py::err();
    if (!bytecode::opcode_from_number(*op)) return py::raise(PyExc_ValueError, fmt::format("Invalid opcode: {}", *op));
    c.bytecode.push_back({bytecode::VmOpcode(*op), *arg});
  }
  for (int k : {1, 7}) {
    if (!a.as<py::TupleArg>(k)) return py::err();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a[k]); ++i) {
      auto v = code_value_from_py(PyTuple_GET_ITEM(a[k], i));
      if (!v) {
        std::move(v.error()).restore();
        return py::err();
      }
      (k == 1 ? c.constants : c.defaults).push_back(*v);
    }
  }
  for (auto [k, out] : {std::pair{2, &c.names}, std::pair{4, &c.varnames}, std::pair{9, &c.freevars}}) {
    if (!a.as<py::TupleArg>(k)) return py::err();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a[k]); ++i) {
      auto s = py::to_string(PyTuple_GET_ITEM(a[k], i));
      if (!s) return py::err();
      out->push_back(std::move(*s));
    }
  }
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(a[5], &pos, &key, &value)) {
    auto k = py::to_string(key);
    if (!k) return py::err();
    auto slot = py::to_u32(value);
    if (!slot) return py::err();
    c.slotmap[*k] = *slot;
  }
  if (a[11] && a[11] != Py_None) {
    auto ps = patterns_from_list(a[11]);
    if (!ps) return py::err();
    c.patterns = std::move(*ps);
  }
  c.complexity = c.bytecode.size();
  return CodeObjectRecord{share_code_object(std::move(c))};
}

template <PyObject* (*Read)(const CodeObject&)>
PyObject* code_field(const CodeObjectRecord& r, PyObject*) {
  return Read(*r.code);
}

PyObject* get_bytecode(const CodeObject& c) {
  return tuple_of(c.bytecode, [](bytecode::Instruction i) {
    return Py_BuildValue("(iI)", int(uint8_t(i.op)), unsigned(i.arg));
  });
}
PyObject* get_constants(const CodeObject& c) { return value_tuple(c.constants); }
PyObject* get_names(const CodeObject& c) { return str_tuple(c.names); }
PyObject* get_nlocals(const CodeObject& c) { return PyLong_FromUnsignedLongLong(c.nlocals); }
PyObject* get_varnames(const CodeObject& c) { return str_tuple(c.varnames); }
PyObject* get_slotmap(const CodeObject& c) {
  Owned d = Owned::steal(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [name, slot] : c.slotmap) {
    Owned v = Owned::steal(PyLong_FromUnsignedLong(slot));
    if (!v || PyDict_SetItemString(d.get(), name.c_str(), v.get()) < 0) return nullptr;
  }
  return d.release();
}
PyObject* get_nargs(const CodeObject& c) { return PyLong_FromUnsignedLongLong(c.nargs); }
PyObject* get_defaults(const CodeObject& c) { return value_tuple(c.defaults); }
PyObject* get_name(const CodeObject& c) { return str(c.name); }
PyObject* get_freevars(const CodeObject& c) { return str_tuple(c.freevars); }
PyObject* get_vararg_idx(const CodeObject& c) { return PyLong_FromLong(c.vararg_idx); }
PyObject* get_is_pure(const CodeObject& c) { return PyBool_FromLong(c.is_pure); }
PyObject* get_complexity(const CodeObject& c) { return PyLong_FromUnsignedLongLong(c.complexity); }
PyObject* get_line_table(const CodeObject& c) {
  return tuple_of(c.line_table, [](uint32_t b) { return PyLong_FromUnsignedLong(b); });
}

int set_is_pure(CodeObjectRecord& r, PyObject*, PyObject* value) {
  auto b = py::noted(py::to_bool(value), "is_pure");
  if (!b) return -1;
  // A shared record is in use by functions and frames: it stays as it is.
  if (r.code.use_count() == 1) r.code->is_pure = *b;
  return 0;
}

// Opcodes shown without their argument when it is 0: those that take none,
// and those whose 0 is their plain form.
bool bare_when_zero(bytecode::VmOpcode op) {
  using O = bytecode::VmOpcode;
  if (bytecode::info(op).arg == bytecode::ArgKind::None) return true;
  switch (op) {
    case O::GetItem: case O::RotTwo: case O::PushBlock: case O::PopBlock: case O::Break: case O::Continue:
    case O::MatchPattern: case O::MakeEnum: case O::LoadException: return true;
    default: return false;
  }
}

PyObject* code_disassemble(const CodeObjectRecord& r, PyObject*) {
  const CodeObject& c = *r.code;
  using O = bytecode::VmOpcode;
  std::string out = fmt::format("=== {} ===\n  nlocals: {}\n  nargs: {}\n", c.name, c.nlocals, c.nargs);
  if (!c.varnames.empty()) {
    out += "  varnames: [";
    for (size_t i = 0; i < c.varnames.size(); ++i) out += (i ? ", " : "") + ombrel::quoted(c.varnames[i]);
    out += "]\n";
  }
  out += "  bytecode:\n";
  for (size_t i = 0; i < c.bytecode.size(); ++i) {
    bytecode::Instruction ins = c.bytecode[i];
    std::string_view name = bytecode::info(ins.op).name;
    if (ins.arg == 0 && bare_when_zero(ins.op)) {
      out += fmt::format("    {:>4}: {}\n", i, name);
      continue;
    }
    std::string note;
    switch (ins.op) {
      case O::GetAttr: case O::SetAttr: case O::LoadScope: case O::StoreScope: case O::LoadGlobal:
        if (ins.arg < c.names.size()) note = c.names[ins.arg];
        else goto none;
        break;
      case O::LoadLocal: case O::LoadLocalAny: case O::StoreLocal:
        if (ins.arg < c.varnames.size()) note = c.varnames[ins.arg];
        else goto none;
        break;
      case O::LoadConst:
        if (ins.arg < c.constants.size()) {
          Owned o = Owned::steal(c.constants[ins.arg].to_py());
          if (!o) return nullptr;
          note = str_of(o.get());
        } else {
          goto none;
        }
        break;
      default: goto none;
    }
    out += fmt::format("    {:>4}: {} {} ({})\n", i, name, ins.arg, note);
    continue;
  none:
    out += fmt::format("    {:>4}: {} {}\n", i, name, ins.arg);
  }
  if (!c.constants.empty()) {
    out += "  constants:\n";
    for (size_t i = 0; i < c.constants.size(); ++i) {
      Owned o = Owned::steal(c.constants[i].to_py());
      if (!o) return nullptr;
      out += fmt::format("    {:>4}: {}\n", i, str_of(o.get()));
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return py::none();
}

// Pickling keeps, besides the constructor's arguments, the start byte of
// each instruction and the name of the text the code was compiled from (not
// the text): an error of the code in another process (an ND item on a pool
// process) still says where in its function it arose.
PyObject* code_reduce(const CodeObjectRecord& r, PyObject*) {
  const CodeObject& c = *r.code;
  Owned patterns = Owned();
  auto pl = patterns_to_list(c.patterns);
  if (!pl) return nullptr;
  patterns = Owned::steal(*pl);
  PyObject* cls = reinterpret_cast<PyObject*>(CodeObjectType::type_object());
  if (!cls) return nullptr;
  Owned source = c.source ? Owned::steal(py::new_str(c.source->name)) : Owned::borrow(Py_None);
  return Py_BuildValue("(O(NNNKNNKNNNiO)(NO))", cls, get_bytecode(c), get_constants(c), get_names(c),
                       (unsigned long long)c.nlocals, get_varnames(c), get_slotmap(c), (unsigned long long)c.nargs,
                       get_defaults(c), get_name(c), get_freevars(c), int(c.vararg_idx), patterns.get(),
                       get_line_table(c), source.get());
}

PyObject* code_setstate(CodeObjectRecord& r, PyObject*, const Args& a) {
  if (!a.as<py::TupleArg>(0)) return nullptr;
  PyObject* state = a[0];
  if (PyTuple_GET_SIZE(state) != 2 || !PyTuple_Check(PyTuple_GET_ITEM(state, 0)))
    return py::raise(PyExc_TypeError, "CodeObject state: expected (line_table, source_name)"), nullptr;
  PyObject* table = PyTuple_GET_ITEM(state, 0);
  PyObject* name = PyTuple_GET_ITEM(state, 1);
  if (PyTuple_GET_SIZE(table) != 0 && size_t(PyTuple_GET_SIZE(table)) != r.code->bytecode.size())
    return py::raise(PyExc_ValueError, "CodeObject state: a line table needs one start byte per instruction"), nullptr;
  bytecode::LineTable lines;
  lines.reserve(size_t(PyTuple_GET_SIZE(table)));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(table); ++i) {
    auto b = py::to_u32(PyTuple_GET_ITEM(table, i));
    if (!b) return nullptr;
    lines.push_back(*b);
  }
  std::optional<std::string> text_name;
  if (name != Py_None) {
    auto n = py::to_string(name);
    if (!n) return nullptr;
    text_name = std::move(*n);
  }
  // A shared record is in use by functions and frames: it stays as it is.
  if (r.code.use_count() != 1) return py::none();
  r.code->line_table = std::move(lines);
  if (text_name) r.code->source = std::make_shared<const SourceText>(SourceText{{}, std::move(*text_name)});
  return py::none();
}

// The marker of a kind of parameter default (0 required, 1 computed), as
// pickled markers are loaded.
PyObject* code_parameter_default(PyTypeObject*, const Args& a) {
  auto k = a.as<std::uint8_t>(0);
  if (!k) return nullptr;
  if (*k > 1) return py::raise(PyExc_ValueError, fmt::format("no parameter default of kind {}", *k)), nullptr;
  PyObject* m = marker(MarkerKind(*k));
  return m ? Py_NewRef(m) : nullptr;
}

PyObject* code_repr(const CodeObjectRecord& r, PyObject*) {
  return str(fmt::format("<CodeObject {} nlocals={} nargs={}>", r.code->name, r.code->nlocals, r.code->nargs));
}

}  // namespace

PyMethodDef* CodeObjectClass::methods() {
  static PyMethodDef defs[] = {
      py::method<CodeObjectClass, "disassemble()", &code_disassemble>(),
      py::method<CodeObjectClass, "__reduce__()", &code_reduce>(),
      py::method<CodeObjectClass, "__setstate__(state)", &code_setstate, py::Borrow::Exclusive>(
          "Restore the line table and the source's name after unpickling."),
      py::class_method<CodeObjectClass, "_parameter_default(kind, /)", &code_parameter_default>(
          "The default that marks a required parameter (kind 0) or one whose default is an expression (kind 1)."),
      {}};
  return defs;
}

PyGetSetDef* CodeObjectClass::getset() {
  static PyGetSetDef defs[] = {
      py::computed<CodeObjectClass, &code_field<get_bytecode>>("bytecode",
                                                               "Bytecode as tuple of (opcode, arg) pairs."),
      py::computed<CodeObjectClass, &code_field<get_constants>>("constants", "Constant pool as tuple."),
      py::computed<CodeObjectClass, &code_field<get_names>>("names", "Variable names tuple."),
      py::computed<CodeObjectClass, &code_field<get_nlocals>>("nlocals", "Number of local variable slots."),
      py::computed<CodeObjectClass, &code_field<get_varnames>>("varnames", "Local variable names tuple."),
      py::computed<CodeObjectClass, &code_field<get_slotmap>>("slotmap",
                                                              "Map from variable name to slot index."),
      py::computed<CodeObjectClass, &code_field<get_nargs>>("nargs", "Number of parameters."),
      py::computed<CodeObjectClass, &code_field<get_defaults>>("defaults", "Default parameter values tuple."),
      py::computed<CodeObjectClass, &code_field<get_name>>("name", "Function name."),
      py::computed<CodeObjectClass, &code_field<get_freevars>>("freevars",
                                                               "Free variables (closure captures)."),
      py::computed<CodeObjectClass, &code_field<get_vararg_idx>>("vararg_idx",
                                                                 "Index of *args parameter (-1 if none)."),
      py::property<CodeObjectClass, &code_field<get_is_pure>, &set_is_pure>(
          "is_pure",
          "Function marked as pure (no side effects).\n\nSetting it marks the function as pure for JIT "
          "inlining; it is "
          "a no-op once the code is shared."),
      py::computed<CodeObjectClass, &code_field<get_complexity>>("complexity",
                                                                 "Complexity estimate (instruction count)."),
      py::computed<CodeObjectClass, &code_field<get_line_table>>(
          "line_table", "Source position table (start_byte per instruction)."),
      {}};
  return defs;
}

void CodeObjectClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<CodeObjectClass, &make_code>));
  s.push_back(py::slot<Py_tp_repr, CodeObjectClass, &code_repr>());
}

// --- ClosureScope ---------------------------------------------------------------------

namespace {

Result<ClosureScopeRecord> make_scope(const Args& a) {
  if (!a.as<py::DictArg>(0)) return py::err();
  return ClosureScopeRecord{Owned::borrow(a[0]), a[1] && a[1] != Py_None ? Owned::borrow(a[1]) : Owned()};
}

PyObject* scope_resolve(const ClosureScopeRecord& r, PyObject*, const Args& a) {
  auto name = a.as<std::string>(0);
  if (!name) return nullptr;
  PyObject* v = PyDict_GetItemWithError(r.captured.get(), a[0]);
  if (!v && PyErr_Occurred()) return nullptr;
  if (v && v != Py_None) return Py_NewRef(v);
  if (r.parent && PyObject_HasAttrString(r.parent.get(), "_resolve"))
    return PyObject_CallMethod(r.parent.get(), "_resolve", "O", a[0]);
  Owned exc = Owned::steal(PyImport_ImportModule("ombrel.exc"));
  Owned cls = exc ? Owned::steal(PyObject_GetAttrString(exc.get(), "OmbrelNameError")) : Owned();
  if (!cls) return nullptr;
  std::string msg = "name '" + *name + "' is not defined";
  Owned instance = Owned::steal(PyObject_CallFunction(cls.get(), "s#", msg.data(), Py_ssize_t(msg.size())));
  if (!instance) return nullptr;
  PyErr_SetObject(cls.get(), instance.get());
  return nullptr;
}

PyObject* scope_set(const ClosureScopeRecord& r, PyObject*, const Args& a) {
  auto name = a.as<std::string>(0);
  if (!name) return nullptr;
  int has = PyDict_Contains(r.captured.get(), a[0]);
  if (has < 0) return nullptr;
  if (!has && r.parent && PyObject_HasAttrString(r.parent.get(), "_resolve")) {
    Owned found = Owned::steal(PyObject_CallMethod(r.parent.get(), "_resolve", "O", a[0]));
    if (found && PyObject_HasAttrString(r.parent.get(), "_set")) {
      Owned done = Owned::steal(PyObject_CallMethod(r.parent.get(), "_set", "OO", a[0], a[1]));
      return done ? py::none() : nullptr;
    }
    PyErr_Clear();
  }
  if (PyDict_SetItem(r.captured.get(), a[0], a[1]) < 0) return nullptr;
  return py::none();
}

PyObject* scope_reduce(const ClosureScopeRecord& r, PyObject*) {
  PyObject* cls = reinterpret_cast<PyObject*>(ClosureScopeType::type_object());
  if (!cls) return nullptr;
  return Py_BuildValue("(O(OO))", cls, r.captured.get(), Py_None);
}

PyObject* scope_repr(const ClosureScopeRecord& r, PyObject*) {
  std::string names;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(r.captured.get(), &pos, &k, &v)) {
    if (!PyUnicode_Check(k)) continue;
    const char* s = PyUnicode_AsUTF8(k);
    if (!s) return nullptr;
    names += (names.empty() ? "" : ", ") + ombrel::quoted(s);
  }
  return str("<ClosureScope captured=[" + names + "]>");
}

}  // namespace

PyMethodDef* ClosureScopeClass::methods() {
  static PyMethodDef defs[] = {
      py::method<ClosureScopeClass, "_resolve(name)", &scope_resolve>(
          "Resolve a name in the closure scope chain."),
      py::method<ClosureScopeClass, "_set(name, value)", &scope_set>("Set a name in the closure scope."),
      py::method<ClosureScopeClass, "__reduce__()", &scope_reduce>(),
      {}};
  return defs;
}

void ClosureScopeClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<ClosureScopeClass, &make_scope>));
  s.push_back(py::slot<Py_tp_repr, ClosureScopeClass, &scope_repr>());
}

Result<NativeScopeRef> py_scope_to_native(PyObject* object) {
  if (!ClosureScopeType::check(object))
    return py::raise(PyExc_TypeError, "Expected ClosureScope for py_scope_to_native");
  auto g = ClosureScopeType::try_borrow(object);
  if (!g) return py::err();
  NativeScope::Map captured;
  auto drop = [&] {
    for (auto& [n, v] : captured) release(v);
  };
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next((*g)->captured.get(), &pos, &k, &v)) {
    auto name = py::to_string(k);
    if (!name) return drop(), py::err();
    auto val = Value::from_py(v);
    if (!val) {
      drop();
      std::move(val.error()).restore();
      return py::err();
    }
    captured.insert_or_assign(std::move(*name), *val);
  }
  ScopeRef parent = std::monostate{};
  PyObject* p = (*g)->parent.get();
  if (p && ClosureScopeType::check(p)) {
    auto pr = py_scope_to_native(p);
    if (!pr) return drop(), py::err();
    parent = std::move(*pr);
  } else if (p && PyDict_Check(p)) {
    parent = Owned::borrow(p);
  }
  return std::make_shared<NativeScope>(std::move(captured), std::move(parent));
}

Result<PyObject*> native_scope_to_py(const NativeScope& scope) {
  Owned dict = Owned::steal(PyDict_New());
  if (!dict) return py::err();
  for (const auto& [name, v] : scope.captured) {
    if (scope.patched.contains(name)) continue;
    Owned o = Owned::steal(v.to_py());
    if (!o || PyDict_SetItemString(dict.get(), name.c_str(), o.get()) < 0) return py::err();
  }
  Owned parent;
  switch (scope_kind(scope.parent)) {
    case ScopeKind::None: break;
    case ScopeKind::Closure: {
      auto p = native_scope_to_py(*std::get<NativeScopeRef>(scope.parent));
      if (!p) return py::err();
      parent = Owned::steal(*p);
      break;
    }
    case ScopeKind::Dict: parent = std::get<Owned>(scope.parent); break;
    case ScopeKind::Globals: {
      parent = Owned::steal(PyDict_New());
      if (!parent) return py::err();
      for (const auto& [name, v] : std::get<GlobalsRef>(scope.parent)->entries()) {
        Owned o = Owned::steal(v.to_py());
        if (!o || PyDict_SetItemString(parent.get(), name.c_str(), o.get()) < 0) return py::err();
      }
      break;
    }
  }
  return ClosureScopeType::create(ClosureScopeRecord{std::move(dict), std::move(parent)});
}

// --- VMFunction -----------------------------------------------------------------------

struct RepeatedFunctionCalls::Kept {
  CodeRef code;
  size_t fitting_nargs = SIZE_MAX;  // a positional count the code's parameters take
  std::unique_ptr<VMState> state;   // renewed after each call
  OperatorTable operators;          // the host's
  std::optional<StandaloneHost> host;
  bool busy = false;                // a call is running on the state
  // The broadcast's own calls (element_call): settled at the first element.
  enum class Elements : uint8_t { Unsettled, Direct, AsPython } elements = Elements::Unsettled;
  NativeScopeRef closure;
  Owned context;
  ThreadTables* tables = nullptr;  // the thread's
  GlobalsRef globals;              // current while the broadcast runs
  uint8_t may_detach = 0;
  uint32_t element_calls = 0;  // for the interrupt poll between elements
  // The state for the next call, over the caller's registry and function table.
  VMState& ready_state(const ThreadTables& caller, uint8_t detach) {
    if (!state) [[unlikely]]
      make_state(caller);
    state->structs = caller.structs;
    state->functions = caller.functions;
    state->may_detach = detach;
    return *state;
  }
  void make_state(const ThreadTables& caller);
  ~Kept();
};

namespace {
thread_local RepeatedFunctionCalls* t_repeated_calls = nullptr;
std::unique_ptr<VMState>& spare_state();
}  // namespace

RepeatedFunctionCalls::RepeatedFunctionCalls(PyObject* callable) : callable_(callable), outer_(t_repeated_calls) {
  t_repeated_calls = this;
}

RepeatedFunctionCalls::~RepeatedFunctionCalls() { t_repeated_calls = outer_; }

RepeatedFunctionCalls* RepeatedFunctionCalls::serving(PyObject* callable) {
  RepeatedFunctionCalls* r = t_repeated_calls;
  return r && r->callable_ == callable ? r : nullptr;
}

RepeatedFunctionCalls::Kept& RepeatedFunctionCalls::kept() {
  if (!kept_) kept_ = std::make_unique<Kept>();
  return *kept_;
}

void RepeatedFunctionCalls::Kept::make_state(const ThreadTables& caller) {
  state = std::move(spare_state());
  if (!state) state = std::make_unique<VMState>(caller.structs, caller.functions);
}

RepeatedFunctionCalls::Kept::~Kept() {
  host.reset();
  // A renewed state goes on to serve the thread's next call, without the
  // code its frames kept for this broadcast.
  if (state && state->renew() && !spare_state()) spare_state() = std::move(state);
}

namespace {
// Python's calls of a VMFunction, below.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept;
}

VMFunctionRecord function_record_from_code(PyObject* code_object, NativeScopeRef closure, Owned context) {
  CodeRef code = code_of(code_object);
  std::string name = code ? code->name : std::string();
  return VMFunctionRecord{std::move(name), Owned::borrow(code_object), std::move(closure), Owned(), std::move(context),
                          std::move(code), 0, &function_vectorcall};
}

namespace {

Result<VMFunctionRecord> make_function(const Args& a) {
  if (!a.as<py::Of<CodeObjectClass>>(0)) return py::err();
  VMFunctionRecord r = function_record_from_code(a[0], nullptr, Owned());
  if (a[1] && a[1] != Py_None) {
    r.closure_scope = Owned::borrow(a[1]);
    if (auto n = py_scope_to_native(a[1])) r.closure = std::move(*n);
    else PyErr_Clear();
  }
  if (a[2] && a[2] != Py_None) r.context = Owned::borrow(a[2]);
  return r;
}

// This thread's spare state for VMFunction calls.
std::unique_ptr<VMState>& spare_state() {
  static thread_local std::unique_ptr<VMState> kept;
  return kept;
}

// A fresh state for one call of a VMFunction. A state over shared tables is
// renewed when the call ends and kept for the next call on this thread (a
// lambda broadcast calls once per element, and making a state costs more
// than most lambdas' bodies); a renewed state holds no values or objects.
class CallState {
 public:
  CallState(StructRegistry* structs, FunctionTable* functions) : spare_(spare_state()) {
    if (structs && functions && spare_) {
      state_ = std::move(spare_);
      state_->structs = structs;
      state_->functions = functions;
    } else {
      state_ = std::make_unique<VMState>(structs, functions);
    }
  }
  ~CallState() {
    if (!spare_ && state_->renew()) spare_ = std::move(state_);
  }
  CallState(const CallState&) = delete;
  CallState& operator=(const CallState&) = delete;
  VMState& operator*() { return *state_; }

 private:
  std::unique_ptr<VMState>& spare_;  // this thread's, looked up once per call
  std::unique_ptr<VMState> state_;
};

// The arguments of a call as values (each with its count), few of them off
// the heap; empty with the Python error set when one does not convert.
class CallArguments {
 public:
  // `structs`, when given, is the thread's active registry: a proxy of one
  // of its live instances gives its handle back at once.
  bool convert(PyObject* const* argv, size_t nargs, StructRegistry* structs = nullptr) {
    if (nargs > inline_.size()) heap_.resize(nargs);
    Value* values = data();
    for (size_t i = 0; i < nargs; ++i) {
      // Most arguments are small ints and floats: their words at once.
      PyTypeObject* t = Py_TYPE(argv[i]);
      if (t == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(argv[i]))) {
        values[i] = Value::small_int(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(argv[i])));
        continue;
      }
      if (t == &PyFloat_Type) {
        values[i] = Value::from_double(PyFloat_AS_DOUBLE(argv[i]));
        continue;
      }
      if (structs && is_proxy_class(t))
        if (std::optional<Value> h = struct_proxy_in(argv[i], *structs)) {
          values[i] = *h;
          continue;
        }
      auto v = Value::from_py(argv[i]);
      if (!v) {
        for (size_t k = 0; k < i; ++k) release(values[k]);
        std::move(v.error()).restore();
        return false;
      }
      values[i] = *v;
    }
    return true;
  }
  Value* data() { return heap_.empty() ? inline_.data() : heap_.data(); }

 private:
  std::array<Value, 8> inline_;
  std::vector<Value> heap_;
};

// The Python error of an operator table that could not be loaded.
void raise_operator_table_error(PyError error) {
  VmError e = VmError::runtime_from_display(std::move(error));
  PyErr_SetString(PyExc_RuntimeError, e.fmt().c_str());
}

// Runs a call on the kept state and gives its result as Python's: the
// thread's tables put back and the state renewed whatever happens.
template <class Restore, class Renew, class Run>
PyObject* run_on_kept(RepeatedFunctionCalls::Kept& k, ThreadTables& tables, Restore& restore, Renew& renew, Run&& run) {
  k.busy = true;
  auto result = [&] {
    try {
      return run();
    } catch (...) {
      k.busy = false;
      restore();
      renew();
      throw;
    }
  }();
  k.busy = false;
  if (!result) [[unlikely]] {
    restore();
    raise_function_call_error(result.error());
    renew();
    return nullptr;
  }
  // Converted while the call's tables are current (the symbols it interned).
  // Converting or releasing anything but a number may run code.
  tables = k.state->tables();
  if (!result->is(ValueTag::Int) && !result->is_double()) k.state->note_slow();
  PyObject* out = result->to_py();
  release(*result);
  restore();
  renew();
  return out;
}

// A call while a broadcast repeats it: the same steps as a first call,
// with the code, the host and the state kept from the call before. None
// when the call cannot be served so (the caller takes the usual path).
std::optional<PyObject*> call_kept(const VMFunctionRecord& f, RepeatedFunctionCalls::Kept& k, PyObject* const* argv,
                                   size_t nargs) {
  ThreadTables& tables = current_tables();
  ThreadTables saved = tables;
  const Globals* current = peek_current_globals();
  if (k.busy || !saved.structs || !saved.functions || !current || globals_are_shared_snapshot()) return std::nullopt;
  if (!k.code) {
    k.code = code_of(f.code.get());
    if (!k.code) return std::nullopt;
  }
  if (nargs != k.fitting_nargs) {
    if (arity_error(*k.code, nargs, nullptr)) return std::nullopt;
    k.fitting_nargs = nargs;
  }
  VMState& state = k.ready_state(saved, vm_may_detach() ? 1 : 0);
  tables = state.tables();
  auto restore = [&] { tables = saved; };
  // After the call, as a first call's state is renewed once it is over.
  // The bottom frame keeps the code from one call to the next.
  auto renew = [&] {
    if (!k.state->renew(true, &tables)) k.state.reset();
  };
  CallArguments args;
  if (!args.convert(argv, nargs, saved.structs)) {
    restore();
    return nullptr;
  }
  if (!k.host || k.host->globals().get() != current || !k.operators.still_loaded()) {
    auto ops = OperatorTable::load();
    if (!ops) {
      for (size_t i = 0; i < nargs; ++i) release(args.data()[i]);
      restore();
      raise_operator_table_error(std::move(ops.error()));
      return nullptr;
    }
    k.host.reset();
    k.operators = *ops;
    k.host.emplace(current_globals(), std::move(*ops), f.context);
  }
  return run_on_kept(k, tables, restore, renew, [&] {
    CarriedDebugger debugger(state);
    return run_kept_code(state, *k.host, k.code, f.closure, args.data(), nargs);
  });
}

// What Python's calls of VM functions on this thread run on while the same
// globals stay current: a state renewed after each call (its bottom frame
// keeping the code of the last call, no frame a closure) and a host over
// those globals. The only companion of the current globals.
struct CallsOnGlobals final : GlobalsCompanion {
  std::unique_ptr<VMState> state;
  OperatorTable operators;  // the host's
  std::optional<StandaloneHost> host;
  ~CallsOnGlobals() override {
    host.reset();
    if (state && state->renew() && !spare_state()) spare_state() = std::move(state);
  }
};

// A call from Python code that the program's run waits on (`map`, `filter`
// or a loop over them, a library's callback): call_kept's steps on the
// state and host kept for the current globals (CallsOnGlobals). They leave
// their slot for the call (a call inside it makes its own) and go back
// after it. No frame keeps a closure past the call, so nothing of the
// program lives longer than the program holds it. None when the call cannot
// be served so (the caller takes the usual path).
std::optional<PyObject*> call_on_kept_globals(const VMFunctionRecord& f, PyObject* const* argv, size_t nargs) {
  ThreadTables& tables = current_tables();
  ThreadTables saved = tables;
  const Globals* current = peek_current_globals();
  // A watched run's debugger follows the call through the usual path, and
  // so does a call from an ND item's thread, which lets the interpreter
  // lock go while it runs: what is kept is let go under the lock.
  if (!saved.structs || !saved.functions || !current || t_debug_link || globals_are_shared_snapshot() ||
      vm_may_detach())
    return std::nullopt;
  const auto& code_objects = vm_classes().code_objects;
  if (!code_objects.check(f.code.get())) return std::nullopt;
  const CodeRef& code = code_objects.record(f.code.get()).code;
  if (!code || code->vararg_idx >= 0 || nargs != code->nargs) return std::nullopt;
  std::unique_ptr<GlobalsCompanion>& slot = current_globals_companion();
  std::unique_ptr<CallsOnGlobals> kept(static_cast<CallsOnGlobals*>(slot.release()));
  if (!kept) kept = std::make_unique<CallsOnGlobals>();
  if (!kept->host || kept->host->globals().get() != current || kept->host->context_slot().get() != f.context.get() ||
      !kept->operators.still_loaded()) [[unlikely]] {
    auto ops = OperatorTable::load();
    if (!ops) return std::nullopt;
    kept->host.reset();
    kept->operators = *ops;
    kept->host.emplace(current_globals(), std::move(*ops), f.context);
  }
  if (!kept->state) [[unlikely]] {
    kept->state = std::move(spare_state());
    if (!kept->state) kept->state = std::make_unique<VMState>(saved.structs, saved.functions);
  }
  VMState& state = *kept->state;
  state.structs = saved.structs;
  state.functions = saved.functions;
  state.may_detach = 0;
  tables = state.tables();
  // After the call, whatever way it ends: the caller's tables back, the
  // state renewed, and both back in their slot unless a call inside, or
  // other globals, took its place.
  auto restore = [&] { tables = saved; };
  auto give_back = [&] {
    if (!kept->state->renew(true, &tables)) {
      kept->state.reset();
    } else {
      // The frames a deep recursion left pooled go, rather than be looked
      // at after every call.
      constexpr size_t KEPT_FRAMES = 4;
      if (kept->state->frame_store.size() > KEPT_FRAMES) kept->state->drop_pooled_frames(KEPT_FRAMES);
      for (Frame& fr : kept->state->frame_store)
        if (fr.closure) fr.closure.reset();
    }
    if (!slot && peek_current_globals() == kept->host->globals().get()) slot = std::move(kept);
  };
  CallArguments args;
  if (!args.convert(argv, nargs, saved.structs)) {
    restore();
    give_back();
    return nullptr;
  }
  auto result = [&] {
    try {
      CarriedDebugger debugger(state);
      return run_kept_code(state, *kept->host, code, f.closure, args.data(), nargs);
    } catch (...) {
      restore();
      give_back();
      throw;
    }
  }();
  if (!result) [[unlikely]] {
    restore();
    raise_function_call_error(result.error());
    give_back();
    return nullptr;
  }
  // Converted while the call's tables are current (the symbols it interned).
  // Converting or releasing anything but a number may run code.
  tables = state.tables();
  PyObject* out;
  if (result->is(ValueTag::Int)) {
    out = int_to_py(result->as_int());
  } else {
    if (!result->is_double()) state.note_slow();
    out = result->to_py();
    release(*result);
  }
  restore();
  give_back();
  return out;
}

// Whether the broadcast's elements can be run here rather than through a
// Python call: the same conditions as call_kept's, which hold for the whole
// broadcast (its globals are current until it ends, and every run inside it
// puts back the thread's tables).
bool settle_elements(RepeatedFunctionCalls::Kept& k, PyObject* callable) {
  using Elements = RepeatedFunctionCalls::Kept::Elements;
  k.elements = Elements::AsPython;
  ThreadTables& tables = current_tables();
  if (!tables.structs || !tables.functions || globals_are_shared_snapshot()) return false;
  GlobalsRef current = current_globals();
  if (!current) return false;
  auto callee = vm_callee_of(callable);
  if (!callee || arity_error(*callee->code, 1, nullptr)) return false;
  if (!k.code) k.code = callee->code;
  if (k.code != callee->code) return false;
  k.closure = std::move(callee->closure);
  k.context = std::move(callee->context);
  k.tables = &tables;
  k.globals = std::move(current);
  k.may_detach = vm_may_detach() ? 1 : 0;
  k.elements = Elements::Direct;
  return true;
}

// One element: call_kept's steps for a single positional argument.
PyObject* call_element_kept(RepeatedFunctionCalls::Kept& k, PyObject* item) {
  ThreadTables& tables = *k.tables;
  ThreadTables saved = tables;
  VMState& state = k.ready_state(saved, k.may_detach);
  tables = state.tables();
  auto restore = [&] { tables = saved; };
  auto renew = [&] {
    if (!k.state->renew(true, &tables)) k.state.reset();
  };
  auto arg = Value::from_py(item);
  if (!arg) {
    restore();
    std::move(arg.error()).restore();
    return nullptr;
  }
  if (!k.host || k.host->globals().get() != k.globals.get() || !k.operators.still_loaded()) [[unlikely]] {
    auto ops = OperatorTable::load();
    if (!ops) {
      release(*arg);
      restore();
      raise_operator_table_error(std::move(ops.error()));
      return nullptr;
    }
    k.host.reset();
    k.operators = *ops;
    k.host.emplace(k.globals, std::move(*ops), k.context);
  }
  return run_on_kept(k, tables, restore, renew, [&] {
    CarriedDebugger debugger(state);
    return run_kept_code(state, *k.host, k.code, k.closure, &*arg, 1);
  });
}

// The items of one list or tuple run one after another on the kept state:
// after each element the state is renewed as call_element_kept renews it,
// and the next element's frame is entered without leaving the loop. Only
// items that convert without Python (exact ints of one digit, floats, live
// records of the caller's registry) are taken; the broadcast calls the rest
// one by one.
// A list's or a tuple's iterator as CPython 3.13 lays both out: the index
// of its next item, and the sequence, null once it has ended.
struct SeqIterator {
  PyObject_HEAD
  Py_ssize_t it_index;
  PyObject* it_seq;
};

// `Iterated`: the items come through a list's or tuple's iterator (`iter`),
// a run of a broadcast's own items costing nothing for it.
template <bool Iterated>
struct ElementsRun : VMState::ElementRun {
  RepeatedFunctionCalls::Kept& k;
  PyObject* seq;  // exact list or tuple, held by the broadcast
  bool is_list;
  PyObject* out;  // an exact list, the broadcast's own
  Py_ssize_t index;  // of the next item
  // Items taken through this iterator instead (`map(f, xs)` spread into a
  // list): it is advanced past each item before the function runs on it, as
  // the map's own step advances it, so the function sees it where it would.
  SeqIterator* iter = nullptr;
  // `filter(f, xs)`: the item, not the result, goes into `out` when the
  // result is true; the item is held while its element runs.
  bool filter = false;
  PyObject* item = nullptr;
  Py_ssize_t taken = 0;  // items started
  ThreadTables saved;
  bool ended = false;   // the loop handed over the last returned value
  bool failed = false;  // the Python error is set
  bool refused = false; // the state could not be renewed: not to be used again
  // The state's tables are the thread's current ones and its registry the
  // caller's, as the last start made them: only inline bodies ran since.
  bool settled = false;
  // The last element left the bottom frame ready for the next one: only its
  // depth and its argument are to be set (Frame::enter_kept).
  bool left_ready = false;

  ElementsRun(RepeatedFunctionCalls::Kept& kept, PyObject* s, Py_ssize_t from, PyObject* o)
      : VMState::ElementRun{&next_in_loop},
        k(kept),
        seq(s),
        is_list(PyList_CheckExact(s)),
        out(o),
        index(from),
        saved(*kept.tables) {}
  ElementsRun(RepeatedFunctionCalls::Kept& kept, SeqIterator* it, bool list, PyObject* o, bool keep_items)
      : VMState::ElementRun{&next_in_loop},
        k(kept),
        seq(nullptr),
        is_list(list),
        out(o),
        index(0),
        iter(it),
        filter(keep_items),
        saved(*kept.tables) {}
  ~ElementsRun() {
    if constexpr (Iterated) Py_XDECREF(item);
  }
  ElementsRun(const ElementsRun&) = delete;
  ElementsRun& operator=(const ElementsRun&) = delete;

  static bool next_in_loop(VMState::ElementRun& self, VMState& vm, Value result) {
    auto& run = static_cast<ElementsRun&>(self);
    run.ended = true;
    bool more = run.finish(vm, result) && run.start();
    if (more) run.ended = false;
    return more;
  }

  // The element's value into `out`, its frame left and the state renewed.
  // Inline: next_in_loop runs it per element.
  [[gnu::always_inline]] bool finish(VMState& vm, Value result) {
    // The element's record, mostly still in its parameter, gives its count
    // back to the state's registry at once: the frame's own release would
    // look up the thread's tables for it.
    if (vm.depth == 1) {
      Value& param = vm.frame_store[0].locals[0];
      if (param.is(ValueTag::Struct)) vm.structs->release(std::exchange(param, Value::unbound()).handle());
    }
    left_ready = close_kept_run(vm);
    // Converted while the element's tables are current (the symbols it
    // interned); the usual result, a small integer, holds no count.
    PyObject* o;
    if (result.is(ValueTag::Int)) {
      o = int_to_py(result.as_int());
    } else {
      // Converting or releasing anything but a number may run code.
      if (!result.is_double()) vm.note_slow();
      o = result.to_py();
      release(result);
    }
    // A filter keeps the item when the result, as Python, is true.
    if (Iterated && filter) {
      PyObject* kept = std::exchange(item, nullptr);
      int ok = o ? PyObject_IsTrue(o) : -1;
      Py_XDECREF(o);
      o = ok > 0 ? kept : nullptr;
      if (ok <= 0) Py_DECREF(kept);
      if (ok == 0) {
        settled = settled && !vm.slow_since_renew;
        refused = !renew_between(vm, saved);
        return !refused;
      }
    }
    // The element's tables stay current while the loop goes on (the next
    // element enters the same state): renewed in place, they are what the
    // next element starts with. Whoever ends the loop puts the caller's back.
    // A state that cannot be renewed is dropped by the caller once the loop
    // has left it; the element's value still counts.
    settled = settled && !vm.slow_since_renew;
    refused = !renew_between(vm, saved);
    if (!o || append_taking(out, o) < 0) return !(failed = true);
    return !refused;
  }
  // vm.renew(true, &saved), its quick form inline whatever the compiler
  // decides for renew itself: it runs once per element.
  [[gnu::always_inline]] static bool renew_between(VMState& vm, ThreadTables& saved) {
    if (vm.renews_quickly()) [[likely]] {
      vm.renew_after_inline(saved);
      return true;
    }
    return vm.renew_fully(true, &saved);
  }

  // The next item's frame entered on the state; false when there is no
  // next item this run takes. Inline: next_in_loop runs it per element.
  [[gnu::always_inline]] bool start() {
    // Ctrl-C is seen between elements too: a broadcast of short elements
    // never reaches the loop's own poll.
    // Python's handlers run with the caller's tables current.
    if ((++k.element_calls & 1023) == 0) [[unlikely]] {
      *k.tables = saved;
      settled = false;
      if (PyErr_CheckSignals() < 0) return !(failed = true);
    }
    if constexpr (Iterated) {
      seq = iter->it_seq;
      index = iter->it_index;
      if (!seq || index < 0) return false;
    }
    Py_ssize_t size = is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
    if (index >= size) return false;
    PyObject* item = is_list ? PyList_GET_ITEM(seq, index) : PyTuple_GET_ITEM(seq, index);
    Value arg;
    PyTypeObject* t = Py_TYPE(item);
    if (t == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item)))
      arg = Value::small_int(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(item)));
    else if (t == &PyFloat_Type)
      arg = Value::from_double(PyFloat_AS_DOUBLE(item));
    else if (!is_proxy_class(t))
      return false;
    // The host stays while the run holds the state (busy): only the
    // operator table may have changed.
    if (!k.operators.still_loaded()) [[unlikely]]
      return false;
    // A record of the caller's registry enters as its own slot, counted
    // there (the frame's locals give the count back as the element ends).
    if (t != &PyLong_Type && t != &PyFloat_Type) {
      std::optional<Value> h = struct_proxy_in(item, *saved.structs);
      if (!h) return false;
      arg = *h;
    }
    VMState* state = k.state.get();
    if (!settled) [[unlikely]] {
      state = &k.ready_state(saved, 0);
      *k.tables = state->tables();
      settled = true;
    }
    // Entered with the kept code and closure, which the frame left ready
    // still holds (a renewal keeps them).
    Frame* f;
    if (left_ready) [[likely]] {
      left_ready = false;
      f = &state->frame_store[0];
      f->fn_word = 0;
      state->depth = 1;
    } else {
      f = &state->push_frame_kept(k.code, k.closure);
    }
    f->locals[0] = arg;  // the frame's locals are all unbound
    ++index;
    ++taken;
    if constexpr (Iterated) {
      iter->it_index = index;
      if (filter) this->item = Py_NewRef(item);
    }
    return true;
  }
};

// Whether the function's one parameter is bound by a plain store into its
// first local.
bool binds_one_plainly(const CodeObject& c) {
  bool vararg = c.vararg_idx >= 0;
  return !vararg && c.nargs == 1 && c.nlocals >= 1;
}

}  // namespace

namespace {

// Runs the elements `make_run` sets up on the kept state, one after
// another without leaving its loop; how many it started, or -1 with the
// Python error set. None is run when the function or the thread's state
// does not allow it.
template <bool Iterated, class MakeRun>
Py_ssize_t run_elements(RepeatedFunctionCalls& r, PyObject* callable, MakeRun&& make_run) {
  using Kept = RepeatedFunctionCalls::Kept;
  using Elements = Kept::Elements;
  Py_ssize_t done = 0;
  // Py_None (not a new reference) when done, null with the Python error set.
  PyObject* ok = py::as_entry([&]() -> PyObject* {
    Kept& k = r.kept();
    if (k.elements == Elements::Unsettled) settle_elements(k, callable);
    // A run that may let the interpreter lock go renews differently; hooks
    // and re-entry take the element calls.
    // A debugger watching the caller watches each element call.
    if (k.elements != Elements::Direct || k.busy || k.may_detach || !binds_one_plainly(*k.code) || t_debug_link)
      return Py_None;
    // A host over other globals is built again by the element call.
    if (!k.host || k.host->globals().get() != k.globals.get()) return Py_None;
    std::optional<ElementsRun<Iterated>> holder;
    ElementsRun<Iterated>& run = make_run(k, holder);
    if (!run.start()) return run.failed ? nullptr : Py_None;
    k.busy = true;
    auto give_back = [&] {
      k.busy = false;
      *k.tables = run.saved;
      if (!k.state->renew(true, k.tables)) k.state.reset();
    };
    for (;;) {
      VMState& state = *k.state;
      state.element_run = &run;
      std::expected<Value, VmError> result;
      try {
        result = run_entered_kept(state, *k.host);
      } catch (...) {
        state.element_run = nullptr;
        give_back();
        throw;
      }
      state.element_run = nullptr;
      if (!result) [[unlikely]] {
        *k.tables = run.saved;
        raise_function_call_error(result.error());
        give_back();
        return nullptr;
      }
      if (run.ended) break;
      // The bottom frame returned where the loop does not go on (through a
      // `finally`): this element ends here.
      run.ended = true;
      if (!run.finish(state, *result) || !run.start()) break;
      run.ended = false;
    }
    k.busy = false;
    *k.tables = run.saved;
    if (run.refused) k.state.reset();
    done = run.taken;
    return run.failed ? nullptr : Py_None;
  });
  return ok ? done : -1;
}

}  // namespace

Py_ssize_t RepeatedFunctionCalls::map_items(void* self, PyObject* seq, Py_ssize_t from, PyObject* out) {
  auto& r = *static_cast<RepeatedFunctionCalls*>(self);
  Py_ssize_t taken = run_elements<false>(r, r.callable_, [&](Kept& k, std::optional<ElementsRun<false>>& holder) -> ElementsRun<false>& {
    return holder.emplace(k, seq, from, out);
  });
  return taken < 0 ? -1 : from + taken;
}

Py_ssize_t RepeatedFunctionCalls::iterate_items(void* self, PyObject* iterator, PyObject* out, bool filter) {
  auto& r = *static_cast<RepeatedFunctionCalls*>(self);
  PyTypeObject* t = Py_TYPE(iterator);
  if (t != &PyListIter_Type && t != &PyTupleIter_Type) return 0;
  auto* it = reinterpret_cast<SeqIterator*>(iterator);
  return run_elements<true>(r, r.callable_, [&](Kept& k, std::optional<ElementsRun<true>>& holder) -> ElementsRun<true>& {
    return holder.emplace(k, it, t == &PyListIter_Type, out, filter);
  });
}

PyObject* RepeatedFunctionCalls::call_element(void* self, PyObject* item) {
  auto& r = *static_cast<RepeatedFunctionCalls*>(self);
  using Elements = Kept::Elements;
  // As guarded as the Python call it stands for: a fault inside becomes
  // the same Python error.
  return py::as_entry([&]() -> PyObject* {
    Kept& k = r.kept();
    if (k.elements == Elements::Unsettled) settle_elements(k, r.callable_);
    if (k.elements != Elements::Direct || k.busy) return PyObject_CallOneArg(r.callable_, item);
    // Ctrl-C is seen between elements: a broadcast of short elements never
    // reaches the loop's own poll.
    if ((++k.element_calls & 1023) == 0 && PyErr_CheckSignals() < 0) return nullptr;
    // What the call reads of the function was copied when it settled.
    return call_element_kept(k, item);
  });
}

namespace {

// Runs a function of this VM on a fresh state over the caller's struct
// registry and function table (when a run is in progress on this thread),
// so that what the call does to them the caller sees.
PyObject* call_function(const VMFunctionRecord& f, PyObject* self, PyObject* const* argv, size_t nargs,
                        PyObject* kwargs) {
  if (!kwargs) {
    if (RepeatedFunctionCalls* repeats = RepeatedFunctionCalls::serving(self))
      if (auto out = call_kept(f, repeats->kept(), argv, nargs)) return *out;
    if (auto out = call_on_kept_globals(f, argv, nargs)) return *out;
  }
  CodeRef code = code_of(f.code.get());
  if (!code) return py::raise(PyExc_RuntimeError, "VMFunction has no code"), nullptr;
  // A call that does not fit the parameters fails as Python's calls do.
  if (auto err = arity_error(*code, nargs, kwargs)) return py::raise(PyExc_TypeError, err->message), nullptr;
  ThreadTables& tables = current_tables();
  ThreadTables saved = tables;
  CallState lease(saved.structs, saved.functions);
  VMState& state = *lease;
  state.may_detach = vm_may_detach() ? 1 : 0;
  // The arguments are converted into this call's tables: an enum
  // variant's symbol is interned where the call will read it.
  tables = state.tables();
  auto restore = [&] { tables = saved; };
  CallArguments args;
  if (!args.convert(argv, nargs)) {
    restore();
    return nullptr;
  }
  Value* values = args.data();
  // The standalone globals of the run in progress on this thread, else
  // the context's globals, else fresh ones.
  Owned globals;
  GlobalsRef current = current_globals();
  if (!current && f.context) {
    globals = Owned::steal(PyObject_GetAttrString(f.context.get(), "globals"));
    if (!globals || !PyDict_Check(globals.get())) {
      PyErr_Clear();
      globals = Owned();
    }
  }
  std::unique_ptr<VMHost> python_host;
  std::optional<StandaloneHost> standalone;
  VMHost* host = nullptr;
  auto ops = OperatorTable::load();
  if (!ops) {
    for (size_t i = 0; i < nargs; ++i) release(values[i]);
    restore();
    if (globals)
      std::move(ops.error()).restore();
    else
      raise_operator_table_error(std::move(ops.error()));
    return nullptr;
  }
  if (globals) {
    python_host = make_python_host(*ops, globals.get(), f.context.get());
    host = python_host.get();
  } else {
    host = &standalone.emplace(current ? current : std::make_shared<Globals>(), std::move(*ops), f.context);
  }
  auto result = [&] {
    try {
      CarriedDebugger debugger(state);
      return run_code(state, *host, std::move(code), values, nargs, f.closure, kwargs);
    } catch (...) {
      restore();
      throw;
    }
  }();
  if (!result) {
    restore();
    raise_function_call_error(result.error());
    return nullptr;
  }
  // Converted while this call's tables are current (functions it made,
  // and the symbols it interned: an enum variant's id means its name only
  // in the table it was interned in).
  tables = state.tables();
  PyObject* out = result->to_py();
  release(*result);
  restore();
  return out;
}

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return py::on_record<VMFunctionClass, &call_function>(self, PySequence_Fast_ITEMS(args),
                                                        size_t(PyTuple_GET_SIZE(args)), kwargs);
}

// Python's calls of a VMFunction (a broadcast calls one per element) come
// here without an argument tuple; keywords take the general path.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
  size_t nargs = size_t(PyVectorcall_NARGS(nargsf));
  if (!kwnames || PyTuple_GET_SIZE(kwnames) == 0)
    return py::on_record<VMFunctionClass, &call_function>(self, args, nargs, static_cast<PyObject*>(nullptr));
  Owned positional = Owned::steal(PyTuple_New(Py_ssize_t(nargs)));
  Owned keywords = Owned::steal(PyDict_New());
  if (!positional || !keywords) return nullptr;
  for (size_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(positional.get(), Py_ssize_t(i), Py_NewRef(args[i]));
  for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
    if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + size_t(k)]) < 0) return nullptr;
  return function_call(self, positional.get(), keywords.get());
}

}  // namespace

void raise_function_call_error(const VmError& e) {
  // Python code between two runs (sorted's key, map, a callback of a
  // library) must not take an exit or a Ctrl-C for an error it may handle:
  // they cross it as Python's own signals, which the outer run turns back.
  if (e.kind == VmError::Kind::Exit) {
    Owned code = Owned::steal(PyLong_FromLong(e.exit_code));
    if (code) PyErr_SetObject(PyExc_SystemExit, code.get());
    return;
  }
  if (e.kind == VmError::Kind::Interrupted) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return;
  }
  if (nd_recursion_too_deep()) {
    PyErr_SetString(PyExc_RecursionError, "maximum ND recursion depth exceeded");
    return;
  }
  raise_vm_error_as_runtime(e);
}

namespace {

PyObject* function_closure_scope(const VMFunctionRecord& f, PyObject*) {
  if (f.closure_scope) return f.closure_scope.new_ref();
  if (f.closure) {
    auto p = native_scope_to_py(*f.closure);
    return p ? *p : nullptr;
  }
  return py::none();
}
PyObject* function_name(const VMFunctionRecord& f, PyObject*) { return str(f.name); }
PyObject* function_vm_code(const VMFunctionRecord& f, PyObject*) { return f.code.new_ref(); }

PyObject* function_reduce(const VMFunctionRecord& f, PyObject* self) {
  Owned scope = Owned::steal(function_closure_scope(f, self));
  if (!scope) return nullptr;
  PyObject* cls = reinterpret_cast<PyObject*>(VMFunctionType::type_object());
  if (!cls) return nullptr;
  return Py_BuildValue("(O(OOO)O)", cls, f.code.get(), scope.get(), Py_None, Py_True);
}

PyObject* function_setstate(const VMFunctionRecord& f, PyObject* self, const Args&) {
  if (f.name == "<fn>" || f.name == "<lambda>" || f.name == "<module>" || !f.closure) return py::none();
  auto v = Value::from_py(self);
  if (!v) {
    std::move(v.error()).restore();
    return nullptr;
  }
  f.closure->define(f.name, *v);
  globals_generation.fetch_add(1, std::memory_order_relaxed);  // the scope holds a name it lacked
  return py::none();
}

PyObject* function_repr(const VMFunctionRecord& f, PyObject*) { return str("<VMFunction " + f.name + ">"); }

}  // namespace

PyMethodDef* VMFunctionClass::methods() {
  static PyMethodDef defs[] = {py::method<VMFunctionClass, "__reduce__()", &function_reduce>(),
                               py::method<VMFunctionClass, "__setstate__(_state)", &function_setstate>(
                                   "Restore the let-rec self-binding after unpickling: serialization\nomits "
                                   "it (it would cycle), so named lambdas re-bind themselves here."),
                               {}};
  return defs;
}

PyGetSetDef* VMFunctionClass::getset() {
  static PyGetSetDef defs[] = {
      py::computed<VMFunctionClass, &function_closure_scope>(
          "closure_scope", "Lazy getter: converts native closure to Python ClosureScope on demand."),
      py::computed<VMFunctionClass, &function_name>("name"),
      py::computed<VMFunctionClass, &function_vm_code>("vm_code"),
      {}};
  return defs;
}

namespace {

// The thread that imported the engine.
const unsigned long main_thread_ident = PyThread_get_thread_ident();

// A function stored in the globals of its own context closes a cycle
// (context, globals, function, context) that only the collector can end.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
  using K = py::Class<VMFunctionClass>;
  if (K::flag_value(self) == py::EXCLUSIVE) return 0;
  const auto& r = K::record(self);
  Py_VISIT(r.code.get());
  Py_VISIT(r.closure_scope.get());
  Py_VISIT(r.context.get());
  // The cycles below are reported only to a collection on the main thread:
  // globals hold objects bound to the thread that made them (the loader
  // bound to `import`), and a collection on a program's own thread (the
  // debugger's) would release them there. One collection runs on one
  // thread, so each sees one consistent graph.
  if (!r.closure || PyThread_get_thread_ident() != main_thread_ident) return 0;
  // A named function's entry waits while this function holds its scope,
  // and keeps its context for it.
  long holders = 1;
  if (PyObject* kept = FunctionTable::process().context_kept_through(*r.closure, 2)) {
    Py_VISIT(kept);
    holders = 2;
  }
  // A scope this function alone keeps: the Python globals it was defined
  // in are held through it (the globals hold the function back).
  if (r.closure.use_count() == holders)
    if (const auto* parent = std::get_if<Owned>(&r.closure->parent)) Py_VISIT(parent->get());
  return 0;
}

int function_clear(PyObject* self) {
  using K = py::Class<VMFunctionClass>;
  if (!K::acquire_exclusive(self)) return -1;
  Owned scope, context;
  NativeScopeRef closure;
  {
    K::Guard<true, false> g(self);
    scope = std::move(g->closure_scope);
    context = std::move(g->context);
    closure = std::move(g->closure);
  }
  if (closure) FunctionTable::process().scope_let_go(*closure, 2);
  return 0;
}

}  // namespace

namespace {

// Each crossing into Python makes a new VMFunction object of a function: two
// are equal (and hash alike) when they stand for the same function (its
// code, closure and context), so a function is found in a list, a set or a
// dict that holds another object of it.
PyObject* function_richcompare(PyObject* a, PyObject* b, int op) noexcept {
  if ((op != Py_EQ && op != Py_NE) || !VMFunctionType::check(b)) Py_RETURN_NOTIMPLEMENTED;
  const VMFunctionRecord& x = VMFunctionType::record(a);
  const VMFunctionRecord& y = VMFunctionType::record(b);
  bool same = a == b || (x.code.get() == y.code.get() && x.closure == y.closure && x.context.get() == y.context.get());
  return PyBool_FromLong(same == (op == Py_EQ));
}

Py_hash_t function_hash(PyObject* self) noexcept {
  const VMFunctionRecord& f = VMFunctionType::record(self);
  Py_hash_t h = Py_HashPointer(f.code.get()) ^ Py_HashPointer(f.closure.get());
  return h == -1 ? -2 : h;
}

}  // namespace

void VMFunctionClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_richcompare, &function_richcompare));
  s.push_back(py::slot(Py_tp_hash, &function_hash));
  s.push_back(py::slot(Py_tp_traverse, &function_traverse));
  s.push_back(py::slot(Py_tp_clear, &function_clear));
  s.push_back(py::slot(Py_tp_new, &py::constructor<VMFunctionClass, &make_function>));
  s.push_back(py::slot(Py_tp_call, &function_call));
  s.push_back(py::slot<Py_tp_repr, VMFunctionClass, &function_repr>());
  static PyMemberDef members[] = {
      {"__vectorcalloffset__", Py_T_PYSSIZET,
       Py_ssize_t(offsetof(VMFunctionType::Instance, record) + offsetof(VMFunctionRecord, vectorcall)), Py_READONLY,
       nullptr},
      {}};
  s.push_back({Py_tp_members, members});
}

// --- the port ------------------------------------------------------------------------

namespace {

class Classes final : public VmClasses {
 public:
  Result<PyObject*> new_code_object(CodeRef code) override {
    return CodeObjectType::create(CodeObjectRecord{std::move(code)});
  }
  Result<PyObject*> new_function(PyObject* code_object, NativeScopeRef closure, Owned context) override {
    return VMFunctionType::create(function_record_from_code(code_object, std::move(closure), std::move(context)));
  }
  std::unique_ptr<RepeatedCalls> repeat_calls(PyObject* function) override {
    return std::make_unique<RepeatedFunctionCalls>(function);
  }
};

}  // namespace

void register_vm_classes() {
  static Classes classes;
  classes.code_objects = CodeObjectType::view();
  classes.functions = VMFunctionType::view();
  set_vm_classes(classes);
  register_held_objects();
}

}  // namespace ombrel
