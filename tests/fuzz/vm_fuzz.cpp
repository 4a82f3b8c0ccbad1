// libFuzzer target: decodes its bytes into a code object (instructions,
// constants, defaults, match patterns, slot map) built through the Python
// `CodeObject` class, as untrusted bytecode arrives, and runs it on a VM with
// a Python-backed host. Nothing may crash, abort or trip a sanitizer; a run
// may end in any error. The VM needs CPython (its host, its conversions and
// its operator fallbacks), so the target embeds the interpreter with the
// engine module built in.
//
//   cmake -S . -B build/fuzz -DOMBREL_FUZZ=ON -DOMBREL_SANITIZE=address,undefined \
//         -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
//         -DCMAKE_CXX_FLAGS="-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined \
//                            -D_GLIBCXX_ASSERTIONS -D_GLIBCXX_SANITIZE_VECTOR"
//   cmake --build build/fuzz --target vm_fuzz
//   ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=512 \
//     build/fuzz/tests/vm_fuzz -max_total_time=600 -rss_limit_mb=2560 -malloc_limit_mb=600 \
//     -timeout=2 CORPUS_DIR tests/fuzz/vm_seeds
//
// (The two library switches make every std::vector index checked and let
// the address sanitizer see reads past a vector's size within its capacity,
// where pooled frames keep their old locals.)
//
// A run ends after 65,536 instructions of its own frames (the interrupt cell
// is set before it starts, and the loop polls it that often); a watchdog
// raises KeyboardInterrupt in runs that still go on after 25 ms (nested VM
// runs). Code whose `finally` blocks jump back into themselves swallows
// both, as a loop with `finally: continue` does in Python (the compiler
// makes that shape from source too, so the verifier lets it through): such
// inputs end as timeouts, not crashes. The watchdog ends them itself after
// 1.5 s, before libFuzzer's own alarm: it writes a fixed line and leaves
// with libFuzzer's timeout status (-timeout_exitcode, 70 by default), which
// the parent of a -fork run counts as a timeout. It is a plain thread doing
// only write and _exit, so nothing it does can wait on a lock that the
// stopped run holds (libFuzzer's alarm handler prints a stack, allocating
// inside a signal handler, and hangs when the run held the allocator's lock). VMFUZZ_LEAKS=1 also traps when a second run of an
// input leaves more live ObjectTable slots than it found; VMFUZZ_SHOW=1
// prints the disassembly and the run's result.
#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "engine/src/value/object_table.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "engine/src/vm/host/hosts.hpp"

extern "C" PyObject* PyInit__engine();

#if defined(__clang__) && __clang_major__ < 17
// clang 16 leaves these calls of the engine's target_clones kernels
// unresolved (it emits no copy of the inline constructors they use).
template std::optional<long>::optional(std::nullopt_t) noexcept;
template std::optional<long>::optional(long&&) noexcept;
template std::optional<long>::optional(int&&) noexcept;
#endif

