// `OmbrelStruct`: attribute access, operator slots, equality, hashing and
// text of struct instances in Python.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/entry.hpp"
#include "engine/src/binding/slots.hpp"
#include "core/src/support/siphash.hpp"
#include "engine/src/vm/structs/methods.hpp"
#include "engine/src/vm/structs/struct_objects.hpp"
#include "tools/src/suggest/suggest.hpp"
#include "vm/src/value/thread_tables.hpp"

namespace ombrel {

using py::Owned;
using Proxy = OmbrelStructType;

// --- slot references ------------------------------------------------------------

StructRegistry* SlotRef::in_active() const {
  // The registry must also be the thread's current one, so a handle into another VM's registry
  // gives null even while that registry is usable.
  StructRegistry* r = h_.usable();
  return r && r == current_tables().structs ? r : nullptr;
}

// Takes a new count for the returned SlotRef, whose constructor adopts a count without adding one.
// A slot that is no longer live gives an empty reference instead of the fault incref would raise.
SlotRef SlotRef::share() const {
  StructRegistry* r = h_.usable();
  if (!r || !r->instance(h_.slot)) return {};
  r->incref(h_.slot);
  return SlotRef(h_);
}

void SlotRef::reset() {
  // The member is emptied before the release, so code that reaches this reference again while
  // fields are being released finds no handle.
  StructHandle h = std::exchange(h_, {});
  StructRegistry* r = h.usable();
  // A slot that is no longer live was given back some other way; a
  // destructor must not fault over it.
  if (r && r->instance(h.slot)) r->release(h.slot);
}

SharedMethods share_methods(PyMethodMap map) { return std::make_shared<const PyMethodMap>(std::move(map)); }
SharedNames share_names(std::vector<std::string> names) {
  return std::make_shared<const std::vector<std::string>>(std::move(names));
}

namespace {

const PyMethodMap& empty_methods() {
  static const PyMethodMap m;
  return m;
}
const PyMethodMap& of(const SharedMethods& m) { return m ? *m : empty_methods(); }

// Gives a borrowed pointer, valid only while the table holds it. Code that calls the method after
// the borrow has ended takes its own reference first. A null table counts as having no methods.
PyObject* find_method(const SharedMethods& m, std::string_view name) {
  if (!m) return nullptr;
  auto it = m->find(name);
  return it == m->end() ? nullptr : it->second.get();
}

// The method under `name` (new reference) or none, read under a shared
// borrow; the call happens after the borrow is given back.
py::Result<Owned> method_of(PyObject* self, std::string_view name) {
  if (!Proxy::acquire_shared(self)) return py::err();
  Proxy::Guard<false, false> g(self);
  return Owned::borrow(find_method(g->methods, name));
}

std::string type_name_of(PyObject* self) {
  if (!Proxy::acquire_shared(self)) {
    PyErr_Clear();
    return {};
  }
  Proxy::Guard<false, false> g(self);
  return g->type_name;
}

// The method called with (self, other); NotImplemented when it is missing.
PyObject* call_operator(PyObject* self, std::string_view name, PyObject* other) {
  auto m = method_of(self, name);
  if (!m) return nullptr;
  if (!*m) return py::not_implemented();
  PyObject* args[] = {self, other};
  return PyObject_Vectorcall(m->get(), args, 2, nullptr);
}

// Compares type names, not type objects, then the values in field order: Point(1, 2) against
// Point(1, 3) ends at index 1. Both records stay under a shared borrow while a field's own __eq__
// runs, so that code cannot assign to either struct and change the values under the loop.
PyObject* structural_eq(const OmbrelStructRecord& r, PyObject* other) {
  if (!Proxy::check(other)) Py_RETURN_FALSE;
  if (!Proxy::acquire_shared(other)) return nullptr;
  Proxy::Guard<false, false> g(other);
  if (g->type_name != r.type_name || g->field_values.size() != r.field_values.size()) Py_RETURN_FALSE;
  for (size_t i = 0; i < r.field_values.size(); ++i) {
    int eq = PyObject_RichCompareBool(r.field_values[i].get(), g->field_values[i].get(), Py_EQ);
    if (eq < 0) return nullptr;
    if (!eq) Py_RETURN_FALSE;
  }
  Py_RETURN_TRUE;
}

PyObject* structural_eq_of(PyObject* self, PyObject* other) {
  if (self == other) Py_RETURN_TRUE;
  if (!Proxy::acquire_shared(self)) return nullptr;
  Proxy::Guard<false, false> g(self);
  return structural_eq(*g, other);
}

// --- attributes -------------------------------------------------------------------

std::optional<std::string> suggestion(std::string_view name, std::vector<std::string> candidates) {
  return format_suggestions(suggest_names(name, std::span<const std::string>(candidates), 1, 0.6));
}

py::Result<std::string> attr_name(PyObject* name) { return py::noted(py::to_string(name), "name"); }

// --- the field fast paths ---------------------------------------------------------
//
// A field read or write by a plain ASCII name touches no borrow flag: the
// record is only checked to be free, and nothing between that check and the
// end of the access runs Python code (the replaced value is released last).
// They use no engine state either, so they skip the entry lock (a
// thread-local read costing a tenth of the access). Anything else (a pending
// deferred release, a borrowed record, another kind of name, no such field)
// takes the full path below.
static_assert(!Proxy::thread_bound, "the fast paths skip the thread check");

// max_flag is the highest borrow state the caller accepts: reads tolerate other shared borrows,
// while writes pass 0 and need a record nobody has borrowed.
bool fast_entry(PyObject* self, PyObject* name, std::uintptr_t max_flag) {
  return PyUnicode_CheckExact(name) && PyUnicode_IS_COMPACT_ASCII(name) &&
         !py::detail::deferred_pending.load(std::memory_order_relaxed) &&
         Proxy::flag(self).load(std::memory_order_relaxed) <= max_flag;
}

// The view points into the string's own buffer and is valid only while name lives. Reading one
// byte per character is right only for the compact ASCII strings that fast_entry lets through.
std::string_view ascii_of(PyObject* name) {
  return {static_cast<const char*>(PyUnicode_DATA(name)), size_t(PyUnicode_GET_LENGTH(name))};
}

// The index of field `n`, or -1.
ptrdiff_t field_index(const OmbrelStructRecord& r, std::string_view n) {
  const auto& names = *r.field_names;
  // Stopping at the shorter list keeps a returned index valid in both. With names x, y, z and two
  // values, z gives -1 and counts as no field.
  size_t count = std::min(names.size(), r.field_values.size());
  for (size_t i = 0; i < count; ++i)
    if (names[i] == n) return ptrdiff_t(i);
  return -1;
}

PyObject* proxy_getattr_slow(PyObject* self, PyObject* name) noexcept;

// A class attribute wins over a field of the same name, as in the slow path; without that check
// the two paths could answer differently.
PyObject* proxy_getattr(PyObject* self, PyObject* name) noexcept {
  // Shared borrows may be held (EXCLUSIVE is the largest flag value).
  if (fast_entry(self, name, py::EXCLUSIVE - 1) && !_PyType_Lookup(Py_TYPE(self), name)) {
    const OmbrelStructRecord& r = Proxy::record(self);
    ptrdiff_t i = field_index(r, ascii_of(name));
    if (i >= 0) return r.field_values[size_t(i)].new_ref();
  }
  return proxy_getattr_slow(self, name);
}

// Looks in a fixed order: class attributes, fields, methods, the record's static methods, then
// those of the struct type object. The first hit wins, so a field hides a method of the same name.
PyObject* proxy_getattr_slow(PyObject* self, PyObject* name) noexcept {
  return py::detail::guarded([&]() -> PyObject* {
    // Python's own lookup finds only class attributes (there is no instance
    // dict); asking the type first spares raising an AttributeError per read.
    if (!PyUnicode_Check(name) || _PyType_Lookup(Py_TYPE(self), name)) return PyObject_GenericGetAttr(self, name);
    return py::detail::with_borrow<OmbrelStructClass, py::Borrow::Shared>(
        self, [&](const OmbrelStructRecord& r) -> PyObject* {
          Py_ssize_t len;
          const char* s = PyUnicode_AsUTF8AndSize(name, &len);
          if (!s) return nullptr;
          std::string_view n(s, size_t(len));
          const auto& names = *r.field_names;
          if (ptrdiff_t i = field_index(r, n); i >= 0) return r.field_values[size_t(i)].new_ref();
          // The method is bound to this very proxy, so what it assigns to
          // self is seen by the caller and a method returning self gives it back.
          if (PyObject* m = find_method(r.methods, n)) {
            std::optional<uint32_t> handle;
            if (r.registry_handle) handle = r.registry_handle.slot();
            return make_bound_method(std::nullopt, handle, m, self);
          }
          if (PyObject* m = find_method(r.static_methods, n)) return Py_NewRef(m);
          if (r.struct_type && OmbrelStructTypeType::check(r.struct_type.get())) {
            if (!OmbrelStructTypeType::acquire_shared(r.struct_type.get())) return nullptr;
            OmbrelStructTypeType::Guard<false, false> t(r.struct_type.get());
            if (PyObject* m = find_method(t->static_methods, n)) return Py_NewRef(m);
          }
          std::vector<std::string> candidates(names.begin(), names.end());
          for (const auto& [k, v] : of(r.methods)) candidates.push_back(k);
          for (const auto& [k, v] : of(r.static_methods)) candidates.push_back(k);
          auto hint = suggestion(n, std::move(candidates));
          std::string msg = fmt::format("'{}' has no attribute '{}'", r.type_name, n);
          if (hint) msg += ". " + *hint;
          PyErr_SetString(PyExc_AttributeError, msg.c_str());
          return nullptr;
        });
  });
}

// A struct is frozen when either mark is set. The slot's mark catches an instance that was hashed
// through another proxy, but it is consulted only when the slot is in the thread's current
// registry.
bool slot_hashed(const OmbrelStructRecord& r) {
  if (r.hashed) return true;
  if (!r.registry_handle) return false;
  StructRegistry* reg = r.registry_handle.in_active();
  const StructInstance* inst = reg ? reg->instance(r.registry_handle.slot()) : nullptr;
  return inst && inst->hashed;
}

int proxy_setattr_slow(PyObject* self, PyObject* name, PyObject* value) noexcept;

// A delete (null value), a hashed struct and an unknown field all go to the slow path, which
// raises the matching error.
int proxy_setattr(PyObject* self, PyObject* name, PyObject* value) noexcept {
  if (value && fast_entry(self, name, 0)) {
    OmbrelStructRecord& r = Proxy::record(self);
    ptrdiff_t i = field_index(r, ascii_of(name));
    if (i >= 0 && !slot_hashed(r)) {
      // The new value is in place before old goes out of scope, so a finalizer run by dropping the
      // old value sees the finished assignment.
      Owned old = std::exchange(r.field_values[size_t(i)], Owned::borrow(value));
      return 0;
    }
  }
  return proxy_setattr_slow(self, name, value);
}

int proxy_setattr_slow(PyObject* self, PyObject* name, PyObject* value) noexcept {
  PyObject* ok = py::detail::guarded([&]() -> PyObject* {
    if (!value) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
      return nullptr;
    }
    Owned old;  // released after the borrow ends
    PyObject* r = py::detail::with_borrow<OmbrelStructClass, py::Borrow::Exclusive>(
        self, [&](OmbrelStructRecord& r) -> PyObject* {
          Py_ssize_t len = 0;
          const char* chars = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &len) : nullptr;
          if (!chars) {
            if (!PyErr_Occurred()) attr_name(name);
            return nullptr;
          }
          std::string_view n(chars, size_t(len));
          // Checked before the field lookup, so a hashed struct reports the mutation error even
          // for a name it does not have.
          if (slot_hashed(r))
            return PyErr_Format(PyExc_TypeError, "cannot mutate '%s' after it has been hashed (used as dict/set key)",
                                r.type_name.c_str());
          if (ptrdiff_t i = field_index(r, n); i >= 0) {
            old = std::exchange(r.field_values[size_t(i)], Owned::borrow(value));
            // Py_None only marks success here: it is not a new reference, and the code below just
            // tests it against null.
            return Py_None;
          }
          auto hint = suggestion(n, *r.field_names);
          std::string msg = fmt::format("'{}' has no field '{}'", r.type_name, n);
          if (hint) msg += ". " + *hint;
          PyErr_SetString(PyExc_AttributeError, msg.c_str());
          return nullptr;
        });
    return r;
  });
  return ok ? 0 : -1;
}

