// Conversions between `Value` words and Python objects, and the operations
// on a word that need Python: identity, truth and frozen forms.
#include <Python.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "engine/src/freeze/frozen_py.hpp"
#include "engine/src/value/object_table.hpp"
#include "engine/src/value/py_int.hpp"
#include "engine/src/value/value.hpp"
#include "engine/src/vm/state/py_classes.hpp"
#include "engine/src/vm/code/function_table.hpp"
#include "engine/src/vm/code/struct_registry.hpp"
#include "engine/src/vm/objects/enum_objects.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "vm/src/freeze/frozen_value.hpp"
#include "vm/src/value/internal_fault.hpp"
#include "vm/src/value/thread_tables.hpp"

namespace ombrel {

namespace {

std::unexpected<PyError> py_failure() { return std::unexpected(PyError::fetch()); }

// Python raised while the code was doing something it treats as impossible.
[[noreturn]] void fault_clearing(const char* text) {
  PyErr_Clear();
  internal_fault(text);
}

PyObject* bigint_to_py(mpz_srcptr z) {
  if (auto v = bigint_to_i64(z)) return PyLong_FromLongLong(*v);
  size_t bits = mpz_sizeinbase(z, 2);
  size_t want = (bits + 7) / 8;
  std::vector<unsigned char> bytes(want);
  size_t written = 0;
  mpz_export(bytes.data(), &written, -1, 1, 0, 0, z);  // the magnitude, least significant byte first
  if (written != want) internal_fault("big integer export wrote " + std::to_string(written) + " bytes, expected " +
                                      std::to_string(want));
  PyObject* magnitude = PyLong_FromUnsignedNativeBytes(
      bytes.data(), want, Py_ASNATIVEBYTES_LITTLE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER);
  if (!magnitude) fault_clearing("int.from_bytes failed");
  if (mpz_sgn(z) >= 0) return magnitude;
  PyObject* negated = PyNumber_Negative(magnitude);
  Py_DECREF(magnitude);
  if (!negated) fault_clearing("negation failed");
  return negated;
}

PyObject* symbol_to_py(uint32_t id) {
  SymbolTable* symbols = current_tables().symbols;
  auto name = symbols ? symbols->name_of(id) : std::nullopt;
  if (!name) return PyLong_FromUnsignedLong(id);
  // Enum symbols become OmbrelEnumVariant objects (enum name before the
  // first dot, variant after it).
  return symbol_name_to_py(*name);
}

// The OmbrelStruct proxy of the instance; a proxy that cannot be made gives None.
PyObject* struct_to_py(uint32_t slot) {
  auto proxy = struct_instance_to_py(*current_tables().structs, slot);
  if (proxy) return *proxy;
  PyErr_Clear();
  Py_RETURN_NONE;
}

PyObject* function_to_py(Value word) {
  const FunctionEntry* e = current_functions().find(word);
  if (!e) Py_RETURN_NONE;
  auto f = vm_classes().new_function(e->code_object.get(), e->closure, e->context);
  if (f) vm_function_record(*f)->word = word.bits();
  return f ? *f : nullptr;
}

// A VMFunction joins the thread's current function table.
std::optional<Value> function_from_py(PyObject* object) {
  const VMFunctionRecord* fn = vm_function_record(object);
  if (!fn) return std::nullopt;
  FunctionTable* functions = current_tables().functions;
  if (!functions) return std::nullopt;
  const VMFunctionRecord& f = *fn;
  if (f.word) {
    Value word = Value::from_bits(f.word);
    const FunctionEntry* e = functions->find(word);
    if (e && e->closure == f.closure && e->code_object.get() == f.code.get()) {
      functions->incref(word);
      return word;
    }
  }
  CodeRef code = code_of(f.code.get());
  if (!code) return std::nullopt;
  Value word = functions->add({std::move(code), f.code, f.closure, f.context});
  f.word = word.bits();
  return word;
}

}  // namespace

namespace {

// Sets `out` to an int that does not fit 64 bits, from its two's-complement
// bytes, least significant first.
std::expected<void, PyError> wide_int_to_mpz(PyObject* object, mpz_ptr out) {
  constexpr int flags = Py_ASNATIVEBYTES_LITTLE_ENDIAN;
  unsigned char small[64];
  std::vector<unsigned char> large;
  unsigned char* bytes = small;
  Py_ssize_t need = PyLong_AsNativeBytes(object, small, sizeof small, flags);
  if (need < 0) return py_failure();
  if (size_t(need) > sizeof small) {
    large.resize(size_t(need));
    bytes = large.data();
    if (PyLong_AsNativeBytes(object, bytes, need, flags) < 0) return py_failure();
  }
  size_t n = size_t(need);
  mpz_t wrap;
  mpz_init(wrap);
  try {
    BigIntAllocationScope scope;
    mpz_import(out, n, -1, 1, 0, 0, bytes);
    if (n && (bytes[n - 1] & 0x80)) {  // negative: subtract 2^(8n)
      mpz_setbit(wrap, 8 * n);
      mpz_sub(out, out, wrap);
    }
  } catch (const std::bad_alloc&) {
    abandon_mpz(out);
    abandon_mpz(wrap);
    PyErr_NoMemory();
    return py_failure();
  }
  mpz_clear(wrap);
  return {};
}

}  // namespace

namespace {

// The symbol of an enum variant object in this thread's symbol table; none
// without a table to intern it in.
std::optional<Value> enum_variant_to_value(PyObject* object) {
  const auto& r = OmbrelEnumVariantType::record(object);
  if (SymbolTable* symbols = current_tables().symbols) {
    if (r.symbols_uid == symbols->uid()) return Value::symbol(r.symbol_id);
    if (auto id = symbols->lookup(r.qualified_name())) {
      r.symbols_uid = symbols->uid();
      r.symbol_id = *id;
      return Value::symbol(*id);
    }
  }
  if (auto id = intern_enum_variant(r.enum_name(), r.variant_name())) return Value::symbol(*id);
  return std::nullopt;
}

}  // namespace

// The caller holds the interpreter lock (reading the object and taking a
// reference need it), so new slots come from the attached free list.
std::expected<Value, PyError> Value::from_py(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  // Exact ints and floats first: neither can also be None, a bool or the
  // other, so this changes no outcome of the tests below. A compact int is
  // one 30-bit digit, always within the small-integer range.
  static_assert(PyLong_SHIFT <= 46);
  if (type == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(object))) [[likely]]
    return small_int(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(object)));
  if (type == &PyFloat_Type) return from_double(PyFloat_AS_DOUBLE(object));

  if (object == Py_None) return nil();
  if (type == &PyBool_Type) return boolean(object == Py_True);
  // Strings and the builtin containers are none of the engine's classes,
  // nor ints, floats or complex numbers: tested before the subclass tests,
  // which walk the type's bases.
  if (type == &PyUnicode_Type || type == &PyList_Type || type == &PyTuple_Type || type == &PyDict_Type) [[likely]] {
    Py_INCREF(object);
    return Value::object(ObjectTable::instance().insert_attached(object));
  }
  // An enum variant (of the base class or an enum's own) is none of the
  // kinds tested before its own test.
  if (is_variant_class(type))
    if (auto v = enum_variant_to_value(object)) return *v;
  if (PyType_FastSubclass(type, Py_TPFLAGS_LONG_SUBCLASS)) {
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(object, &overflow);
    if (!overflow && (v != -1 || !PyErr_Occurred())) return from_i64(v);
    PyErr_Clear();
    mpz_t z;
    mpz_init(z);
    if (wide_int_to_mpz(object, z)) return from_mpz(z);  // consumes z
    mpz_clear(z);
    // An int that cannot be read is kept as an object.
  }
  // A struct proxy's layout is none of float's, complex's or a VM
  // function's, so no proxy is one of them: tested first, as instances are
  // read back from lists all the time.
  if (is_proxy_class(type))
    if (auto v = struct_proxy_to_value(object)) return std::move(*v);
  if (PyFloat_Check(object)) {
    double d = PyFloat_AsDouble(object);
    if (d == -1.0 && PyErr_Occurred()) return py_failure();
    return from_double(d);
  }
  if (PyComplex_Check(object)) return complex(PyComplex_RealAsDouble(object), PyComplex_ImagAsDouble(object));
  // VM functions, struct proxies and enum variants are recognised here, in
  // that order.
  if (auto f = function_from_py(object)) return *f;
  if (OmbrelEnumVariantType::check(object))
    if (auto v = enum_variant_to_value(object)) return *v;
  Py_INCREF(object);
  return Value::object(ObjectTable::instance().insert_attached(object));
}