namespace {

using ombrel::py::Owned;

// Names the code may look up or call: harmless builtins, attribute and
// method names of common values, and names bound nowhere. Nothing that
// reads input, opens files, imports or evaluates text.
constexpr const char* NAMES[] = {
    "x",        "y",     "len",    "range", "str",     "int",       "list",       "abs",
    "min",      "max",   "sorted", "tuple", "dict",    "set",       "isinstance", "Exception",
    "ValueError", "KeyError", "IndexError", "TypeError", "enumerate", "zip", "map", "bool",
    "float",    "repr",  "iter",   "next",  "type",    "append",    "upper",      "keys",
    "items",    "pop",   "insert", "split", "join",    "real",      "count",      "get",
    "nope",     "v0",    "v1",     "P",     "E",       "sum",       "reversed",   "filter",
};
constexpr size_t NAME_COUNT = sizeof(NAMES) / sizeof(NAMES[0]);

struct Reader {
  const uint8_t* p;
  size_t n;
  bool more() const { return n > 0; }
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  uint64_t le(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(byte()) << (8 * i);
    return v;
  }
};

PyObject* g_code_type = nullptr;
PyObject* g_globals = nullptr;  // the names a run starts with; each run gets a copy
std::atomic<std::chrono::steady_clock::time_point::rep> g_run_started{0};
std::atomic<bool> g_running{false};

int g_timeout_exit_code = 70;

void watchdog() {
  using namespace std::chrono;
  static constexpr char line[] = "vm_fuzz: the run swallowed every interrupt for 1.5 s; ending it as a timeout\n";
  for (;;) {
    std::this_thread::sleep_for(milliseconds(5));
    if (!g_running.load()) continue;
    auto started = steady_clock::time_point(steady_clock::duration(g_run_started.load()));
    auto ran = steady_clock::now() - started;
    if (ran > milliseconds(1500)) {
      ssize_t ignored = ::write(2, line, sizeof line - 1);
      (void)ignored;
      ::_exit(g_timeout_exit_code);
    }
    if (ran > milliseconds(25)) PyErr_SetInterrupt();
  }
}

void init_python() {
  PyImport_AppendInittab("ombrel._engine", &PyInit__engine);
  Py_InitializeEx(0);
  const char* setup =
      "import sys, builtins, operator, io, signal\n"
      "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
      "sys.path.insert(0, " OMBREL_PYTHON_DIR_LITERAL ")\n"
      "from ombrel import _engine\n"
      "import ombrel.nd, ombrel.exc, ombrel.suggest, ombrel.nodes  # before the builtins below go\n"
      "sys.stdout = io.StringIO(); sys.stderr = io.StringIO()\n"
      "def _refused(*a, **k):\n"
      "    raise RuntimeError('refused in the fuzzer')\n"
      "for _n in ('open', 'exec', 'eval', 'compile', 'input', 'breakpoint', 'exit', 'quit', 'help', 'print'):\n"
      "    setattr(builtins, _n, _refused)\n"
      "fuzz_globals = {n: getattr(builtins, n) for n in (\n"
      "    'len', 'range', 'str', 'int', 'list', 'abs', 'min', 'max', 'sorted', 'tuple', 'dict', 'set',\n"
      "    'isinstance', 'Exception', 'ValueError', 'KeyError', 'IndexError', 'TypeError', 'enumerate',\n"
      "    'zip', 'map', 'bool', 'float', 'repr', 'iter', 'next', 'type', 'sum', 'reversed', 'filter')}\n"
      "fuzz_globals.update(x=1, y='text')\n";
  if (PyRun_SimpleString(setup) != 0) std::abort();
  // The disassembly is written to the process's standard output.
  if (!std::getenv("VMFUZZ_SHOW") && !std::freopen("/dev/null", "w", stdout)) std::abort();
  Owned mod = Owned::steal(PyImport_ImportModule("ombrel._engine"));
  if (!mod) std::abort();
  g_code_type = PyObject_GetAttrString(mod.get(), "CodeObject");
  Owned main = Owned::steal(PyImport_ImportModule("__main__"));
  g_globals = main ? PyObject_GetAttrString(main.get(), "fuzz_globals") : nullptr;
  if (!g_code_type || !g_globals) std::abort();
  std::thread(watchdog).detach();
}

PyObject* build_code(Reader& r, Owned& args_out, int depth);

PyObject* read_constant(Reader& r, int depth);

// A name from the pool.
PyObject* pool_name(Reader& r) { return PyUnicode_FromString(NAMES[r.byte() % NAME_COUNT]); }

// Up to `max` items from `make`.
template <class F>
PyObject* tuple_of(Reader& r, int max, F make) {
  Owned t = Owned::steal(PyTuple_New(r.byte() % (max + 1)));
  if (!t) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t.get()); ++i) {
    PyObject* item = make();
    if (!item) return nullptr;
    PyTuple_SET_ITEM(t.get(), i, item);
  }
  return t.release();
}

// The constant of MakeStruct, MakeTrait, MakeEnum or MakeUnion, in the shape
// each expects (with counts and flags from the input). Items are read in
// order, one statement each.
PyObject* read_type_spec(Reader& r) {
  auto field = [&] {
    PyObject* name = pool_name(r);
    return Py_BuildValue("(NN)", name, PyBool_FromLong(r.byte() & 1));
  };
  auto names = [&] { return tuple_of(r, 3, [&] { return pool_name(r); }); };
  auto variant = [&] {
    PyObject* name = pool_name(r);
    return Py_BuildValue("(NN)", name, names());
  };
  uint8_t kind = r.byte() % 4;
  PyObject* name = pool_name(r);
  switch (kind) {
    case 0: {
      PyObject* fields = tuple_of(r, 3, field);
      int count = r.byte() % 4;
      if (!(r.byte() & 1)) return Py_BuildValue("(NNi)", name, fields, count);
      PyObject* traits = names();
      return Py_BuildValue("(NNiNN)", name, fields, count, traits, names());
    }
    case 1: {
      PyObject* parents = names();
      PyObject* fields = tuple_of(r, 3, field);
      return Py_BuildValue("(NNNi)", name, parents, fields, r.byte() % 4);
    }
    case 2: return Py_BuildValue("(NN)", name, names());
    default: {
      PyObject* params = names();
      return Py_BuildValue("(NNN)", name, params, tuple_of(r, 3, variant));
    }
  }
}