// --- operators --------------------------------------------------------------------

template <OpMethod M>
PyObject* binary(PyObject* a, PyObject* b) noexcept {
  // Python calls the slot once when both operands are structs, so the second operand has to be
  // tried here. For 10 - s the left side is no struct, and the method of s gets self = s and other
  // = 10. An exception gives a null r, which differs from NotImplemented and is returned without a
  // second try.
  return py::detail::guarded([&]() -> PyObject* {
    constexpr std::string_view name = op_method_name(M);
    if (Proxy::check(a)) {
      PyObject* r = call_operator(a, name, b);
      if (r != Py_NotImplemented) return r;
      Py_DECREF(r);
    }
    // The same method with the struct first: there are no reflected names.
    if (Proxy::check(b)) return call_operator(b, name, a);
    return py::not_implemented();
  });
}

PyObject* ternary_pow(PyObject* a, PyObject* b, PyObject*) noexcept { return binary<OpMethod::Pow>(a, b); }

template <OpMethod M>
PyObject* unary(PyObject* self) noexcept {
  return py::detail::guarded([&]() -> PyObject* {
    auto m = method_of(self, op_method_name(M));
    if (!m) return nullptr;
    // A unary operator has no other operand to try, so a missing method raises at once instead of
    // giving NotImplemented.
    if (!*m)
      return PyErr_Format(PyExc_TypeError, "bad operand type for unary op: '%s'", type_name_of(self).c_str());
    return PyObject_CallOneArg(m->get(), self);
  });
}

