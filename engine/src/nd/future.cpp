/*
 * Builds the Python side of the future record and its state enum. A future starts as PENDING; the
 * setters move it on, and `result` answers from the record once it is COMPLETED or FAILED, or else
 * asks the attached `py_future`. Dependencies are kept as two Python lists, which `add_dependency`
 * fills from both ends and `is_ready` reads. Several methods run Python code midway, so they hold
 * their own references to what they are using.
 */
#include "engine/src/nd/future.hpp"

#include <fmt/format.h>

#include <string_view>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"

namespace ombrel {

using py::Args;
using py::Owned;

namespace {

// Indexed by the numeric state, so the order must match the values of NdFutureState: 2 gives
// COMPLETED, and 4 or more gives "?".
constexpr std::string_view STATE_NAMES[] = {"PENDING", "RUNNING", "COMPLETED", "FAILED"};
std::string_view state_name(std::uint8_t s) { return s < 4 ? STATE_NAMES[s] : "?"; }

// --- NDState ----------------------------------------------------------------

PyObject* state_repr(const py::EnumRecord& r, PyObject*) {
  return py::new_str(fmt::format("NDState.{}", state_name(r.value)));
}

// --- NDFuture ---------------------------------------------------------------

py::Result<Owned> new_list() {
  Owned l = Owned::steal(PyList_New(0));
  if (!l) return py::err();
  return l;
}

// The state stays at its default, PENDING. A dependency list passed in is kept by reference, so
// later changes to it show here, but this future is not entered in the `dependents` of its items;
// only `add_dependency` does that.
py::Result<NDFutureRecord> make(const Args& a) {
  NDFutureRecord r;
  // None is stored as an empty task, the same as leaving the argument out.
  if (a[0] && a[0] != Py_None) r.task = Owned::borrow(a[0]);
  auto dependencies = a.opt<py::ListArg>(1);
  if (!dependencies) return py::err();
  if (*dependencies) {
    r.dependencies = Owned::borrow(**dependencies);
  } else {
    auto l = new_list();
    if (!l) return py::err();
    r.dependencies = std::move(*l);
  }
  auto d = new_list();
  if (!d) return py::err();
  r.dependents = std::move(*d);
  return r;
}

// The repr of a stored object, "?" when it cannot be had.
std::string repr_or_mark(const Owned& o) {
  if (!o) return "None";
  Owned r = Owned::steal(PyObject_Repr(o.get()));
  auto text = r ? py::to_string(r.get()) : py::Result<std::string>(py::err());
  if (!text) {
    // The error is dropped so that a stored object with a broken repr does not make the repr of
    // the future fail too.
    PyErr_Clear();
    return "?";
  }
  return *text;
}

PyObject* future_repr(const NDFutureRecord& r, PyObject*) {
  switch (NdFutureState(r.state)) {
    case NdFutureState::Completed: return py::new_str(fmt::format("NDFuture(COMPLETED, value={})", repr_or_mark(r.value)));
    case NdFutureState::Failed: return py::new_str(fmt::format("NDFuture(FAILED, exc={})", repr_or_mark(r.exception)));
    default: return py::new_str(fmt::format("NDFuture({})", state_name(r.state)));
  }
}

// The timeout is converted first, so one of a wrong type raises even when the result is already
// there. For a finished future it has no further effect.
PyObject* result(const NDFutureRecord& r, PyObject*, const Args& a) {
  auto timeout_arg = a.opt<double>(0);
  if (!timeout_arg) return nullptr;
  std::optional<double> timeout = *timeout_arg;
  switch (NdFutureState(r.state)) {
    case NdFutureState::Completed: return r.value ? r.value.new_ref() : py::none();
    case NdFutureState::Failed:
      if (!r.exception) {
        PyErr_SetString(PyExc_RuntimeError, "NDFuture failed");
        return nullptr;
      }
      // `set_exception` stores its argument unchecked, so the kind is sorted out here: an instance
      // is raised as it is, a class is raised without a value, and anything else gives a
      // TypeError.
      if (PyExceptionInstance_Check(r.exception.get()))
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(r.exception.get())), r.exception.get());
      else if (PyExceptionClass_Check(r.exception.get()))
        PyErr_SetNone(r.exception.get());
      else
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
      return nullptr;
    default: break;
  }
  // PENDING and RUNNING both arrive here. Without a `py_future` there is nothing to wait on, so
  // the call raises instead of blocking.
  if (!r.py_future) {
    PyErr_Format(PyExc_RuntimeError, "NDFuture not completed (state=%s)", std::string(state_name(r.state)).c_str());
    return nullptr;
  }
  // A negative timeout waits without a limit, as none does.
  if (timeout && *timeout >= 0) {
    Owned t = Owned::steal(PyFloat_FromDouble(*timeout));
    if (!t) return nullptr;
    return PyObject_CallMethod(r.py_future.get(), "result", "O", t.get());
  }
  return PyObject_CallMethod(r.py_future.get(), "result", nullptr);
}

// The three transitions look at nothing but their argument; the previous
// objects are released after the record holds the new ones.
PyObject* transition(NDFutureRecord& r, NdFutureState to, PyObject* value, PyObject* exc, bool keep) {
  Owned old_value, old_exc;
  r.state = std::uint8_t(to);
  // With `keep` only the state changes. Otherwise both fields are replaced together, so a new
  // result clears an old exception and the other way round.
  if (!keep) {
    old_value = std::exchange(r.value, value ? Owned::borrow(value) : Owned());
    // None stands for no exception, as it does for the properties.
    old_exc = std::exchange(r.exception, exc && exc != Py_None ? Owned::borrow(exc) : Owned());
  }
  return py::none();
}