PyObject* Value::to_py() const {
  if (is_double()) {
    // The canonical NaN is a signalling pattern; Python gets a quiet NaN.
    // Every NaN is one value here, so it is one Python object too: equality
    // of containers and membership find it by identity, as Python finds
    // one NaN object.
    if (bits_ == CANONICAL_NAN) [[unlikely]] {
      static PyObject* const nan = PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN());
      return Py_NewRef(nan);
    }
    return PyFloat_FromDouble(as_double());
  }
  switch (ValueTag(word::tag_of(bits_))) {
    case ValueTag::Int: return int_to_py(as_int());
    case ValueTag::Bool: return Py_NewRef(as_bool() ? Py_True : Py_False);
    case ValueTag::Nil: Py_RETURN_NONE;
    case ValueTag::Symbol: return symbol_to_py(handle());
    case ValueTag::Object: return ObjectTable::instance().get(handle());
    case ValueTag::Struct:
      if (!current_tables().structs) Py_RETURN_NONE;
      return struct_to_py(handle());
    case ValueTag::BigInt: return bigint_to_py(big_int()->z);
    case ValueTag::Function: return function_to_py(*this);
    case ValueTag::Complex: return PyComplex_FromDoubles(complex_data()->re, complex_data()->im);
  }
  internal_fault("Value: not a main VM word: " + debug());
}