PyObject* richcompare(PyObject* self, PyObject* other, int op) noexcept {
  return py::detail::guarded([&]() -> PyObject* {
    // Indexed by Python's comparison codes 0 to 5, so the order must not change: != arrives as 3
    // and picks Ne.
    static constexpr OpMethod by_op[] = {OpMethod::Lt, OpMethod::Le, OpMethod::Eq,
                                         OpMethod::Ne, OpMethod::Gt, OpMethod::Ge};
    PyObject* r = call_operator(self, op_method_name(by_op[op]), other);
    if (r != Py_NotImplemented) return r;
    // An ordering without a method goes back as NotImplemented, so Python can try the other
    // operand. Only == and != fall back to the structural comparison, whose result != inverts.
    if (op != Py_EQ && op != Py_NE) return r;
    Py_DECREF(r);
    PyObject* eq = structural_eq_of(self, other);
    if (!eq || op == Py_EQ) return eq;
    bool t = eq == Py_True;
    Py_DECREF(eq);
    return PyBool_FromLong(!t);
  });
}

int contains(PyObject* self, PyObject* item) noexcept {
  // Stays -1, the slot's error value, on each early return and becomes 0 or 1 only once the truth
  // value of op_in's answer is known.
  int answer = -1;
  py::detail::guarded([&]() -> PyObject* {
    PyObject* r = call_operator(self, "op_in", item);
    if (!r) return nullptr;
    Owned keep = Owned::steal(r);
    if (r == Py_NotImplemented)
      return PyErr_Format(PyExc_TypeError, "argument of type '%s' is not iterable", type_name_of(self).c_str());
    answer = PyObject_IsTrue(r);
    return answer < 0 ? nullptr : Py_None;
  });
  return answer;
}

