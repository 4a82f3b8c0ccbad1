// _ombrel_values: test-only access to value words, the object table and
// their conversions to and from Python objects.
#include <Python.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/freeze/frozen_py.hpp"
#include "engine/src/value/engine_fault.hpp"
#include "engine/src/value/object_table.hpp"
#include "engine/src/binding/entry.hpp"
#include "engine/src/binding/py.hpp"
#include "engine/src/value/value.hpp"
#include "engine/src/vm/code/function_table.hpp"
#include "engine/src/vm/code/globals.hpp"
#include "engine/src/vm/code/struct_registry.hpp"
#include "engine/src/vm/code/vm_error.hpp"
#include "vm/src/freeze/frozen_value.hpp"
#include "tests/pymod/engine_entry.hpp"
#include "vm/src/value/thread_tables.hpp"
#include "tests/pymod/engine_ports.hpp"

namespace ombrel {
namespace {

// Runs `body`, turning internal faults into the engine's fault exception.
template <class F>
PyObject* guarded(F&& body) {
  try {
    return body();
  } catch (const InternalFault& fault) {
    raise_engine_fault(fault.what());
    return nullptr;
  }
}

// Makes the error the pending exception and returns null, so that a caller can write `return
// raise(...)` in one step.
PyObject* raise(PyError error) {
  std::move(error).restore();
  return nullptr;
}

// Converts, runs `use` on the word, and releases the word's reference.
template <class F>
PyObject* with_value(PyObject* object, F&& use) {
  // `use` gets the word only on loan: whatever it returns must hold its own reference, because the
  // word is released right after. A null from `use` passes through with its exception, and the
  // word is still released.
  return guarded([&]() -> PyObject* {
    auto value = Value::from_py(object);
    if (!value) return raise(std::move(value.error()));
    PyObject* out = use(*value);
    value->decref();
    return out;
  });
}

// Passes the length on, so text with zero characters inside is not cut short.
PyObject* str(const std::string& s) { return PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size())); }

// to_py makes its result while the word is still held, so the object survives the release that
// follows in with_value.
PyObject* roundtrip(PyObject*, PyObject* object) {
  return with_value(object, [](Value v) { return v.to_py(); });
}

// (bits, debug text, whether the word is counted) of the converted object.
PyObject* inspect(PyObject*, PyObject* object) {
  return with_value(object, [](Value v) {
    // K passes the 64 bits unsigned. N takes over the new string, while O adds a reference to True
    // or False, which are borrowed here.
    return Py_BuildValue("(KNO)", (unsigned long long)v.bits(), str(v.debug()), v.is_counted() ? Py_True : Py_False);
  });
}

// Holds the object in `count` words at once, then releases them all.
PyObject* count_cycle(PyObject*, PyObject* args) {
  PyObject* object;
  int count;
  if (!PyArg_ParseTuple(args, "Oi", &object, &count)) return nullptr;
  return with_value(object, [&](Value v) {
    // The conversion already gave one reference, so the loop starts at 1. A count of 5 adds four
    // and takes four back, and with_value drops the last. A count of 1 or less adds none.
    for (int i = 1; i < count; ++i) v.incref();
    for (int i = 1; i < count; ++i) v.decref();
    return v.to_py();
  });
}

PyObject* debug_bits(PyObject*, PyObject* arg) {
  unsigned long long bits = PyLong_AsUnsignedLongLong(arg);
  // The error value of the conversion is also a possible bit pattern, all ones, so only
  // PyErr_Occurred can tell the two apart.
  if (PyErr_Occurred()) return nullptr;
  return str(Value::from_bits(bits).debug());
}

PyObject* complex_debug(PyObject*, PyObject*) {
  Value c = Value::complex(1, 2);
  // The text is taken before the word gives up its reference, as the debug form has to read the
  // number behind it.
  std::string text = c.debug();
  c.decref();
  return str(text);
}

