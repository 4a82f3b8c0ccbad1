// A test-only module with small classes that exercise the binding layer.
#include <Python.h>

#include <string>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/enum_class.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"

namespace {

using namespace ombrel::py;

// Gives Python small classes and functions that reach C++ records through the binding layer. Each
// class struct supplies its info, a Record and static functions, and Class<T> makes a Python type
// of them. A method names the borrow it needs, shared unless marked exclusive, and receives the
// Record under it; getters and setters are built from member pointers and a conversion kind.
// Failures travel as a null or err() result with the Python exception already set. On import,
// exec_module adds the classes first, then the functions, then the fault type. This record has
// members for the different conversion kinds, so one class can exercise them.
struct CounterRecord {
  std::int64_t value = 0;
  std::int32_t small = 0;
  std::size_t size = 0;
  bool flag = false;
  std::string name;
  std::optional<std::string> label;
  Owned obj;
  Owned items;  // a list
};

// A counter; with `Attached`, one whose borrow flag changes by plain reads
// and writes under the interpreter lock, like the evaluator's nodes and scope.
template <bool Attached>
struct CounterT {
  static constexpr ClassInfo info{Attached ? "AttachedCounter" : "Counter", "Counter(value=0)",
                                  "A counter for binding tests.", ModulePath::None};
  using Record = CounterRecord;
  // Class<T> derives its serial_flag from this constant; the static assertions below the template
  // pin the outcome for both instantiations.
  static constexpr bool attached_only = Attached;

  static Result<Record> make(const Args& a) {
    Record r;
    // The first number is the argument's position, the second its default, so Counter() starts at
    // 0.
    auto v = a.as<std::int64_t>(0, 0);
    if (!v) return err();
    r.value = *v;
    // obj and items get real objects before the record is handed over, so their getters have
    // something to return from the start. None is borrowed because the record needs a reference of
    // its own, while the new list's only reference is taken over.
    r.obj = Owned::borrow(Py_None);
    r.items = Owned::steal(PyList_New(0));
    if (!r.items) return err();
    return r;
  }

  static PyObject* get(const Record& r, PyObject*) { return PyLong_FromLongLong(r.value); }
  static PyObject* incr(Record& r, PyObject*) {
    ++r.value;
    return none();
  }
  // Calls fn(self) inside a shared borrow.
  static PyObject* read_then_call(const Record&, PyObject* self, const Args& a) {
    // The borrow lasts until fn returns, so fn may call self.get(), which shares it, but
    // self.incr() asks for the exclusive borrow and conflicts.
    return PyObject_CallOneArg(a[0], self);
  }
  // Calls fn(self) inside the exclusive borrow.
  static PyObject* modify_then_call(Record& r, PyObject* self, const Args& a) {
    // The count goes up before the call and stays up when fn raises. Inside fn even self.get()
    // conflicts with the borrow held here.
    ++r.value;
    return PyObject_CallOneArg(a[0], self);
  }

  // Converts both arguments before it touches the record, so a bad times leaves the count as it
  // was. The product is computed in signed 64 bits: add(5, 3) adds 15 and add(-2, 3) takes 6 away.
  static PyObject* add(Record& r, PyObject*, const Args& a) {
    auto amount = a.as<std::int64_t>(0);
    if (!amount) return nullptr;
    auto times = a.as<std::uint32_t>(1, 1);
    if (!times) return nullptr;
    r.value += *amount * *times;
    return PyLong_FromLongLong(r.value);
  }