bool Value::identical(Value a, Value b) {
  if (a.bits_ == b.bits_) return true;
  return a.is(ValueTag::Object) && b.is(ValueTag::Object) &&
         ObjectTable::instance().same_object(a.handle(), b.handle());
}

std::expected<bool, PyError> Value::is_truthy() const {
  if (is_double()) return as_double() != 0.0;  // NaN is true
  switch (ValueTag(word::tag_of(bits_))) {
    case ValueTag::Int: return as_int() != 0;
    case ValueTag::Bool: return as_bool();
    case ValueTag::Nil: return false;
    case ValueTag::Struct:
    case ValueTag::Function: return true;
    case ValueTag::BigInt: return big_int()->z->_mp_size != 0;
    default: break;
  }
  // Symbols, objects and complex numbers answer as their Python object does;
  // an error in its truth test is the caller's error, not an answer.
  PyObject* object = to_py();
  if (!object) return py_failure();
  int truth = PyObject_IsTrue(object);
  Py_DECREF(object);
  if (truth < 0) return py_failure();
  return truth != 0;
}

namespace {

// An enum variant by its qualified name, a struct proxy (a union variant
// with fields too) by its type's name and its fields.
std::optional<std::expected<FrozenValue, PyError>> program_object_to_frozen(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  if (is_variant_class(type)) return FrozenValue{FrozenEnum{OmbrelEnumVariantType::record(object).qualified_name()}};
  if (!is_proxy_class(type)) return std::nullopt;
  auto contents = proxy_contents(object);
  if (!contents) return std::unexpected(PyError::fetch());
  // An instance that holds itself has no frozen form, as a list that holds
  // itself has none.
  static thread_local std::vector<std::pair<const void*, uint32_t>> open;
  if (std::find(open.begin(), open.end(), contents->instance) != open.end()) {
    PyErr_Format(PyExc_TypeError, "cannot freeze type '%s' (the instance holds itself)", contents->type_name.c_str());
    return std::unexpected(PyError::fetch());
  }
  open.push_back(contents->instance);
  struct Close {
    ~Close() { open.pop_back(); }
  } close;
  FrozenStruct st{std::move(contents->type_name), {}};
  const std::vector<std::string>& names = *contents->field_names;
  for (size_t i = 0; i < contents->values.size() && i < names.size(); ++i) {
    auto value = python_to_frozen(contents->values[i].get());
    if (!value) return std::unexpected(std::move(value.error()));
    st.items.emplace_back(names[i]);
    st.items.push_back(std::move(*value));
  }
  return FrozenValue{std::move(st)};
}

PyObject* program_object_from_frozen(const FrozenValue& frozen) {
  if (auto* e = std::get_if<FrozenEnum>(&frozen.v)) return symbol_name_to_py(e->name);
  const auto& st = std::get<FrozenStruct>(frozen.v);
  std::vector<std::string> names;
  std::vector<py::Owned> values;
  for (size_t i = 0; i + 1 < st.items.size(); i += 2) {
    auto* name = std::get_if<std::string>(&st.items[i].v);
    if (!name) return PyErr_Format(PyExc_TypeError, "a field name of a frozen %s is no text", st.type_name.c_str());
    PyObject* value = frozen_to_python(st.items[i + 1]);
    if (!value) return nullptr;
    names.push_back(*name);
    values.push_back(py::Owned::steal(value));
  }
  auto proxy = thawed_struct_proxy(st.type_name, std::move(names), std::move(values));
  return proxy ? *proxy : nullptr;
}

[[maybe_unused]] const bool program_objects_freeze = [] {
  install_program_object_freezing({&program_object_to_frozen, &program_object_from_frozen});
  return true;
}();

// A struct that holds itself, or is nested deeper than this, has no frozen
// form (as a list that holds itself cannot be frozen).
constexpr size_t STRUCT_FREEZE_DEPTH = 200;

std::optional<FrozenValue> struct_to_frozen(uint32_t slot) {
  StructRegistry* registry = current_tables().structs;
  const StructInstance* inst = registry ? registry->instance(slot) : nullptr;
  const StructType* type = inst ? registry->type(inst->type_id) : nullptr;
  if (!type || !type->proxy_shape) return std::nullopt;
  static thread_local std::vector<uint32_t> open;
  if (open.size() >= STRUCT_FREEZE_DEPTH || std::find(open.begin(), open.end(), slot) != open.end()) return std::nullopt;
  open.push_back(slot);
  struct Close {
    ~Close() { open.pop_back(); }
  } close;
  // Copied first: freezing a field may run code that changes the instance.
  std::vector<Value> fields = inst->fields;
  std::shared_ptr<const std::vector<std::string>> names = type->proxy_shape->field_names;
  FrozenStruct st{type->name, {}};
  for (size_t i = 0; i < fields.size() && i < names->size(); ++i) {
    auto value = fields[i].to_frozen();
    if (!value) return std::nullopt;
    st.items.emplace_back((*names)[i]);
    st.items.push_back(std::move(*value));
  }
  return FrozenValue{std::move(st)};
}

}  // namespace

