#pragma once
// The two hosts: `StandaloneHost` over a `Globals` map (pipeline runs and
// VMFunction calls) and `PythonHost` over a Python context's globals dict
// (runs of the class `VM`).
#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "engine/src/vm/code/code_object.hpp"
#include "engine/src/vm/code/host.hpp"
#include "engine/src/vm/state/nd_port.hpp"
#include "vm/src/value/string_hash.hpp"

namespace ombrel {

// Shared by both hosts: the Python operations on converted values.
class HostBase : public VMHost {
 public:
  explicit HostBase(OperatorTable operators) : operators_(std::move(operators)) {}

  HostResult<Value> call_operator(uint8_t index, Value left, Value right) override;
  HostResult<py::Owned> get_iter(PyObject* object) override;
  bool own_iter() const override;
  HostResult<Value> get_attr(Value object, std::string_view name) override;
  HostResult<void> set_attr(Value object, std::string_view name, Value value) override;
  HostResult<Value> get_item(Value object, Value key) override;
  HostResult<void> set_item(Value object, Value key, Value value) override;
  HostResult<Value> contains(Value item, Value container) override;
  py::Owned& context_slot() override { return context_; }
  // Item by item on this thread, in item order: sequential mode, and every
  // mode of a host without a thread pool.
  HostResult<py::Owned> nd_recursion_each(PyObject* target, PyObject* function) override;
  HostResult<py::Owned> nd_map_each(PyObject* target, PyObject* function) override;

 protected:
  OperatorTable operators_;
  py::Owned context_;
};

// Whether this thread's current globals are a snapshot the items of an ND
// operation share: a standalone host over them copies them before its
// first write, and the copy becomes the thread's current globals.
bool& globals_are_shared_snapshot();
// A private copy of `from`, counting its values under the same owner tables.
GlobalsRef copy_globals(const Globals& from);

class StandaloneHost final : public HostBase {
 public:
  StandaloneHost(GlobalsRef globals, OperatorTable operators, py::Owned context);

  const GlobalsRef& globals() const { return globals_; }
  bool nd_memoize = true;
  uint8_t nd_mode = 0;  // 0 sequential, 1 thread, 2 process
  long long nd_workers = 0;  // worker processes of process mode; 0: one per processor

  HostResult<std::optional<Value>> get_global(std::string_view name) override;
  HostResult<void> set_global(std::string_view name, Value value) override;
  HostResult<void> set_global_at(std::string_view name, Value value, EntryHint& hint) override;
  HostResult<void> delete_global(std::string_view name) override;
  HostResult<void> delete_global_at(std::string_view name, EntryHint& hint) override;
  HostResult<py::Owned> registry() override;
  bool has_global(std::string_view name) override;
  bool has_global_at(std::string_view name, EntryHint& hint) override;
  ScopeRef definition_scope(const NativeScopeRef* closure) override;
  HostResult<void> merge_globals_into(PyObject* dict) override;
  HostResult<py::Owned> broadcast(PyObject* target, PyObject* op, PyObject* operand, bool is_filter) override;
  HostResult<py::Owned> nd_recursion(PyObject* seed, PyObject* function) override;
  HostResult<py::Owned> nd_map(PyObject* data, PyObject* function) override;
  HostResult<py::Owned> nd_recursion_each(PyObject* target, PyObject* function) override;
  HostResult<py::Owned> nd_map_each(PyObject* target, PyObject* function) override;
  const Globals* globals_map() override {
    if (follows_current_) [[unlikely]]
      sync_globals();
    return globals_.get();
  }

 private:
  // Process mode over the items of `target`; `here` is the thread mode's
  // step, for what cannot cross to another process.
  HostResult<py::Owned> nd_each_in_processes(PyObject* target, PyObject* function, bool recursion,
                                             const std::function<HostResult<py::Owned>(PyObject*)>& here);
  // Over a shared snapshot: follow the thread's current globals (another
  // host of the item may have copied them), and copy them before a write.
  void sync_globals();
  void own_globals();

  GlobalsRef globals_;
  bool follows_current_ = false;
  WorkerPoolSlot worker_pool_;
};

class PythonHost final : public HostBase {
 public:
  PythonHost(OperatorTable operators, PyObject* globals, PyObject* context);

  HostResult<std::optional<Value>> get_global(std::string_view name) override;
  HostResult<void> set_global(std::string_view name, Value value) override;
  HostResult<void> delete_global(std::string_view name) override;
  HostResult<py::Owned> registry() override;
  bool has_global(std::string_view name) override;
  ScopeRef definition_scope(const NativeScopeRef* closure) override;
  HostResult<void> merge_globals_into(PyObject* dict) override;
  HostResult<py::Owned> broadcast(PyObject* target, PyObject* op, PyObject* operand, bool is_filter) override;
  HostResult<py::Owned> nd_recursion(PyObject* seed, PyObject* function) override;
  HostResult<py::Owned> nd_map(PyObject* data, PyObject* function) override;

 private:
  py::Owned globals_;  // a dict, or empty
  // The word `get_global` last gave for each name, with the object it was
  // made from: the host holds the word's count (callers count what they
  // keep), and a name read again while bound to the same object gives the
  // same word.
  std::unordered_map<std::string, std::pair<py::Owned, HeldValue>, StringHash, std::equal_to<>> loaded_;
};

// "{} expects a function with {} parameters{}, got {}" when the function's
// parameter count is known and differs.
HostResult<void> check_nd_function_arity(PyObject* function, size_t expected, std::string_view op);

// The hosts, for the VM's run paths.
//
// `VMState::run`: the Python-backed host over the VM state's cached
// operator callables, the context's `globals` when it is a dict (else null)
// and the context (null without `set_context`).
std::unique_ptr<VMHost> make_python_host(const OperatorTable& operators, PyObject* globals, PyObject* context);
// `VMFunction::call` and the pipeline: a standalone host over `globals`;
// fails only when the operator callables cannot be loaded.
HostResult<std::unique_ptr<VMHost>> make_standalone_host(GlobalsRef globals);

// The thread's ND recursion depth, shared by both hosts and the ND recursion
// objects; at `ND_DEPTH_LIMIT` a further level fails with "maximum ND
// recursion depth exceeded" and sets the thread's too-deep flag.
inline constexpr int ND_DEPTH_LIMIT = 200;
int& nd_recursion_depth();
bool& nd_recursion_too_deep();

}  // namespace ombrel
