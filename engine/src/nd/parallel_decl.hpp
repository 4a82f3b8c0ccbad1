// ND recursion on the threads of the ND pool: a declaration (`NDParallelDecl`)
// any thread may call, and the recur handle each of its calls starts
// (`NDParallelRecur`), whose memo table sits behind a lock and whose depth
// counter is atomic, so the handle may be shared between threads.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "engine/src/binding/class.hpp"
#include "engine/src/vm/code/code_object.hpp"
#include "engine/src/vm/code/host.hpp"
#include "engine/src/nd/memo.hpp"

namespace ombrel {

struct NDParallelDeclRecord {
  py::Owned func;
  bool memoize = true;
};

// The memo of one thread-pool recursion. Arguments that are plain words
// (`nd_word_key`) have a table of their own, read and written under `lock`
// alone, so that VM code running without the interpreter lock looks results
// up and stores them without taking it; other arguments go by Python hash.
struct LockedNdMemo {
  std::mutex lock;
  NdMemo memo;
  std::unordered_map<uint64_t, Value> words;  // each value holds a count
  // A plain-word argument whose result the word table cannot keep
  // (`nd_word_result`) went to `memo` instead, so a miss in `words` must
  // look there too.
  std::atomic<bool> words_incomplete{false};

  LockedNdMemo() = default;
  LockedNdMemo(const LockedNdMemo&) = delete;
  ~LockedNdMemo();

  // The result stored for word key `key`, with a count of its own, or none.
  std::optional<Value> find_word(uint64_t key);
  // Stores `result` (its count stays the caller's) when the table may keep
  // it; false when not.
  bool store_word(uint64_t key, Value result);
  // With the interpreter lock held: the result of `key` found in, or
  // stored into, the Python-hash table, for results of other kinds.
  py::Owned find_word_hashed(uint64_t key);
  void store_word_hashed(uint64_t key, PyObject* result);
};

struct NDParallelRecurRecord {
  py::Owned func;
  // The lambda's code and captured variables when `func` is a VMFunction:
  // the VM then runs its calls of the handle as frames.
  CodeRef code;
  NativeScopeRef closure;
  std::shared_ptr<LockedNdMemo> memo;
  std::shared_ptr<std::atomic<uint64_t>> depth;
  bool memoize = true;
};

struct NDParallelDeclClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::NDParallelDecl);
  using Record = NDParallelDeclRecord;
  static void slots(std::vector<PyType_Slot>& s);
};
using NDParallelDeclType = py::Class<NDParallelDeclClass>;

struct NDParallelRecurClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::NDParallelRecur);
  using Record = NDParallelRecurRecord;
  static void slots(std::vector<PyType_Slot>& s);
};
using NDParallelRecurType = py::Class<NDParallelRecurClass>;

// A declaration of `func` for a pool thread; each call with a seed starts a
// recursion with its own locked memo table and depth counter.
py::Result<py::Owned> nd_parallel_decl(PyObject* func, bool memoize);

}  // namespace ombrel
