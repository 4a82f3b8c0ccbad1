/*
 * Runs the debugged program on a thread of its own and works out where its breakpoints stop. The
 * thread executes the code under the interpreter lock and reports the outcome as one last event
 * before it closes its sender; exceptions travel as text. For breakpoints, the code object and the
 * code nested in its constants are gathered first, then their line tables are matched against the
 * wanted lines.
 */
#include "engine/src/debug/protocol.hpp"

#include <set>
#include <unordered_set>

#include "engine/src/binding/fault.hpp"
#include "tools/src/sourcemap/source_map.hpp"

namespace ombrel::debug {

// Clears the Python error indicator on the way, so an error that is still set must be taken off
// first, as take_exception_text does. The name is the qualified type name without its module:
// ValueError("bad") gives "ValueError: bad".
std::string exception_text(PyObject* exc) {
  std::string name = "?";
  if (py::Owned q = py::Owned::steal(PyType_GetQualName(Py_TYPE(exc)))) {
    if (const char* s = PyUnicode_AsUTF8(q.get())) name = s;
  }
  PyErr_Clear();
  std::string text = "<exception str() failed>";
  if (py::Owned s = py::Owned::steal(PyObject_Str(exc))) {
    Py_ssize_t n;
    if (const char* u = PyUnicode_AsUTF8AndSize(s.get(), &n)) text.assign(u, std::size_t(n));
  }
  PyErr_Clear();
  return name + ": " + text;
}

std::string take_exception_text() {
  py::Owned exc = py::Owned::steal(PyErr_GetRaisedException());
  return exc ? exception_text(exc.get()) : std::string("SystemError: no exception set");
}

Clock::time_point deadline_after(std::chrono::nanoseconds d) {
  auto now = Clock::now();
  // Compares against the room left on the clock, because adding first could overflow.
  // wait_for_event relies on this when it passes nanoseconds::max().
  if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

namespace {

void program_thread(EventChannel::Sender events, py::Owned executor, py::Owned code) {
  // Attaching to an interpreter that is shutting down would never return.
  if (Py_IsFinalizing()) {
    // The handles are released without the interpreter: py::decref defers them.
    return;
  }
  PyGILState_STATE g = PyGILState_Ensure();
  {
    py::Owned result = py::Owned::steal(PyObject_CallMethod(executor.get(), "execute", "O", code.get()));
    if (result) events.send(Finished{std::move(result)});
    else events.send(Error{take_exception_text()});
    // Parameters outlive the function body, so without these resets the last references could be
    // dropped after the interpreter lock is released. The inner block ends `result` under the lock
    // for the same reason.
    executor = py::Owned();
    code = py::Owned();
  }
  events.close();
  PyGILState_Release(g);
}

}  // namespace

std::thread spawn_debug_thread(EventChannel::Sender events, py::Owned executor, py::Owned code) {
  try {
    return std::thread(program_thread, std::move(events), std::move(executor), std::move(code));
  } catch (const std::system_error&) {
    py::fault("failed to spawn thread");
  }
}

// The program thread needs the interpreter lock to finish, so joining while holding it would
// deadlock. A thread that is already joined is skipped, which lets the exit hook and the
// destructor both call this.
void join_released(std::thread& t) {
  if (!t.joinable()) return;
  Py_BEGIN_ALLOW_THREADS t.join();
  Py_END_ALLOW_THREADS
}

namespace {

bool collect_codes(PyObject* code, std::vector<py::Owned>& out, PyObject* code_type);

// The code objects inside one constant: a struct's or a trait's methods sit
// in tuples and lists of its description. Deeper than any description goes,
// nothing is looked for.
bool collect_nested(PyObject* c, std::vector<py::Owned>& out, PyObject* code_type, int depth) {
  // The type test comes before the depth limit: containers are opened at depths 0 to 8, and a code
  // object found at depth 9 still counts. Its own constants start again at depth 0.
  if (Py_TYPE(c) == reinterpret_cast<PyTypeObject*>(code_type)) return collect_codes(c, out, code_type);
  if (depth > 8 || !(PyTuple_Check(c) || PyList_Check(c))) return true;
  py::Owned fast = py::Owned::steal(PySequence_Fast(c, "constants"));
  if (!fast) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i)
    if (!collect_nested(PySequence_Fast_GET_ITEM(fast.get(), i), out, code_type, depth + 1)) return false;
  return true;
}

// Every code object reachable from `code` through its constants.
bool collect_codes(PyObject* code, std::vector<py::Owned>& out, PyObject* code_type) {
  out.push_back(py::Owned::borrow(code));
  py::Owned consts = py::Owned::steal(PyObject_GetAttrString(code, "constants"));
  if (!consts) {
    // A code object without readable constants has no nested code to offer.
    PyErr_Clear();
    return true;
  }
  py::Owned fast = py::Owned::steal(PySequence_Fast(consts.get(), "constants"));
  if (!fast) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i)
    if (!collect_nested(PySequence_Fast_GET_ITEM(fast.get(), i), out, code_type, 0)) return false;
  return true;
}

}  // namespace

py::Result<std::vector<std::uint32_t>> breakpoint_offsets(std::string_view source, PyObject* code,
                                                          const std::vector<std::uint32_t>& lines) {
  std::unordered_set<std::uint32_t> wanted(lines.begin(), lines.end());
  std::set<std::uint32_t> offsets;
  SourceMap map{std::string(source)};
  for (std::uint32_t line : wanted)
    if (auto off = map.line_to_offset(line); off && *off <= UINT32_MAX) offsets.insert(std::uint32_t(*off));
  std::vector<py::Owned> codes;
  if (!collect_codes(code, codes, reinterpret_cast<PyObject*>(Py_TYPE(code)))) return py::err();
  for (const py::Owned& c : codes) {
    py::Owned table = py::Owned::steal(PyObject_GetAttrString(c.get(), "line_table"));
    if (!table) return py::err();
    py::Owned fast = py::Owned::steal(PySequence_Fast(table.get(), "line_table"));
    if (!fast) return py::err();
    // Kept per code object, so a line shared by the module and a function body gets a stop in
    // both. Within one table the first entry for a line wins, in table order.
    std::unordered_set<std::uint64_t> claimed;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
      unsigned long v = PyLong_AsUnsignedLong(PySequence_Fast_GET_ITEM(fast.get(), i));
      // The error value is also a possible integer, so only PyErr_Occurred tells a failed
      // conversion apart.
      if (v == (unsigned long)-1 && PyErr_Occurred()) return py::err();
      if (v > UINT32_MAX) return py::raise(PyExc_OverflowError, "out of range integral type conversion attempted");
      std::uint64_t line = map.byte_to_line_col(v).first;
      if (line <= UINT32_MAX && wanted.contains(std::uint32_t(line)) && claimed.insert(line).second) offsets.insert(std::uint32_t(v));
    }
  }
  return std::vector<std::uint32_t>(offsets.begin(), offsets.end());
}

}  // namespace ombrel::debug