// to_py of an immediate word, optionally with a symbol table of `names` and
// empty struct registry and function table current.
PyObject* immediate_to_py(PyObject*, PyObject* args) {
  unsigned long long bits;
  PyObject* names = Py_None;
  if (!PyArg_ParseTuple(args, "K|O", &bits, &names)) return nullptr;
  return guarded([&]() -> PyObject* {
    // Without names the word is converted against whatever tables the thread has at the moment.
    if (names == Py_None) return Value::from_bits(bits).to_py();
    // These tables live only for this call. They are declared before `run`, so `run` is destroyed
    // first and never outlasts the tables it points to.
    SymbolTable symbols;
    EnumRegistry enums;
    StructRegistry structs;
    FunctionTable functions;
    // Names are interned in the order given, so a test can work out which symbol a word refers to.
    // PySequence_GetItem returns a new reference, which is dropped after each name.
    for (Py_ssize_t i = 0; i < PySequence_Size(names); ++i) {
      PyObject* name = PySequence_GetItem(names, i);
      symbols.intern(PyUnicode_AsUTF8(name));
      Py_DECREF(name);
    }
    // A copy of the thread's table pointers, taken before `run` makes the local tables current.
    ThreadTables saved = current_tables();
    RunTables run(ThreadTables{&symbols, &enums, &structs, &functions});
    // The object has to be made here, while the local tables are current; a symbol's name can be
    // found only through them.
    PyObject* out = Value::from_bits(bits).to_py();
    // Puts the earlier tables back before the local ones go out of scope, so the thread is not
    // left pointing at dead stack memory.
    current_tables() = saved;
    return out;
  });
}

PyObject* truthy(PyObject*, PyObject* object) {
  return with_value(object, [](Value v) -> PyObject* {
    auto truth = v.is_truthy();
    // The truth test can fail, and its error becomes the exception. The lambda returns normally in
    // that case too, so with_value still releases the word.
    if (!truth) return raise(std::move(truth.error()));
    return PyBool_FromLong(*truth);
  });
}

PyObject* identical(PyObject*, PyObject* args) {
  PyObject *a, *b;
  if (!PyArg_ParseTuple(args, "OO", &a, &b)) return nullptr;
  // The calls are nested so that both words are held at the moment of comparison. A failed
  // conversion of `b` comes back as null, and `a` is released on the way out.
  return with_value(a, [&](Value va) {
    return with_value(b, [&](Value vb) { return PyBool_FromLong(Value::identical(va, vb)); });
  });
}

PyObject* to_frozen(PyObject*, PyObject* object) {
  return with_value(object, [](Value v) {
    auto frozen = v.to_frozen();
    // A value with no frozen form gives None and not an exception, so a test can tell that case
    // from a failed conversion.
    if (!frozen) Py_RETURN_NONE;
    return str(frozen->debug());
  });
}

PyObject* through_frozen(PyObject*, PyObject* object) {
  return guarded([&]() -> PyObject* {
    // The object is first frozen straight from Python and then turned into a word, whereas
    // to_frozen starts from a word. The two functions cover the opposite directions.
    auto frozen = python_to_frozen(object);
    if (!frozen) return raise(std::move(frozen.error()));
    auto value = Value::from_frozen(*frozen);
    if (!value) return raise(std::move(value.error()));
    // Both the object and the debug text are taken while the word is held; the release comes after
    // them.
    PyObject* out = value->to_py();
    std::string text = value->debug();
    value->decref();
    return Py_BuildValue("(NN)", out, str(text));
  });
}

// A frozen dict keyed by a list, which has no Python form.
PyObject* from_unthawable_frozen(PyObject*, PyObject*) {
  // The dict has one entry, with an empty list as key and 1 as value. Python lists cannot be
  // hashed, so no Python dict can have such a key.
  FrozenValue dict{FrozenDict{{{FrozenValue{FrozenList{}}, FrozenValue{int64_t{1}}}}}};
  return guarded([&]() -> PyObject* {
    auto value = Value::from_frozen(dict);
    // The failed conversion is raised as the exception a test looks for. None comes back only if a
    // word could be made after all.
    if (!value) return raise(std::move(value.error()));
    value->decref();
    Py_RETURN_NONE;
  });
}

