// Function creation and closures: a lambda becomes a function word over
// the scope it closes over.
#include <Python.h>

#include <span>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "engine/src/vm/objects/hash_lookup.hpp"
#include "engine/src/value/object_table.hpp"
#include "engine/src/value/py_int.hpp"
#include "engine/src/value/py_list.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/jit/vm_jit.hpp"
#include "engine/src/vm/state/py_classes.hpp"
#include "engine/src/vm/code/native_scope.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "engine/src/vm/objects/methods.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "engine/src/vm/objects/trait_objects.hpp"
#include "tools/src/suggest/suggest.hpp"
#include "vm/src/value/argument_text.hpp"
#include "engine/src/vm/dispatch/call_support.hpp"

namespace ombrel {

namespace {

// Whether the end of a module-level block open in the module frame `f`
// unbinds the module variable of local `slot`: the block bound it first.
bool ends_with_open_block(const VMState& vm, const Frame& f, uint32_t slot) {
  for (size_t i = 0; i < f.blocks.size(); ++i) {
    const BlockEntry& b = f.blocks.begin()[i];
    if (!b.module_level) continue;
    bool ends = false;
    if (slot >= b.slot) {
      ends = true;
      // Unless it was a module variable already when the block opened.
      for (const auto& shadows : vm.block_shadows)
        if (shadows.depth == vm.depth && shadows.block == i)
          ends = !std::binary_search(shadows.slots.begin(), shadows.slots.end(), slot);
    } else {
      b.each_unbound([&](uint32_t u) { ends |= u == slot; });
    }
    if (ends) return true;
  }
  return false;
}

}  // namespace

Step op_make_function(VMState& vm, VMHost& host, uint32_t arg) {
  Frame& f = vm.current();
  Value cv = f.stack.pop();
  py::Owned obj = py::Owned::steal(cv.to_py());
  release(cv);
  if (!obj) return fail(vm, vm_error_from_pyerr());
  CodeRef code = code_of(obj.get());
  if (!code) {
    std::string got = obj.get() == Py_None ? "'None' is not an instance of 'CodeObject'"
                                           : fmt::format("'{}' object is not an instance of 'CodeObject'",
                                                         Py_TYPE(obj.get())->tp_name);
    return fail(vm, type_error("Expected CodeObject: " + got));
  }
  NativeScope::Map captured;
  bool holds_instance = false;
  if (f.code) {
    // At module level a slot mirrors a module variable, which the closure
    // reads through its parent (and so sees later stores), unless an open
    // block unbinds the variable when it ends: the closure keeps that one,
    // as a function's closure keeps its variables. In a function a bound
    // slot is the function's own binding (a parameter, a loop or pattern
    // variable; a store to a module variable leaves the slot unbound),
    // which a module variable of the same name must not hide.
    const bool module_code = f.code->is_module_code();
    for (const auto& [name, slot] : f.code->slotmap) {
      if (slot >= f.locals.size() || f.locals[slot].is_canary()) continue;
      if (module_code && vm.has_export(name) && !ends_with_open_block(vm, f, slot)) continue;
      Value v = f.locals[slot];
      retain(v);
      captured.emplace(name, v);
      holds_instance |= v.is(ValueTag::Struct);
    }
  }
  ScopeRef parent = host.definition_scope(f.closure ? &f.closure : nullptr);
  auto scope = std::make_shared<NativeScope>(std::move(captured), std::move(parent));
  // The function may outlive the registry that holds the instance.
  if (holds_instance) vm.structs->watch(scope);
  if (f.code && !f.code->slotmap.empty()) {
    if (f.activation == 0) f.activation = ++vm.activations;
    scope->maker_state = vm.id;
    scope->maker_activation = f.activation;
    scope->maker_depth = vm.depth - 1;
  }
  py::Owned context = host.context_slot();
  bool named = arg > 0 && f.code && arg - 1 < f.code->names.size();
  Value fn = vm.functions->add({code, obj, scope, std::move(context)}, named);
  if (named) scope->bind_self(f.code->names[arg - 1], fn);
  f.stack.push(fn);
  return Step::Next;
}

Step op_patch_closure(VMState& vm, uint32_t arg) {
  Frame& f = vm.current();
  Value g = f.stack.pop();
  Value fn = f.stack.pop();
  const FunctionEntry* e = fn.is(ValueTag::Function) ? vm.functions->find(fn) : nullptr;
  if (e && g.is(ValueTag::Function) && f.code && arg < f.code->names.size() && e->closure) {
    e->closure->define(f.code->names[arg], g);
    note_own_write(vm);
    release(fn);
    return Step::Next;
  }
  release(g);
  release(fn);
  return Step::Next;
}

}  // namespace ombrel
