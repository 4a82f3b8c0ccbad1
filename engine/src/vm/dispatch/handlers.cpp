// try/except/finally, raise, break and continue, and block scopes.
#include <Python.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/py_interop/convert.hpp"

namespace ombrel {

namespace {

using Op = bytecode::VmOpcode;
using Kind = VmError::Kind;

Step fail(VMState& vm, VmError&& e) {
  vm.fail(std::move(e));
  return Step::Fail;
}

std::string str_of(PyObject* o) {
  py::Owned s = py::Owned::steal(PyObject_Str(o));
  const char* t = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
  if (!t) {
    PyErr_Clear();
    return {};
  }
  return t;
}

// The ancestry a raised struct instance of a type whose method resolution
// order is `type_mro` carries: the type's, so that a handler naming a
// parent struct catches it, followed by the ancestry of builtin exception
// parents and ending with "Exception".
std::vector<std::string> raised_ancestry(const std::vector<std::string>& type_mro) {
  std::vector<std::string> mro;
  auto add = [&](const std::string& n) {
    if (std::find(mro.begin(), mro.end(), n) == mro.end()) mro.push_back(n);
  };
  for (const std::string& n : type_mro) {
    if (auto kind = ExceptionKind::from_name(n)) {
      for (const std::string& a : exception_mro(*kind))
        if (a != "Exception") add(a);
    } else {
      add(n);
    }
  }
  add("Exception");
  return mro;
}

// The record of a raised struct instance of type `name`, whose method
// resolution order is `type_mro` (none when the type is unknown here).
ExceptionInfo struct_exception(std::string name, std::string message, const std::vector<std::string>* type_mro) {
  if (!type_mro || type_mro->empty()) return ExceptionInfo::from_type_name(std::move(name), std::move(message));
  return {std::move(name), std::move(message), raised_ancestry(*type_mro)};
}

// The name and raised_ancestry of registry type `t`, worked out once per
// type: a record parser raising the same error type in a loop builds it
// once, and each record it raises shares it. A type's order is fixed when it
// is added, and its uid is never another's.
const std::shared_ptr<const RaisedType>& raised_type_of(const StructType& t) {
  struct Kept {
    uint64_t uid = 0;
    std::shared_ptr<const RaisedType> type;
  };
  thread_local std::array<Kept, 4> kept;
  thread_local size_t next = 0;
  for (Kept& k : kept)
    if (k.uid == t.uid && t.uid) return k.type;
  Kept& k = kept[next];
  next = (next + 1) % kept.size();
  k.type = std::make_shared<const RaisedType>(RaisedType{t.name, raised_ancestry(t.mro)});
  k.uid = t.uid;
  return k.type;
}

// The message of a raised struct instance whose first field is `first`, when
// it is an exact ASCII str with no NUL, which the record can keep as it is:
// a new reference to it; null otherwise.
PyObject* kept_message(Value first) {
  if (!first.is(ValueTag::Object)) return nullptr;
  PyObject* o = ObjectTable::instance().peek(first.handle());
  if (!PyUnicode_CheckExact(o) || !PyUnicode_IS_ASCII(o) ||
      std::memchr(PyUnicode_DATA(o), 0, size_t(PyUnicode_GET_LENGTH(o))))
    return nullptr;
  return Py_NewRef(o);
}

// The message of a raised struct instance: the text of its first field.
std::string raised_message(Value first) {
  if (first.is(ValueTag::Object)) {
    // A str is its own text.
    PyObject* o = ObjectTable::instance().peek(first.handle());
    if (PyUnicode_CheckExact(o)) {
      const char* t = PyUnicode_AsUTF8(o);
      if (!t) PyErr_Clear();
      return t ? std::string(t) : std::string();
    }
  }
  py::Owned o = py::Owned::steal(first.to_py());
  return o ? str_of(o.get()) : (PyErr_Clear(), std::string());
}

// The error that raising `v` makes.
VmError raised_error(VMState& vm, Value v) {
  if (v.is(ValueTag::Struct)) {
    const StructInstance* inst = vm.structs->instance(v.handle());
    const StructType* type = inst ? vm.structs->type(inst->type_id) : nullptr;
    // The newest type of the name gives the ancestry. While no type stands
    // replaced, a live instance's own is the newest.
    const StructType* newest = !type                              ? nullptr
                               : vm.structs->has_replaced_types() ? vm.structs->find_type(type->name)
                                                                  : type;
    if (newest && !newest->mro.empty())
      if (PyObject* kept = inst->fields.empty() ? PyUnicode_New(0, 127) : kept_message(inst->fields[0])) {
        VmError e = VmError::simple(Kind::UserException);
        e.exception = BoxedExceptionInfo(raised_type_of(*newest), UnreadText(kept));
        return e;
      }
    std::string name = type ? type->name : "RuntimeError";
    std::string message;
    if (inst && !inst->fields.empty()) message = raised_message(inst->fields[0]);
    if (!newest || newest->mro.empty()) return VmError::user(ExceptionInfo::from_type_name(std::move(name), std::move(message)));
    return VmError::user(ExceptionInfo{std::move(name), std::move(message), raised_type_of(*newest)->mro});
  }
  py::Owned o = py::Owned::steal(v.to_py());
  if (!o) return vm_error_from_pyerr();
  // An instance another run made (the function of a broadcast or an ND
  // item runs on a VM of its own): raised as its type, as here.
  if (OmbrelStructType::check(o.get())) {
    auto g = OmbrelStructType::try_borrow(o.get());
    if (!g) return vm_error_from_pyerr();
    const OmbrelStructRecord& r = **g;
    auto fields = struct_field_values(r);
    if (!fields) return vm_error_from_pyerr();
    std::string message = fields->empty() ? std::string() : str_of((*fields)[0].get());
    const std::vector<std::string>* mro =
        OmbrelStructTypeType::check(r.struct_type.get()) ? &OmbrelStructTypeType::record(r.struct_type.get()).mro : nullptr;
    return VmError::user(struct_exception(r.type_name(), std::move(message), mro));
  }
  std::string message = str_of(o.get());
  std::string name;
  py::Owned tn = py::Owned::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o.get())), "__name__"));
  if (tn && PyUnicode_Check(tn.get())) {
    if (const char* s = PyUnicode_AsUTF8(tn.get())) name = s;
  }
  PyErr_Clear();
  if (auto kind = ExceptionKind::from_name(name)) {
    VmError e = vm_error_from_type_name(name, message);
    if (e.kind != Kind::RuntimeError || name == "RuntimeError") return e;
    return VmError::user(ExceptionInfo::builtin(*kind, std::move(message)));
  }
  return runtime_error(std::move(message));
}