PyObject* table_insert(PyObject*, PyObject* object) {
  // The table takes over one reference with each insert, and the argument is only borrowed, so the
  // reference it will own is added first.
  Py_INCREF(object);
  return PyLong_FromUnsignedLong(ObjectTable::instance().insert(object));
}

// The table's method is a template argument, so each instance is a plain function with the
// signature the method table needs. incref and decref then share the parsing and the fault
// handling.
template <void (ObjectTable::*op)(uint32_t)>
PyObject* table_op(PyObject*, PyObject* arg) {
  unsigned long handle = PyLong_AsUnsignedLong(arg);
  // The number returned on error could also be a real one, so the pending exception is what
  // decides.
  if (PyErr_Occurred()) return nullptr;
  return guarded([&]() -> PyObject* {
    (ObjectTable::instance().*op)(uint32_t(handle));
    Py_RETURN_NONE;
  });
}

PyObject* table_get(PyObject*, PyObject* arg) {
  unsigned long handle = PyLong_AsUnsignedLong(arg);
  if (PyErr_Occurred()) return nullptr;
  // The lookup runs under guarded, so a fault over a handle reaches Python as the engine's fault
  // exception.
  return guarded([&] { return ObjectTable::instance().get(uint32_t(handle)); });
}

// Without an argument, the counts of this module's own copy of the table;
// with the path of the loaded `_engine`, the counts of the extension's table
// (the one every run through `_engine` fills).
PyObject* table_stats(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs == 0) {
    auto s = ObjectTable::instance().stats();
    // The three numbers are the slots, the live ones among them, and the releases queued until a
    // thread with the interpreter lock applies them.
    return Py_BuildValue("(nnn)", Py_ssize_t(s.slots), Py_ssize_t(s.live), Py_ssize_t(py::deferred_count()));
  }
  const char* path = PyUnicode_AsUTF8(args[0]);
  // The entry point fills the three numbers in the same order as the branch above, so callers can
  // treat both results alike.
  std::size_t out[3];
  if (!path || !testing::call_engine_entry(path, "ombrel_object_table_stats", out)) return nullptr;
  return Py_BuildValue("(nnn)", Py_ssize_t(out[0]), Py_ssize_t(out[1]), Py_ssize_t(out[2]));
}

PyObject* vm_error_texts(PyObject*, PyObject*) {
  using K = VmError::Kind;
  // The order of this array is the order of the returned list, so new cases change the positions a
  // test relies on. The quotes and the newline in one message show how the debug form writes
  // special characters.
  const VmError errors[] = {
      VmError::simple(K::StackUnderflow), VmError::simple(K::FrameOverflow),
      VmError::with_message(K::NameError, "x"), VmError::with_message(K::TypeError, "say \"hi\"\n"),
      VmError::with_message(K::MemoryLimitExceeded, "10 MB"),
      VmError::user(ExceptionInfo::from_type_name("MyError", "boom")), VmError::simple(K::Interrupted),
      VmError::exit(2), VmError::returning(Value::from_double(1.5)), VmError::simple(K::Break),
      VmError::simple(K::Continue),
  };
  PyObject* out = PyList_New(0);
  for (const VmError& e : errors) {
    PyObject* text = str(e.debug());
    // PyList_Append adds its own reference, so the one from `str` is dropped on the next line.
    PyList_Append(out, text);
    Py_DECREF(text);
  }
  return out;
}