// SipHash-1-3 (zero key) of the type name, 0xFF and each value's hash as 8
// little-endian bytes.
py::Result<Py_hash_t> default_hash(const OmbrelStructRecord& r) {
  // The name and the values in order are what structural_eq compares too, so structurally equal
  // structs hash alike as long as their equal fields do. 0xFF does not occur in UTF-8 text, which
  // keeps the name apart from the value bytes.
  std::string buf = r.type_name;
  buf.push_back('\xff');
  for (const Owned& v : r.field_values) {
    Py_hash_t h = PyObject_Hash(v.get());
    if (h == -1 && PyErr_Occurred()) return py::err();
    auto u = uint64_t(int64_t(h));
    // Low byte first: a field hash of 258 (0x0102) adds 02, 01 and six zero bytes on any machine.
    for (int k = 0; k < 8; ++k) buf.push_back(char((u >> (8 * k)) & 0xff));
  }
  return Py_hash_t(siphash13_zero_key(buf));
}

// Works in two borrows: a shared one to find op_hash or compute the default, then an exclusive one
// to mark the struct as hashed. The mark comes only after the hash has succeeded, so a failed
// attempt does not freeze the fields.
Py_hash_t hash(PyObject* self) noexcept {
  Py_hash_t h = -1;
  PyObject* ok = py::detail::guarded([&]() -> PyObject* {
    // Holds its own reference so the method can run after the shared borrow has ended; an op_hash
    // that assigns to self would otherwise collide with that borrow.
    Owned op_hash;
    bool has_eq = false;
    {
      if (!Proxy::acquire_shared(self)) return nullptr;
      Proxy::Guard<false, false> g(self);
      op_hash = Owned::borrow(find_method(g->methods, "op_hash"));
      has_eq = find_method(g->methods, "op_eq") != nullptr;
      if (!op_hash) {
        // Refused because a custom op_eq could call two structs equal whose default hashes differ,
        // which breaks dict and set lookups.
        if (has_eq)
          return PyErr_Format(PyExc_TypeError, "unhashable type: '%s' (defines op_eq without op_hash)",
                              g->type_name.c_str());
        auto d = default_hash(*g);
        if (!d) return nullptr;
        h = *d;
      }
    }
    if (op_hash) {
      Owned r = Owned::steal(PyObject_CallOneArg(op_hash.get(), self));
      if (!r) return nullptr;
      auto v = py::to_i64(r.get());
      if (!v) return nullptr;
      h = Py_hash_t(*v);
    }
    if (!Proxy::acquire_exclusive(self)) py::fault("Already borrowed");
    Proxy::Guard<true, false> g(self);
    // Both marks are needed: the slot's is seen by other proxies of the instance, and the proxy's
    // still holds when its slot is not in the current registry.
    if (StructRegistry* reg = g->registry_handle.in_active())
      if (StructInstance* inst = reg->instance_mut(g->registry_handle.slot())) inst->hashed = true;
    g->hashed = true;
    return Py_None;
  });
  if (!ok) return -1;
  // CPython reserves -1 for a failed hash, so a computed -1 becomes -2.
  return h == -1 ? -2 : h;
}

