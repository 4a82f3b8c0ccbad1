/*
 * Implements enum types, their variants and union types as Python objects. Looking up a variant on
 * an enum type builds a shared names record once; that record holds a class named after the enum,
 * taken from a weak table, and the variant objects are created in that class. Equality and hashing
 * go by enum and variant name, so variants made by separate definitions still agree. A union
 * builds its variants up front, as enum variants where they have no fields and as struct types
 * where they do.
 */
#include "engine/src/vm/objects/enum_objects.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"
#include "core/src/support/siphash.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "vm/src/value/internal_fault.hpp"
#include "vm/src/value/string_hash.hpp"

namespace ombrel {

using py::Owned;

namespace {

// The variant classes by enum name. Variants of one name are equal
// whichever definition made them, so one class serves every enum of that
// name; it lives while a variant or an enum type holds it (the entries are
// weak), and a name seen again after that gets a new one.
using ClassTable = std::unordered_map<std::string, Owned, StringHash, std::equal_to<>>;
// Allocated once and never freed, so no static destructor releases Python references after the
// interpreter has shut down.
ClassTable& variant_classes() {
  static auto* m = new ClassTable();
  return *m;
}
// The entry found last: a program's variants mostly come from a few enums.
ClassTable::value_type* last_entry = nullptr;
// Table size at which the next class made first sweeps out the entries whose class has died.
size_t sweep_at = 64;

// The table is changed by attached threads only, which the interpreter
// lock serialises; without that lock, by a mutex.
std::mutex classes_mutex;
// Holds the table for a scope. The mutex is not recursive, so code run under it must not come back
// to these functions.
struct TableLock {
  TableLock() {
    if constexpr (!py::INTERPRETER_LOCK) classes_mutex.lock();
  }
  ~TableLock() {
    if constexpr (!py::INTERPRETER_LOCK) classes_mutex.unlock();
  }
};

// Gives a strong reference to the class, or an empty one when the name is unknown or its class has
// died. A dead entry stays in the table until variant_class overwrites or sweeps it.
Owned live_class(std::string_view enum_name) {
  TableLock lock;
  if (!last_entry || last_entry->first != enum_name) {
    auto it = variant_classes().find(enum_name);
    if (it == variant_classes().end()) return {};
    // Elements of an unordered_map keep their address when it grows, so this pointer stays good
    // until the entry is erased.
    last_entry = &*it;
  }
  PyObject* cls = nullptr;
  if (PyWeakref_GetRef(last_entry->second.get(), &cls) > 0) return Owned::steal(cls);
  return {};
}

// The class for `enum_name`, or null with no error set when it cannot be
// made (its variants then show the base class).
Owned variant_class(std::string_view enum_name) {
  // The lock is released again before a class is made, so two threads may both miss here and each
  // make one.
  if (Owned cls = live_class(enum_name)) return cls;
  // Made outside the lock: making a class can run a collection, and with
  // it code that makes variants.
  auto made = OmbrelEnumVariantType::named_subclass(enum_name);
  if (!made) {
    PyErr_Clear();
    return {};
  }
  Owned cls = Owned::steal(reinterpret_cast<PyObject*>(*made));
  Owned ref = Owned::steal(PyWeakref_NewRef(cls.get(), nullptr));
  // Without a weak reference the class cannot be entered in the table; it still serves this
  // caller, and the next request for the name makes another.
  if (!ref) {
    PyErr_Clear();
    return cls;
  }
  TableLock lock;
  ClassTable& m = variant_classes();
  // The sweep below may erase the entry this points to, so it is forgotten first; the next lookup
  // sets it again.
  last_entry = nullptr;
  if (m.size() >= sweep_at) {
    std::erase_if(m, [](const auto& e) {
      PyObject* o = nullptr;
      int alive = PyWeakref_GetRef(e.second.get(), &o);
      Py_XDECREF(o);
      // Only a weak reference known to be dead is dropped; an error result (-1) keeps its entry.
      return alive == 0;
    });
    // The next sweep waits until the table has doubled, which keeps the cost per insert low: with
    // 50 survivors it comes at 100 entries, with 10 at 64.
    sweep_at = std::max<size_t>(64, 2 * m.size());
  }
  // Assigns rather than only inserts, because the name may still have an entry whose class is
  // dead. If another thread entered a class meanwhile, the later one takes its place; the earlier
  // lives on with its holders, and their variants compare equal by name.
  m.insert_or_assign(std::string(enum_name), std::move(ref));
  return cls;
}

}  // namespace

// Builds the record that variants of one name share. The qualified name and the class are made
// first, while both strings are still whole, since the last statement moves them away. The -1
// marks the hash as not yet computed, and the class may be null.
SharedVariantNames make_variant_names(std::string enum_name, std::string variant_name) {
  std::string qualified = enum_name + "." + variant_name;
  Owned cls = variant_class(enum_name);
  return std::make_shared<const VariantNames>(
      VariantNames{std::move(enum_name), std::move(variant_name), std::move(qualified), -1, std::move(cls)});
}

// Creates the variant in its enum's own class, or in the base class when variant_class could not
// make one. The object keeps the names record, and through it the class, alive.
py::Result<PyObject*> make_enum_variant(SharedVariantNames names) {
  PyTypeObject* cls = names->cls ? reinterpret_cast<PyTypeObject*>(names->cls.get())
                                 : OmbrelEnumVariantType::type_object_raw();
  return OmbrelEnumVariantType::create_in(cls, {std::move(names)});
}

py::Result<PyObject*> make_enum_variant(std::string enum_name, std::string variant_name) {
  return make_enum_variant(make_variant_names(std::move(enum_name), std::move(variant_name)));
}

// Turns a symbol's name into a Python object: without a dot a plain str, otherwise an enum variant
// split at the first dot. "Color.Red" gives variant "Red" of "Color", and "a.b.c" gives variant
// "b.c" of "a".
PyObject* symbol_name_to_py(std::string_view name) {
  size_t dot = name.find('.');
  if (dot == std::string_view::npos) return PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size()));
  auto v = make_enum_variant(std::string(name.substr(0, dot)), std::string(name.substr(dot + 1)));
  if (!v) {
    PyErr_Clear();
    internal_fault("OmbrelEnumVariant: could not create '" + std::string(name) + "'");
  }
  return *v;
}

