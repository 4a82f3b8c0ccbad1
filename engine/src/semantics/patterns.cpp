/*
 * Gives the seven pattern classes their Python behaviour: construction, equality, hashing, repr,
 * pickling, attributes and a numeric kind tag. For each class, small functions over its plain
 * record supply the parts that differ, and the templates method_table and slot_table combine them
 * into the tables that its methods() and slots() hand out. The Or and Tuple classes share one
 * record type and most of these functions, and differ in kind number and repr. Equality and
 * hashing must be changed together, since equal patterns have to hash alike. pattern_kind goes the
 * other way, from an arbitrary Python object to its kind.
 */
#include "engine/src/semantics/patterns.hpp"

#include <cstring>
#include <string_view>

#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"
#include "core/src/support/siphash.hpp"

namespace ombrel {

using py::Args;
using py::Owned;
using py::Result;

namespace {


// --- hashing ---------------------------------------------------------------------

// The fields of a name-like pattern as one SipHash-1-3 message: each text as
// its UTF-8 bytes and 0xFF, an optional text behind an 8-byte little-endian
// presence word.
struct HashInput {
  std::string bytes;
  // The byte 0xFF never occurs in UTF-8, so it marks where a text ends: "ab","c" and "a","bc" give
  // different messages although their letters run together the same way.
  void text(std::string_view s) {
    bytes.append(s);
    bytes.push_back('\xff');
  }
  // An absent text adds eight zero bytes and nothing more; "x" adds 01, seven zero bytes, then 78
  // FF. Absent and empty therefore stay distinct, as they do in same_struct.
  void optional_text(const std::optional<std::string>& s) {
    std::uint64_t present = s ? 1 : 0;
    char word[8];
    for (int i = 0; i < 8; ++i) word[i] = static_cast<char>((present >> (8 * i)) & 0xff);
    bytes.append(word, 8);
    if (s) text(*s);
  }
  Py_hash_t finish() const { return static_cast<Py_hash_t>(siphash13_zero_key(bytes)); }
};

// --- equality ----------------------------------------------------------------------

// Truth of `a == b` through Python's protocol (no identity shortcut):
// 1, 0, or -1 with an error set.
int py_equal(PyObject* a, PyObject* b) {
  // PyObject_RichCompareBool would report an object equal to itself without asking it. Going
  // through the full comparison, a NaN literal is not equal even to itself.
  Owned r = Owned::steal(PyObject_RichCompare(a, b, Py_EQ));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

// `==` and `!=` of a pattern class: never NotImplemented for those two,
// NotImplemented for the orderings. Same(self record, other record) -> 1/0/-1.
template <class C, auto Same>
PyObject* compare(const typename C::Record& r, PyObject* self, PyObject* other, int op) {
  using T = py::Class<C>;
  // `!=` is answered by negating a full `==`, which comes back into this slot with Py_EQ unless a
  // subclass overrides it, so the two operators can't disagree.
  if (op == Py_NE) {
    int eq = py_equal(self, other);
    return eq < 0 ? nullptr : PyBool_FromLong(!eq);
  }
  if (op != Py_EQ) return py::not_implemented();
  // An object of another class gives False at once rather than NotImplemented, so its own
  // reflected `==` is not tried after this. This also keeps a PatternOr unequal to a PatternTuple
  // holding the same patterns.
  if (!T::check(other)) Py_RETURN_FALSE;
  // The other object's record may be read only once its shared borrow is held; a refused borrow
  // fails the comparison instead of counting as unequal.
  if (!T::acquire_shared(other)) return nullptr;
  typename T::template Guard<false, false> guard(other);
  int same = Same(r, *guard);
  return same < 0 ? nullptr : PyBool_FromLong(same);
}

int same_wildcard(const PatternWildcardRecord&, const PatternWildcardRecord&) { return 1; }
int same_literal(const PatternLiteralRecord& a, const PatternLiteralRecord& b) {
  return py_equal(a.value.get(), b.value.get());
}
int same_var(const PatternVarRecord& a, const PatternVarRecord& b) { return a.name == b.name; }
// Serves both PatternOr and PatternTuple; compare() has already checked the class, so the contents
// alone decide here.
int same_list(const PatternListRecord& a, const PatternListRecord& b) {
  return py_equal(a.patterns.get(), b.patterns.get());
}
int same_struct(const PatternStructRecord& a, const PatternStructRecord& b) {
  // The strings are compared first, so a mismatch is settled without running Python code. A
  // missing variant differs from an empty one.
  if (a.name != b.name || a.variant != b.variant) return 0;
  return py_equal(a.fields.get(), b.fields.get());
}
int same_enum(const PatternEnumRecord& a, const PatternEnumRecord& b) {
  return a.enum_name == b.enum_name && a.variant_name == b.variant_name;
}

// --- hash slots ----------------------------------------------------------------------

Result<Py_hash_t> hash_of(PyObject* o) {
  // -1 is PyObject_Hash's failure value. An unhashable content, such as a list, raises its
  // TypeError here, and the pattern is then unhashable too.
  Py_hash_t h = PyObject_Hash(o);
  if (h == -1 && PyErr_Occurred()) return py::err();
  return h;
}
// Wildcards all compare equal, so they must share one hash value.
Result<Py_hash_t> hash_wildcard(const PatternWildcardRecord&, PyObject*) { return Py_hash_t{305419896}; }
Result<Py_hash_t> hash_literal(const PatternLiteralRecord& r, PyObject*) { return hash_of(r.value.get()); }
Result<Py_hash_t> hash_list(const PatternListRecord& r, PyObject*) { return hash_of(r.patterns.get()); }
Result<Py_hash_t> hash_var(const PatternVarRecord& r, PyObject*) {
  HashInput in;
  in.text(r.name);
  return in.finish();
}
// The fields take no part, so structs that differ only there collide and are told apart by
// same_struct. Equal structs still hash alike, and unhashable fields do no harm.
Result<Py_hash_t> hash_struct(const PatternStructRecord& r, PyObject*) {
  HashInput in;
  in.text(r.name);
  in.optional_text(r.variant);
  return in.finish();
}
Result<Py_hash_t> hash_enum(const PatternEnumRecord& r, PyObject*) {
  HashInput in;
  in.text(r.enum_name);
  in.text(r.variant_name);
  return in.finish();
}

// --- text forms ------------------------------------------------------------------------

PyObject* with_repr(const char* format, PyObject* o) {
  // `format` must hold exactly one %U, which takes the repr as a str object. If the repr itself
  // raises, null passes that error on.
  Owned text = Owned::steal(PyObject_Repr(o));
  return text ? PyUnicode_FromFormat(format, text.get()) : nullptr;
}
PyObject* repr_wildcard(const PatternWildcardRecord&, PyObject*) { return py::new_str("<PatternWildcard>"); }
PyObject* repr_literal(const PatternLiteralRecord& r, PyObject*) {
  return with_repr("<PatternLiteral %U>", r.value.get());
}
PyObject* repr_var(const PatternVarRecord& r, PyObject*) { return py::new_str("<PatternVar " + r.name + ">"); }
PyObject* repr_or(const PatternListRecord& r, PyObject*) { return with_repr("<PatternOr %U>", r.patterns.get()); }
PyObject* repr_tuple(const PatternListRecord& r, PyObject*) {
  return with_repr("<PatternTuple %U>", r.patterns.get());
}
// Gives "<PatternStruct Shape.Circle>" with a variant and "<PatternStruct Point>" without one; the
// fields are not shown.
PyObject* repr_struct(const PatternStructRecord& r, PyObject*) {
  return py::new_str("<PatternStruct " + r.name + (r.variant ? "." + *r.variant : std::string()) + ">");
}
PyObject* repr_enum(const PatternEnumRecord& r, PyObject*) {
  return py::new_str("<PatternEnum " + r.enum_name + "." + r.variant_name + ">");
}

// --- pickling ------------------------------------------------------------------------------

PyObject* state_wildcard(const PatternWildcardRecord&, PyObject*) { return py::none(); }
PyObject* state_literal(const PatternLiteralRecord& r, PyObject*) {
  // The O format takes a new reference, so the record keeps its own.
  return Py_BuildValue("{s:O}", "value", r.value.get());
}
PyObject* state_var(const PatternVarRecord& r, PyObject*) {
  // No null check is needed: given a null for O, Py_BuildValue returns null and leaves the earlier
  // error in place. `name` drops its own reference on return, as the dict holds another.
  Owned name = Owned::steal(py::new_str(r.name));
  return Py_BuildValue("{s:O}", "name", name.get());
}
PyObject* state_list(const PatternListRecord& r, PyObject*) {
  return Py_BuildValue("{s:O}", "patterns", r.patterns.get());
}
PyObject* state_struct(const PatternStructRecord& r, PyObject*) {
  Owned name = Owned::steal(py::new_str(r.name));
  // A missing variant is stored as None, which setstate_struct turns back into an absent one.
  Owned variant = Owned::steal(r.variant ? py::new_str(*r.variant) : py::none());
  return Py_BuildValue("{s:O,s:O,s:O}", "name", name.get(), "fields", r.fields.get(), "variant", variant.get());
}
PyObject* state_enum(const PatternEnumRecord& r, PyObject*) {
  Owned a = Owned::steal(py::new_str(r.enum_name));
  Owned b = Owned::steal(py::new_str(r.variant_name));
  return Py_BuildValue("{s:O,s:O}", "enum_name", a.get(), "variant_name", b.get());
}

// A state lacking a required key fails with KeyError naming it; the fields
// restored before it keep their new values and the object stays usable.
bool has_key(PyObject* state, const char* key) {
  // The reference is borrowed from the dict and serves only as a presence test.
  PyObject* v = PyDict_GetItemString(state, key);
  if (v) return true;
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_KeyError, key);
  return false;
}

// The presence test comes first so that a missing key is reported as KeyError; `K` picks the
// conversion from the Python value to the field's type.
template <class K, class F>
bool restore(PyObject* state, const char* key, F& field) {
  return has_key(state, key) && py::restore_field<K>(state, key, field);
}

// There is nothing to restore, so the argument is ignored whatever its type.
PyObject* setstate_wildcard(PatternWildcardRecord&, PyObject*, const Args&) { return py::none(); }
PyObject* setstate_literal(PatternLiteralRecord& r, PyObject*, const Args& a) {
  // The dict check must stay on the left: `||` stops there, so the lookups in restore() never see
  // an argument that failed it.
  if (!a.as<py::DictArg>(0) || !restore<py::kind::Object>(a[0], "value", r.value)) return nullptr;
  return py::none();
}
PyObject* setstate_var(PatternVarRecord& r, PyObject*, const Args& a) {
  if (!a.as<py::DictArg>(0) || !restore<py::kind::Str>(a[0], "name", r.name)) return nullptr;
  return py::none();
}
PyObject* setstate_list(PatternListRecord& r, PyObject*, const Args& a) {
  if (!a.as<py::DictArg>(0) || !restore<py::kind::Object>(a[0], "patterns", r.patterns)) return nullptr;
  return py::none();
}
PyObject* setstate_struct(PatternStructRecord& r, PyObject*, const Args& a) {
  if (!a.as<py::DictArg>(0) || !restore<py::kind::Str>(a[0], "name", r.name) ||
      !restore<py::kind::Object>(a[0], "fields", r.fields))
    return nullptr;
  // Unlike the other two keys, `variant` may be missing and then counts as None: a state with only
  // name and fields clears any earlier variant.
  PyObject* v = PyDict_GetItemString(a[0], "variant");
  if (!v && PyErr_Occurred()) return nullptr;
  auto variant = py::kind::OptStr::write(v ? v : Py_None);
  if (!variant) return nullptr;
  // Assigned only after the conversion succeeded, so a bad variant leaves the old one in place,
  // though name and fields are already replaced.
  r.variant = std::move(*variant);
  return py::none();
}
PyObject* setstate_enum(PatternEnumRecord& r, PyObject*, const Args& a) {
  if (!a.as<py::DictArg>(0) || !restore<py::kind::Str>(a[0], "enum_name", r.enum_name) ||
      !restore<py::kind::Str>(a[0], "variant_name", r.variant_name))
    return nullptr;
  return py::none();
}

// --- constructors --------------------------------------------------------------------------

Owned object_arg(PyObject* o) { return Owned::borrow(o ? o : Py_None); }

Result<PatternWildcardRecord> make_wildcard(const Args&) { return PatternWildcardRecord{}; }

// A missing argument becomes None, which keeps the record's rule that `value` is never empty.
Result<PatternLiteralRecord> make_literal(const Args& a) { return PatternLiteralRecord{object_arg(a[0])}; }

Result<PatternVarRecord> make_var(const Args& a) {
  auto name = a.as<std::string>(0, "");
  if (!name) return py::err();
  return PatternVarRecord{std::move(*name)};
}

Result<PatternListRecord> make_list(const Args& a) { return PatternListRecord{object_arg(a[0])}; }

Result<PatternStructRecord> make_struct(const Args& a) {
  auto name = a.as<std::string>(0, "");
  if (!name) return py::err();
  // This tests for a conversion error, not for absence: a variant that was not given is a
  // successful result holding an empty optional.
  auto variant = a.opt<std::string>(2);
  if (!variant) return py::err();
  return PatternStructRecord{std::move(*name), object_arg(a[1]), std::move(*variant)};
}

// Arguments are converted in order, so when both are bad the error is about the enum name.
Result<PatternEnumRecord> make_enum(const Args& a) {
  auto e = a.as<std::string>(0, "");
  if (!e) return py::err();
  auto v = a.as<std::string>(1, "");
  if (!v) return py::err();
  return PatternEnumRecord{std::move(*e), std::move(*v)};
}

// --- tables --------------------------------------------------------------------------------

template <class C, PatternKind K>
PyObject* tag(const typename C::Record&, PyObject*) {
  return PyLong_FromLong(static_cast<long>(K));
}

// Each instantiation has its own static table, which must outlive the type because CPython keeps
// pointers into it; the empty entry ends it. Restoring state writes to the record, hence the
// exclusive borrow.
template <class C, PatternKind K, auto State, auto SetState, py::Text SetText = "__setstate__(state)">
PyMethodDef* method_table() {
  static PyMethodDef defs[] = {py::method<C, "pattern_tag()", &tag<C, K>>(),
                               py::method<C, "__getstate__()", State>(),
                               py::method<C, SetText, SetState, py::Borrow::Exclusive>(),
                               {}};
  return defs;
}

// Hash and comparison are set together because a type that defines its own comparison does not
// inherit a hash from its base.
template <class C, auto Make, auto Repr, auto Hash, auto Same>
void slot_table(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<C, Make>));
  s.push_back(py::slot<Py_tp_repr, C, Repr>());
  s.push_back(py::slot<Py_tp_hash, C, Hash>());
  s.push_back(py::slot<Py_tp_richcompare, C, &compare<C, Same>>());
}

}  // namespace

