#pragma once
// `VMHost`: the one way the dispatch loop reaches the program's globals,
// Python objects and parallel work. The loop is the only caller. Two hosts
// implement it: `StandaloneHost` (a `Pipeline` run or a `VMFunction` called
// from Python, over a `Globals` map) and `PythonHost` (the class `VM` run
// inside a Python execution context, over the context's globals dict).
//
// Conventions of every operation:
// - Called on the thread that runs the VM, with the interpreter lock held.
// - A failure is a `VmError`; no Python exception stays pending afterwards.
//   A "RuntimeError" failure carries the Python-error display
//   ("{qualified type}: {str}", or "{type}: <exception str() failed>").
// - Names are UTF-8 text. `Value` arguments are borrowed: the host takes its
//   own count of what it keeps. A returned `Value` holds one count owned by
//   the caller, except `get_global`, which gives the stored word itself (the
//   caller counts it if it keeps it).
// - `PyObject*` arguments are borrowed; a returned `py::Owned` is a new
//   reference owned by the caller.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "engine/src/binding/py.hpp"
#include "engine/src/value/value.hpp"
#include "engine/src/vm/code/globals.hpp"
#include "engine/src/vm/code/vm_error.hpp"

namespace ombrel {

// The VM's closure scope record (parent link, captured map, patched names).
struct NativeScope;
using NativeScopeRef = std::shared_ptr<NativeScope>;

// The parent for a new closure scope, as `definition_scope` answers it. The
// alternative's index is the scope kind: 0 none, 1 the current frame's
// closure scope, 2 a Python dict of globals (Python-backed host), 3 the
// standalone `Globals`. Each holds its own reference.
using ScopeRef = std::variant<std::monostate, NativeScopeRef, py::Owned, GlobalsRef>;
enum class ScopeKind : uint8_t { None = 0, Closure = 1, Dict = 2, Globals = 3 };
inline ScopeKind scope_kind(const ScopeRef& s) { return ScopeKind(s.index()); }

template <class T>
using HostResult = std::expected<T, VmError>;

// The thirteen Python callables both hosts call, looked up once when a host
// (for the Python-backed host: a VM state) is made. The looked-up array is
// shared by every table loaded while it stays valid: a lambda broadcast makes
// a host per element, and taking thirteen counts each time showed.
struct OperatorTable {
  // 0..10 are the `call_operator` indices.
  enum Index : uint8_t {
    Add, Sub, Mul, TrueDiv, FloorDiv, Mod, Pow, Lt, Le, Gt, Ge, Iter, Contains,
  };
  static constexpr size_t SIZE = 13;
  static constexpr uint8_t OPERATOR_COUNT = 11;

  std::shared_ptr<const std::array<py::Owned, SIZE>> callables;

  // `operator.add` .. `operator.ge`, `builtins.iter`, `operator.contains`.
  static std::expected<OperatorTable, PyError> load();
  // Whether `load` would give this very table now (no module or name it
  // was looked up from has changed since). Inline: a broadcast asks per
  // element.
  bool still_loaded() const { return loaded_now && callables.get() == loaded_now; }
  // The table `load` gives while none of its sources has changed; null
  // when it would look the functions up again.
  static inline const std::array<py::Owned, SIZE>* loaded_now = nullptr;
  PyObject* at(uint8_t index) const { return (*callables)[index].get(); }
};

class Globals;

class VMHost {
 public:
  virtual ~VMHost() = default;

  // The globals the host reads and writes directly, for the loop to store
  // plain words through their hints; null when a write must go through the
  // host (a Python-backed host, or globals copied on their first write).
  Globals* plain_globals = nullptr;