  static PyMethodDef* methods() {
    // The table is static because Python keeps pointers into it for as long as the type lives; the
    // empty entry marks its end. A function that takes a non-const Record has to be listed with
    // Borrow::Exclusive.
    static PyMethodDef defs[] = {
        method<CounterT, "get()", &get>(),
        method<CounterT, "incr()", &incr, Borrow::Exclusive>(),
        method<CounterT, "read_then_call(fn)", &read_then_call>(),
        method<CounterT, "modify_then_call(fn)", &modify_then_call, Borrow::Exclusive>(),
        method<CounterT, "add(amount, times=1)", &add, Borrow::Exclusive>("Add amount, times over."),
        {}};
    return defs;
  }
  static PyGetSetDef* getset() {
    // "name" and "readonly_name" view the same member, so an assignment through the first shows in
    // the second, which offers no setter.
    static PyGetSetDef defs[] = {
        field<CounterT, &CounterRecord::value, kind::I64, Writable>("value", "The count"),
        field<CounterT, &CounterRecord::small, kind::I32, Writable>("small"),
        field<CounterT, &CounterRecord::size, kind::Size, Writable>("size"),
        field<CounterT, &CounterRecord::flag, kind::Bool, Writable>("flag"),
        field<CounterT, &CounterRecord::name, kind::Str, Writable>("name"),
        field<CounterT, &CounterRecord::label, kind::OptStr, Writable>("label"),
        field<CounterT, &CounterRecord::obj, kind::Object, Writable>("obj"),
        field<CounterT, &CounterRecord::items, kind::List, Writable>("items"),
        field<CounterT, &CounterRecord::name, kind::Str>("readonly_name"),
        {}};
    return defs;
  }
  static void slots(std::vector<PyType_Slot>& s) {
    // Installs make as the type's tp_new by way of the constructor wrapper, which turns its Result
    // into a Python object or an exception.
    s.push_back(slot(Py_tp_new, &constructor<CounterT, &make>));
  }
};

using CounterClass = CounterT<false>;
using AttachedCounterClass = CounterT<true>;
static_assert(!Class<CounterClass>::serial_flag, "a class shared across threads keeps atomic borrows");
static_assert(Class<AttachedCounterClass>::serial_flag == INTERPRETER_LOCK);

// Thread-bound, like the engine's pipeline.
struct BoundClass {
  static constexpr ClassInfo info{"Bound", "Bound()", "", ModulePath::None, THREAD_BOUND, "_test::Bound"};
  struct Record {
    int pings = 0;
  };
  static Result<Record> make(const Args&) { return Record{}; }
  // Increments first, so the first ping returns 1.
  static PyObject* ping(Record& r, PyObject*) { return PyLong_FromLong(++r.pings); }
  static PyMethodDef* methods() {
    static PyMethodDef defs[] = {method<BoundClass, "ping()", &ping, Borrow::Exclusive>(), {}};
    return defs;
  }
  static void slots(std::vector<PyType_Slot>& s) {
    s.push_back(slot(Py_tp_new, &constructor<BoundClass, &make>));
  }
};
static_assert(Class<BoundClass>::serial_flag, "only the owner thread reaches a thread-bound flag");

// Subclassable with an instance dict, like the engine's execution context.
struct BaseClass {
  // The signature accepts any arguments and make ignores them. Python passes a subclass's
  // arguments to tp_new as well as to __init__, so a narrower signature would reject subclasses
  // whose __init__ takes parameters of its own.
  static constexpr ClassInfo info{"Base", "Base(*args, **kwargs)", "", ModulePath::None,
                                  SUBCLASSABLE | INSTANCE_DICT};
  struct Record {
    Owned tag;
  };
  static Result<Record> make(const Args&) { return Record{Owned::borrow(Py_None)}; }
  static PyGetSetDef* getset() {
    static PyGetSetDef defs[] = {field<BaseClass, &Record::tag, kind::OptObject, Writable>("tag"), {}};
    return defs;
  }
  static void slots(std::vector<PyType_Slot>& s) {
    s.push_back(slot(Py_tp_new, &constructor<BaseClass, &make>));
  }
};

// Frozen: no borrow flag at all.
struct FrozenClass {
  // No tp_new slot is given here; make_frozen below creates the instances. The text field has no
  // setter either, in keeping with a record that carries no borrow flag.
  static constexpr ClassInfo info{"Frozen", "", "", ModulePath::None, FROZEN};
  struct Record {
    std::string text;
  };
  static PyGetSetDef* getset() {
    static PyGetSetDef defs[] = {field<FrozenClass, &Record::text, kind::Str>("text"), {}};
    return defs;
  }
};

struct ColorClass : SimpleEnum<ColorClass> {
  static constexpr ClassInfo info{"Color", "", "", ModulePath::None};
  // The numbers leave gaps, so a member's value is not its position: Green is at index 1 with
  // value 2, and 3 belongs to no member.
  static constexpr EnumMember members[] = {{"Red", 1, "RED"}, {"Green", 2, "GREEN"}, {"Blue", 4, "BLUE"}};
};

struct HolderClass {
  static constexpr ClassInfo info{"Holder", "Holder(color)", "", ModulePath::None};
  struct Record {
    // The record keeps only the member's number; the field's kind turns it into a Color on reading
    // and back on assignment. The initial 1 is Red.
    std::uint8_t color = 1;
  };
  static Result<Record> make(const Args& a) {
    // Accepts a Color member and yields its number, so a Holder made with Blue stores 4.
    auto c = a.as<MemberOf<ColorClass>>(0);
    if (!c) return err();
    return Record{*c};
  }
  static PyGetSetDef* getset() {
    static PyGetSetDef defs[] = {field<HolderClass, &Record::color, kind::Member<ColorClass>, Writable>("color"), {}};
    return defs;
  }
  static void slots(std::vector<PyType_Slot>& s) {
    s.push_back(slot(Py_tp_new, &constructor<HolderClass, &make>));
  }
};

// A base class and a native class deriving from it, like the engine's member nodes.
struct NodeClass {
  static constexpr ClassInfo info{"Node", "Node(ident)", "", ModulePath::None, SUBCLASSABLE};
  struct Record {
    Owned ident;
  };
  static Result<Record> make(const Args& a) { return Record{Owned::borrow(a[0])}; }
  // Returns a new reference, which the caller owns, so the record keeps its own. The method only
  // reads, yet it is listed as exclusive and so conflicts with other borrows of the node.
  static PyObject* touch(Record& r, PyObject*) { return r.ident.new_ref(); }
  static PyMethodDef* methods() {
    static PyMethodDef defs[] = {method<NodeClass, "touch()", &touch, Borrow::Exclusive>(), {}};
    return defs;
  }
  static PyGetSetDef* getset() {
    static PyGetSetDef defs[] = {field<NodeClass, &Record::ident, kind::Object, Writable>("ident"), {}};
    return defs;
  }
  static void slots(std::vector<PyType_Slot>& s) {
    s.push_back(slot(Py_tp_new, &constructor<NodeClass, &make>));
  }
};

struct CallNodeClass {
  static constexpr ClassInfo info{"CallNode", "CallNode(ident, extra=None)", "", ModulePath::None};
  using Base = NodeClass;
  // Holds only what this class adds; ident stays in the Node record of the same object.
  struct Record {
    Owned extra;
  };
  // Creates the object itself, because a make function could return only this class's record and
  // the base's ident must be filled too. That is why the slot uses making_constructor.
  static PyObject* construct(PyTypeObject* type, const Args& a) {
    // An omitted extra arrives as a null pointer and is stored as None.
    auto o = Class<CallNodeClass>::create_in(type, Record{Owned::borrow(a[1] ? a[1] : Py_None)});
    if (!o) return nullptr;
    // Writes the base record without a borrow: the object has not been returned yet, so no other
    // code holds it. NodeClass::make does not run on this path, so without this line ident would
    // stay unset.
    Class<NodeClass>::record(*o).ident = Owned::borrow(a[0]);
    return *o;
  }
  // Python sees this method as grab().
  static PyObject* extra_during_touch(Record& r, PyObject*) { return r.extra.new_ref(); }
  static PyMethodDef* methods() {
    static PyMethodDef defs[] = {method<CallNodeClass, "grab()", &extra_during_touch, Borrow::Exclusive>(),
                                 {}};
    return defs;
  }
  static PyGetSetDef* getset() {
    static PyGetSetDef defs[] = {field<CallNodeClass, &Record::extra, kind::Object, Writable>("extra"), {}};
    return defs;
  }
  static void slots(std::vector<PyType_Slot>& s) {
    s.push_back(slot(Py_tp_new, &making_constructor<CallNodeClass, &construct>));
  }
};

// --- functions --------------------------------------------------------------

PyObject* tuple_of(const Args& a, std::size_t n) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(n));
  if (!t) return nullptr;
  // PyTuple_SET_ITEM takes over a reference, so each argument gets a new one first. Omitted
  // arguments are null and become None: abc(1, 2) returns (1, 2, None).
  for (std::size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(a[i] ? a[i] : Py_None));
  return t;
}

