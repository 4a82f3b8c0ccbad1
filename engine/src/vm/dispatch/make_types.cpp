// MakeStruct, MakeTrait, MakeEnum and MakeUnion: type definitions read from
// one constant tuple of the code, with their defaults on the operand stack.
#include <fmt/format.h>

#include "core/src/mro/mro.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/value/object_table.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/objects/enum_objects.hpp"
#include "engine/src/vm/state/py_classes.hpp"
#include "engine/src/vm/code/native_scope.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "vm/src/bytecode/opcode.hpp"

namespace ombrel {

using py::Owned;

namespace {

// A failure carried to the instruction's end.
struct Failed {
  VmError error;
};
// Holds either a result or the error to report. Each step tests it and rebuilds std::unexpected on
// the way up, because T differs from one helper to the next.
template <class T>
using Got = std::expected<T, Failed>;

std::unexpected<Failed> runtime(std::string text) { return std::unexpected(Failed{runtime_error(std::move(text))}); }
// Call this right after a Python C API call has failed, while its exception is still pending,
// since the text is taken from that exception.
std::unexpected<Failed> py_text() { return std::unexpected(Failed{runtime_error_from_pyerr()}); }

// "'{}' object is not an instance of '{}'", or the None form.
std::string conversion_text(PyObject* o, std::string_view expected) {
  // None is tested first because its message leaves out the word "object". An int where a tuple is
  // wanted gives "'int' object is not an instance of 'tuple'".
  if (o == Py_None) return fmt::format("'None' is not an instance of '{}'", expected);
  return fmt::format("'{}' object is not an instance of '{}'", Py_TYPE(o)->tp_name, expected);
}

Got<PyObject*> item(PyObject* tuple, Py_ssize_t i) {
  // The checked call makes a tuple that is too short an ordinary error. The PyTuple_GET_ITEM macro
  // does no such check, so it is used below only after the size is known. The result stays valid
  // only while the tuple lives.
  PyObject* o = PyTuple_GetItem(tuple, i);  // borrowed
  if (!o) return py_text();
  return o;
}

Got<std::string> item_str(PyObject* tuple, Py_ssize_t i) {
  auto o = item(tuple, i);
  if (!o) return std::unexpected(o.error());
  auto s = py::to_string(*o);
  if (!s) return py_text();
  return *s;
}

Got<PyObject*> item_tuple(PyObject* tuple, Py_ssize_t i) {
  auto o = item(tuple, i);
  if (!o) return std::unexpected(o.error());
  // A successful result is still borrowed from the outer tuple, so the caller must keep that tuple
  // alive while using it.
  if (!PyTuple_Check(*o)) return runtime(conversion_text(*o, "tuple"));
  return *o;
}

Got<std::vector<std::string>> str_items(PyObject* iterable) {
  std::vector<std::string> out;
  // Anything iterable is accepted, not just tuples. A plain str would be split into its
  // characters, "ab" giving "a" and "b".
  Owned iter = Owned::steal(PyObject_GetIter(iterable));
  if (!iter) return py_text();
  while (Owned x = Owned::steal(PyIter_Next(iter.get()))) {
    auto s = py::to_string(x.get());
    if (!s) return py_text();
    out.push_back(std::move(*s));
  }
  // PyIter_Next returns null both at the end and on an error; only the pending exception tells the
  // two apart.
  if (PyErr_Occurred()) return py_text();
  return out;
}

// The constant as a tuple; "{op}: bad constant: {}" otherwise.
Got<Owned> constant_tuple(VMState& vm, uint32_t arg, std::string_view op) {
  const CodeObject& code = *vm.current().code;
  // An index outside the constants is an internal fault and not a runtime error, and it has to be
  // tested before the subscript below.
  if (arg >= code.constants.size())
    internal_fault(fmt::format("{}: constant index {} out of range", op, arg));
  // The conversion yields a new reference, owned by c. Everything the callers borrow out of the
  // tuple depends on them holding the returned Owned until they finish.
  Owned c = Owned::steal(code.constants[arg].to_py());
  if (!c) return py_text();
  if (!PyTuple_Check(c.get())) return runtime(fmt::format("{}: bad constant: {}", op, conversion_text(c.get(), "tuple")));
  return c;
}

// The top `n` operand values in push order; the stack's counts move out.
std::vector<Value> take_defaults(VMState& vm, int64_t n) {
  Frame& f = vm.current();
  // The sign is tested first, so the cast to uint64_t only sees values it can represent.
  if (n < 0 || uint64_t(n) > f.stack.size()) internal_fault("MakeStruct: not enough default values on the stack");
  // With 5 values on the stack and n = 2, this copies entries 3 and 4, so the value pushed first
  // comes out first.
  std::vector<Value> out(f.stack.data() + f.stack.size() - n, f.stack.data() + f.stack.size());
  // Shrinking the stack releases nothing. Whoever receives the vector owes one release per value,
  // which is why both callers put it straight into a DefaultsGuard.
  f.stack.set_size(f.stack.size() - uint32_t(n));
  return out;
}

// Counts taken for a type being defined: given back unless the type took them.
struct HeldCounts {
  StructRegistry& registry;
  std::vector<Value> values;
  void take(Value v) {
    // The count is taken before the value is recorded, so the destructor gives back only counts
    // that were really taken.
    registry.take_value(v);
    values.push_back(v);
  }
  // Runs on every early return of make_struct. On success the list is emptied first, so nothing is
  // given back twice.
  ~HeldCounts() {
    for (Value v : values) registry.release_value(v);
  }
};

struct DefaultsGuard {  // gives back what no field took
  std::vector<Value> values;
  // Index of the first value the destructor releases. field_specs moves it forward for each
  // default it hands out; setting it back to 0 makes the guard release all of them.
  size_t used = 0;
  ~DefaultsGuard() {
    for (size_t i = used; i < values.size(); ++i) release(values[i]);
  }
};

// (name, has default) specs with the taken defaults; defaults hold counts.
Got<std::vector<StructFieldSpec>> field_specs(PyObject* specs, DefaultsGuard& d) {
  // Pairs flagged fields with the taken values from left to right. Specs (("x", False), ("y",
  // True)) with the single value 7 give x a nil default and y the default 7, and leave used at 1.
  if (!PyTuple_Check(specs)) return runtime(conversion_text(specs, "tuple"));
  std::vector<StructFieldSpec> fields;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(specs); ++i) {
    PyObject* spec = PyTuple_GET_ITEM(specs, i);
    if (!PyTuple_Check(spec)) return runtime(conversion_text(spec, "tuple"));
    auto name = item_str(spec, 0);
    if (!name) return std::unexpected(name.error());
    auto flag = item(spec, 1);
    if (!flag) return std::unexpected(flag.error());
    // The flag may be any Python object, so its truth test can run Python code and fail with -1.
    int has = PyObject_IsTrue(*flag);
    if (has < 0) return py_text();
    StructFieldSpec f{std::move(*name), Value::nil(), has != 0};
    if (has) {
      // More flags than values is an internal fault. With fewer flags, the surplus values simply
      // stay with the guard.
      if (d.used >= d.values.size()) internal_fault("MakeStruct: a field default beyond the taken values");
      f.default_value = d.values[d.used++];
    }
    fields.push_back(std::move(f));
  }
  return fields;
}

struct MethodSpecs {
  PyMethodMap methods, static_methods;
  AbstractSet abstract;
};

// The methods of a struct or trait: VM functions closing over the current
// frame's locals that are not globals.
Got<MethodSpecs> method_specs(VMState& vm, VMHost& host, PyObject* iterable) {
  MethodSpecs out;
  Owned iter = Owned::steal(PyObject_GetIter(iterable));
  if (!iter) return py_text();
  Frame& f = vm.current();
  while (Owned spec = Owned::steal(PyIter_Next(iter.get()))) {
    if (!PyTuple_Check(spec.get())) return runtime(conversion_text(spec.get(), "tuple"));
    auto name = item_str(spec.get(), 0);
    if (!name) return std::unexpected(name.error());
    bool is_static = false;
    // The static flag is an optional third item. A two-item spec, or a flag whose truth test
    // fails, makes an instance method, and the exception from such a failure is cleared so that it
    // does not end the loop later as an iteration error.
    if (PyTuple_GET_SIZE(spec.get()) >= 3) {
      int t = PyObject_IsTrue(PyTuple_GET_ITEM(spec.get(), 2));
      if (t < 0) PyErr_Clear();
      is_static = t == 1;
    }
    auto code_obj = item(spec.get(), 1);
    if (!code_obj) return std::unexpected(code_obj.error());
    // None in place of code marks an abstract method. The set keeps the static flag beside the
    // name, since static and instance methods are matched separately later on.
    if (*code_obj == Py_None) {
      out.abstract.insert({*name, is_static});
      continue;
    }
    if (!code_of(*code_obj))
      return std::unexpected(Failed{type_error("Expected CodeObject: " + conversion_text(*code_obj, "CodeObject"))});
    // Built anew for each method, so every function gets a scope with values and counts of its
    // own.
    NativeScope::Map captured;
    if (f.code)
      for (const auto& [local, slot] : f.code->slotmap) {
        // Skips names the host knows as globals, slots past the end of the locals and slots
        // holding a canary, so none of these enters the captured map.
        if (host.has_global(local) || slot >= f.locals.size() || f.locals[slot].is_canary()) continue;
        // The value is copied at definition time; rebinding the local afterwards does not change
        // this map.
        Value v = f.locals[slot];
        if (v.is(ValueTag::Struct)) {  // captured as its proxy's object
          PyObject* proxy = v.to_py();
          if (!proxy) return std::unexpected(Failed{vm_error_from_pyerr()});
          v = Value::object(ObjectTable::instance().insert(proxy));
        } else {
          // The map outlives the frame's slot, so it needs a count besides the one the local
          // holds.
          retain(v);
        }
        captured.insert_or_assign(local, v);
      }
    auto scope = std::make_shared<NativeScope>(std::move(captured), host.definition_scope(f.closure ? &f.closure : nullptr));
    // Gives a new reference, which the map takes over. When a name occurs twice with the same
    // static flag, the later function replaces the earlier one.
    auto fn = vm_classes().new_function(*code_obj, std::move(scope), host.context_slot());
    if (!fn) return py_text();
    (is_static ? out.static_methods : out.methods).insert_or_assign(*name, Owned::steal(*fn));
  }
  if (PyErr_Occurred()) return py_text();
  return out;
}

// Binds a defined type's object: the ObjectTable, the host's globals and
// the exports (each holder with its own count).
Got<void> bind_global(VMState& vm, VMHost& host, const std::string& name, PyObject* object) {
  // The caller keeps its own reference to the object, so the table is given a fresh one. The count
  // v carries is local to this function and is released on all three ways out.
  Value v = Value::object(ObjectTable::instance().insert(Py_NewRef(object)));
  // A type a function of another module defines is that module's.
  if (Globals* module = foreign_globals(host, vm.current())) {
    module->set(name, v);
    // This path bypasses host.set_global, so the generation is moved on here. It also returns
    // before set_export, so the name is not exported.
    globals_generation.fetch_add(1, std::memory_order_relaxed);
    release(v);
    return {};
  }
  // The export comes only after the global was set; a refused global leaves no export behind.
  if (auto ok = host.set_global(name, v); !ok) {
    release(v);
    return std::unexpected(Failed{ok.error()});
  }
  set_export(vm, name, v);
  release(v);
  return {};
}

std::optional<std::vector<std::string>> mro_of(const StructRegistry& structs, std::string_view name) {
  // Registered structs are looked up before built-in exceptions, so a struct that shares an
  // exception's name is the one found. A name that is neither gives nullopt.
  if (const StructType* t = structs.find_type(name)) return t->mro;
  if (auto kind = ExceptionKind::from_name(name)) return exception_mro(*kind);
  return std::nullopt;
}

Got<void> make_struct(VMState& vm, VMHost& host, uint32_t arg) {
  auto c = constant_tuple(vm, arg, "MakeStruct");
  if (!c) return std::unexpected(c.error());
  PyObject* t = c->get();
  Py_ssize_t len = PyTuple_GET_SIZE(t);
  auto name = item_str(t, 0);
  if (!name) return std::unexpected(name.error());
  auto specs = item(t, 1);
  if (!specs) return std::unexpected(specs.error());
  auto count_obj = item(t, 2);
  if (!count_obj) return std::unexpected(count_obj.error());
  auto n = py::to_i64(*count_obj);
  if (!n) return py_text();
  std::vector<std::string> implements, parents;
  PyObject* methods_obj = nullptr;
  // The constant has three shapes after (name, fields, count): a tuple of traits, then parents,
  // then methods; one parent name as a str, then methods; or the methods alone. The type of item 3
  // decides, so a methods object placed there must be neither a tuple nor a str.
  if (len > 3) {
    PyObject* third = PyTuple_GET_ITEM(t, 3);
    if (PyTuple_Check(third)) {
      auto names = str_items(third);
      if (!names) return std::unexpected(names.error());
      implements = std::move(*names);
      if (len > 4) {
        PyObject* p = PyTuple_GET_ITEM(t, 4);
        // A str is one parent and a tuple is several; anything else, such as None, leaves the
        // struct without parents.
        if (PyUnicode_Check(p)) parents = {PyUnicode_AsUTF8(p)};
        else if (PyTuple_Check(p)) {
          auto names = str_items(p);
          if (!names) return std::unexpected(names.error());
          parents = std::move(*names);
        }
      }
      if (len > 5) methods_obj = PyTuple_GET_ITEM(t, 5);
    } else if (PyUnicode_Check(third)) {
      parents = {PyUnicode_AsUTF8(third)};
      if (len > 4) methods_obj = PyTuple_GET_ITEM(t, 4);
    } else {
      methods_obj = third;
    }
  }
  // The defaults leave the stack only after the count was read. From here on the guard owns them,
  // whichever way the function ends.
  DefaultsGuard defaults{take_defaults(vm, *n)};
  auto own_fields = field_specs(*specs, defaults);
  if (!own_fields) return std::unexpected(own_fields.error());
  // Every default the type keeps gets a count of its own; the stack's
  // counts all go back when the instruction ends.
  defaults.used = 0;
  HeldCounts held{*vm.structs, {}};
  // Fields without a default pass through here too, with nil as their value.
  for (const auto& f : *own_fields) held.take(f.default_value);
  MethodSpecs own;
  if (methods_obj) {
    auto m = method_specs(vm, host, methods_obj);
    if (!m) return std::unexpected(m.error());
    own = std::move(*m);
  }
  StructRegistry& structs = *vm.structs;
  std::vector<std::string> mro{*name};
  std::vector<StructFieldSpec> fields;
  PyMethodMap methods, statics;
  MethodMap<std::string> owners;
  if (!parents.empty()) {
    // For D with parents B and C that both derive from A, the result is D, B, C, A. The callback
    // supplies each parent's own finished order.
    auto lin = c3_linearize(*name, parents, [&](std::string_view p) { return mro_of(structs, p); });
    if (!lin) return runtime(lin.error());
    mro = std::move(*lin);
    std::unordered_set<std::string> seen;
    // Index 0 is the struct being defined. It is not registered yet, so looking it up could only
    // find an earlier definition of the same name. Names that are not registered structs, such as
    // built-in exceptions, add nothing.
    for (size_t i = 1; i < mro.size(); ++i)
      if (const StructType* a = structs.find_type(mro[i]))
        for (const auto& f : a->fields)
          if (seen.insert(f.name).second) {
            // An ancestor's list already includes what it inherited, so names repeat and the first
            // one seen is kept. If B has a, b and C has a, c, the order D, B, C, A gives a, b, c.
            fields.push_back(f);
            held.take(f.default_value);
          }
    // Tested before the own fields are appended, while seen still holds inherited names only.
    for (const auto& f : *own_fields)
      if (seen.contains(f.name)) return runtime(fmt::format("Struct '{}' redefines inherited field '{}'", *name, f.name));
    // The decrement happens in the condition: with 4 entries i takes 3, 2 and 1, and never 0, the
    // struct itself.
    for (size_t i = mro.size(); i-- > 1;)  // farthest first: the nearest wins
      if (const StructType* a = structs.find_type(mro[i])) {
        for (const auto& [k, v] : a->methods) {
          methods.insert_or_assign(k, v);
          // An ancestor's methods may themselves be inherited, so its owner entry is passed on.
          // Without an entry the ancestor counts as the owner.
          auto o = a->method_owners.find(k);
          owners.insert_or_assign(k, o != a->method_owners.end() ? o->second : a->name);
        }
        for (const auto& [k, v] : a->static_methods) statics.insert_or_assign(k, v);
      }
  }
  for (auto& f : *own_fields) fields.push_back(std::move(f));
  for (auto& [k, v] : own.methods) {
    methods.insert_or_assign(k, v);
    // An overriding method must lose the inherited owner entry, since a missing entry makes a
    // later subclass name this struct as the owner.
    owners.erase(k);
  }
  for (auto& [k, v] : own.static_methods) statics.insert_or_assign(k, v);
  AbstractSet remaining = own.abstract;
  // Direct parents are enough: each one's stored set already contains what it left unimplemented
  // from its own ancestors and traits.
  for (const auto& p : parents)
    if (const StructType* a = structs.find_type(p)) remaining.insert(a->abstract_methods.begin(), a->abstract_methods.end());
  if (!implements.empty()) {
    std::unordered_set<std::string> names;
    // Only instance methods are passed to the trait resolution, inherited ones included; static
    // methods are not.
    for (const auto& [k, v] : methods) names.insert(k);
    auto r = vm.traits.resolve(implements, names);
    if (!r) return runtime(r.error());
    mro.insert(mro.end(), r->order.begin(), r->order.end());
    std::vector<StructFieldSpec> merged;
    for (const auto& f : r->fields) {
      // A field the struct has or inherits wins over a trait field of the same name, including its
      // default.
      bool own_name = std::any_of(fields.begin(), fields.end(), [&](const auto& x) { return x.name == f.name; });
      if (own_name) continue;
      Value d = f.default_value.get();
      held.take(d);
      merged.push_back({f.name, d, f.has_default});
    }
    // Trait fields come first: trait field t with struct fields a and b gives t, a, b. This order
    // is the one both records below receive.
    for (auto& f : fields) merged.push_back(std::move(f));
    fields = std::move(merged);
    // Traits only fill gaps, so a method that is defined in the struct or inherited from a parent
    // stays in place.
    for (const auto& [k, v] : r->methods)
      if (!methods.contains(k)) methods.insert({k, v});
    for (const auto& [k, v] : r->static_methods)
      if (!statics.contains(k)) statics.insert({k, v});
    remaining.insert(r->abstract_methods.begin(), r->abstract_methods.end());
  }
  // Must run after all merging, so that an inherited or trait method can satisfy an abstract one.
  // An instance method does not satisfy a static abstract method of the same name.
  std::erase_if(remaining, [&](const AbstractMethod& m) {
    return m.is_static ? statics.contains(m.name) : methods.contains(m.name);
  });
  // A struct that declares an abstract method itself may keep gaps, and they are stored for its
  // subclasses. Any other struct has to fill them all.
  if (own.abstract.empty() && !remaining.empty()) {
    std::vector<std::string> names;
    for (const auto& m : remaining) names.push_back(m.name);
    return runtime(fmt::format("struct '{}' must implement abstract method(s): {}", *name, sorted_quoted_names(names)));
  }
  OmbrelStructTypeRecord tr;
  tr.type_name = *name;
  std::vector<std::string> field_names;
  for (const auto& f : fields) {
    field_names.push_back(f.name);
    if (f.has_default) {
      Owned d = Owned::steal(f.default_value.to_py());
      if (!d) return py_text();
      tr.defaults.push_back(std::move(d));
    } else {
      // The empty entry keeps defaults in step with field_names: fields x and y = 7 give an empty
      // entry and then 7.
      tr.defaults.emplace_back();
    }
  }
  tr.field_names = share_names(std::move(field_names));
  tr.methods = share_methods(methods);
  tr.static_methods = share_methods(statics);
  // Looked up in the merged map, so an init from a parent or a trait is used when the struct has
  // none.
  if (auto it = methods.find("init"); it != methods.end()) tr.init = it->second;
  // The Python-side record copies these containers because the registry's type takes the originals
  // by move below; the order of the two blocks matters.
  tr.parents = parents;
  tr.mro = mro;
  tr.abstract_methods = remaining;
  StructType st;
  st.name = *name;
  st.fields = std::move(fields);
  st.methods = std::move(methods);
  st.static_methods = std::move(statics);
  st.method_owners = std::move(owners);
  st.implements = std::move(implements);
  st.mro = std::move(mro);
  st.parents = std::move(parents);
  st.abstract_methods = std::move(remaining);
  uint32_t type_id = structs.add_type(std::move(st));
  // Clearing the list drops the entries without releasing them. Before this point an early return
  // gives the counts back; after it they belong to the registered type.
  held.values.clear();  // the type holds them now
  // The uid exists only once the registry has added the type, so the record is completed here,
  // before the Python object is created from it.
  tr.uid = structs.type(type_id)->uid;
  auto obj = OmbrelStructTypeType::create(std::move(tr));
  if (!obj) return py_text();
  Owned type_obj = Owned::steal(*obj);
  // The object is tied to its type id before the name becomes visible through the globals.
  structs.bind_type_object(type_obj.get(), type_id);
  auto bound = bind_global(vm, host, *name, type_obj.get());
  // A loop that defines a struct replaces it on every turn.
  if (structs.collect_due()) structs.collect_types();
  return bound;
}

// The constant is (name, parents, fields, count) with optional methods as a fifth item. Unlike the
// other three definitions, this one binds no global; the trait is reached by name through
// vm.traits, as make_struct does for its implements list.
Got<void> make_trait(VMState& vm, VMHost& host, uint32_t arg) {
  auto c = constant_tuple(vm, arg, "MakeTrait");
  if (!c) return std::unexpected(c.error());
  PyObject* t = c->get();
  auto name = item_str(t, 0);
  if (!name) return std::unexpected(name.error());
  auto parents_obj = item(t, 1);
  if (!parents_obj) return std::unexpected(parents_obj.error());
  auto parents = str_items(*parents_obj);
  if (!parents) return std::unexpected(parents.error());
  auto specs = item_tuple(t, 2);
  if (!specs) return std::unexpected(specs.error());
  auto count_obj = item(t, 3);
  if (!count_obj) return std::unexpected(count_obj.error());
  auto n = py::to_i64(*count_obj);
  if (!n) return py_text();
  DefaultsGuard defaults{take_defaults(vm, *n)};
  auto fields = field_specs(*specs, defaults);
  if (!fields) return std::unexpected(fields.error());
  defaults.used = 0;  // the trait counts its defaults itself
  VmTraitDef def;
  def.name = *name;
  def.parents = std::move(*parents);
  // CountedValue gives the trait its own hold on each default, apart from the stack's counts.
  for (const auto& f : *fields) def.fields.push_back({f.name, CountedValue(f.default_value), f.has_default});
  if (PyTuple_GET_SIZE(t) > 4) {
    auto m = method_specs(vm, host, PyTuple_GET_ITEM(t, 4));
    if (!m) return std::unexpected(m.error());
    def.methods = std::move(m->methods);
    def.static_methods = std::move(m->static_methods);
    def.abstract_methods = std::move(m->abstract);
  }
  vm.traits.define(std::move(def));
  return {};  // the guard gives back the stack's counts: the trait holds its own
}

Got<void> make_enum(VMState& vm, VMHost& host, uint32_t arg) {
  auto c = constant_tuple(vm, arg, "MakeEnum");
  if (!c) return std::unexpected(c.error());
  auto name = item_str(c->get(), 0);
  if (!name) return std::unexpected(name.error());
  auto variants_obj = item_tuple(c->get(), 1);
  if (!variants_obj) return std::unexpected(variants_obj.error());
  auto variants = str_items(*variants_obj);
  if (!variants) return std::unexpected(variants.error());
  // Registration comes first because the Python object needs the type id. It also still reads the
  // variants, which the next statement moves away.
  uint32_t id = vm.enums.register_enum_type(*name, *variants, vm.symbols).type_id;
  auto obj = OmbrelEnumTypeType::create({*name, std::move(*variants), id});
  if (!obj) return py_text();
  Owned type_obj = Owned::steal(*obj);
  // Lets the type id be found again from the type object.
  vm.enum_type_ids[type_obj.get()] = id;
  return bind_global(vm, host, *name, type_obj.get());
}

Got<void> make_union(VMState& vm, VMHost& host, uint32_t arg) {
  auto c = constant_tuple(vm, arg, "MakeUnion");
  if (!c) return std::unexpected(c.error());
  PyObject* t = c->get();
  // This check covers all three items at once; the other definitions find a short constant item by
  // item.
  if (PyTuple_GET_SIZE(t) < 3) return runtime("MakeUnion: expected (name, type_params, variants) tuple");
  auto name = item_str(t, 0);
  if (!name) return std::unexpected(name.error());
  auto params_obj = item_tuple(t, 1);
  if (!params_obj) return std::unexpected(params_obj.error());
  auto params = str_items(*params_obj);
  if (!params) return std::unexpected(params.error());
  auto variants_obj = item_tuple(t, 2);
  if (!variants_obj) return std::unexpected(variants_obj.error());
  std::vector<UnionVariantSpec> variants;
  // Each variant is a tuple of a name and a tuple of field names; further items are ignored. An
  // empty field tuple gives a variant without fields.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(*variants_obj); ++i) {
    PyObject* v = PyTuple_GET_ITEM(*variants_obj, i);
    if (!PyTuple_Check(v)) return runtime("MakeUnion: bad variant: " + conversion_text(v, "tuple"));
    if (PyTuple_GET_SIZE(v) < 2) return runtime("MakeUnion: variant tuple too small");
    auto vname = item_str(v, 0);
    if (!vname) return std::unexpected(vname.error());
    PyObject* fields_obj = PyTuple_GET_ITEM(v, 1);
    if (!PyTuple_Check(fields_obj)) return runtime("MakeUnion: bad fields: " + conversion_text(fields_obj, "tuple"));
    auto fields = str_items(fields_obj);
    if (!fields) return std::unexpected(fields.error());
    variants.push_back({std::move(*vname), std::move(*fields)});
  }
  auto obj = make_union_type(*name, std::move(*params), variants);
  if (!obj) return py_text();
  Owned union_obj = Owned::steal(*obj);
  if (auto ok = bind_global(vm, host, *name, union_obj.get()); !ok) return ok;
  // Only this definition leaves a value on the stack, and only when binding succeeded.
  vm.current().stack.push(Value::nil());
  return {};
}

}  // namespace

Step op_make_type(VMState& vm, VMHost& host, uint8_t op, uint32_t arg) {
  using O = bytecode::VmOpcode;
  Got<void> r;
  switch (O(op)) {
    case O::MakeStruct: r = make_struct(vm, host, arg); break;
    case O::MakeTrait: r = make_trait(vm, host, arg); break;
    case O::MakeEnum: r = make_enum(vm, host, arg); break;
    // Any opcode other than the three above is treated as MakeUnion, so the caller must send only
    // the four type-making opcodes here.
    default: r = make_union(vm, host, arg); break;
  }
  if (r) return Step::Next;
  // By now the guards inside the make function have run, so the counts they held are already given
  // back when the error reaches the VM.
  vm.error = std::move(r.error().error);
  return Step::Fail;
}

}  // namespace ombrel