  // 1. LoadGlobal, LoadScope, reads for compiled traces. None: unbound.
  virtual HostResult<std::optional<Value>> get_global(std::string_view name) = 0;
  // 2. StoreScope, MakeStruct/MakeEnum/MakeUnion (binding the type's name),
  //    write-back after a compiled trace.
  virtual HostResult<void> set_global(std::string_view name, Value value) = 0;
  //    StoreScope's form: the same store, with a hint a previous store of
  //    the same instruction left for a host that can use it.
  virtual HostResult<void> set_global_at(std::string_view name, Value value, EntryHint& hint) {
    (void)hint;
    return set_global(name, value);
  }
  // 3. PopBlock dropping names its block defined; a missing name is no
  //    error for the standalone host.
  virtual HostResult<void> delete_global(std::string_view name) = 0;
  //    The same, and `has_global`, with a hint as `set_global_at` takes.
  virtual HostResult<void> delete_global_at(std::string_view name, EntryHint& hint) {
    (void)hint;
    return delete_global(name);
  }
  virtual bool has_global_at(std::string_view name, EntryHint& hint) {
    (void)hint;
    return has_global(name);
  }
  // 4. Add .. Ge (index 0..10) when an operand has no native form; Python
  //    errors keep their kind (SystemExit, TypeError, NameError,
  //    ZeroDivisionError, IndexError, KeyError, ValueError, AttributeError).
  virtual HostResult<Value> call_operator(uint8_t index, Value left, Value right) = 0;
  // 5. The context's `_registry`; the loop never calls it.
  virtual HostResult<py::Owned> registry() = 0;
  // 6. GetIter on a Python object.
  virtual HostResult<py::Owned> get_iter(PyObject* object) = 0;
  //    Whether get_iter is the interpreter's own `iter` (not one a program
  //    put in its place), which the loop may then take itself.
  virtual bool own_iter() const { return false; }
  // 7. PushBlock, MakeStruct, MakeTrait.
  virtual bool has_global(std::string_view name) = 0;
  // 8. MakeFunction, MakeStruct, MakeTrait: kind 1 on `closure` when given,
  //    else the host's own globals (kind 3 standalone, 2 or 0 Python-backed).
  virtual ScopeRef definition_scope(const NativeScopeRef* closure) = 0;
  // 9. GetAttr; a missing attribute carries a "Did you mean" suggestion
  //    when dir() holds a close name.
  virtual HostResult<Value> get_attr(Value object, std::string_view name) = 0;
  // 10. SetAttr.
  virtual HostResult<void> set_attr(Value object, std::string_view name, Value value) = 0;
  // 11. GetItem.
  virtual HostResult<Value> get_item(Value object, Value key) = 0;
  // 12. SetItem.
  virtual HostResult<void> set_item(Value object, Value key, Value value) = 0;
  // 13. In / NotIn (the loop negates): a boolean `Value`.
  virtual HostResult<Value> contains(Value item, Value container) = 0;
  // 14. Calls of context-taking functions, NdRecursion, MakeFunction,
  //     MakeStruct, MakeTrait. An empty cell when a callee needs the context
  //     is the loop's RuntimeError "Function requires context but VM has no
  //     context available".
  virtual py::Owned& context_slot() = 0;
  // 15. Globals, and Locals at module level, after the loop filled `dict`
  //     from the VM's own globals.
  virtual HostResult<void> merge_globals_into(PyObject* dict) = 0;
  // 16. Broadcast; `operand` may be null.
  virtual HostResult<py::Owned> broadcast(PyObject* target, PyObject* op, PyObject* operand, bool is_filter) = 0;
  // 17. NdRecursion.
  virtual HostResult<py::Owned> nd_recursion(PyObject* seed, PyObject* function) = 0;
  // 18. NdMap.
  virtual HostResult<py::Owned> nd_map(PyObject* data, PyObject* function) = 0;
  // 19. Broadcast `~~`: ND recursion of every item of `target`.
  virtual HostResult<py::Owned> nd_recursion_each(PyObject* target, PyObject* function) = 0;
  // 20. Broadcast `~>`: ND map of every item of `target`.
  virtual HostResult<py::Owned> nd_map_each(PyObject* target, PyObject* function) = 0;
  // 21. LoadScope's cache of names the globals answer: the `Globals` that
  //     `get_global` reads now, or null when it reads something else.
  virtual const Globals* globals_map() { return nullptr; }
};

}  // namespace ombrel
