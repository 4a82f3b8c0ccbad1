/*
 * Builds the constructors, reprs, pickling hooks and field tables behind the syntax-piece classes.
 * A constructor turns the call's Args into a Record, and __getnewargs__ gives back a tuple in the
 * order that constructor takes, so copying and unpickling can go through it again. Params and Call
 * share args_kwargs for their defaults, Lvalue and Identifier share one set of templates, and
 * CallMember keeps its ident in the Member base record and its parameters in its own. The method
 * and field tables are function statics because a Python type keeps pointers into them.
 */
#include "engine/src/transformer/helper_nodes.hpp"

#include <utility>

#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"

namespace ombrel {

using py::Args;
using py::Borrow;
using py::Owned;
using py::Result;
using namespace py::kind;

namespace {

using ParamsType = py::Class<ParamsClass>;
using MemberType = py::Class<MemberClass>;

PyObject* repr_of(const Owned& o) { return PyObject_Repr(o.get()); }

// "<Name r1 r2 ...>" from the reprs of `fields`, taken in order.
template <class... F>
PyObject* tagged_repr(const char* name, const F&... fields) {
  // The reprs are taken first, then joined one by one: for args (1,) and kwargs {}, "<Params"
  // grows to "<Params (1,)" and "<Params (1,) {}", and the closing ">" comes last. A null part
  // gives nullptr.
  Owned parts[] = {Owned::steal(repr_of(fields))...};
  Owned out = Owned::steal(PyUnicode_FromFormat("<%s", name));
  for (Owned& p : parts) {
    if (!p || !out) return nullptr;
    out = Owned::steal(PyUnicode_FromFormat("%U %U", out.get(), p.get()));
  }
  return out ? PyUnicode_FromFormat("%U>", out.get()) : nullptr;
}

// args: None or missing -> (), a tuple kept, anything else wrapped in a 1-tuple.
Result<Owned> normalise_args(PyObject* o) {
  if (!o || o == Py_None) return Owned::steal(PyTuple_New(0));
  if (PyTuple_Check(o)) return Owned::borrow(o);
  PyObject* t = PyTuple_Pack(1, o);
  if (!t) return py::err();
  return Owned::steal(t);
}
// None or missing becomes a new dict; anything else is kept as the same object, without a check
// that it is a dict or a copy, so later changes to the caller's dict show through the node.
Result<Owned> normalise_kwargs(PyObject* o) {
  if (!o || o == Py_None) {
    PyObject* d = PyDict_New();
    if (!d) return py::err();
    return Owned::steal(d);
  }
  return Owned::borrow(o);
}

Result<std::pair<Owned, Owned>> args_kwargs(PyObject* args, PyObject* kwargs) {
  auto a = normalise_args(args);
  // Two tests, because normalise_args wraps the result of PyTuple_New(0) unchecked: a failed
  // allocation arrives as a successful result holding null.
  if (!a || !*a) return py::err();
  auto k = normalise_kwargs(kwargs);
  if (!k) return py::err();
  return std::pair{std::move(*a), std::move(*k)};
}

// --- Params ---------------------------------------------------------------------

Result<ParamsClass::Record> make_params(const Args& a) {
  auto ak = args_kwargs(a[0], a[1]);
  if (!ak) return py::err();
  return ParamsClass::Record{std::move(ak->first), std::move(ak->second)};
}
// Makes a Params as if called without arguments. The kwargs dict is new at each call, so two
// CallMembers built without parameters do not share one.
Result<Owned> new_empty_params() {
  auto ak = args_kwargs(nullptr, nullptr);
  if (!ak) return py::err();
  auto o = ParamsType::create({std::move(ak->first), std::move(ak->second)});
  if (!o) return py::err();
  return Owned::steal(*o);
}
PyObject* params_repr(const ParamsClass::Record& r, PyObject*) { return tagged_repr("Params", r.args, r.kwargs); }
// The pair matches the constructor's order, args then kwargs. Both are already normalised when
// they come from make_params, and passing them through it again changes nothing: a tuple stays a
// tuple, a dict stays the same dict.
PyObject* params_newargs(const ParamsClass::Record& r, PyObject*) {
  return PyTuple_Pack(2, r.args.get(), r.kwargs.get());
}
// The "O" format adds references, so the state dict shares the two objects with the node instead
// of copying them. The keys must match those read in params_setstate.
PyObject* params_getstate(const ParamsClass::Record& r, PyObject*) {
  return Py_BuildValue("{s:O,s:O}", "args", r.args.get(), "kwargs", r.kwargs.get());
}
// Replaces both fields from a dict made by params_getstate; an argument that is not a dict fails
// before the record is touched. It changes the record, so the method table registers it with an
// exclusive borrow. The normalise helpers do not run here.
PyObject* params_setstate(ParamsClass::Record& r, PyObject*, const Args& a) {
  if (!a.as<py::DictArg>(0)) return nullptr;
  if (!py::restore_field<Object>(a[0], "args", r.args) || !py::restore_field<Object>(a[0], "kwargs", r.kwargs))
    return nullptr;
  return py::none();
}

// --- Lvalue and Identifier ---------------------------------------------------------

template <class C>
Result<typename C::Record> make_text(const Args& a) {
  // A failed conversion leaves its error set and no record is made.
  auto s = a.as<std::string>(0);
  if (!s) return py::err();
  return typename C::Record{std::move(*s)};
}

// Gives the bare text without quotes or a class name, unlike the tagged reprs of the other nodes;
// text_slots uses it for both repr and str.
template <class C>
PyObject* text_repr(const typename C::Record& r, PyObject*) {
  return py::new_str(r.value);
}

// Equal to a str with the same text, so it must hash as that str does, or a
// dict keyed by the str would miss it.
template <class C>
Result<Py_hash_t> text_hash(const typename C::Record& r, PyObject*) {
  Owned s = Owned::steal(py::new_str(r.value));
  Py_hash_t h = PyObject_Hash(s.get());
  // CPython reserves -1 for a failed hash; no successful hash has that value.
  if (h == -1) return py::err();
  return h;
}

// Equality is decided here and inequality is derived from it. The type test is exact, so an Lvalue
// and an Identifier with the text "x" are unequal although each equals the str "x". Equality is
// therefore not transitive across the two classes, while all three hash alike.
template <class C>
PyObject* text_richcompare(const typename C::Record& r, PyObject* self, PyObject* other, int op) {
  using K = py::Class<C>;
  if (op == Py_EQ) {
    if (Py_TYPE(other) == K::type_object_raw()) {
      // r is the record of self only; the other object needs its own shared borrow before its
      // value is read. A refused borrow is reported as an error, not as inequality.
      if (!K::acquire_shared(other)) return nullptr;
      typename K::template Guard<false, false> g(other);
      return PyBool_FromLong(g->value == r.value);
    }
    if (PyUnicode_Check(other)) {
      auto text = py::to_string(other);
      if (!text) return nullptr;
      return PyBool_FromLong(*text == r.value);
    }
    // A definite False rather than NotImplemented, so Python does not go on to ask the other
    // operand's type.
    return Py_NewRef(Py_False);
  }
  if (op == Py_NE) {
    // Goes back through the public comparison and inverts its truth, which keeps != the exact
    // opposite of == for str, same-class and foreign operands.
    Owned eq = Owned::steal(PyObject_RichCompare(self, other, Py_EQ));
    if (!eq) return nullptr;
    int t = PyObject_IsTrue(eq.get());
    if (t < 0) return nullptr;
    return PyBool_FromLong(!t);
  }
  // Ordering is left to the other operand; if that one declines too, Python raises TypeError for <
  // and its relatives.
  return py::not_implemented();
}

template <class C>
PyObject* text_newargs(const typename C::Record& r, PyObject*) {
  Owned s = Owned::steal(py::new_str(r.value));
  return PyTuple_Pack(1, s.get());
}

// The static lives in a template, so Lvalue and Identifier each get a table of their own. The
// empty entry marks the end for CPython and must stay last.
template <class C>
PyMethodDef* text_methods() {
  static PyMethodDef defs[] = {py::method<C, "__getnewargs__()", &text_newargs<C>>(), {}};
  return defs;
}
// The value field is declared without Writable, unlike the fields of the other nodes: the hash is
// computed from it, and a change would lose the object in a dict that uses it as a key.
template <class C>
PyGetSetDef* text_getset() {
  static PyGetSetDef defs[] = {py::field<C, &C::Record::value, Str>("value"), {}};
  return defs;
}
// Installs the whole behaviour of a text wrapper. Hash and comparison belong together: a change to
// what counts as equal needs the matching change in text_hash.
template <class C>
void text_slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<C, &make_text<C>>));
  s.push_back(py::slot<Py_tp_repr, C, &text_repr<C>>());
  s.push_back(py::slot<Py_tp_str, C, &text_repr<C>>());
  s.push_back(py::slot<Py_tp_hash, C, &text_hash<C>>());
  s.push_back(py::slot<Py_tp_richcompare, C, &text_richcompare<C>>());
}