// One constant: small and 64-bit integers, integers around powers of two,
// floats, short strings, None, booleans, tuples, type specs and (two levels
// deep) code objects for MakeFunction.
PyObject* read_constant(Reader& r, int depth) {
  switch (r.byte() % 11) {
    case 9:
      if (depth < 3) return tuple_of(r, 4, [&] { return read_constant(r, depth + 1); });
      Py_RETURN_NONE;
    case 10: return read_type_spec(r);
    case 0: return PyLong_FromLong(int8_t(r.byte()));
    case 1: return PyLong_FromLongLong(int64_t(r.le(8)));
    case 2: {
      // 2 ** k + d for k up to 200, d small, either sign
      uint8_t k = r.byte() % 201, d = r.byte();
      Owned one = Owned::steal(PyLong_FromLong(1));
      Owned shift = Owned::steal(PyLong_FromLong(k));
      Owned p = Owned::steal(PyNumber_Lshift(one.get(), shift.get()));
      Owned delta = Owned::steal(PyLong_FromLong(int8_t(d)));
      Owned sum = Owned::steal(PyNumber_Add(p.get(), delta.get()));
      if (!sum || !(d & 1)) return sum.release();
      return PyNumber_Negative(sum.get());
    }
    case 3: {
      uint64_t bits = r.le(8);
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return PyFloat_FromDouble(d);
    }
    case 4: {
      size_t len = r.byte() % 12;
      std::string s;
      for (size_t i = 0; i < len; ++i) s.push_back(char(r.byte() & 0x7f));
      return PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size()));
    }
    case 5: return PyFloat_FromDouble(double(int8_t(r.byte())) / 4);
    case 6: return PyBool_FromLong(r.byte() & 1);
    case 7: Py_RETURN_NONE;
    default:
      if (depth < 2) {
        Owned unused;
        return build_code(r, unused, depth + 1);
      }
      Py_RETURN_NONE;
  }
}

// A compact pattern dict; slots come from the input unchecked.
PyObject* read_pattern(Reader& r, PyObject* consts, int depth) {
  Owned d = Owned::steal(PyDict_New());
  if (!d) return nullptr;
  auto put = [&](const char* key, PyObject* owned) {
    Owned v = Owned::steal(owned);
    return v && PyDict_SetItemString(d.get(), key, v.get()) == 0;
  };
  uint8_t kind = r.byte() % 7;
  if (depth > 3 && (kind == 3 || kind == 4)) kind = 2;
  static constexpr const char* TAGS[] = {"w", "l", "v", "o", "tp", "s", "e"};
  if (!put("t", PyUnicode_FromString(TAGS[kind]))) return nullptr;
  switch (kind) {
    case 1: {
      Py_ssize_t n = PyTuple_GET_SIZE(consts);
      PyObject* v = n ? PyTuple_GET_ITEM(consts, r.byte() % n) : Py_None;
      if (!put("v", Py_NewRef(v))) return nullptr;
      break;
    }
    case 2:
      if (!put("s", PyLong_FromLong(r.byte() % 12))) return nullptr;
      break;
    case 3:
    case 4: {
      Owned list = Owned::steal(PyList_New(0));
      if (!list) return nullptr;
      for (int i = 0, n = r.byte() % 4; i < n; ++i) {
        Owned sub = Owned::steal(read_pattern(r, consts, depth + 1));
        if (!sub) return nullptr;
        if (kind == 4) {
          bool star = r.byte() % 4 == 0;
          Owned el = Owned::steal(star ? Py_BuildValue("{s:s,s:i}", "k", "s", "s", r.byte() % 12)
                                       : Py_BuildValue("{s:s,s:O}", "k", "p", "p", sub.get()));
          if (!el || PyList_Append(list.get(), el.get()) < 0) return nullptr;
        } else if (PyList_Append(list.get(), sub.get()) < 0) {
          return nullptr;
        }
      }
      if (!put(kind == 4 ? "e" : "p", list.release())) return nullptr;
      break;
    }
    case 5: {
      if (!put("n", PyUnicode_FromString(NAMES[r.byte() % NAME_COUNT]))) return nullptr;
      if (!put("vt", r.byte() & 1 ? PyUnicode_FromString("V") : Py_NewRef(Py_None))) return nullptr;
      Owned list = Owned::steal(PyList_New(0));
      if (!list) return nullptr;
      for (int i = 0, n = r.byte() % 3; i < n; ++i) {
        Owned t = Owned::steal(Py_BuildValue("(si)", NAMES[r.byte() % NAME_COUNT], r.byte() % 12));
        if (!t || PyList_Append(list.get(), t.get()) < 0) return nullptr;
      }
      if (!put("f", list.release())) return nullptr;
      break;
    }
    case 6:
      if (!put("en", PyUnicode_FromString(NAMES[r.byte() % NAME_COUNT])) ||
          !put("vn", PyUnicode_FromString(NAMES[r.byte() % NAME_COUNT])))
        return nullptr;
      break;
    default: break;
  }
  return d.release();
}