PyObject* set_result(NDFutureRecord& r, PyObject*, const Args& a) {
  // No earlier state is refused: a future that has FAILED can still be set to COMPLETED this way.
  return transition(r, NdFutureState::Completed, a[0], nullptr, false);
}

PyObject* set_exception(NDFutureRecord& r, PyObject*, const Args& a) {
  // With None the future is FAILED but holds no exception, and `result` then raises its general
  // RuntimeError.
  return transition(r, NdFutureState::Failed, nullptr, a[0], false);
}

PyObject* set_running(NDFutureRecord& r, PyObject*) {
  return transition(r, NdFutureState::Running, nullptr, nullptr, true);
}

PyObject* is_done(const NDFutureRecord& r, PyObject*) {
  return PyBool_FromLong(r.state == std::uint8_t(NdFutureState::Completed) ||
                         r.state == std::uint8_t(NdFutureState::Failed));
}

// True only for a PENDING future whose dependencies are all COMPLETED; an empty list counts as
// ready. With states COMPLETED, FAILED the second one gives False, so a failed dependency holds
// the future back without raising.
PyObject* is_ready(const NDFutureRecord& r, PyObject*) {
  if (r.state != std::uint8_t(NdFutureState::Pending)) return Py_NewRef(Py_False);
  Owned deps = r.dependencies;
  // Indexed afresh each time: a state read may run code that changes the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(deps.get()); ++i) {
    // The list owns its items, and reading `state` may run code that removes this one, so a
    // reference is held for the length of the step.
    Owned dep = Owned::borrow(PyList_GET_ITEM(deps.get(), i));
    Owned state = Owned::steal(PyObject_GetAttrString(dep.get(), "state"));
    if (!state) return nullptr;
    auto n = NDStateClass::number_of(state.get());
    if (!n) return nullptr;
    if (*n != std::uint8_t(NdFutureState::Completed)) return Py_NewRef(Py_False);
  }
  return Py_NewRef(Py_True);
}

// Links both ways: the other object goes into this future's dependencies, and this future into the
// other's `dependents`.
PyObject* add_dependency(const NDFutureRecord& r, PyObject* self, const Args& a) {
  Owned deps = r.dependencies;
  // Membership goes by Python equality, which may run code. An object already listed ends the call
  // here, so `dependents` does not get a second entry.
  int present = PySequence_Contains(deps.get(), a[0]);
  if (present < 0) return nullptr;
  if (present) return py::none();
  if (PyList_Append(deps.get(), a[0]) < 0) return nullptr;
  Owned theirs = Owned::steal(PyObject_GetAttrString(a[0], "dependents"));
  if (!theirs) return nullptr;
  if (!PyList_Check(theirs.get())) {
    (void)py::detail::downcast_error(theirs.get(), "PyList");
    return nullptr;
  }
  if (PyList_Append(theirs.get(), self) < 0) return nullptr;
  return py::none();
}

using StateKind = py::kind::Member<NDStateClass>;

}  // namespace

void NDStateClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot<Py_tp_repr, NDStateClass, &state_repr>());
  s.push_back(py::slot<Py_tp_richcompare, NDStateClass, &NDStateClass::compare_by_value>());
  s.push_back(py::slot<Py_nb_int, NDStateClass, &NDStateClass::as_int>());
}

// The methods that change the record's own fields ask for an exclusive borrow. `add_dependency`
// only appends to the lists, and takes none while it runs Python code.
PyMethodDef* NDFutureClass::methods() {
  using B = py::Borrow;
  static PyMethodDef defs[] = {
      py::method<NDFutureClass, "is_ready()", &is_ready>("Check whether the future can run now."),
      py::method<NDFutureClass, "is_done()", &is_done>(
          "Check whether the future is finished (COMPLETED or FAILED)."),
      py::method<NDFutureClass, "result(timeout=...)", &result>(
          "Fetch the result (blocks if RUNNING in parallel mode)."),
      py::method<NDFutureClass, "set_result(value)", &set_result, B::Exclusive>(
          "Set the result and mark as COMPLETED."),
      py::method<NDFutureClass, "set_exception(exc)", &set_exception, B::Exclusive>(
          "Set the exception and mark as FAILED."),
      py::method<NDFutureClass, "set_running()", &set_running, B::Exclusive>("Mark the future as RUNNING."),
      py::method<NDFutureClass, "add_dependency(dep)", &add_dependency, B::None>("Add a dependency."),
      {}};
  return defs;
}

// `state` and `exception` are read-only and change through the setters. Writing `value` directly
// leaves the state alone, so a PENDING future given a value is still PENDING.
PyGetSetDef* NDFutureClass::getset() {
  using namespace py::kind;
  static PyGetSetDef defs[] = {
      py::field<NDFutureClass, &NDFutureRecord::state, StateKind>("state", "Current state"),
      py::field<NDFutureClass, &NDFutureRecord::value, OptObject, py::Writable>("value",
                                                                               "Computation result (if COMPLETED)"),
      py::field<NDFutureClass, &NDFutureRecord::exception, OptObject>("exception", "Raised exception (if FAILED)"),
      py::field<NDFutureClass, &NDFutureRecord::task, OptObject, py::Writable>("task", "Task to run (seed + lambda)"),
      py::field<NDFutureClass, &NDFutureRecord::py_future, OptObject, py::Writable>(
          "py_future", "concurrent.futures.Future (parallel mode)"),
      py::field<NDFutureClass, &NDFutureRecord::dependencies, Object>("dependencies", "Get dependencies list."),
      py::field<NDFutureClass, &NDFutureRecord::dependents, Object>("dependents", "Get dependents list."),
      {}};
  return defs;
}

void NDFutureClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<NDFutureClass, &make>));
  s.push_back(py::slot<Py_tp_repr, NDFutureClass, &future_repr>());
}

}  // namespace ombrel