// --- Member and CallMember ------------------------------------------------------------

Result<MemberClass::Record> make_member(const Args& a) { return MemberClass::Record{Owned::borrow(a[0])}; }
PyObject* member_repr(const MemberClass::Record& r, PyObject*) { return tagged_repr("Member", r.ident); }
PyObject* member_newargs(const MemberClass::Record& r, PyObject*) { return PyTuple_Pack(1, r.ident.get()); }

// A field holding a Params object.
struct ParamsKind {
  // Reading hands out a new reference to the same Params, so changes made through it are seen by
  // the CallMember.
  static PyObject* read(const Owned& o) { return o.new_ref(); }
  // Assignment refuses other objects with the downcast error; call_member_repr relies on this when
  // it borrows the field as a Params.
  static Result<Owned> write(PyObject* o) { return params_downcast(o); }
};

// Builds a CallMember in two steps because its data sits in two records. The parameters are
// settled first, given or newly made, so a failure there leaves no half-built object. Creation
// uses the requested type.
PyObject* make_call_member(PyTypeObject* type, const Args& a) {
  auto given = a.opt<py::Of<ParamsClass>>(1);
  if (!given) return nullptr;
  auto params = *given ? Result<Owned>(Owned::borrow(**given)) : new_empty_params();
  if (!params) return nullptr;
  auto o = py::Class<CallMemberClass>::create_in(type, {std::move(*params)});
  if (!o) return nullptr;
  // create_in received only CallMember's own record; ident belongs to the Member part and has to
  // be filled before the object is handed out.
  MemberType::record(*o).ident = Owned::borrow(a[0]);
  return *o;
}