// Gives text such as Point(x=1, y=2). A field whose repr raises shows as ? and its error is
// cleared, so one failing field does not hide the others.
PyObject* repr(const OmbrelStructRecord& r, PyObject*) {
  std::string out = r.type_name + "(";
  const auto& names = *r.field_names;
  for (size_t i = 0; i < names.size() && i < r.field_values.size(); ++i) {
    if (i) out += ", ";
    out += names[i] + "=";
    Owned text = Owned::steal(PyObject_Repr(r.field_values[i].get()));
    const char* s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (s) out += s;
    else {
      PyErr_Clear();
      out += "?";
    }
  }
  return py::new_str(out + ")");
}

// Lists the fields, then both method tables, without sorting or removing duplicates. On a failed
// append the Owned list frees what was collected.
PyObject* dir(const OmbrelStructRecord& r, PyObject*) {
  Owned list = Owned::steal(PyList_New(0));
  if (!list) return nullptr;
  auto add = [&](const std::string& s) {
    Owned n = Owned::steal(py::new_str(s));
    return PyList_Append(list.get(), n.get()) == 0;
  };
  for (const auto& n : *r.field_names)
    if (!add(n)) return nullptr;
  for (const auto& [k, v] : of(r.methods))
    if (!add(k)) return nullptr;
  for (const auto& [k, v] : of(r.static_methods))
    if (!add(k)) return nullptr;
  return list.release();
}