PyObject* vm_error_displays(PyObject*, PyObject*) {
  using K = VmError::Kind;
  // NameError appears three times: with a bare name, with a whole sentence that starts with "name
  // ", and with that start alone. They show how the display form treats a message that may already
  // be a sentence.
  const VmError errors[] = {
      VmError::simple(K::StackUnderflow), VmError::simple(K::FrameOverflow),
      VmError::with_message(K::NameError, "x"), VmError::with_message(K::NameError, "name 'y' is odd"),
      VmError::with_message(K::NameError, "name "), VmError::with_message(K::AttributeError, "a"),
      VmError::with_message(K::TypeError, "t"), VmError::with_message(K::RuntimeError, "plain"),
      VmError::with_message(K::ValueError, "v"), VmError::with_message(K::IndexError, "i"),
      VmError::with_message(K::KeyError, "k"), VmError::with_message(K::ZeroDivisionError, "z"),
      VmError::with_message(K::MemoryLimitExceeded, "m"),
      VmError::user(ExceptionInfo::from_type_name("ValueError", "")), VmError::simple(K::Interrupted),
      VmError::exit(-1), VmError::returning(Value::from_double(1.5)), VmError::simple(K::Break),
      VmError::simple(K::Continue),
  };
  PyObject* out = PyList_New(0);
  for (const VmError& e : errors) {
    // Uses fmt, the display text, where vm_error_texts uses the debug text; the loops are
    // otherwise the same.
    PyObject* text = str(e.fmt());
    PyList_Append(out, text);
    Py_DECREF(text);
  }
  return out;
}

// Every variant of the pure model's errors as the VM error it becomes:
// (debug text, display text) pairs.
PyObject* pure_errors_as_vm(PyObject*, PyObject*) {
  using K = PureVmError::Kind;
  // As above, the position in this array is the position in the result.
  const PureVmError errors[] = {
      PureVmError::simple(K::StackUnderflow), PureVmError::simple(K::FrameOverflow),
      PureVmError::with_text(K::NameError, "x"), PureVmError::with_text(K::AttributeError, "a"),
      PureVmError::with_text(K::TypeError, "t"), PureVmError::with_text(K::RuntimeError, "r"),
      PureVmError::with_text(K::ValueError, "v"), PureVmError::with_text(K::IndexError, "i"),
      PureVmError::with_text(K::KeyError, "k"), PureVmError::user(ExceptionInfo::from_type_name("KeyError", "u")),
      PureVmError::simple(K::Interrupted), PureVmError::exit(3), PureVmError::simple(K::Return),
      PureVmError::simple(K::Break), PureVmError::simple(K::Continue), PureVmError::simple(K::HofBuiltinSignal),
  };
  PyObject* out = PyList_New(0);
  for (const PureVmError& pure : errors) {
    // Each error is converted first and both texts are read from the VM error, so a test sees the
    // outcome of the mapping and not the pure error.
    VmError e = VmError::from_pure(pure);
    PyObject* pair = Py_BuildValue("(NN)", str(e.debug()), str(e.fmt()));
    PyList_Append(out, pair);
    Py_DECREF(pair);
  }
  return out;
}

// The RuntimeError made of the exception currently raised by calling `f`.
PyObject* runtime_display_of(PyObject*, PyObject* f) {
  PyObject* r = PyObject_CallNoArgs(f);
  // If `f` does not raise, its own result is handed back unchanged.
  if (r) return r;
  // fetch takes the pending exception away from the interpreter, so the text can be returned as a
  // normal result with no error left set.
  return str(VmError::runtime_from_display(PyError::fetch()).fmt());
}

// Applies ("set", name, int) and ("del", name) steps to fresh globals and
// gives the names in their order.
PyObject* globals_steps(PyObject*, PyObject* steps) {
  // The globals are local to the call, so each list of steps starts from nothing.
  Globals g;
  Py_ssize_t n = PyList_Size(steps);
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PyList_GetItem and PyTuple_GetItem lend their references, so nothing is released in this
    // loop.
    PyObject* step = PyList_GetItem(steps, i);
    std::string op = PyUnicode_AsUTF8(PyTuple_GetItem(step, 0));
    const char* name = PyUnicode_AsUTF8(PyTuple_GetItem(step, 1));
    // Only "set" is compared; every other word deletes the name.
    if (op == "set") g.set(name, Value::from_i64(PyLong_AsLongLong(PyTuple_GetItem(step, 2))));
    else g.swap_erase(name);
  }
  PyObject* out = PyList_New(0);
  // entries() is walked in the order the globals keep, which is what the test is after. Each item
  // is a pair of name and integer, not the name alone.
  for (const auto& [name, value] : g.entries()) {
    PyObject* item = Py_BuildValue("(sL)", name.c_str(), (long long)value.as_int());
    PyList_Append(out, item);
    Py_DECREF(item);
  }
  return out;
}