using namespace py;

PyMethodDef* PatternWildcardClass::methods() {
  // Passes its own signature text because its setter leaves the state unused.
  return method_table<PatternWildcardClass, PatternKind::Wildcard, &state_wildcard, &setstate_wildcard,
                      "__setstate__(_state)">();
}
PyGetSetDef* PatternWildcardClass::getset() { return nullptr; }
void PatternWildcardClass::slots(std::vector<PyType_Slot>& s) {
  slot_table<PatternWildcardClass, &make_wildcard, &repr_wildcard, &hash_wildcard, &same_wildcard>(s);
}

PyMethodDef* PatternLiteralClass::methods() {
  return method_table<PatternLiteralClass, PatternKind::Literal, &state_literal, &setstate_literal>();
}
PyGetSetDef* PatternLiteralClass::getset() {
  static PyGetSetDef defs[] = {field<PatternLiteralClass, &PatternLiteralRecord::value, kind::Object>("value"), {}};
  return defs;
}
void PatternLiteralClass::slots(std::vector<PyType_Slot>& s) {
  slot_table<PatternLiteralClass, &make_literal, &repr_literal, &hash_literal, &same_literal>(s);
}

PyMethodDef* PatternVarClass::methods() {
  return method_table<PatternVarClass, PatternKind::Var, &state_var, &setstate_var>();
}
PyGetSetDef* PatternVarClass::getset() {
  static PyGetSetDef defs[] = {field<PatternVarClass, &PatternVarRecord::name, kind::Str>("name"), {}};
  return defs;
}
void PatternVarClass::slots(std::vector<PyType_Slot>& s) {
  slot_table<PatternVarClass, &make_var, &repr_var, &hash_var, &same_var>(s);
}