// The text is both docstring and signature. The function table passes nothing else about the
// parameters, so names, defaults and markers must be right here, and tuple_of's count must agree
// with it.
constexpr char abc_doc[] = "abc(a, b, c=None)\n--\n\n";
PyObject* abc(PyObject*, const Args& a) { return tuple_of(a, 3); }

// The slash makes x positional only, while y may also be passed by name.
constexpr char posonly_doc[] = "posonly(x, /, y)\n--\n\n";
PyObject* posonly(PyObject*, const Args& a) { return tuple_of(a, 2); }

constexpr char exact_doc[] = "exact(x, y)\n--\n\n";
PyObject* exact(PyObject*, const Args& a) { return tuple_of(a, 2); }

constexpr char var_doc[] = "var(first=None, *args, **kwargs)\n--\n\n";
// The "O" format adds a reference to each object, so the tuple does not depend on the argument
// pack's lifetime.
PyObject* var(PyObject*, const Args& a) { return Py_BuildValue("(OOO)", a[0] ? a[0] : Py_None, a.extra_args, a.extra_kwargs); }

constexpr char takes_list_doc[] = "takes_list(xs)\n--\n\n";
PyObject* takes_list(PyObject*, const Args& a) {
  auto s = a.as<SequenceArg>(0);
  if (!s) return nullptr;
  return PyLong_FromSsize_t(PySequence_Size(*s));
}