// Struct handles count through the thread's registry only when it has one.
PyObject* struct_counts(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    Value loose = Value::struct_slot(3);
    loose.incref();  // no registry: nothing happens
    loose.decref();
    StructRegistry structs;
    ThreadTables saved = current_tables();
    current_tables().structs = &structs;
    StructType type;
    type.name.push_back('P');  // assigning a literal sets off a false -Wrestrict in GCC 12
    // add_type runs as an argument, so the type exists before the instance is made. The instance
    // starts with one count.
    uint32_t slot = structs.alloc_instance({Value::from_i64(int64_t{1} << 60)}, structs.add_type(std::move(type)), false);
    Value v = Value::struct_slot(slot);
    // This raises the count from 1 to 2, and the decref after it leaves it there, so the count
    // read below is 2.
    v.incref();
    v.decref();  // struct handles are not released by decref
    uint32_t count = structs.instance(slot)->count.load();
    // Two releases match the count of 2. The second one brings it to zero, and the slot then has
    // no instance.
    structs.release(slot);
    structs.release(slot);
    bool freed = structs.instance(slot) == nullptr;
    std::string dead;
    try {
      // The handle now names a freed slot, so counting it is expected to raise a fault. Its text
      // is kept for the result; if nothing is thrown, `dead` stays empty.
      v.incref();
    } catch (const InternalFault& f) {
      dead = f.what();
    }
    // The thread must get its old tables back before `structs` is destroyed at the end of this
    // block.
    current_tables() = saved;
    return Py_BuildValue("(INN)", count, PyBool_FromLong(freed), str(dead));
  });
}

// Worker threads without the interpreter lock insert, count and release
// the given objects while this thread converts objects under the lock.
PyObject* stress_table(PyObject*, PyObject* args) {
  PyObject* objects;
  int threads, rounds;
  if (!PyArg_ParseTuple(args, "O!ii", &PyList_Type, &objects, &threads, &rounds)) return nullptr;
  Py_ssize_t n = PyList_GET_SIZE(objects);
  if (n == 0) return PyErr_Format(PyExc_ValueError, "no objects");
  std::vector<PyObject*> items(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Each worker inserts each object once a round. With 2 threads and 3 rounds an object needs 6
    // references, all added here because the workers may not touch Python counts without the lock.
    items[size_t(i)] = PyList_GET_ITEM(objects, i);
    // Each insert below hands the table one reference, taken here with the lock held.
    for (int r = 0; r < threads * rounds; ++r) Py_INCREF(items[size_t(i)]);
  }
  // Set by the workers and read after they have been joined. It is atomic because several of them
  // may write it at once.
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      // An exception that left a thread's function would end the whole process, so a fault is
      // caught here and only noted.
      try {
        ObjectTable& table = ObjectTable::instance();
        std::vector<uint32_t> held;
        for (int r = 0; r < rounds; ++r)
          for (size_t i = 0; i < items.size(); ++i) {
            // Each thread starts at a different object: with 3 items, thread 1 goes 1, 2, 0. The
            // threads thus work on different objects at the same moment more often.
            uint32_t h = table.insert(items[(i + size_t(t)) % items.size()]);
            // Takes the count from 1 to 2 and back, so the handle stays alive and is released only
            // from `held`.
            table.incref(h);
            table.decref(h);
            held.push_back(h);
            if (held.size() == 8) {  // release out of order to churn the free list
              for (size_t k = held.size(); k-- > 0;) table.decref(held[k]);
              held.clear();
            }
          }
        // Releases what is left over when the total is not a multiple of 8, so every insert has
        // its matching release.
        for (uint32_t h : held) table.decref(h);
      } catch (const InternalFault&) {
        failed = true;
      }
    });
  // Meanwhile, conversions on this thread release at once.
  PyObject* result = guarded([&]() -> PyObject* {
    // This thread still holds the interpreter lock and uses the same table, so slots are taken and
    // freed from both sides at once.
    for (int r = 0; r < rounds; ++r)
      for (PyObject* item : items) {
        auto v = Value::from_py(item);
        if (!v) return raise(std::move(v.error()));
        PyObject* back = v->to_py();
        v->decref();
        Py_XDECREF(back);
      }
    Py_RETURN_NONE;
  });
  // Waiting for the workers can take long, so other Python threads may run meanwhile. All workers
  // must be joined before `items` and `failed` go out of scope.
  Py_BEGIN_ALLOW_THREADS
  for (auto& w : workers) w.join();
  Py_END_ALLOW_THREADS
  py::detail::apply_deferred();
  // An exception from this thread's own loop comes first. Only when that loop succeeded is its
  // result dropped and the workers' fault raised.
  if (failed && result) {
    Py_DECREF(result);
    raise_engine_fault("a worker thread met a fault");
    return nullptr;
  }
  return result;
}

