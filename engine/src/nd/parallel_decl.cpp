#include "engine/src/nd/parallel_decl.hpp"

#include "engine/src/binding/args.hpp"
#include "engine/src/binding/call.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/classes/classes.hpp"
#include "engine/src/vm/host/hosts.hpp"
#include "engine/src/nd/vm_decl.hpp"

namespace ombrel {

using py::Owned;

LockedNdMemo::~LockedNdMemo() {
  for (auto& [key, value] : words) release(value);
}

std::optional<Value> LockedNdMemo::find_word(uint64_t key) {
  std::lock_guard hold(lock);
  auto it = words.find(key);
  if (it == words.end()) return std::nullopt;
  // Counted under the lock: a store may replace the entry once it is given up.
  retain(it->second);
  return it->second;
}

bool LockedNdMemo::store_word(uint64_t key, Value result) {
  if (!nd_word_result(result)) return false;
  retain(result);
  Value replaced = Value::nil();
  {
    std::lock_guard hold(lock);
    auto [it, inserted] = words.try_emplace(key, result);
    if (!inserted) replaced = std::exchange(it->second, result);
  }
  release(replaced);
  return true;
}

py::Owned LockedNdMemo::find_word_hashed(uint64_t key) {
  Owned arg = Owned::steal(Value::from_bits(key).to_py());
  if (!arg) {
    PyErr_Clear();
    return Owned();
  }
  auto hash = NdMemo::key_of(arg.get());
  if (!hash) return Owned();
  std::optional<std::pair<Owned, Owned>> entry;
  {
    std::lock_guard hold(lock);
    entry = memo.entry(*hash);
  }
  return entry ? NdMemo::result_if_same(*entry, arg.get()) : Owned();
}

void LockedNdMemo::store_word_hashed(uint64_t key, PyObject* result) {
  Owned arg = Owned::steal(Value::from_bits(key).to_py());
  std::optional<Py_hash_t> hash;
  if (arg) hash = NdMemo::key_of(arg.get());
  else PyErr_Clear();
  if (!hash) return;
  std::pair<Owned, Owned> replaced;
  {
    std::lock_guard hold(lock);
    replaced = memo.store(*hash, arg.get(), result);
  }
  words_incomplete.store(true, std::memory_order_release);
  // `replaced` goes after the lock: its finalizer may run code.
}

namespace {

// The word-table key of a Python number, boolean or None; none for
// anything else (those go by Python hash).
std::optional<uint64_t> plain_word_key(PyObject* value) {
  if (!PyLong_CheckExact(value) && !PyFloat_CheckExact(value) && !PyBool_Check(value) && value != Py_None)
    return std::nullopt;
  auto v = Value::from_py(value);
  if (!v) {
    PyErr_Clear();
    return std::nullopt;
  }
  auto key = nd_word_key(*v);
  release(*v);
  return key;
}

PyObject* decl_call(const NDParallelDeclRecord&, PyObject* self, const py::Args& a) {
  NDParallelRecurRecord r;
  {
    auto g = NDParallelDeclType::try_borrow(self);
    if (!g) return nullptr;
    r.func = (*g)->func;
    r.memoize = (*g)->memoize;
  }
  if (auto callee = vm_callee_of(r.func.get())) {
    r.code = std::move(callee->code);
    r.closure = std::move(callee->closure);
  }
  r.memo = std::make_shared<LockedNdMemo>();
  r.depth = std::make_shared<std::atomic<uint64_t>>(0);
  Owned func = r.func;
  auto handle = NDParallelRecurType::create(std::move(r));
  if (!handle) return nullptr;
  Owned h = Owned::steal(*handle);
  PyObject* result = PyObject_CallFunctionObjArgs(func.get(), a[0], h.get(), nullptr);
  // Unlike the VM's declaration this one runs on pool threads, which go on
  // to unrelated items: a refusal's flag must not outlive the recursion,
  // or a later error of another VM function there reads as too deep.
  nd_recursion_too_deep() = false;
  return result;
}

PyObject* recur_call(const NDParallelRecurRecord&, PyObject* self, const py::Args& a) {
  Owned func;
  std::shared_ptr<LockedNdMemo> memo;
  std::shared_ptr<std::atomic<uint64_t>> depth;
  bool memoize;
  {
    auto g = NDParallelRecurType::try_borrow(self);
    if (!g) return nullptr;
    func = (*g)->func;
    memo = (*g)->memo;
    depth = (*g)->depth;
    memoize = (*g)->memoize;
  }
  // The refusal comes before the memo: at the limit even a stored value is
  // refused, as for the VM's handle.
  if (depth->fetch_add(1, std::memory_order_relaxed) >= uint64_t(ND_DEPTH_LIMIT)) {
    depth->fetch_sub(1, std::memory_order_relaxed);
    nd_recursion_too_deep() = true;
    PyErr_SetString(PyExc_RecursionError, ND_DEPTH_MESSAGE);
    return nullptr;
  }
  PyObject* value = a[0];
  std::optional<uint64_t> word;
  std::optional<Py_hash_t> key;
  if (memoize) {
    word = plain_word_key(value);
    if (!word) key = NdMemo::key_of(value);
  }
  if (word) {
    // The table the VM's calls of this handle use for the same arguments.
    Owned hit;
    if (auto v = memo->find_word(*word)) {
      hit = Owned::steal(v->to_py());
      release(*v);
      if (!hit) {
        depth->fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
      }
    } else if (memo->words_incomplete.load(std::memory_order_acquire)) {
      hit = memo->find_word_hashed(*word);
    }
    if (hit) {
      depth->fetch_sub(1, std::memory_order_relaxed);
      return hit.release();
    }
  }
  if (key) {
    std::optional<std::pair<Owned, Owned>> entry;
    {
      std::lock_guard lock(memo->lock);
      entry = memo->memo.entry(*key);
    }
    // Compared outside the lock: the comparison may run code that reaches
    // this table again.
    if (entry)
      if (Owned hit = NdMemo::result_if_same(*entry, value)) {
        depth->fetch_sub(1, std::memory_order_relaxed);
        return hit.release();
      }
  }
  PyObject* result = PyObject_CallFunctionObjArgs(func.get(), value, self, nullptr);
  depth->fetch_sub(1, std::memory_order_relaxed);
  if (result && word) {
    auto v = Value::from_py(result);
    if (!v)
      PyErr_Clear();
    else if (!memo->store_word(*word, *v))
      memo->store_word_hashed(*word, result);
    if (v) release(*v);
  }
  if (result && key) {
    std::pair<Owned, Owned> replaced;
    {
      std::lock_guard lock(memo->lock);
      replaced = memo->memo.store(*key, value, result);
    }
    // `replaced` is released here, outside the lock: its finalizer may run code.
  }
  return result;
}

PyObject* decl_repr(const NDParallelDeclRecord&, PyObject*) { return py::new_str("NDParallelDecl(~~)"); }
PyObject* recur_repr(const NDParallelRecurRecord&, PyObject*) { return py::new_str("NDParallelRecur(~~)"); }

}  // namespace

py::Result<Owned> nd_parallel_decl(PyObject* func, bool memoize) {
  auto o = NDParallelDeclType::create(NDParallelDeclRecord{Owned::borrow(func), memoize});
  if (!o) return py::err();
  return Owned::steal(*o);
}

void NDParallelDeclClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot<Py_tp_repr, NDParallelDeclClass, &decl_repr>());
  // The record is read under a borrow that ends before the function runs:
  // the recursion calls back in.
  s.push_back(py::call_slot<NDParallelDeclClass, py::method_sig<NDParallelDeclClass, "__call__(seed)">,
                            &decl_call, py::Borrow::None>());
}

void NDParallelRecurClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot<Py_tp_repr, NDParallelRecurClass, &recur_repr>());
  s.push_back(py::call_slot<NDParallelRecurClass, py::method_sig<NDParallelRecurClass, "__call__(value)">,
                            &recur_call, py::Borrow::None>());
}

}  // namespace ombrel