// The exception class of a saved exception for `LoadException 1`: the
// builtin of that name only when it is an exception class, else RuntimeError.
py::Owned exception_class(const std::string& type_name) {
  py::Owned builtins = py::Owned::steal(PyImport_ImportModule("builtins"));
  if (!builtins) internal_fault("cannot import builtins");
  py::Owned cls = py::Owned::steal(PyObject_GetAttrString(builtins.get(), type_name.c_str()));
  if (cls && PyExceptionClass_Check(cls.get())) return cls;
  PyErr_Clear();
  cls = py::Owned::steal(PyObject_GetAttrString(builtins.get(), "RuntimeError"));
  if (!cls) internal_fault("builtins has no RuntimeError");
  return cls;
}

// The frame's latest caught exception, raised again with the places where
// it arose and passed.
VmError raised_again(VMState& vm, const Frame& f) {
  VmError e = VmError::user(*exception_info_from_error(f.rare->saved_exceptions.back()));
  e.places = raised_places(vm, f.rare->saved_places.back());
  e.places_arose = true;
  return e;
}

}  // namespace

Step op_handler(VMState& vm, VMHost& host, uint8_t op, uint32_t arg) {
  Frame& f = vm.current();
  // The exceptions caught in the frame (none before its first).
  static const std::vector<VmError> none_caught;
  const std::vector<VmError>& caught = f.rare ? f.rare->saved_exceptions : none_caught;
  switch (Op(op)) {
    case Op::Break:
    case Op::Continue: {
      VmError signal = VmError::simple(Op(op) == Op::Break ? Kind::Break : Kind::Continue);
      if (find_handler(vm, host, f, signal)) return Step::Switch;  // the pause check is skipped
      return fail(vm, std::move(signal));
    }
    case Op::Raise: {
      if (arg == 1) {
        if (caught.empty()) return fail(vm, runtime_error("no active exception to re-raise"));
        return fail(vm, raised_again(vm, f));
      }
      Value v = f.stack.pop();
      VmError e = raised_error(vm, v);
      release(v);
      return fail(vm, std::move(e));
    }
    case Op::CheckExcMatch: {
      bool match = false;
      if (!caught.empty()) {
        Value c = f.code && arg < f.code->constants.size() ? f.code->constants[arg] : Value::nil();
        PyObject* name = c.is(ValueTag::Object) ? ObjectTable::instance().peek(c.handle()) : nullptr;
        Py_ssize_t size = 0;
        const char* text = name && PyUnicode_CheckExact(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
        if (text && !std::memchr(text, 0, size_t(size))) {  // the clause's name, as compiled
          match = error_is_a(caught.back(), std::string_view(text, size_t(size)));
        } else {
          PyErr_Clear();
          py::Owned o = py::Owned::steal(c.to_py());
          match = error_is_a(caught.back(), o ? str_of(o.get()) : (PyErr_Clear(), std::string()));
        }
      }
      f.stack.push(Value::boolean(match));
      return Step::Next;
    }
    case Op::LoadException: {
      if (arg == 1) {
        if (caught.empty()) return push_new_object(vm, Py_BuildValue("(OOO)", Py_None, Py_None, Py_None));
        const ExceptionInfo info = *exception_info_from_error(caught.back());
        py::Owned cls = exception_class(info.type_name);
        py::Owned instance = py::Owned::steal(PyObject_CallFunction(cls.get(), "s#", info.message.data(), Py_ssize_t(info.message.size())));
        if (!instance) {
          PyErr_Clear();
          instance = py::Owned::borrow(Py_None);
        }
        return push_new_object(vm, PyTuple_Pack(3, cls.get(), instance.get(), Py_None));
      }
      if (caught.empty()) {
        f.stack.push(Value::nil());
        return Step::Next;
      }
      const VmError& e = caught.back();
      // A message Python gave, unread, is the str it gave.
      if (PyObject* unread = e.unread.object()) return push_new_object(vm, Py_NewRef(unread));
      // A raised struct's message, a str the program may hold, as a str of its own.
      if (e.kind == Kind::UserException)
        if (PyObject* raised = e.exception.message_object(); raised && PyUnicode_GET_LENGTH(raised) > 1) {
          PyObject* copy = PyUnicode_New(PyUnicode_GET_LENGTH(raised), 127);
          if (copy) std::memcpy(PyUnicode_DATA(copy), PyUnicode_DATA(raised), size_t(PyUnicode_GET_LENGTH(raised)));
          return push_new_object(vm, copy);
        }
      std::string_view m = e.kind == Kind::UserException ? std::string_view(e.exception->message) : e.text();
      return push_new_object(vm, PyUnicode_DecodeUTF8(m.data(), Py_ssize_t(m.size()), "replace"));
    }
    case Op::ClearException:
      if (f.has_saved_exceptions()) {
        f.rare->saved_exceptions.pop_back();
        f.rare->saved_places.pop_back();
      }
      return Step::Next;
    default: {  // ResumeUnwind
      std::unique_ptr<PendingAction> taken = f.rare ? std::move(f.rare->pending) : nullptr;
      PendingAction p = taken ? std::move(*taken) : PendingAction{};
      switch (p.kind) {
        case PendingAction::Kind::None:
          if (caught.empty()) return Step::Next;
          return fail(vm, raised_again(vm, f));
        case PendingAction::Kind::Return: return fail(vm, VmError::returning(f.stack.pop()));
        case PendingAction::Kind::Break: return fail(vm, VmError::simple(Kind::Break));
        case PendingAction::Kind::Continue: return fail(vm, VmError::simple(Kind::Continue));
        case PendingAction::Kind::Exception: {
          VmError e = VmError::user(std::move(p.info));
          e.places = raised_places(vm, p.places);
          e.places_arose = true;
          return fail(vm, std::move(e));
        }
        case PendingAction::Kind::Signal: return fail(vm, std::move(p.signal));
      }
      return Step::Next;
    }
  }
}

Step nesting_too_deep(VMState& vm) {
  return fail(vm, runtime_error("malformed bytecode: blocks or handlers nested deeper than the code"));
}

namespace {

// The exports entry of `name` through `hint`, or none, the hint rewritten
// as Globals::locate rewrites its own.
inline VMState::ExportMap::iterator locate_export(VMState& vm, const std::string& name, EntryHint& hint) {
  if (hint.stamp == vm.exports_stamp && hint.index < vm.exports.size()) [[likely]]
    return vm.exports.nth(hint.index);
  if (hint.index == EntryHint::MISSING && hint.stamp == vm.exports_stamp) return vm.exports.end();
  auto it = vm.exports.find(name);
  hint = {vm.exports_stamp, it != vm.exports.end() ? uint32_t(it - vm.exports.begin()) : EntryHint::MISSING};
  return it;
}

// Whether the module variable of local `i`'s name is bound, as the exports
// and the host's globals tell, each found through the local's hints.
bool module_variable_bound(VMState& vm, VMHost& host, const CodeObject& code, uint32_t i) {
  const std::string& name = code.varnames[i];
  GlobalCache& c = code.block_global_cache(i);
  auto it = locate_export(vm, name, c.exports);
  if (it != vm.exports.end() && !it->second.is_canary()) return true;
  if (const Globals* g = host.plain_globals) [[likely]]
    if (int bound = g->bound_at(c.globals); bound >= 0) return bound;
  return host.has_global_at(name, c.globals);
}

}  // namespace

bool forget_module_variable(VMState& vm, VMHost& host, const CodeObject& code, uint32_t i) {
  const std::string& name = code.varnames[i];
  GlobalCache& c = code.block_global_cache(i);
  auto it = locate_export(vm, name, c.exports);
  if (it != vm.exports.end() && !it->second.is_canary()) {
    Value old = it->second;
    it.value() = Value::unbound();
    ++vm.export_holes;
    note_own_write(vm);
    if (squeeze_due(vm.export_holes, vm.exports.size())) {
      // Squeezed out once they outnumber the bound entries.
      VMState::ExportMap live;
      live.reserve(vm.exports.size() - vm.export_holes);
      for (const auto& [n, v] : vm.exports)
        if (!v.is_canary()) live.emplace(n, v);
      vm.exports = std::move(live);
      vm.export_holes = 0;
      vm.exports_stamp = new_layout_stamp();
      vm.note_exports_moved();
    }
    release(old);
  }
  if (Globals* g = host.plain_globals; g && g->remove_at(c.globals)) [[likely]]
    return true;
  if (auto r = host.delete_global_at(name, c.globals); !r) {
    vm.fail(std::move(r.error()));
    return false;
  }
  return true;
}

bool module_name_bound(VMState& vm, VMHost& host, const CodeObject& code, uint32_t slot) {
  return slot < code.varnames.size() && module_variable_bound(vm, host, code, slot);
}

Step op_push_block(VMState& vm, VMHost& host, uint32_t arg) {
  Frame& f = vm.current();
  uint32_t s = arg & 0x7fffffff;
  if (f.blocks.size() >= nesting_limit(f)) return nesting_too_deep(vm);
  if (s > f.locals.size()) {
    if (!(arg >> 31)) {  // a block past every local saves nothing
      BlockEntry& b = f.blocks.emplace_back();
      b.slot = s;
      note_unbound_locals(b, f.locals.data(), f.locals.size());
      return Step::Next;
    }
    // Only crafted code shadows names from a slot it does not have.
    return fail(vm, runtime_error(fmt::format("malformed bytecode: PushBlock slot {} beyond the {} locals", s,
                                              f.locals.size())));
  }
  // Made in place: an entry with its saved locals inline is too big to move cheaply.
  BlockEntry& b = f.blocks.emplace_back();
  b.slot = s;
  b.saved.assign(f.locals.data() + s, f.locals.data() + f.locals.size());
  b.module_level = arg >> 31;
  for (Value v : b.saved) retain(v);
  const CodeObject* code = f.code.get();
  const uint32_t nnames = code ? uint32_t(code->varnames.size()) : 0;
  // A module-level name unbound in its slot may still be a global (a
  // function or an earlier run set it): it counts as bound.
  for (uint32_t i = 0; i < s; ++i) {
    if (!f.locals[i].is_canary()) continue;
    if ((arg >> 31) && i < nnames && module_variable_bound(vm, host, *code, i)) continue;
    b.note_unbound(i);
  }
  if (arg >> 31) {
    VMState::BlockShadows& shadows = vm.block_shadows.emplace_back();
    shadows.depth = vm.depth;
    shadows.block = f.blocks.size() - 1;
    for (uint32_t i = s; i < nnames; ++i)
      if (module_variable_bound(vm, host, *code, i)) shadows.slots.push_back(i);
  }
  return Step::Next;
}

bool forget_block_globals(VMState& vm, VMHost& host, Frame& f) {
  uint32_t s = f.blocks.back().slot;
  const CodeObject& code = *f.code;
  const uint32_t nnames = uint32_t(code.varnames.size());
  std::optional<std::vector<uint32_t>> shadowed;
  vm.drop_block_shadows(f.blocks.size());
  if (!vm.block_shadows.empty() && vm.block_shadows.back().depth == vm.depth &&
      vm.block_shadows.back().block == f.blocks.size() - 1) {
    shadowed = std::move(vm.block_shadows.back().slots);
    vm.block_shadows.pop_back();
  }
  // Both lists run in slot order.
  size_t next_shadowed = 0;
  for (uint32_t i = s; i < nnames; ++i) {
    if (shadowed) {
      while (next_shadowed < shadowed->size() && (*shadowed)[next_shadowed] < i) ++next_shadowed;
      if (next_shadowed < shadowed->size() && (*shadowed)[next_shadowed] == i) continue;
    }
    if (!forget_module_variable(vm, host, code, i)) return false;
  }
  bool ok = true;
  f.blocks.back().each_unbound([&](uint32_t i) {
    if (ok && i < nnames && i < f.locals.size() && !f.locals[i].is_canary()) ok = forget_module_variable(vm, host, code, i);
  });
  return ok;
}

namespace {

// The end of a module-level block for the name of local `i`: when the
// exports or the globals hold it, it leaves them, a plain word in place (its
// entry a hole), anything else through forget_module_variable. False when a
// hint is of another layout (or the host refuses, `vm.error` set): the
// out-of-line end then does it all, the names taken out here already being
// unbound.
[[gnu::always_inline]] inline bool forget_block_name(VMState& vm, VMHost& host, Globals& globals,
                                                     const CodeObject& code, size_t i) {
  GlobalCache& c = code.block_global_cache(uint32_t(i));
  Value* e;
  if (!kept_export_entry(vm, c, e)) return false;
  if (e && !e->is_canary()) {
    // A counted word, or the squeeze of holes coming due.
    if (is_counted_or_tag7(e->bits()) || squeeze_due(vm.export_holes + 1, vm.exports.size()))
      return forget_module_variable(vm, host, code, uint32_t(i));
    *e = Value::unbound();
    ++vm.export_holes;
  }
  if (!kept_global_entry(globals, c, e)) return false;
  if (e && !e->is_canary() && !globals.unbind_plain(*e)) return forget_module_variable(vm, host, code, uint32_t(i));
  return true;
}

}  // namespace

bool end_module_block(VMState& vm, VMHost& host, Globals& globals, Frame& f, BlockEntry& b) {
  const CodeObject& c = *f.code;
  Value* lp = f.locals.data();
  const size_t n = f.locals.size();
  // Its names were unbound in the module as it began, and none has become
  // bound there since: there is nothing to take out.
  if (b.exports_bound != vm.exports_bound_stamp || b.globals_bound != globals.bound_stamp()) {
    for (size_t i = b.slot; i < c.varnames.size(); ++i)
      if (!forget_block_name(vm, host, globals, c, i)) return false;
    for (uint64_t m = b.unbound_low; m; m &= m - 1) {
      size_t i = __builtin_ctzll(m);
      if (i < c.varnames.size() && i < n && !lp[i].is_canary() && !forget_block_name(vm, host, globals, c, i))
        return false;
    }
  }
  if (!b.saved.empty()) {
    end_block(f, b);
    return true;
  }
  auto unbind = [&](size_t i) {
    Value old = lp[i];
    if (old.is_canary()) return;
    lp[i] = Value::unbound();
    release(old);
  };
  for (size_t i = b.slot; i < n; ++i) unbind(i);
  for (uint64_t m = b.unbound_low; m; m &= m - 1)
    if (size_t i = __builtin_ctzll(m); i < n) unbind(i);
  return true;
}

Step op_pop_block(VMState& vm, VMHost& host, uint32_t arg) {
  Frame& f = vm.current();
  if (f.blocks.empty()) return Step::Next;
  if (arg == 1 && f.code && !forget_block_globals(vm, host, f)) return Step::Fail;
  // The names the block bound first do not outlive it: their slots go back
  // to what they held, unbound for those that held nothing, which a read
  // reports as an unbound name.
  end_block(f, f.blocks.back());
  f.blocks.pop_back();
  return Step::Next;
}

bool begin_guard_block(Frame& f, uint32_t slot, bool matches) {
  if (!f.has_match_bindings) [[unlikely]]
    return false;
  const size_t k = f.match_list.size(), n = matches ? 2 * k : k;
  if (n == 1) {
    // A guard on the arm's one name (`if d > 0`): what its slot holds, kept
    // with no array between.
    BlockEntry& b = f.blocks.emplace_back();
    b.slot = slot;
    b.only = BlockEntry::GUARD;
    const size_t s = f.match_list[0].first;
    b.guard_slots.push_back(uint32_t(s));
    const Value held = s < f.locals.size() ? f.locals[s] : Value::unbound();
    retain(held);
    b.saved.assign(&held, &held + 1);
    return true;
  }
  // What the slots hold, then the bindings: a few stay on the stack.
  Value few[8];
  std::vector<Value> many;
  Value* held = n <= std::size(few) ? few : (many.resize(n), many.data());
  BlockEntry& b = f.blocks.emplace_back();
  b.slot = slot;
  b.only = BlockEntry::GUARD | (matches ? BlockEntry::GUARD_MATCHES : 0);
  for (size_t i = 0; i < k; ++i) {
    const auto& [s, v] = f.match_list[i];
    b.guard_slots.push_back(uint32_t(s));
    held[i] = s < f.locals.size() ? f.locals[s] : Value::unbound();
    retain(held[i]);
    if (matches) retain(held[k + i] = v);
  }
  b.saved.assign(held, held + n);
  return true;
}

void end_block(Frame& f, BlockEntry& b) {
  auto put = [&](size_t i, Value v) {
    Value old = f.locals[i];
    f.locals[i] = v;
    release(old);
  };
  b.each_unbound([&](uint32_t i) {
    if (i < f.locals.size()) put(i, Value::unbound());
  });
  if (b.only & BlockEntry::GUARD) {
    const size_t k = b.guard_slots.size();
    for (size_t i = 0; i < k; ++i) {
      if (b.guard_slots[i] < f.locals.size()) put(b.guard_slots[i], b.saved[i]);
      else release(b.saved[i]);
    }
    if (b.only & BlockEntry::GUARD_MATCHES) {
      MatchBindings& list = f.reset_match_bindings();
      for (size_t i = 0; i < k; ++i) list.emplace_back(b.guard_slots[i], b.saved[k + i]);
    }
    b.saved.clear();
    return;
  }
  if (b.only) {
    b.each_only([&](uint32_t i) {
      if (i < f.locals.size()) put(i, Value::unbound());
    });
    return;
  }
  const size_t end = b.slot + b.saved.size();
  for (size_t i = 0; i < b.saved.size(); ++i) {
    if (b.slot + i < f.locals.size()) put(b.slot + i, b.saved[i]);
    else release(b.saved[i]);
  }
  b.saved.clear();
  for (size_t i = end; i < f.locals.size(); ++i) put(i, Value::unbound());
}


}  // namespace ombrel