// The params object's own fields, read under its shared borrow.
PyObject* call_member_repr(const CallMemberClass::Record& r, PyObject* self) {
  // Prints the parameters' contents directly, without a nested "<Params ...>": ident 'f' with
  // empty parameters gives "<CallMember 'f' () {}>".
  Owned ident = Owned::steal(PyObject_Repr(MemberType::record(self).ident.get()));
  if (!ident) return nullptr;
  // Params is a separate Python object with its own borrow state, so the borrow held on self does
  // not cover its fields. A refused borrow ends the repr with an error.
  auto p = ParamsType::try_borrow(r.params.get());
  if (!p) return nullptr;
  Owned args = Owned::steal(repr_of((*p)->args));
  if (!args) return nullptr;
  Owned kwargs = Owned::steal(repr_of((*p)->kwargs));
  if (!kwargs) return nullptr;
  return PyUnicode_FromFormat("<CallMember %U %U %U>", ident.get(), args.get(), kwargs.get());
}
// Replaces Member's one-element version, which would lose the parameters when the object is
// rebuilt.
PyObject* call_member_newargs(const CallMemberClass::Record& r, PyObject* self) {
  return PyTuple_Pack(2, MemberType::record(self).ident.get(), r.params.get());
}

// --- Call and SetAttrTarget -------------------------------------------------------------

Result<CallClass::Record> make_call(const Args& a) {
  auto ak = args_kwargs(a[1], a[2]);
  if (!ak) return py::err();
  // start_byte and end_byte are not constructor arguments; they keep the record's default of -1
  // until written through their fields.
  return CallClass::Record{Owned::borrow(a[0]), std::move(ak->first), std::move(ak->second)};
}
PyObject* call_repr(const CallClass::Record& r, PyObject*) { return tagged_repr("Call", r.func, r.args, r.kwargs); }
PyObject* call_newargs(const CallClass::Record& r, PyObject*) {
  return PyTuple_Pack(3, r.func.get(), r.args.get(), r.kwargs.get());
}

// Both arguments are stored as given; neither base nor members is checked or converted.
Result<SetAttrTargetClass::Record> make_target(const Args& a) {
  return SetAttrTargetClass::Record{Owned::borrow(a[0]), Owned::borrow(a[1])};
}
PyObject* target_repr(const SetAttrTargetClass::Record& r, PyObject*) {
  return tagged_repr("SetAttrTarget", r.base, r.members);
}
PyObject* target_newargs(const SetAttrTargetClass::Record& r, PyObject*) {
  return PyTuple_Pack(2, r.base.get(), r.members.get());
}

// Gives one class the same function for repr and str. Repr is a template argument, so the choice
// is fixed at compile time.
template <class C, auto Repr>
void repr_slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot<Py_tp_repr, C, Repr>());
  s.push_back(py::slot<Py_tp_str, C, Repr>());
}

}  // namespace

// Sits outside the unnamed namespace because the header offers it to other code; ParamsKind::write
// uses it as its type check.
Result<Owned> params_downcast(PyObject* o) {
  if (!ParamsType::check(o)) return py::detail::downcast_error(o, "Params");
  return Owned::borrow(o);
}

// --- tables ---------------------------------------------------------------------------------