// An instruction's argument: mostly small, sometimes a wide or packed word
// (slots in the top bytes as the range loops and method calls pack them).
uint32_t read_arg(Reader& r) {
  uint8_t b = r.byte();
  switch (b >> 6) {
    case 0:
    case 1: return b & 0x7f;
    case 2: return uint32_t(b & 0x3f) << 8 | r.byte();
    default:
      if (b & 1) return uint32_t(r.le(4));
      return uint32_t(r.byte()) << 24 | uint32_t(r.byte()) << 16 | r.byte();
  }
}

// The code object the input describes, through the Python constructor. A
// nested one takes as many instructions as its first byte says (up to 63).
PyObject* build_code(Reader& r, Owned& args_out, int depth) {
  size_t limit = depth ? r.byte() % 64 : 256;
  uint8_t head = r.byte(), counts = r.byte();
  uint64_t nlocals = head & 7;
  uint64_t nargs = (head >> 3) & 3;
  int vararg = (head & 0x20) ? int(counts >> 6) : -1;
  // The outermost code may run as a program's own code, whose stores and
  // reads of module variables take paths of their own.
  const char* name = depth == 0 && (head & 0x40) ? "<module>" : "fuzzed";
  Owned consts = Owned::steal(PyTuple_New(counts & 7));
  if (!consts) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
    PyObject* c = read_constant(r, depth);
    if (!c) return nullptr;
    PyTuple_SET_ITEM(consts.get(), i, c);
  }
  auto pick_const = [&]() -> PyObject* {
    Py_ssize_t n = PyTuple_GET_SIZE(consts.get());
    return Py_NewRef(n ? PyTuple_GET_ITEM(consts.get(), r.byte() % n) : Py_None);
  };
  uint8_t more = r.byte();
  Owned defaults = Owned::steal(PyTuple_New(more & 3));
  Owned args = Owned::steal(PyTuple_New((more >> 2) & 3));
  Owned names = Owned::steal(PyTuple_New((more >> 4) & 7));
  if (!defaults || !args || !names) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(defaults.get()); ++i) PyTuple_SET_ITEM(defaults.get(), i, pick_const());
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); ++i) PyTuple_SET_ITEM(args.get(), i, pick_const());
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.get()); ++i) {
    PyObject* s = PyUnicode_FromString(NAMES[r.byte() % NAME_COUNT]);
    if (!s) return nullptr;
    PyTuple_SET_ITEM(names.get(), i, s);
  }
  Owned varnames = Owned::steal(PyTuple_New(Py_ssize_t(nlocals)));
  Owned slotmap = Owned::steal(PyDict_New());
  if (!varnames || !slotmap) return nullptr;
  for (uint64_t i = 0; i < nlocals; ++i) {
    PyObject* s = PyUnicode_FromString(NAMES[r.byte() % NAME_COUNT]);
    if (!s) return nullptr;
    PyTuple_SET_ITEM(varnames.get(), Py_ssize_t(i), s);
    // A slot map may name slots beyond the locals.
    Owned slot = Owned::steal(PyLong_FromLong(more & 0x80 ? r.byte() % 16 : long(i)));
    if (!slot || PyDict_SetItem(slotmap.get(), s, slot.get()) < 0) return nullptr;
  }
  Owned patterns = Owned::steal(PyList_New(0));
  if (!patterns) return nullptr;
  for (int i = 0, n = r.byte() % 4; i < n; ++i) {
    Owned p = Owned::steal(read_pattern(r, consts.get(), 0));
    if (!p || PyList_Append(patterns.get(), p.get()) < 0) return nullptr;
  }
  Owned code = Owned::steal(PyList_New(0));
  if (!code) return nullptr;
  while (r.more() && size_t(PyList_GET_SIZE(code.get())) < limit) {
    uint8_t op = uint8_t(1 + r.byte() % ombrel::bytecode::OPCODE_COUNT);
    Owned ins = Owned::steal(Py_BuildValue("(iI)", int(op), unsigned(read_arg(r))));
    if (!ins || PyList_Append(code.get(), ins.get()) < 0) return nullptr;
  }
  Owned bytecode = Owned::steal(PyList_AsTuple(code.get()));
  Owned freevars = Owned::steal(PyTuple_New(0));
  if (!bytecode || !freevars) return nullptr;
  args_out = std::move(args);
  return PyObject_CallFunction(g_code_type, "OOOKOOKOsOiO", bytecode.get(), consts.get(), names.get(),
                               (unsigned long long)nlocals, varnames.get(), slotmap.get(), (unsigned long long)nargs,
                               defaults.get(), name, freevars.get(), vararg, patterns.get());
}

