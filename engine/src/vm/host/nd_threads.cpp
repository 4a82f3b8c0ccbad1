#include "engine/src/vm/host/nd_threads.hpp"

#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "engine/src/vm/py_interop/convert.hpp"
#include "vm/src/value/thread_tables.hpp"

namespace ombrel {

using py::Owned;

namespace {

// Each level of a thread-mode recursion is a nested VM function call on the
// pool thread, so the pool's threads get a stack that holds the ND depth
// limit's worth of them (the default is far smaller than a main thread's).
void ensure_pool_stack() {
  static tbb::global_control stack(tbb::global_control::thread_stack_size, size_t(64) << 20);
}

// A private copy of `from` for one item, counting its values under the same
// owner tables.
GlobalsRef copy_globals(const Globals& from) {
  auto copy = std::make_shared<Globals>();
  copy->set_owner(from.owner());
  for (const auto& [name, value] : from.entries()) copy->set(name, value);
  return copy;
}

// What a pool thread had installed before an item, put back after it: the
// item's globals copy and tables must not outlive the operation there.
struct SavedThreadState {
  GlobalsRef globals = current_globals();
  ThreadTables tables = current_tables();
  int depth = nd_recursion_depth();
  bool too_deep = nd_recursion_too_deep();

  ~SavedThreadState() {
    set_current_globals(std::move(globals));
    current_tables() = tables;
    nd_recursion_depth() = depth;
    nd_recursion_too_deep() = too_deep;
  }
};

}  // namespace

HostResult<Owned> run_nd_items_on_pool(const std::vector<Owned>& items, const GlobalsRef& globals,
                                       const NdItemStep& step) {
  ensure_pool_stack();
  GlobalsRef snapshot = globals ? copy_globals(*globals) : GlobalsRef();
  const ThreadTables tables = current_tables();
  // Items count their ND recursion from the caller's depth, so an ND
  // operation nested in items is bounded as in sequential mode.
  const int depth = nd_recursion_depth();
  std::vector<std::optional<HostResult<Owned>>> slots(items.size());

  // Called with the interpreter lock held (one attach per chunk of items:
  // attaching per item made the threads queue for the lock at every item).
  auto run_item = [&](size_t i) {
    {
      SavedThreadState saved;
      // Released before `saved` puts back the previous globals, while this
      // operation's tables are still the current ones.
      GlobalsRef own = snapshot ? copy_globals(*snapshot) : GlobalsRef();
      set_current_globals(own);
      if (tables.structs) current_tables().structs = tables.structs;
      if (tables.functions) current_tables().functions = tables.functions;
      if (tables.symbols) current_tables().symbols = tables.symbols;
      if (tables.enums) current_tables().enums = tables.enums;
      nd_recursion_depth() = depth;
      nd_recursion_too_deep() = false;
      try {
        slots[i].emplace(step(items[i].get()));
      } catch (const std::exception& e) {
        slots[i].emplace(std::unexpected(VmError::with_message(VmError::Kind::RuntimeError, e.what())));
      }
      set_current_globals(nullptr);
      own.reset();
    }
  };

  Py_BEGIN_ALLOW_THREADS;
  // Isolated, so a thread that waits here inside an outer item's nested ND
  // operation takes no other outer item meanwhile.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, items.size()), [&](const tbb::blocked_range<size_t>& range) {
      PyGILState_STATE gil = PyGILState_Ensure();
      for (size_t i = range.begin(); i != range.end(); ++i) run_item(i);
      PyGILState_Release(gil);
    });
  });
  Py_END_ALLOW_THREADS;

  Owned out = Owned::steal(PyList_New(Py_ssize_t(items.size())));
  if (!out) return std::unexpected(runtime_error_from_pyerr());
  for (size_t i = 0; i < slots.size(); ++i) {
    auto& r = *slots[i];
    if (!r) return std::unexpected(std::move(r.error()));
    PyList_SET_ITEM(out.get(), Py_ssize_t(i), r->release());
  }
  return out;
}

}  // namespace ombrel