PyMethodDef* PatternOrClass::methods() {
  // The same state functions as PatternTuple; the kind number is what tells the two method tables
  // apart.
  return method_table<PatternOrClass, PatternKind::Or, &state_list, &setstate_list>();
}
PyGetSetDef* PatternOrClass::getset() {
  static PyGetSetDef defs[] = {field<PatternOrClass, &PatternListRecord::patterns, kind::Object>("patterns"), {}};
  return defs;
}
void PatternOrClass::slots(std::vector<PyType_Slot>& s) {
  slot_table<PatternOrClass, &make_list, &repr_or, &hash_list, &same_list>(s);
}

PyMethodDef* PatternTupleClass::methods() {
  return method_table<PatternTupleClass, PatternKind::Tuple, &state_list, &setstate_list>();
}
PyGetSetDef* PatternTupleClass::getset() {
  static PyGetSetDef defs[] = {field<PatternTupleClass, &PatternListRecord::patterns, kind::Object>("patterns"), {}};
  return defs;
}
void PatternTupleClass::slots(std::vector<PyType_Slot>& s) {
  slot_table<PatternTupleClass, &make_list, &repr_tuple, &hash_list, &same_list>(s);
}

PyMethodDef* PatternStructClass::methods() {
  return method_table<PatternStructClass, PatternKind::Struct, &state_struct, &setstate_struct>();
}
PyGetSetDef* PatternStructClass::getset() {
  static PyGetSetDef defs[] = {field<PatternStructClass, &PatternStructRecord::name, kind::Str>("name"),
                               field<PatternStructClass, &PatternStructRecord::fields, kind::Object>("fields"),
                               field<PatternStructClass, &PatternStructRecord::variant, kind::OptStr>("variant"),
                               {}};
  return defs;
}
void PatternStructClass::slots(std::vector<PyType_Slot>& s) {
  slot_table<PatternStructClass, &make_struct, &repr_struct, &hash_struct, &same_struct>(s);
}