bool OmbrelEnumVariantRecord::eq(const OmbrelEnumVariantRecord& v, PyObject* other) {
  if (!OmbrelEnumVariantType::check(other)) return false;
  const auto& o = OmbrelEnumVariantType::record(other);
  // One shared record settles it without comparing strings; records made separately, as by two
  // definitions of an enum, fall back to both names.
  return o.names == v.names || (o.enum_name() == v.enum_name() && o.variant_name() == v.variant_name());
}

namespace {

// A variant of the enum, by name.
PyObject* enum_variant(const OmbrelEnumTypeRecord& r, PyObject*, std::string_view n) {
  for (size_t i = 0; i < r.variant_names.size(); ++i)
    if (r.variant_names[i] == n) {
      // The cache is sized on first use and its slots are filled as variants are asked for. Later
      // lookups of a variant reuse its record, and with it the class and the cached hash, though
      // each lookup creates a new object.
      if (r.variants.size() != r.variant_names.size()) r.variants.resize(r.variant_names.size());
      if (!r.variants[i]) r.variants[i] = make_variant_names(r.enum_name, r.variant_names[i]);
      auto o = make_enum_variant(r.variants[i]);
      return o ? *o : nullptr;
    }
  return PyErr_Format(PyExc_AttributeError, "enum '%s' has no variant '%s'", r.enum_name.c_str(),
                      std::string(n).c_str());
}

PyObject* enum_repr(const OmbrelEnumTypeRecord& r, PyObject*) { return py::new_str("<enum '" + r.enum_name + "'>"); }
PyObject* enum_str(const OmbrelEnumTypeRecord& r, PyObject*) { return py::new_str(r.enum_name); }

PyObject* variant_text(const OmbrelEnumVariantRecord& r, PyObject*) { return py::new_str(r.qualified_name()); }

// A variant's record never changes after it is made and is frozen (no borrow
// flag): comparison and hashing read it directly.
PyObject* variant_compare(PyObject* self, PyObject* other, int op) noexcept {
  // Only == and != are answered here. An ordering against anything but a program object is left to
  // Python through NotImplemented; against a program object it goes on to ordering_after_left.
  if (op != Py_EQ && op != Py_NE) {
    if (!is_program_object(other)) return py::not_implemented();
    return py::as_entry([&]() -> PyObject* { return ordering_after_left(self, other, op); });
  }
  const auto& r = OmbrelEnumVariantType::record(self);
  // An operand of the very same class can have its record read without the type check. Any other
  // goes through eq, which checks first and still finds equal names in variants of different
  // classes.
  bool eq = self == other ||
            (Py_TYPE(other) == Py_TYPE(self) ? OmbrelEnumVariantType::record(other).names == r.names ||
                                                   OmbrelEnumVariantRecord::eq(r, other)
                                             : OmbrelEnumVariantRecord::eq(r, other));
  // Flips the answer for !=: equal operands under Py_NE give true == false, so False.
  return Py_NewRef(eq == (op == Py_EQ) ? Py_True : Py_False);
}

// Computed on first use and kept in the shared names record, so variants sharing it hash once. It
// uses just the two names that eq compares, so equal variants hash equally.
Py_hash_t variant_hash(PyObject* self) noexcept {
  const VariantNames& n = *OmbrelEnumVariantType::record(self).names;
  if (n.hash == -1) try {
      std::string buf;
      buf.reserve(n.enum_name.size() + n.variant_name.size() + 2);
      // The byte 0xff never occurs in UTF-8 text, so it marks where each name ends: "ab" with "c"
      // and "a" with "bc" give different buffers.
      buf.append(n.enum_name).push_back('\xff');
      buf.append(n.variant_name).push_back('\xff');
      auto h = Py_hash_t(siphash13_zero_key(buf));
      n.hash = h == -1 ? -2 : h;  // -1 is CPython's error value
    } catch (const std::bad_alloc&) {
      // A C++ exception must not leave a slot function, so running out of memory becomes a
      // MemoryError, with -1 as the error result.
      PyErr_NoMemory();
      return -1;
    }
  return n.hash;
}

PyObject* variant_enum_name(const OmbrelEnumVariantRecord& r, PyObject*) { return py::new_str(r.enum_name()); }
PyObject* variant_variant_name(const OmbrelEnumVariantRecord& r, PyObject*) { return py::new_str(r.variant_name()); }

PyObject* union_variant(const OmbrelUnionTypeRecord& r, PyObject*, std::string_view n) {
  auto it = r.variant_map->find(std::string(n));
  // Hands out the object made with the union, so repeated lookups give the same one: an enum
  // variant, or the struct type of a variant with fields.
  if (it != r.variant_map->end()) return it->second.object.new_ref();
  return PyErr_Format(PyExc_AttributeError, "union '%s' has no variant '%s'", r.union_name.c_str(),
                      std::string(n).c_str());
}

PyObject* union_repr(const OmbrelUnionTypeRecord& r, PyObject*) {
  if (r.type_params.empty()) return py::new_str("<union '" + r.union_name + "'>");
  return py::new_str(fmt::format("<union '{}[{}]'>", r.union_name, fmt::join(r.type_params, ", ")));
}
PyObject* union_str(const OmbrelUnionTypeRecord& r, PyObject*) { return py::new_str(r.union_name); }

PyObject* union_variants(const OmbrelUnionTypeRecord& r, PyObject*) {
  Owned list = Owned::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& v : r.variant_names) {
    Owned s = Owned::steal(py::new_str(v));
    if (PyList_Append(list.get(), s.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace

// Makes each variant's object at once and fails as a whole if one cannot be made or a name comes
// twice; those already made are released with the map. The separate list of names keeps the
// declaration order.
py::Result<PyObject*> make_union_type(const std::string& name, std::vector<std::string> type_params,
                                      const std::vector<UnionVariantSpec>& variants) {
  auto map = std::make_shared<UnionVariantMap>();
  std::vector<std::string> names;
  for (const auto& v : variants) {
    if (map->contains(v.name))
      return py::raise(PyExc_ValueError, fmt::format("union '{}': duplicate variant '{}'", name, v.name));
    std::string qualified = name + "." + v.name;
    py::Result<PyObject*> o = py::err();
    if (!v.fields.empty()) {
      // A variant with fields becomes a struct type under its qualified name, such as
      // "Shape.Circle", with no methods, no ancestor but itself and one empty default per field.
      OmbrelStructTypeRecord t;
      t.type_name = qualified;
      t.field_names = share_names(v.fields);
      t.defaults.resize(v.fields.size());
      t.methods = share_methods({});
      t.static_methods = share_methods({});
      t.mro = {qualified};
      o = OmbrelStructTypeType::create(std::move(t));
    } else {
      // The union's name takes the place of the enum's, so this variant equals any enum variant
      // carrying the same two names.
      o = make_enum_variant(name, v.name);
    }
    if (!o) return py::err();
    map->insert({v.name, UnionVariant{v.fields.empty(), Owned::steal(*o)}});
    names.push_back(v.name);
  }
  return OmbrelUnionTypeType::create({name, std::move(names), std::move(type_params), std::move(map)});
}

void OmbrelEnumTypeClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::own_names_getattr_slot<OmbrelEnumTypeClass, &enum_variant>());
  s.push_back(py::slot<Py_tp_repr, OmbrelEnumTypeClass, &enum_repr>());
  s.push_back(py::slot<Py_tp_str, OmbrelEnumTypeClass, &enum_str>());
}

PyGetSetDef* OmbrelEnumVariantClass::getset() {
  using namespace py;
  // Static because the type keeps pointing into the table; the empty last entry ends it.
  static PyGetSetDef defs[] = {computed<OmbrelEnumVariantClass, &variant_enum_name>("enum_name"),
                               computed<OmbrelEnumVariantClass, &variant_variant_name>("variant_name"),
                               {}};
  return defs;
}

namespace {

// Variants take part in no arithmetic; the error names their enum rather
// than the class that carries them, after the other operand had its say.
template <OpMethod M>
PyObject* variant_binary(PyObject* a, PyObject* b) {
  // Python also calls this slot when the variant is the right operand, and then the left has
  // already been tried. So only a variant on the left with something else on the right still has
  // an operand to ask.
  if (OmbrelEnumVariantType::check(a) && !OmbrelEnumVariantType::check(b)) {
    PyObject* r = ask_right_slot(M, a, b);
    // This also passes on null, the error the other operand raised; only NotImplemented leads to
    // the refusal below.
    if (r != Py_NotImplemented) return r;
    Py_DECREF(r);
  }
  return PyErr_Format(PyExc_TypeError, "unsupported operand type(s) for %s: '%s' and '%s'",
                      operator_symbol(M).data(), program_type_name(a).c_str(), program_type_name(b).c_str());
}

// The slot takes three arguments; the modulus of a three-argument pow() plays no part in the
// refusal.
PyObject* variant_pow(PyObject* a, PyObject* b, PyObject*) { return variant_binary<OpMethod::Pow>(a, b); }

// Python's own refusals, which would name the class that carries variants,
// name their enum.
PyObject* refuse(const char* text, PyObject* self) {
  // The text must hold exactly one %s, for the enum's name. PyErr_Format returns null, so slots
  // that return an object can return this call directly, while those that return a number give -1
  // themselves.
  return PyErr_Format(PyExc_TypeError, text, OmbrelEnumVariantType::record(self).enum_name().c_str());
}
template <OpMethod M>
PyObject* variant_unary(PyObject* self) noexcept {
  // The choice of text below treats whatever is not Neg or Pos as ~, so other operators are
  // stopped at compile time.
  static_assert(M == OpMethod::Neg || M == OpMethod::Pos || M == OpMethod::BNot);
  constexpr const char* text = M == OpMethod::Neg   ? "bad operand type for unary -: '%s'"
                               : M == OpMethod::Pos ? "bad operand type for unary +: '%s'"
                                                    : "bad operand type for unary ~: '%s'";
  return refuse(text, self);
}
PyObject* variant_abs(PyObject* self) noexcept { return refuse("bad operand type for abs(): '%s'", self); }
Py_ssize_t variant_len(PyObject* self) noexcept {
  refuse("object of type '%s' has no len()", self);
  return -1;
}
// Needed because of variant_len: without a bool slot Python takes an object's truth from its
// length, and `if variant:` would raise.
int variant_true(PyObject*) noexcept { return 1; }
PyObject* variant_item(PyObject* self, PyObject*) noexcept { return refuse("'%s' object is not subscriptable", self); }
int variant_set_item(PyObject* self, PyObject*, PyObject* value) noexcept {
  // Python uses this one slot for both statements and passes a null value for `del v[k]`.
  refuse(value ? "'%s' object does not support item assignment" : "'%s' object doesn't support item deletion", self);
  return -1;
}
PyObject* variant_iter(PyObject* self) noexcept { return refuse("'%s' object is not iterable", self); }

}  // namespace

// The functions given to the plain slot call are noexcept and must turn their own failures into
// Python errors. The binary operators build strings for their message and are not noexcept, so
// they go in through entry_slot.
void OmbrelEnumVariantClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::entry_slot<Py_nb_add, &variant_binary<OpMethod::Add>>());
  s.push_back(py::entry_slot<Py_nb_subtract, &variant_binary<OpMethod::Sub>>());
  s.push_back(py::entry_slot<Py_nb_multiply, &variant_binary<OpMethod::Mul>>());
  s.push_back(py::entry_slot<Py_nb_true_divide, &variant_binary<OpMethod::Div>>());
  s.push_back(py::entry_slot<Py_nb_floor_divide, &variant_binary<OpMethod::FloorDiv>>());
  s.push_back(py::entry_slot<Py_nb_remainder, &variant_binary<OpMethod::Mod>>());
  s.push_back(py::entry_slot<Py_nb_power, &variant_pow>());
  s.push_back(py::entry_slot<Py_nb_and, &variant_binary<OpMethod::BAnd>>());
  s.push_back(py::entry_slot<Py_nb_or, &variant_binary<OpMethod::BOr>>());
  s.push_back(py::entry_slot<Py_nb_xor, &variant_binary<OpMethod::BXor>>());
  s.push_back(py::entry_slot<Py_nb_lshift, &variant_binary<OpMethod::LShift>>());
  s.push_back(py::entry_slot<Py_nb_rshift, &variant_binary<OpMethod::RShift>>());
  s.push_back(py::slot<Py_tp_repr, OmbrelEnumVariantClass, &variant_text>());
  s.push_back(py::slot<Py_tp_str, OmbrelEnumVariantClass, &variant_text>());
  s.push_back(py::slot(Py_tp_hash, &variant_hash));
  s.push_back(py::slot(Py_tp_richcompare, &variant_compare));
  s.push_back(py::slot(Py_nb_negative, &variant_unary<OpMethod::Neg>));
  s.push_back(py::slot(Py_nb_positive, &variant_unary<OpMethod::Pos>));
  s.push_back(py::slot(Py_nb_invert, &variant_unary<OpMethod::BNot>));
  s.push_back(py::slot(Py_nb_absolute, &variant_abs));
  s.push_back(py::slot(Py_nb_bool, &variant_true));
  s.push_back(py::slot(Py_mp_length, &variant_len));
  s.push_back(py::slot(Py_mp_subscript, &variant_item));
  s.push_back(py::slot(Py_mp_ass_subscript, &variant_set_item));
  s.push_back(py::slot(Py_tp_iter, &variant_iter));
}

// Gives linters the variant names through a method whose list is built anew at each call, so a
// caller may change it without touching the union.
PyMethodDef* OmbrelUnionTypeClass::methods() {
  static PyMethodDef defs[] = {
      py::method<OmbrelUnionTypeClass, "variants()", &union_variants>(
          "Return variant names in declaration order. Used by the linter\nexhaustiveness check."),
      {}};
  return defs;
}

void OmbrelUnionTypeClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::own_names_getattr_slot<OmbrelUnionTypeClass, &union_variant>());
  s.push_back(py::slot<Py_tp_repr, OmbrelUnionTypeClass, &union_repr>());
  s.push_back(py::slot<Py_tp_str, OmbrelUnionTypeClass, &union_str>());
}

}  // namespace ombrel