// ---- benchmarks: nanoseconds per operation, measured here so that the
// bare CPython calls and the conversions run in the same loop shape.

template <class F>
double ns_per_op(long n, F&& body) {
  // The steady clock cannot jump when the system time is set. The loop's own cost is part of the
  // figure: 2000 ns over 1000 turns gives 2.0.
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) body(i);
  auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / double(n);
}

PyObject* bench_to_py(PyObject*, PyObject* args) {
  const char* kind;
  long n;
  if (!PyArg_ParseTuple(args, "sl", &kind, &n)) return nullptr;
  std::string k = kind;
  double t = -1;
  // The mask keeps the numbers between 0 and 65535, and the bare case uses the same ones, so the
  // two differ only in the conversion. Each turn also includes releasing the object.
  if (k == "int") t = ns_per_op(n, [](long i) { Py_DECREF(Value::small_int(i & 0xffff).to_py()); });
  else if (k == "int_bare") t = ns_per_op(n, [](long i) { Py_DECREF(PyLong_FromLongLong(i & 0xffff)); });
  else if (k == "float") t = ns_per_op(n, [](long i) { Py_DECREF(Value::from_double(double(i) + 0.5).to_py()); });
  else if (k == "float_bare") t = ns_per_op(n, [](long i) { Py_DECREF(PyFloat_FromDouble(double(i) + 0.5)); });
  else if (k == "bigint") {
    // The word is made once, outside the timing, so only to_py and the release of its result are
    // measured. The word's own reference is dropped after the loop.
    Value big = Value::from_i64(INT64_MAX);
    t = ns_per_op(n, [&](long) { Py_DECREF(big.to_py()); });
    big.decref();
  } else return PyErr_Format(PyExc_ValueError, "unknown kind %s", kind);
  return PyFloat_FromDouble(t);
}

PyObject* bench_from_py(PyObject*, PyObject* args) {
  PyObject* object;
  long n;
  int bare = 0;
  if (!PyArg_ParseTuple(args, "Ol|p", &object, &n, &bare)) return nullptr;
  double t;
  // The bare cases call just the CPython function that reads the number, chosen by type: integers
  // as long long, everything else as a double.
  if (bare && PyLong_Check(object)) t = ns_per_op(n, [&](long) { (void)PyLong_AsLongLong(object); });
  else if (bare) t = ns_per_op(n, [&](long) { (void)PyFloat_AsDouble(object); });
  else
    t = ns_per_op(n, [&](long) {
      // The timing covers the conversion together with the release of the word, so the table does
      // not fill up over the turns.
      auto v = Value::from_py(object);
      if (v) v->decref();
    });
  return PyFloat_FromDouble(t);
}

