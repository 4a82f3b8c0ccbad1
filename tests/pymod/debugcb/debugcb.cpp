// A test-only module that drives a DebugCallback directly: the test plays
// the front end (its command sender and event receiver), and can run the
// callback's wait with short attempts.
#include <Python.h>

#include <chrono>
#include <memory>

#include "engine/src/binding/py.hpp"
#include "engine/src/debug/callback.hpp"

namespace {

using namespace ombrel::debug;
using ombrel::py::Owned;

// Lets a Python test stand at the far end of a debug callback's command and event channels. make
// creates both channels, moves one end of each into a new callback and keeps the other two here,
// inside a capsule. The test passes that capsule back to send commands, close the command channel
// or drain queued events. The capsule owns this struct, so the ends live as long as the capsule
// does. silent_wait stands apart and uses a channel of its own.
struct FrontEnd {
  CommandChannel::Sender commands;
  EventChannel::Receiver events;
};

// The capsule's name acts as a type check: another object gives null with an exception set, which
// callers pass on.
FrontEnd* front(PyObject* capsule) {
  return static_cast<FrontEnd*>(PyCapsule_GetPointer(capsule, "debugcb.FrontEnd"));
}

// make(source) -> (callback, front end)
PyObject* make(PyObject*, PyObject* source) {
  const char* text = PyUnicode_AsUTF8(source);
  if (!text) return nullptr;
  auto [commands_out, commands_in] = CommandChannel::make();
  auto [events_out, events_in] = EventChannel::make();
  Owned callback = Owned::steal(new_debug_callback(std::move(commands_in), std::move(events_out), text, "<input>"));
  if (!callback) return nullptr;
  auto* f = new FrontEnd{std::move(commands_out), std::move(events_in)};
  // The destructor uses the same name as the creation, since a different one would make the lookup
  // fail and leave the struct undeleted.
  Owned capsule = Owned::steal(PyCapsule_New(f, "debugcb.FrontEnd", [](PyObject* c) {
    delete static_cast<FrontEnd*>(PyCapsule_GetPointer(c, "debugcb.FrontEnd"));
  }));
  // Without a capsule no destructor will run, so the struct is deleted by hand.
  if (!capsule) return delete f, nullptr;
  // The tuple takes references of its own; the two Owned handles then drop theirs.
  return PyTuple_Pack(2, callback.get(), capsule.get());
}

// send(front end, code)
PyObject* send(PyObject*, PyObject* const* args, Py_ssize_t) {
  FrontEnd* f = front(args[0]);
  if (!f) return nullptr;
  return PyBool_FromLong(f->commands.send(std::uint8_t(PyLong_AsLong(args[1]))));
}

// close(front end, aborted): closes the command channel.
PyObject* close(PyObject*, PyObject* const* args, Py_ssize_t) {
  FrontEnd* f = front(args[0]);
  if (!f) return nullptr;
  f->commands.close(PyObject_IsTrue(args[1]));
  Py_RETURN_NONE;
}

// events(front end) -> the queued pause events as (line, col, start, snippet, locals, call_stack, dict)
PyObject* events(PyObject*, PyObject* capsule) {
  FrontEnd* f = front(capsule);
  if (!f) return nullptr;
  Owned list = Owned::steal(PyList_New(0));
  std::optional<DebugEvent> e;
  // A deadline of now means no waiting: queued events are taken until the first status other than
  // Value. Only Paused events are expected, as std::get throws on any other alternative.
  while (f->events.recv_until(Clock::now(), e) == RecvStatus::Value) {
    const Paused& p = std::get<Paused>(*e);
    Owned locals = Owned::steal(PyList_New(0));
    // PyList_Append adds its own reference, so the temporary Owned releases the one from
    // Py_BuildValue.
    for (const auto& [n, v] : p.locals) PyList_Append(locals.get(), Owned::steal(Py_BuildValue("(ss)", n.c_str(), v.c_str())).get());
    Owned stack = Owned::steal(PyList_New(0));
    for (const auto& [n, b] : p.call_stack) PyList_Append(stack.get(), Owned::steal(Py_BuildValue("(sI)", n.c_str(), b)).get());
    // "K" reads an unsigned long long from the variable arguments, which are not converted to the
    // format's type, hence the casts.
    PyList_Append(list.get(), Owned::steal(Py_BuildValue("(KKIsOOO)", (unsigned long long)p.line, (unsigned long long)p.col,
                                                          p.start_byte, p.snippet.c_str(), locals.get(), stack.get(),
                                                          p.locals_dict.get())).get());
    e.reset();
  }
  return list.release();
}

// silent_wait(attempts, milliseconds): the callback's wait with nobody answering.
PyObject* silent_wait(PyObject*, PyObject* const* args, Py_ssize_t) {
  // Nothing is sent through out, but it stays in scope so that the wait meets a silent sender, not
  // a missing one.
  auto [out, in] = CommandChannel::make();
  WaitOutcome w = wait_for_action(in, int(PyLong_AsLong(args[0])), std::chrono::milliseconds(PyLong_AsLong(args[1])));
  return PyLong_FromLong(w.action);
}

PyMethodDef methods[] = {
    {"make", make, METH_O, nullptr},
    {"send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&send)), METH_FASTCALL, nullptr},
    {"close", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&close)), METH_FASTCALL, nullptr},
    {"events", events, METH_O, nullptr},
    {"silent_wait", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&silent_wait)), METH_FASTCALL, nullptr},
    {}};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "_ombrel_debugcb", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__ombrel_debugcb() { return PyModule_Create(&module); }
