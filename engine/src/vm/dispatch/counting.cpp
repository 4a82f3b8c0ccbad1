#include "engine/src/vm/dispatch/counting.hpp"

#include "engine/src/value/object_table.hpp"
#include "engine/src/vm/dispatch/detach.hpp"
#include "engine/src/vm/function_table.hpp"
#include "engine/src/vm/struct_registry.hpp"
#include "vm/src/value/parameter_words.hpp"
#include "vm/src/value/thread_tables.hpp"

namespace ombrel {

// The struct registry and function table are shared by the items of an ND
// operation: their counts change only with the interpreter lock held.
void retain_counted(Value v) {
  if (v.is(ValueTag::Struct)) {
    vm_reattach();
    if (StructRegistry* r = current_tables().structs) r->incref(v.handle());
    return;
  }
  if (v.is(ValueTag::Function)) {
    if (v.is_canary() || v.bits() == NOT_PASSED) return;
    vm_reattach();
    if (FunctionTable* t = current_tables().functions) t->incref(v);
    return;
  }
  if (v.is(ValueTag::Object)) ObjectTable::instance().incref(v.handle());
  else v.incref();
}

void release_counted(Value v) {
  if (v.is(ValueTag::Struct)) {
    vm_reattach();
    if (StructRegistry* r = current_tables().structs) r->release(v.handle());
    return;
  }
  if (v.is(ValueTag::Function)) {
    if (v.is_canary() || v.bits() == NOT_PASSED) return;
    vm_reattach();
    if (FunctionTable* t = current_tables().functions) t->release(v);
    return;
  }
  if (v.is(ValueTag::Object)) ObjectTable::instance().decref(v.handle());
  else v.decref();
}

}  // namespace ombrel