// The class's own type check, as code other than an argument's uses it.
constexpr char counter_value_doc[] = "counter_value(obj)\n--\n\n";
PyObject* counter_value(PyObject*, const Args& a) {
  auto o = Class<CounterClass>::downcast(a[0]);
  if (!o) return nullptr;
  // The guard lives to the end of the function, so the shared borrow covers the read of value.
  auto g = Class<CounterClass>::try_borrow(*o);
  if (!g) return nullptr;
  return PyLong_FromLongLong((*g)->value);
}

constexpr char is_base_doc[] = "is_base(obj)\n--\n\n";
// Reports a match by returning None and a mismatch by raising, not with a bool.
PyObject* is_base(PyObject*, const Args& a) {
  auto o = Class<BaseClass>::downcast(a[0]);
  if (!o) return nullptr;
  return none();
}

constexpr char make_frozen_doc[] = "make_frozen()\n--\n\n";
PyObject* make_frozen(PyObject*) {
  auto o = Class<FrozenClass>::create(FrozenClass::Record{"ice"});
  return o ? *o : nullptr;
}

// Holds exclusive and shared borrows of a frozen object at once.
constexpr char borrow_frozen_doc[] = "borrow_frozen(obj)\n--\n\n";
PyObject* borrow_frozen(PyObject*, const Args& a) {
  // Both guards stay alive until the return. On a class with a borrow flag the second request
  // would conflict with the first; here both must succeed.
  auto x = Class<FrozenClass>::try_borrow_mut(a[0]);
  auto y = Class<FrozenClass>::try_borrow(a[0]);
  if (!x || !y) return nullptr;
  return new_str((*y)->text);
}

