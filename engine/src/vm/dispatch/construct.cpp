// Construction of plain structs straight from the stack, without the
// argument list and Python call the general path makes.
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


// The id of the struct type of this VM's registry that `obj` is. The
// registry holds the objects it maps, so an address found there is never a
// freed type's.
std::optional<uint32_t> live_type_id(const VMState& vm, PyObject* obj) {
  const auto& ids = vm.structs->type_objects();
  auto it = ids.find(obj);
  if (it == ids.end() || !OmbrelStructTypeType::check(obj)) return std::nullopt;
  const StructType* t = vm.structs->type(it->second);
  if (!t || OmbrelStructTypeType::record(obj).uid != t->uid) return std::nullopt;
  return it->second;
}

// A call of a struct type this VM defined, without `init`, given its
// required fields by position and no more than it has: the arguments'
// counts become the instance's fields, defaults take counts of their own,
// as the general path below does. None, with nothing changed, for any
// other call.
std::optional<Step> construct_plain_struct(VMState& vm, Frame& f, uint32_t argc) {
  uint32_t n = f.stack.size();
  Value callee = f.stack[n - argc - 1];
  if (!callee.is(ValueTag::Object)) return std::nullopt;
  PyObject* obj = ObjectTable::instance().peek(callee.handle());  // lent by the callee's word
  if (Py_TYPE(obj) != OmbrelStructTypeType::type_object_raw()) return std::nullopt;
  uint32_t type_id = vm.last_constructed.type_id;
  const StructType* t = vm.last_constructed.object == obj ? vm.structs->type(type_id) : nullptr;
  if (!t || t->object.get() != obj || OmbrelStructTypeType::record(obj).uid != t->uid) {
    auto live = live_type_id(vm, obj);
    if (!live) return std::nullopt;
    type_id = *live;
    t = vm.structs->type(type_id);
    vm.last_constructed = {obj, type_id};
  }
  if (t->init || !t->abstract_methods.empty() || argc < t->required_end || argc > t->fields.size())
    return std::nullopt;
  Value instance = Value::struct_slot(vm.structs->alloc_instance_from(f.stack.data() + (n - argc), argc, type_id));
  f.stack.set_size(n - argc - 1);
  release(callee);
  vm.current().stack.push(instance);
  return Step::Next;
}

// A call of a struct type this VM defined: a new instance pushed as the
// call's value, then its `init` (when it has one) run on it with the result
// discarded. None when `obj` is no such type. The arguments' counts go back.
std::optional<Step> call_struct_type(VMState& vm, PyObject* obj, std::vector<Value>& args,
                                     std::span<const std::pair<std::string_view, Value>> kwargs, bool keyword) {
  auto live = live_type_id(vm, obj);
  if (!live) return std::nullopt;
  uint32_t type_id = *live;
  std::vector<Value> fields;
  if (keyword) {
    auto made = struct_fields_keyword(*vm.structs, type_id, args, kwargs);
    release_all(args);
    if (!made) return fail(vm, std::move(made.error()));
    fields = std::move(*made);
  } else {
    // The arguments' counts and storage become the instance's fields.
    if (auto ok = take_positional_fields(*vm.structs, type_id, args); !ok) {
      release_all(args);
      return fail(vm, std::move(ok.error()));
    }
    fields = std::move(args);
    args.clear();
  }
  const StructType* t = vm.structs->type(type_id);
  py::Owned init = py::Owned::borrow(t->init);
  Value instance = Value::struct_slot(vm.structs->alloc_instance(std::move(fields), type_id, false));
  vm.current().stack.push(instance);
  if (!init) return Step::Next;
  bool failed;
  auto c = vm_callee(vm, init.get(), failed);
  if (!c) return failed ? Step::Fail : Step::Next;
  retain(instance);
  std::vector<Value> init_args{instance};
  Step s = enter_code(vm, std::move(c->code), std::move(c->closure), init_args, nullptr);
  if (s == Step::Fail) return s;
  vm.current().discard_result = true;
  if (auto err = attach_super_context(vm, instance, method_owner(*t, "init"), vm.current())) {
    vm.pop_frame();
    vm.call_stack.pop_back();
    return fail(vm, std::move(*err));
  }
  return s;
}
}  // namespace ombrel