// Gives back only the registry count. Names and values stay in the record, so fields can still be
// read after an explicit __del__ call.
PyObject* del(OmbrelStructRecord& r, PyObject*) {
  SlotRef gone = std::move(r.registry_handle);
  gone.reset();
  return py::none();
}

}  // namespace

PyMethodDef* OmbrelStructClass::methods() {
  // Static because Python keeps pointers into this table; the empty last entry marks its end.
  static PyMethodDef defs[] = {
      py::def_noargs<OmbrelStructClass, &dir>("__dir__", "__dir__($self)\n--\n\n"),
      py::def_noargs<OmbrelStructClass, &del, py::Borrow::Exclusive>(
          "__del__", "__del__($self)\n--\n\nRelease the registry refcount when the Python proxy is GC'd."),
      {}};
  return defs;
}

void OmbrelStructClass::slots(std::vector<PyType_Slot>& s) {
  using py::slot;
  s.push_back(slot(Py_tp_getattro, &proxy_getattr));
  s.push_back(slot(Py_tp_setattro, &proxy_setattr));
  s.push_back(slot(Py_tp_repr, &py::repr_slot<OmbrelStructClass, &repr>));
  s.push_back(slot(Py_tp_str, &py::repr_slot<OmbrelStructClass, &repr>));
  // Set together with richcompare, since a type that defines only the comparison does not inherit
  // a hash.
  s.push_back(slot(Py_tp_hash, &hash));
  s.push_back(slot(Py_tp_richcompare, &richcompare));
  s.push_back(slot(Py_sq_contains, &contains));
  s.push_back(slot(Py_nb_add, &binary<OpMethod::Add>));
  s.push_back(slot(Py_nb_subtract, &binary<OpMethod::Sub>));
  s.push_back(slot(Py_nb_multiply, &binary<OpMethod::Mul>));
  s.push_back(slot(Py_nb_true_divide, &binary<OpMethod::Div>));
  s.push_back(slot(Py_nb_floor_divide, &binary<OpMethod::FloorDiv>));
  s.push_back(slot(Py_nb_remainder, &binary<OpMethod::Mod>));
  s.push_back(slot(Py_nb_power, &ternary_pow));
  s.push_back(slot(Py_nb_and, &binary<OpMethod::BAnd>));
  s.push_back(slot(Py_nb_or, &binary<OpMethod::BOr>));
  s.push_back(slot(Py_nb_xor, &binary<OpMethod::BXor>));
  s.push_back(slot(Py_nb_lshift, &binary<OpMethod::LShift>));
  s.push_back(slot(Py_nb_rshift, &binary<OpMethod::RShift>));
  s.push_back(slot(Py_nb_negative, &unary<OpMethod::Neg>));
  s.push_back(slot(Py_nb_positive, &unary<OpMethod::Pos>));
  s.push_back(slot(Py_nb_invert, &unary<OpMethod::BNot>));
}

// --- crossing between the VM and Python -------------------------------------------

