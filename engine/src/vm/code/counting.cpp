#include "engine/src/vm/code/counting.hpp"

#include "engine/src/value/object_table.hpp"
#include "engine/src/vm/code/detach.hpp"
#include "engine/src/vm/code/function_table.hpp"
#include "engine/src/vm/code/struct_registry.hpp"
#include "vm/src/value/big_int_blocks.hpp"
#include "vm/src/value/parameter_words.hpp"
#include "vm/src/value/thread_tables.hpp"

namespace ombrel {

// The struct registry and function table are shared by the items of an ND
// operation: their counts change only with the interpreter lock held.
// Struct and object handles are the common case; the rest is out of line.
namespace {
[[gnu::noinline]] void retain_rest(Value v) {
  if (!v.is(ValueTag::Function)) return v.incref();
  if (v.is_canary() || v.bits() == NOT_PASSED) return;
  vm_reattach();
  current_functions().incref(v);
}
[[gnu::noinline]] void release_rest(Value v) {
  if (v.is(ValueTag::BigInt)) return release_big_int(v.big_int());
  if (!v.is(ValueTag::Function)) return v.decref();
  if (v.is_canary() || v.bits() == NOT_PASSED) return;
  vm_reattach();
  current_functions().release(v);
}
}  // namespace

void retain_counted(Value v) {
  if (v.is(ValueTag::Struct)) {
    vm_reattach();
    if (StructRegistry* r = current_tables().structs) r->incref(v.handle());
    return;
  }
  if (v.is(ValueTag::Object)) ObjectTable::instance().incref(v.handle());
  else retain_rest(v);
}

void release_counted(Value v) {
  if (v.is(ValueTag::Struct)) {
    vm_reattach();
    if (StructRegistry* r = current_tables().structs) r->release(v.handle());
    return;
  }
  if (v.is(ValueTag::Object)) ObjectTable::instance().decref(v.handle());
  else release_rest(v);
}

}  // namespace ombrel
