#pragma once
// Errors, values and code objects between the virtual machine and Python.
#include <Python.h>

#include <string>
#include <string_view>

#include "engine/src/binding/py.hpp"
#include "engine/src/vm/code/code_object.hpp"
#include "engine/src/vm/code/vm_error.hpp"

namespace ombrel {

// "{qualified type name}: {str(exception)}" of the current Python error,
// which it clears.
std::string python_error_text();
// The error for the current Python exception, which it clears. A
// KeyboardInterrupt stops the run as `Interrupted`.
VmError vm_error_from_pyerr();
// The KeyError a lookup of `key` missing from an exact dict raises, made
// without the Python exception: its message is the key's repr, as Python's
// shows it.
VmError missing_key_error(PyObject* key);
// `prefix` followed by the repr of `s`, made without asking Python, when
// that repr is `s` itself in single quotes: a str of at most `longest`
// printable ASCII characters holding no quote or backslash (nothing
// escaped). Null, with no Python error set, otherwise.
PyObject* with_plain_repr(std::string_view prefix, PyObject* s, Py_ssize_t longest);
// RuntimeError carrying the current Python error's text; SystemExit and
// KeyboardInterrupt stay the exit request and the interrupt.
VmError runtime_error_from_pyerr();
// Sets the Python exception the class `VM` raises for a failed run.
void vm_error_to_pyerr(const VmError& e);
// Sets RuntimeError with the error's display text; `vm_error_from_pyerr`
// turns it back into the same error.
void raise_vm_error_as_runtime(const VmError& e);
// Gives `exc` the record by which `vm_error_from_pyerr` turns it back into
// `e` (a catchable error; other variants leave it as it is).
void attach_vm_error(PyObject* exc, const VmError& e);
// Names, on the first place it brought, what the Python error being raised
// passed through on its way (as `with_item` does), when it carries places.
void label_raised_places(std::string label);
// Creates the class of the token that carries an error's places through
// Python, and the name of the attribute that carries the error, now, as the module loads, rather than when the first failure is
// reported (for want of memory, it may be). False when it could not be.
bool make_error_places_class();

// A shared code record from a CodeObject or any object with its attributes.
py::Result<CodeRef> code_object_from_py(PyObject* object);
// Appends the (opcode, arg) pairs of a tuple to `code.bytecode`.
bool extract_bytecode(PyObject* tuple, CodeObject& code);
bool extract_constants(PyObject* tuple, CodeObject& code);

// Compact pattern dicts.
py::Result<PyObject*> pattern_to_dict(const VMPattern& p);
py::Result<PyObject*> patterns_to_list(const std::vector<VMPattern>& ps);
py::Result<VMPattern> pattern_from_dict(PyObject* o);
py::Result<std::vector<VMPattern>> patterns_from_list(PyObject* o);

}  // namespace ombrel