PyMethodDef* ParamsClass::methods() {
  // __setstate__ is the one entry that writes to the record, hence its exclusive borrow.
  static PyMethodDef defs[] = {
      py::method<ParamsClass, "__getnewargs__()", &params_newargs>(),
      py::method<ParamsClass, "__getstate__()", &params_getstate>(),
      py::method<ParamsClass, "__setstate__(state)", &params_setstate, Borrow::Exclusive>(),
      {}};
  return defs;
}
PyGetSetDef* ParamsClass::getset() {
  // The Object kind does not go through normalise_args or normalise_kwargs, so None written here
  // is not turned into an empty tuple or dict as in the constructor.
  static PyGetSetDef defs[] = {py::field<ParamsClass, &Record::args, Object, py::Writable>("args"),
                               py::field<ParamsClass, &Record::kwargs, Object, py::Writable>("kwargs"),
                               {}};
  return defs;
}
void ParamsClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<ParamsClass, &make_params>));
  repr_slots<ParamsClass, &params_repr>(s);
}

PyMethodDef* LvalueClass::methods() { return text_methods<LvalueClass>(); }
PyGetSetDef* LvalueClass::getset() { return text_getset<LvalueClass>(); }
void LvalueClass::slots(std::vector<PyType_Slot>& s) { text_slots<LvalueClass>(s); }
PyMethodDef* IdentifierClass::methods() { return text_methods<IdentifierClass>(); }
PyGetSetDef* IdentifierClass::getset() { return text_getset<IdentifierClass>(); }
void IdentifierClass::slots(std::vector<PyType_Slot>& s) { text_slots<IdentifierClass>(s); }

PyMethodDef* MemberClass::methods() {
  static PyMethodDef defs[] = {py::method<MemberClass, "__getnewargs__()", &member_newargs>(), {}};
  return defs;
}
PyGetSetDef* MemberClass::getset() {
  static PyGetSetDef defs[] = {py::field<MemberClass, &Record::ident, Object, py::Writable>("ident"), {}};
  return defs;
}
void MemberClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<MemberClass, &make_member>));
  repr_slots<MemberClass, &member_repr>(s);
}

PyMethodDef* CallMemberClass::methods() {
  // Carries the name of Member's method so that it is found first on a CallMember.
  static PyMethodDef defs[] = {py::method<CallMemberClass, "__getnewargs__()", &call_member_newargs>(), {}};
  return defs;
}
PyGetSetDef* CallMemberClass::getset() {
  // Lists params alone; ident comes from the Member base type.
  static PyGetSetDef defs[] = {py::field<CallMemberClass, &Record::params, ParamsKind, py::Writable>("params"),
                               {}};
  return defs;
}
void CallMemberClass::slots(std::vector<PyType_Slot>& s) {
  // Uses making_constructor, not constructor, because make_call_member creates the object itself
  // in order to fill the base record too.
  s.push_back(py::slot(Py_tp_new, &py::making_constructor<CallMemberClass, &make_call_member>));
  repr_slots<CallMemberClass, &call_member_repr>(s);
}

PyMethodDef* CallClass::methods() {
  static PyMethodDef defs[] = {py::method<CallClass, "__getnewargs__()", &call_newargs>(), {}};
  return defs;
}
PyGetSetDef* CallClass::getset() {
  using py::field, py::Writable;
  // func, args and kwargs come from the constructor; the two byte positions can be set only here.
  static PyGetSetDef defs[] = {field<CallClass, &Record::func, Object, Writable>("func"),
                               field<CallClass, &Record::args, Object, Writable>("args"),
                               field<CallClass, &Record::kwargs, Object, Writable>("kwargs"),
                               field<CallClass, &Record::start_byte, I64, Writable>("start_byte"),
                               field<CallClass, &Record::end_byte, I64, Writable>("end_byte"),
                               {}};
  return defs;
}
void CallClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<CallClass, &make_call>));
  repr_slots<CallClass, &call_repr>(s);
}

PyMethodDef* SetAttrTargetClass::methods() {
  static PyMethodDef defs[] = {py::method<SetAttrTargetClass, "__getnewargs__()", &target_newargs>(), {}};
  return defs;
}
PyGetSetDef* SetAttrTargetClass::getset() {
  static PyGetSetDef defs[] = {py::field<SetAttrTargetClass, &Record::base, Object, py::Writable>("base"),
                               py::field<SetAttrTargetClass, &Record::members, Object, py::Writable>("members"),
                               {}};
  return defs;
}
void SetAttrTargetClass::slots(std::vector<PyType_Slot>& s) {
  // The constructor takes base, then members, the same order as target_newargs.
  s.push_back(py::slot(Py_tp_new, &py::constructor<SetAttrTargetClass, &make_target>));
  repr_slots<SetAttrTargetClass, &target_repr>(s);
}

}  // namespace ombrel