std::optional<FrozenValue> Value::to_frozen() const {
  if (is_double()) return FrozenValue{as_double()};
  switch (ValueTag(word::tag_of(bits_))) {
    case ValueTag::Int: return FrozenValue{as_int()};
    case ValueTag::Bool: return FrozenValue{as_bool()};
    case ValueTag::Nil: return FrozenValue{FrozenNone{}};
    case ValueTag::Symbol: {
      SymbolTable* symbols = current_tables().symbols;
      auto name = (symbols ? symbols : &SymbolTable::process())->name_of(handle());
      if (!name) return std::nullopt;
      return FrozenValue{FrozenEnum{std::string(*name)}};
    }
    case ValueTag::Struct: return struct_to_frozen(handle());
    case ValueTag::Object: {
      PyObject* object = ObjectTable::instance().get(handle());
      auto frozen = python_to_frozen(object);
      Py_DECREF(object);
      if (!frozen) return std::nullopt;  // the error is dropped with it
      return std::move(*frozen);
    }
    default: return std::nullopt;
  }
}

std::expected<Value, PyError> Value::from_frozen(const FrozenValue& frozen) {
  if (auto* i = std::get_if<int64_t>(&frozen.v)) return from_i64(*i);
  if (auto* d = std::get_if<double>(&frozen.v)) return from_double(*d);
  if (auto* b = std::get_if<bool>(&frozen.v)) return boolean(*b);
  if (std::holds_alternative<FrozenNone>(frozen.v)) return nil();
  if (auto* e = std::get_if<FrozenEnum>(&frozen.v)) {
    SymbolTable* symbols = current_tables().symbols;
    return symbol((symbols ? symbols : &SymbolTable::process())->intern(e->name));
  }
  // Containers, strings and bytes go through their Python form; a failure
  // (an unhashable key, say) is reported rather than turned into None.
  PyObject* object = frozen_to_python(frozen);
  if (!object) return py_failure();
  auto value = from_py(object);
  Py_DECREF(object);
  return value;
}

}  // namespace ombrel