py::Result<PyObject*> struct_instance_to_py(StructRegistry& registry, uint32_t slot) {
  const StructInstance* inst = registry.instance(slot);
  if (!inst) return py::raise(PyExc_RuntimeError, fmt::format("struct instance #{} not found", slot));
  const StructType* t = registry.type(inst->type_id);
  if (!t) return py::raise(PyExc_RuntimeError, fmt::format("struct type #{} not found", inst->type_id));
  OmbrelStructRecord r;
  r.type_name = t->name;
  r.field_names = t->shared_field_names;
  // Converting a field can run Python code that reuses slots: copy first.
  std::vector<Value> fields = inst->fields;
  bool hashed = inst->hashed;
  r.hashed = hashed;
  r.methods = t->shared_methods;
  r.static_methods = t->shared_static_methods;
  // The count is taken before any field is converted and belongs to r from the next line on. The
  // slot therefore stays live while Python code runs, and an early error return gives the count
  // back.
  registry.incref(slot);
  r.registry_handle = SlotRef(StructHandle{registry.link(), slot});
  for (Value v : fields) {
    PyObject* o = v.to_py();
    if (!o) return py::err();
    r.field_values.push_back(Owned::steal(o));
  }
  return Proxy::create(std::move(r));
}

// Tries to pass the proxy by its existing slot, without copying fields. An empty result is no
// error: it sends the caller to the general path when the borrow fails, there is no handle, the
// slot belongs to another registry or it is dead. On success the returned Value owns the count
// that incref_live added.
std::optional<Value> struct_proxy_in_borrowed(PyObject* proxy, StructRegistry& active) {
  if (!Proxy::acquire_shared(proxy)) {
    PyErr_Clear();  // the general path meets the same state and reports it
    return std::nullopt;
  }
  Proxy::Guard<false, false> g(proxy);
  const StructHandle& h = g->registry_handle.handle();
  if (!h.link || h.usable() != &active || !active.incref_live(h.slot, g->hashed)) return std::nullopt;
  return Value::struct_slot(h.slot);
}

// Reuses the proxy's slot if it is live in the current registry, so the VM gets the same instance.
// Otherwise it builds a new instance from the field values, under the type of the same name. An
// empty result means there is no such type or no current registry; an unexpected one carries a
// Python error.
std::optional<std::expected<Value, PyError>> struct_proxy_to_value(PyObject* proxy) {
  StructRegistry* active = current_tables().structs;
  std::string type_name;
  std::vector<Owned> values;
  bool hashed;
  {
    if (!Proxy::acquire_shared(proxy)) return std::unexpected(PyError::fetch());
    Proxy::Guard<false, false> g(proxy);
    hashed = g->hashed;
    if (g->registry_handle.in_active() && StructRegistry::incref_tls(g->registry_handle.slot(), hashed))
      return Value::struct_slot(g->registry_handle.slot());
    type_name = g->type_name;
    // Copied with their own references, so the conversions below run without a borrow and may
    // touch the proxy.
    values = g->field_values;
  }
  if (!active || !active->find_type(type_name)) return std::nullopt;
  std::vector<Value> fields;
  for (const Owned& o : values) {
    auto v = Value::from_py(o.get());
    if (!v) {
      for (Value f : fields) active->release_value(f);
      return std::unexpected(std::move(v.error()));
    }
    fields.push_back(*v);
  }
  // The conversions may have run a VM, which can change the active registry
  // or replace (and free) the type: both are found again.
  active = current_tables().structs;
  const StructType* t = active ? active->find_type(type_name) : nullptr;
  if (!t) {
    for (Value f : fields) active ? active->release_value(f) : f.decref();
    return std::nullopt;
  }
  // The count of 1 set here belongs to the returned Value. With the proxy's it becomes 2, so
  // dropping either one leaves the other valid.
  uint32_t slot = active->alloc_instance(std::move(fields), t->type_id, hashed);
  active->incref(slot);  // the proxy's own count, next to the value's
  // Declared outside the block so the old handle is released after the exclusive borrow ends; that
  // release can free fields and run their finalizers.
  SlotRef old;
  {
    if (!Proxy::acquire_exclusive(proxy)) py::fault("Already borrowed");
    Proxy::Guard<true, false> g(proxy);
    // The proxy now points at the new slot, so converting it again in this registry returns that
    // slot early instead of making another copy.
    old = std::exchange(g->registry_handle, SlotRef(StructHandle{active->link(), slot}));
  }
  return Value::struct_slot(slot);
}

}  // namespace ombrel