void run(PyObject* code_object, PyObject* py_args) {
  using namespace ombrel;
  auto code = code_object_from_py(code_object);
  if (!code) return;
  auto vm = std::make_unique<VMState>();
  vm->memory_limit = uint64_t{64} << 20;
  vm->interrupt->store(true);
  ThreadTables saved = current_tables();
  current_tables() = vm->tables();
  std::vector<Value> args;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(py_args); ++i) {
    auto v = Value::from_py(PyTuple_GET_ITEM(py_args, i));
    if (!v) std::abort();
    args.push_back(*v);
  }
  auto ops = OperatorTable::load();
  if (!ops) std::abort();
  Owned globals = Owned::steal(PyDict_Copy(g_globals));
  if (!globals) std::abort();
  auto host = make_python_host(*ops, globals.get(), nullptr);
  g_run_started.store(std::chrono::steady_clock::now().time_since_epoch().count());
  g_running.store(true);
  std::expected<Value, VmError> result;
  try {
    result = run_code(*vm, *host, std::move(*code), args.data(), args.size(), nullptr);
  } catch (const InternalFault&) {
    // The engine's fault exception at the Python boundary: reported, not a crash.
    result = std::unexpected(VmError::simple(VmError::Kind::Interrupted));
  }
  g_running.store(false);
  Owned out;
  if (result) {
    out = Owned::steal(result->to_py());
    release(*result);
  } else {
    vm_error_to_pyerr(result.error());
  }
  if (std::getenv("VMFUZZ_SHOW")) {
    // What the run gave, for reading an input's effect.
    if (PyErr_Occurred()) out = Owned::steal(PyErr_GetRaisedException());
    Owned text = Owned::steal(out ? PyObject_Repr(out.get()) : nullptr);
    std::fprintf(stderr, "-> %s\n", text ? PyUnicode_AsUTF8(text.get()) : "?");
  }
  PyErr_Clear();
  host.reset();
  vm.reset();
  current_tables() = saved;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i)
    if (std::strncmp((*argv)[i], "-timeout_exitcode=", 18) == 0) g_timeout_exit_code = std::atoi((*argv)[i] + 18);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (init_python(), true);
  (void)ready;
  static const bool check_leaks = std::getenv("VMFUZZ_LEAKS") != nullptr;
  auto once = [&] {
    Reader r{data, size};
    {
      Owned args;
      Owned code = Owned::steal(build_code(r, args, 0));
      if (code) {
        Owned text = Owned::steal(PyObject_CallMethod(code.get(), "disassemble", nullptr));
        run(code.get(), args.get());
      }
      PyErr_Clear();
    }
    // A KeyboardInterrupt the watchdog raised after the run ended.
    if (PyErr_CheckSignals() < 0) PyErr_Clear();
    if (check_leaks) PyGC_Collect();
    return ombrel::ObjectTable::instance().stats().live;
  };
  size_t live_before = ombrel::ObjectTable::instance().stats().live;
  size_t live_after = once();
  if (check_leaks && live_after > live_before) {
    // Slots that a first use caches are no leak: the second run must end
    // where it started.
    if (once() > live_after) __builtin_trap();
  }
  return 0;
}