// Inserts and releases (count to zero) from `threads` threads at once,
// without the interpreter lock; returns million operations per second.
PyObject* bench_table(PyObject*, PyObject* args) {
  int threads;
  long per_thread;
  if (!PyArg_ParseTuple(args, "il", &threads, &per_thread)) return nullptr;
  PyObject* object = Py_None;  // immortal: queued releases cost nothing to drain
  // Declared out here because Py_BEGIN_ALLOW_THREADS opens a block that lasts until
  // Py_END_ALLOW_THREADS, while the value is needed after it.
  std::chrono::steady_clock::duration elapsed;
  Py_BEGIN_ALLOW_THREADS
  std::vector<std::thread> workers;
  // The clock starts before the first thread does and stops after the last join, so starting the
  // threads counts too. A large `per_thread` makes that share small.
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      ObjectTable& table = ObjectTable::instance();
      // The new handle has a single count, so the decref frees its slot at once and the table
      // stays small.
      for (long i = 0; i < per_thread; ++i) table.decref(table.insert(object));
    });
  for (auto& w : workers) w.join();
  elapsed = std::chrono::steady_clock::now() - start;
  Py_END_ALLOW_THREADS
  py::detail::apply_deferred();
  double seconds = std::chrono::duration<double>(elapsed).count();
  // The factor 2 counts the insert and the release separately. 4 threads with 1000000 turns each
  // make 8 million operations, which in 0.5 seconds gives 16.
  return PyFloat_FromDouble(double(threads) * double(per_thread) * 2 / seconds / 1e6);
}

// table_stats has the fast-call signature, so its entry is cast by way of void (*)(), which avoids
// the compiler's warning about unlike function types. METH_FASTCALL makes Python call it with the
// right arguments.
PyMethodDef methods[] = {
    {"roundtrip", roundtrip, METH_O, nullptr},
    {"inspect", inspect, METH_O, nullptr},
    {"count_cycle", count_cycle, METH_VARARGS, nullptr},
    {"debug_bits", debug_bits, METH_O, nullptr},
    {"complex_debug", complex_debug, METH_NOARGS, nullptr},
    {"immediate_to_py", immediate_to_py, METH_VARARGS, nullptr},
    {"truthy", truthy, METH_O, nullptr},
    {"identical", identical, METH_VARARGS, nullptr},
    {"to_frozen", to_frozen, METH_O, nullptr},
    {"through_frozen", through_frozen, METH_O, nullptr},
    {"from_unthawable_frozen", from_unthawable_frozen, METH_NOARGS, nullptr},
    {"table_insert", table_insert, METH_O, nullptr},
    {"table_incref", table_op<&ObjectTable::incref>, METH_O, nullptr},
    {"table_decref", table_op<&ObjectTable::decref>, METH_O, nullptr},
    {"table_get", table_get, METH_O, nullptr},
    {"table_stats", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(table_stats)), METH_FASTCALL, nullptr},
    {"vm_error_texts", vm_error_texts, METH_NOARGS, nullptr},
    {"struct_counts", struct_counts, METH_NOARGS, nullptr},
    {"vm_error_displays", vm_error_displays, METH_NOARGS, nullptr},
    {"runtime_display_of", runtime_display_of, METH_O, nullptr},
    {"pure_errors_as_vm", pure_errors_as_vm, METH_NOARGS, nullptr},
    {"globals_steps", globals_steps, METH_O, nullptr},
    {"stress_table", stress_table, METH_VARARGS, nullptr},
    {"bench_to_py", bench_to_py, METH_VARARGS, nullptr},
    {"bench_from_py", bench_from_py, METH_VARARGS, nullptr},
    {"bench_table", bench_table, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The size -1 says that the module has no state for each interpreter; the object table it works on
// is one for the whole module.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_ombrel_values", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace ombrel

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__ombrel_values() {
  // Lends the VM its Python-side classes before a function of the module can be called.
  ombrel::testing::register_vm_ports();
  return PyModule_Create(&ombrel::module_def);
}