PyMethodDef* PatternEnumClass::methods() {
  return method_table<PatternEnumClass, PatternKind::Enum, &state_enum, &setstate_enum>();
}
PyGetSetDef* PatternEnumClass::getset() {
  static PyGetSetDef defs[] = {field<PatternEnumClass, &PatternEnumRecord::enum_name, kind::Str>("enum_name"),
                               field<PatternEnumClass, &PatternEnumRecord::variant_name, kind::Str>("variant_name"),
                               {}};
  return defs;
}
void PatternEnumClass::slots(std::vector<PyType_Slot>& s) {
  slot_table<PatternEnumClass, &make_enum, &repr_enum, &hash_enum, &same_enum>(s);
}

// Uses the same numbers that pattern_tag() returns. An object that passes none of the checks, None
// included, gives nullopt without a Python error, so callers can probe arbitrary values.
std::optional<PatternKind> pattern_kind(PyObject* obj) {
  if (PatternWildcardType::check(obj)) return PatternKind::Wildcard;
  if (PatternLiteralType::check(obj)) return PatternKind::Literal;
  if (PatternVarType::check(obj)) return PatternKind::Var;
  if (PatternOrType::check(obj)) return PatternKind::Or;
  if (PatternTupleType::check(obj)) return PatternKind::Tuple;
  if (PatternStructType::check(obj)) return PatternKind::Struct;
  if (PatternEnumType::check(obj)) return PatternKind::Enum;
  return std::nullopt;
}

}  // namespace ombrel
