// Broadcasts and ND work: the instructions that hand a target and an
// operation to the host's broadcast, ND recursion and ND map.
#include <Python.h>

#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/dispatch/host_objects.hpp"
#include "engine/src/vm/state/nd_port.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"

namespace ombrel {

namespace {

Step fail(VMState& vm, VmError&& e) {
  vm.fail(std::move(e));
  return Step::Fail;
}

}  // namespace

Step op_broadcast(VMState& vm, VMHost& host, uint32_t arg) {
  Frame& f = vm.current();
  if (arg & (bytecode::BROADCAST_ND_RECURSION | bytecode::BROADCAST_ND_MAP)) {
    py::Owned fn = pop_object(f);
    py::Owned target = pop_object(f);
    if (!fn || !target) return fail(vm, vm_error_from_pyerr());
    bool recursion = (arg & bytecode::BROADCAST_ND_RECURSION) != 0;
    // A scalar target gets the operation once, as with every other broadcast
    // form; this is also what a nested `.[.[~~ f]]` meets at the leaves.
    PyObject* t = target.get();
    // Structs and enum variants are scalars here, whatever slots their
    // Python classes carry.
    if ((!Py_TYPE(t)->tp_iter || is_program_object(t)) && !PySequence_Check(t))
      return push_object(vm, recursion ? host.nd_recursion(t, fn.get()) : host.nd_map(t, fn.get()));
    auto r = recursion ? host.nd_recursion_each(t, fn.get()) : host.nd_map_each(t, fn.get());
    return push_object(vm, std::move(r));
  }
  py::Owned operand;
  if (arg & bytecode::BROADCAST_HAS_OPERAND) {
    operand = pop_object(f);
    if (!operand) return fail(vm, vm_error_from_pyerr());
  }
  py::Owned op = pop_object(f);
  py::Owned target = op ? pop_object(f) : py::Owned();
  if (!op || !target) return fail(vm, vm_error_from_pyerr());
  return push_object(vm, host.broadcast(target.get(), op.get(), operand.get(), (arg & bytecode::BROADCAST_FILTER) != 0));
}

Step op_nd(VMState& vm, VMHost& host, uint8_t op, uint32_t arg) {
  Frame& f = vm.current();
  using Op = bytecode::VmOpcode;
  if (Op(op) == Op::NdEmptyTopos) {
    if (!vm.empty_topos) {
      py::Owned mod = py::Owned::steal(PyImport_ImportModule("ombrel.nd"));
      py::Owned cls = mod ? py::Owned::steal(PyObject_GetAttrString(mod.get(), "NDTopos")) : py::Owned();
      py::Owned marker = cls ? py::Owned::steal(PyObject_CallMethod(cls.get(), "instance", nullptr)) : py::Owned();
      if (!marker) return fail(vm, runtime_error_from_pyerr());
      vm.empty_topos = std::move(marker);
    }
    return push_object(vm, vm.empty_topos, true);
  }
  if (Op(op) == Op::NdMap && arg != 0) return Step::Next;  // the declaration leaves the function in place
  if (arg != 0) {
    // The declaration form of ND recursion wraps the function for later
    // calls: on the context's scheduler when there is a context, else on
    // this thread.
    py::Owned fn = pop_object(f);
    if (!fn) return fail(vm, runtime_error_from_pyerr());
    const py::Owned& context = host.context_slot();
    NdPort& nd = nd_port();
    auto decl = context ? nd.declaration(fn.get(), context.get()) : nd.vm_declaration(fn.get(), true);
    if (!decl) return fail(vm, runtime_error_from_pyerr());
    return push_object(vm, std::move(*decl), true);
  }
  py::Owned fn = pop_object(f);
  py::Owned seed = fn ? pop_object(f) : py::Owned();
  if (!fn || !seed) return fail(vm, runtime_error_from_pyerr());
  auto r = Op(op) == Op::NdRecursion ? host.nd_recursion(seed.get(), fn.get()) : host.nd_map(seed.get(), fn.get());
  return push_object(vm, std::move(r), true);
}

}  // namespace ombrel