// Takes `n` shared borrows, then tries the exclusive one; reports both outcomes.
constexpr char shared_then_exclusive_doc[] = "shared_then_exclusive(obj, n)\n--\n\n";
template <class K>
PyObject* shared_then_exclusive_of(PyObject* o, long n) {
  // The vector keeps the shared guards alive while the exclusive borrow is tried, and releases
  // them on every return. With n = 0 there is no conflict and the exclusive borrow succeeds; with
  // n = 1 it is refused.
  std::vector<typename K::Shared> guards;
  for (long i = 0; i < n; ++i) {
    auto g = K::try_borrow(o);
    if (!g) return nullptr;
    guards.push_back(std::move(*g));
  }
  auto ex = K::try_borrow_mut(o);
  if (ex) return new_str("exclusive taken");
  // Takes the exception out of the thread state, so the refusal becomes an ordinary return value.
  // The caller owns it from here, hence the release once its text has been made.
  PyObject* exc = PyErr_GetRaisedException();
  PyObject* text = PyObject_Str(exc);
  Py_DECREF(exc);
  return text;
}
PyObject* shared_then_exclusive(PyObject*, const Args& a) {
  long n = PyLong_AsLong(a[1]);
  // The two counters are separate types with different borrow flags, so the template needs the
  // matching one. check only answers yes or no, which lets the code go on to downcast, whose
  // failure sets the exception.
  if (Class<AttachedCounterClass>::check(a[0])) return shared_then_exclusive_of<Class<AttachedCounterClass>>(a[0], n);
  auto o = Class<CounterClass>::downcast(a[0]);
  if (!o) return nullptr;
  return shared_then_exclusive_of<Class<CounterClass>>(*o, n);
}

constexpr char raise_fault_doc[] = "raise_fault()\n--\n\n";
// Relies on fault not returning, since there is no return statement after it.
PyObject* raise_fault(PyObject*) { fault("something impossible happened"); }

PyObject* color_member(PyObject*, PyObject* arg) {
  long n = PyLong_AsLong(arg);
  // -1 is also a legitimate number, so only the error indicator shows that the conversion failed.
  if (n == -1 && PyErr_Occurred()) return nullptr;
  return ColorClass::member(static_cast<std::uint8_t>(n));
}

// The empty last entry stops the loop in exec_module, which looks for a null ml_name.
PyMethodDef functions[] = {function<abc_doc, &abc>(),
                           function<posonly_doc, &posonly>(),
                           function<exact_doc, &exact>(),
                           function<var_doc, &var>(),
                           function<takes_list_doc, &takes_list>(),
                           function<counter_value_doc, &counter_value>(),
                           function<is_base_doc, &is_base>(),
                           function<borrow_frozen_doc, &borrow_frozen>(),
                           function<shared_then_exclusive_doc, &shared_then_exclusive>(),
                           function<make_frozen_doc, &make_frozen>(),
                           function<raise_fault_doc, &raise_fault>(),
                           {"color_member", &color_member, METH_O, nullptr},
                           {}};

int exec_module(PyObject* m) {
  // A C++ exception must not unwind through Python's C frames, so a Fault is turned into a Python
  // error here.
  try {
    // The chain stops at the first failure, with its exception set. Node is added before CallNode,
    // which derives from it.
    if (Class<CounterClass>::add_to_module(m) < 0 || Class<AttachedCounterClass>::add_to_module(m) < 0 ||
        Class<BoundClass>::add_to_module(m) < 0 ||
        Class<BaseClass>::add_to_module(m) < 0 || Class<FrozenClass>::add_to_module(m) < 0 ||
        Class<ColorClass>::add_to_module(m) < 0 || Class<HolderClass>::add_to_module(m) < 0 ||
        Class<NodeClass>::add_to_module(m) < 0 || Class<CallNodeClass>::add_to_module(m) < 0)
      return -1;
    for (PyMethodDef* d = functions; d->ml_name; ++d)
      if (add_function(m, d) < 0) return -1;
    return PyModule_AddObjectRef(m, "EngineFault", fault_type());
  } catch (const Fault& f) {
    set_fault_error(f);
    return -1;
  }
}

// The exec slot runs exec_module once the module object exists. The other slot tells a
// free-threaded interpreter that this module does not need the global lock, so the classes must
// guard their own records.
PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_module)}, {Py_mod_gil, Py_MOD_GIL_NOT_USED}, {0, nullptr}};
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_ombrel_bindtest", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

// Returns only the prepared definition; the types are created later, when the import runs the exec
// slot.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__ombrel_bindtest() { return PyModuleDef_Init(&module_def); }
