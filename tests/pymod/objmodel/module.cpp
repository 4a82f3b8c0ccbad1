// _ombrel_objmodel: test-only access to struct registries, struct type
// objects and the conversions of struct values.
#include <Python.h>


#include <memory>
#include <vector>

#include "engine/src/binding/entry.hpp"
#include "engine/src/binding/fault.hpp"
#include "engine/src/binding/py.hpp"
#include "engine/src/loader/import_loader.hpp"
#include "engine/src/value/value.hpp"
#include "engine/src/vm/code/struct_registry.hpp"
#include "engine/src/vm/objects/enum_objects.hpp"
#include "engine/src/vm/host/globals_proxy.hpp"
#include "engine/src/pipeline/standalone_globals.hpp"
#include "engine/src/nd/worker_parts.hpp"
#include "engine/src/freeze/frozen_py.hpp"
#include "vm/src/freeze/frozen_codec.hpp"
#include "engine/src/vm/classes/classes.hpp"
#include "engine/src/vm/code/native_scope.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "engine/src/vm/host/hosts.hpp"
#include "vm/src/value/internal_fault.hpp"
#include "tests/pymod/engine_entry.hpp"
#include "vm/src/value/thread_tables.hpp"
#include "tests/pymod/engine_ports.hpp"

namespace ombrel {
namespace {

using py::Owned;

// Never destroyed: the registries hold Python objects past finalization.
std::vector<std::unique_ptr<StructRegistry>>& registries = *new std::vector<std::unique_ptr<StructRegistry>>;

// Runs `body` and turns an InternalFault into Python's SystemError, so that it does not unwind
// through the interpreter's C frames. The body returns a new reference, or null with an exception
// already set. Only InternalFault is caught here.
template <class F>
PyObject* guarded(F&& body) {
  try {
    return body();
  } catch (const InternalFault& f) {
    PyErr_SetString(PyExc_SystemError, f.what());
    return nullptr;
  }
}

// Copies the items' text into std::string, so the result does not depend on the Python sequence,
// which is let go on return. PySequence_Fast accepts any iterable, and its items are borrowed.
std::vector<std::string> strings(PyObject* seq) {
  std::vector<std::string> out;
  Owned fast = Owned::steal(PySequence_Fast(seq, "names"));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i)
    out.push_back(PyUnicode_AsUTF8(PySequence_Fast_GET_ITEM(fast.get(), i)));
  return out;
}

// Null and None both give an empty map, so a caller can leave methods out. PyDict_Next lends its
// references, hence Owned::borrow and not steal for the values.
PyMethodMap methods_of(PyObject* dict) {
  PyMethodMap m;
  if (!dict || dict == Py_None) return m;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(dict, &pos, &k, &v)) m.insert_or_assign(PyUnicode_AsUTF8(k), Owned::borrow(v));
  return m;
}

// A new registry, made the thread's active one; gives its number.
PyObject* install_registry(PyObject*, PyObject*) {
  // Entries are appended and never erased, so the number returned stays the registry's index for
  // good. Growth of the vector moves the unique_ptrs but not the registries, so raw pointers held
  // in thread tables stay valid.
  registries.push_back(std::make_unique<StructRegistry>());
  current_tables().structs = registries.back().get();
  return PyLong_FromSize_t(registries.size() - 1);
}

// Switches this thread to a registry made earlier. The number of a dropped registry still has its
// entry, now empty, so activating it leaves the thread with no registry, which registry_state
// reports as None.
PyObject* activate_registry(PyObject*, PyObject* index) {
  current_tables().structs = registries.at(PyLong_AsSize_t(index)).get();
  Py_RETURN_NONE;
}

PyObject* drop_registry(PyObject*, PyObject* index) {
  // Destroys the registry but keeps its empty entry, because erasing it would shift the numbers of
  // all later registries.
  registries.at(PyLong_AsSize_t(index)).reset();
  Py_RETURN_NONE;
}

// define_struct(name, fields, methods, static_methods[, defaults, abstract]) -> type id in the
// active registry; a default of Ellipsis marks a required field.
PyObject* define_struct(PyObject*, PyObject* args) {
  const char* name;
  // The two optional arguments stay null when the caller omits them, and the code below tests for
  // null, not for None.
  PyObject *fields, *methods, *statics, *defaults = nullptr, *abstract = nullptr;
  if (!PyArg_ParseTuple(args, "sOOO|OO", &name, &fields, &methods, &statics, &defaults, &abstract)) return nullptr;
  StructType t;
  t.name = name;
  auto names = strings(fields);
  for (size_t i = 0; i < names.size(); ++i) {
    // A defaults sequence shorter than the fields gives null and an IndexError here. The next line
    // clears that error, and the field then counts as required.
    PyObject* d = defaults ? PySequence_GetItem(defaults, Py_ssize_t(i)) : nullptr;
    PyErr_Clear();
    // With fields ["a", "b"] and defaults [..., 5], "a" is stored as nil with false and "b" as 5
    // with true. The flag is what tells a required field from one whose default is nil.
    if (d && d != Py_Ellipsis) t.fields.push_back({names[i], *Value::from_py(d), true});
    else t.fields.push_back({names[i], Value::nil(), false});
    Py_XDECREF(d);
  }
  if (abstract)
    for (auto& a : strings(abstract)) t.abstract_methods.insert({a, false});
  // The method maps are built here for the registry's type and again below for the type object's
  // record, since `t` is moved away in between.
  t.methods = methods_of(methods);
  t.static_methods = methods_of(statics);
  // A registry must be active on the thread, from install_registry or activate_registry, before
  // this is called.
  StructRegistry& registry = *current_tables().structs;
  // `t` is given up here. What the record below needs comes from the locals `name` and `names` and
  // from the Python arguments, not from `t`.
  const uint32_t id = registry.add_type(std::move(t));
  // Its type object, as the VM makes one for every type: the object's record
  // keeps the class of the type's proxies.
  OmbrelStructTypeRecord tr;
  tr.type_name = name;
  tr.field_names = share_names(names);
  // One empty entry for each field keeps this list as long as field_names. The default values
  // themselves were stored in the registry's type above.
  tr.defaults.resize(names.size());
  tr.methods = share_methods(methods_of(methods));
  tr.static_methods = share_methods(methods_of(statics));
  // The uid is read back from the registered type, so the type object and the registry entry carry
  // the same one. This can only happen after add_type.
  tr.uid = registry.type(id)->uid;
  auto made = OmbrelStructTypeType::create(std::move(tr));
  if (!made) return nullptr;
  Owned object = Owned::steal(*made);
  // Ties the type object to the id, so that the registry can get from one to the other. It needs
  // both to exist, which is why it comes last.
  registry.bind_type_object(object.get(), id);
  return PyLong_FromUnsignedLong(id);
}

// new_instance(type_id, values) -> the proxy of a new VM instance.
PyObject* new_instance(PyObject*, PyObject* args) {
  unsigned type_id;
  PyObject* values;
  if (!PyArg_ParseTuple(args, "IO", &type_id, &values)) return nullptr;
  // The work runs under guarded, so a fault raised by the registry, for instance over the type id,
  // reaches Python as SystemError.
  return guarded([&]() -> PyObject* {
    StructRegistry& r = *current_tables().structs;
    std::vector<Value> fields;
    Owned fast = Owned::steal(PySequence_Fast(values, "values"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
      auto v = Value::from_py(PySequence_Fast_GET_ITEM(fast.get(), i));
      if (!v) {
        // from_py hands its Python error back as a value. restore makes it the pending exception,
        // which must be set before null is returned.
        std::move(v.error()).restore();
        return nullptr;
      }
      fields.push_back(*v);
    }
    // The new slot starts with one count, which belongs to this function until the release below.
    uint32_t slot = r.alloc_instance(std::move(fields), type_id, false);
    auto proxy = struct_instance_to_py(r, slot);
    // The order matters: the proxy takes its own hold on the slot first. Releasing before that
    // would bring the count to zero and free the instance.
    r.release(slot);
    return proxy ? *proxy : nullptr;
  });
}

// The object through a VM value and back: (tag, slot or None, object).
PyObject* through_value(PyObject*, PyObject* object) {
  return guarded([&]() -> PyObject* {
    auto v = Value::from_py(object);
    if (!v) {
      std::move(v.error()).restore();
      return nullptr;
    }
    // The object is made while the word still holds its reference. After the release below, the
    // word's slot may already be free.
    PyObject* back = v->to_py();
    bool is_struct = v->is(ValueTag::Struct);
    // For a struct the word's handle is its slot number in the registry. For other kinds of value
    // the handle means nothing to the caller, so None is given.
    PyObject* slot = is_struct ? PyLong_FromUnsignedLong(v->handle()) : Py_NewRef(Py_None);
    // decref does not release struct handles, so a struct must go back through its registry. Other
    // values, and structs when no registry is active, take the plain decref.
    if (StructRegistry* r = current_tables().structs; r && is_struct) r->release_value(*v);
    else v->decref();
    if (!back) return nullptr;
    // The N format hands both references to the tuple, so neither is released here.
    return Py_BuildValue("(NN)", slot, back);
  });
}

// collect_futures(items, submit): collect_future_results with `submit`
// called on each item; an error comes back as RuntimeError with its display.
PyObject* collect_futures(PyObject*, PyObject* args) {
  PyObject *items, *submit;
  if (!PyArg_ParseTuple(args, "OO", &items, &submit)) return nullptr;
  Owned seq = Owned::steal(PySequence_Fast(items, "items must be a sequence"));
  if (!seq) return nullptr;
  // These pointers are borrowed. `seq` keeps the items alive, so it has to outlive the call to
  // collect_future_results.
  std::vector<PyObject*> list(PySequence_Fast_ITEMS(seq.get()), PySequence_Fast_ITEMS(seq.get()) + PySequence_Fast_GET_SIZE(seq.get()));
  // The callback stands in for the host's way of starting work. It returns the future that
  // `submit` gave, or takes the pending Python exception and passes it on as a VmError.
  auto r = collect_future_results(list, "~>", [&](PyObject* item) -> HostResult<Owned> {
    PyObject* f = PyObject_CallOneArg(submit, item);
    if (!f) return std::unexpected(VmError::runtime_from_display(PyError::fetch()));
    return Owned::steal(f);
  });
  if (!r) {
    // Whatever kind of error came back, the caller sees a RuntimeError whose text is the error's
    // display form, so a test can compare the text alone.
    PyErr_SetString(PyExc_RuntimeError, r.error().fmt().c_str());
    return nullptr;
  }
  return r->release();
}

// extract_probe(body or None, nargs, varnames, captured dict[, names read]):
// a VMFunction made here, whose code reads the names given (every captured
// one by default), taken apart; (body, [(name, thawed value)], params) or None.
PyObject* extract_probe(PyObject*, PyObject* args) {
  PyObject *body, *varnames, *captured, *reads = nullptr;
  unsigned long nargs;
  if (!PyArg_ParseTuple(args, "OkOO|O", &body, &nargs, &varnames, &captured, &reads)) return nullptr;
  CodeObject code;
  code.name = "probe";
  code.nargs = nargs;
  code.varnames = strings(varnames);
  // `names` decides which captured variables the code counts as reading. With captured {"a": 1,
  // "b": 2} and reads ["a"] it holds only "a"; without `reads` it holds both keys.
  if (reads) {
    code.names = strings(reads);
  } else {
    PyObject *key, *value;
    Py_ssize_t at = 0;
    while (PyDict_Next(captured, &at, &key, &value)) code.names.emplace_back(PyUnicode_AsUTF8(key));
  }
  // With None, body_ir stays unset, which lets a test try a function that has no stored body. The
  // size is passed along so that zero bytes inside the body are kept.
  if (body != Py_None) code.body_ir = std::make_shared<const std::string>(PyBytes_AsString(body), PyBytes_Size(body));
  auto code_obj = CodeObjectType::create(CodeObjectRecord{share_code_object(std::move(code))});
  if (!code_obj) return nullptr;
  NativeScope::Map values;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  // The captured values become VM words before the scope is built. One failed conversion ends the
  // call with that value's own exception.
  while (PyDict_Next(captured, &pos, &key, &value)) {
    auto v = Value::from_py(value);
    if (!v) {
      std::move(v.error()).restore();
      return nullptr;
    }
    values.insert_or_assign(PyUnicode_AsUTF8(key), *v);
  }
  VMFunctionRecord rec;
  rec.name = "probe";
  rec.code = Owned::steal(*code_obj);
  // The scope takes over the map of values. Its ScopeRef is left empty, so the captured names are
  // the only ones this closure brings along.
  rec.closure = std::make_shared<NativeScope>(std::move(values), ScopeRef{});
  auto fn = VMFunctionType::create(std::move(rec));
  if (!fn) return nullptr;
  Owned function = Owned::steal(*fn);
  auto parts = extract_vm_function(function.get());
  // A function that cannot be taken apart is an ordinary outcome here and gives None, not an
  // exception.
  if (!parts) Py_RETURN_NONE;
  Owned pairs = Owned::steal(PyList_New(0));
  for (const auto& [name, frozen] : parts->captured) {
    PyObject* thawed = frozen_to_python(frozen);
    if (!thawed) return nullptr;
    // N hands the thawed reference to the tuple, while PyList_Append takes a reference of its own,
    // so `item` can drop its one at the end of each turn.
    Owned item = Owned::steal(Py_BuildValue("(sN)", name.c_str(), thawed));
    if (!item || PyList_Append(pairs.get(), item.get()) < 0) return nullptr;
  }
  Owned params = Owned::steal(PyList_New(0));
  for (const auto& p : parts->params) {
    Owned s = Owned::steal(PyUnicode_FromString(p.c_str()));
    if (!s || PyList_Append(params.get(), s.get()) < 0) return nullptr;
  }
  // The body is given back with its length, as bytes that may hold zeros. O adds references to the
  // two lists, so the Owned locals still release theirs.
  return Py_BuildValue("(y#OO)", parts->body.data(), Py_ssize_t(parts->body.size()), pairs.get(), params.get());
}

// (slots, live instances) of the struct registry active on this thread in
// the loaded extension at `path` (this module's copy has registries of its own).
PyObject* engine_struct_stats(PyObject*, PyObject* path) {
  const char* p = PyUnicode_AsUTF8(path);
  // The named entry point of the extension at `path` fills both numbers: slots first, then live
  // instances.
  std::size_t out[2];
  if (!p || !testing::call_engine_entry(p, "ombrel_struct_slot_stats", out)) return nullptr;
  return Py_BuildValue("(nn)", Py_ssize_t(out[0]), Py_ssize_t(out[1]));
}

// (live instances, count of `slot` or None) in the active registry.
PyObject* registry_state(PyObject*, PyObject* slot) {
  StructRegistry* r = current_tables().structs;
  if (!r) Py_RETURN_NONE;
  size_t live = 0;
  // A freed slot still counts towards slot_count but has no instance. With three slots of which
  // one is free, `live` ends at 2.
  for (uint32_t i = 0; i < r->slot_count(); ++i) live += r->instance(i) != nullptr;
  PyObject* count = Py_NewRef(Py_None);
  if (slot != Py_None)
    if (const StructInstance* inst = r->instance(PyLong_AsUnsignedLong(slot))) {
      // None was only the answer for no slot, or for a slot that is free. Its reference is dropped
      // before the real count takes its place.
      Py_DECREF(count);
      count = PyLong_FromUnsignedLong(inst->count.load());
    }
  return Py_BuildValue("(nN)", Py_ssize_t(live), count);
}

// make_struct_type(name, fields, defaults, methods, static_methods, abstract)
PyObject* make_struct_type(PyObject*, PyObject* args) {
  const char* name;
  PyObject *fields, *defaults, *methods, *statics, *abstract;
  if (!PyArg_ParseTuple(args, "sOOOOO", &name, &fields, &defaults, &methods, &statics, &abstract)) return nullptr;
  // Unlike define_struct, this builds only the type object. It touches no registry, so the result
  // has no type id and is bound to none.
  OmbrelStructTypeRecord t;
  t.type_name = name;
  t.field_names = share_names(strings(fields));
  Owned fast = Owned::steal(PySequence_Fast(defaults, "defaults"));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    PyObject* d = PySequence_Fast_GET_ITEM(fast.get(), i);
    // An empty Owned marks a required field, so a default of None stays distinct from no default
    // at all.
    t.defaults.push_back(d == Py_Ellipsis ? Owned() : Owned::borrow(d));
  }
  t.methods = share_methods(methods_of(methods));
  t.static_methods = share_methods(methods_of(statics));
  for (auto& a : strings(abstract)) t.abstract_methods.insert({a, false});
  // The resolution order holds just the type's own name, as no parents can be given here.
  t.mro = {name};
  auto o = OmbrelStructTypeType::create(std::move(t));
  return o ? *o : nullptr;
}

// The extension suffix a new import loader read.
PyObject* loader_ext_suffix(PyObject*, PyObject*) {
  PyObject* fn = ImportLoader::create(std::make_shared<Globals>(), nullptr, nullptr, nullptr);
  if (!fn) return nullptr;
  // The suffix text belongs to the loader's record, so it is copied into a Python string before
  // the loader is released.
  PyObject* r = PyUnicode_FromString(ImportLoaderType::record(fn).ext_suffix.c_str());
  Py_DECREF(fn);
  return r;
}

PyObject* make_enum_type(PyObject*, PyObject* args) {
  const char* name;
  PyObject* variants;
  if (!PyArg_ParseTuple(args, "sO", &name, &variants)) return nullptr;
  // The variants keep the order of the given sequence.
  auto o = OmbrelEnumTypeType::create({name, strings(variants), 0});
  return o ? *o : nullptr;
}

// make_union(name, type_params, [(variant, fields), ...])
PyObject* make_union(PyObject*, PyObject* args) {
  const char* name;
  PyObject *params, *variants;
  if (!PyArg_ParseTuple(args, "sOO", &name, &params, &variants)) return nullptr;
  std::vector<UnionVariantSpec> specs;
  Owned fast = Owned::steal(PySequence_Fast(variants, "variants"));
  // Each variant is a tuple with the name at 0 and the sequence of field names at 1. A variant
  // without fields needs an empty sequence there.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    PyObject* v = PySequence_Fast_GET_ITEM(fast.get(), i);
    specs.push_back({PyUnicode_AsUTF8(PyTuple_GetItem(v, 0)), strings(PyTuple_GetItem(v, 1))});
  }
  auto o = make_union_type(name, strings(params), specs);
  return o ? *o : nullptr;
}

// Fresh symbol and enum tables for the thread.
PyObject* install_symbols(PyObject*, PyObject*) {
  // The pointers are thread_local because current_tables belongs to the thread. Each call puts
  // new, empty tables in place and leaves the struct registry as it was.
  static thread_local SymbolTable* symbols = nullptr;
  static thread_local EnumRegistry* enums = nullptr;
  symbols = new SymbolTable;
  enums = new EnumRegistry;
  current_tables().symbols = symbols;
  current_tables().enums = enums;
  Py_RETURN_NONE;
}

// A GlobalsProxy over the globals of a fresh standalone host.
PyObject* standalone_proxy(PyObject*, PyObject*) {
  auto host = build_standalone_globals(nullptr);
  if (!host) {
    std::move(host.error()).restore();
    return nullptr;
  }
  // Both members of the proxy's record get the same globals, those of the host built above.
  auto o = GlobalsProxyType::create({(*host)->globals(), (*host)->globals()});
  return o ? *o : nullptr;
}

// Gives an error back as its display text instead of raising it, so host_op can return it for
// comparison. On success the word's reference is dropped once the object exists.
PyObject* text_of(HostResult<Value> r) {
  if (!r) return PyUnicode_FromString(r.error().fmt().c_str());
  PyObject* o = r->to_py();
  r->decref();
  return o;
}

// The overload for operations that already yield a Python object; its reference passes straight to
// the caller.
PyObject* text_of(HostResult<py::Owned> r) {
  if (!r) return PyUnicode_FromString(r.error().fmt().c_str());
  return r->release();
}

// host_op(python_host, name, *args) with Python values.
PyObject* host_op(PyObject*, PyObject* args) {
  // `rest` is a single tuple argument. Its items 0 and 1 are kept for the Python host, so operands
  // start at index 2 for either host, and a standalone call must still fill the first two places.
  int python_host;
  const char* op;
  PyObject* rest;
  if (!PyArg_ParseTuple(args, "psO", &python_host, &op, &rest)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto ops = OperatorTable::load();
    if (!ops) {
      std::move(ops.error()).restore();
      return nullptr;
    }
    std::unique_ptr<VMHost> host;
    // Only the Python host uses items 0 and 1 of the tuple. The standalone host gets fresh globals
    // on every call, so nothing carries over from one host_op to the next.
    if (python_host) host = make_python_host(*ops, PyTuple_GetItem(rest, 0), PyTuple_GetItem(rest, 1));
    else host = std::make_unique<StandaloneHost>(std::make_shared<Globals>(), *ops, py::Owned());
    // Converts one tuple item into a VM word. It is called only in the branch that needs it, since
    // the meaning of each index depends on the operation.
    auto val = [&](int i) { return *Value::from_py(PyTuple_GetItem(rest, i)); };
    std::string_view name = op;
    // The operator's number is at index 2 and its operands at 3 and 4, so the tuple reads (x, y,
    // number, left, right).
    if (name == "call_operator") return text_of(host->call_operator(uint8_t(PyLong_AsLong(PyTuple_GetItem(rest, 2))), val(3), val(4)));
    if (name == "contains") return text_of(host->contains(val(2), val(3)));
    if (name == "get_attr") return text_of(host->get_attr(val(2), PyUnicode_AsUTF8(PyTuple_GetItem(rest, 3))));
    if (name == "registry") return text_of(host->registry());
    if (name == "nd_map") return text_of(host->nd_map(PyTuple_GetItem(rest, 2), PyTuple_GetItem(rest, 3)));
    if (name == "nd_recursion") return text_of(host->nd_recursion(PyTuple_GetItem(rest, 2), PyTuple_GetItem(rest, 3)));
    if (name == "broadcast") {
      // None in this place means that there is no operand, which the host expects as null. The
      // last item counts as true only when it is True itself; a 1 does not.
      PyObject* operand = PyTuple_GetItem(rest, 4);
      return text_of(host->broadcast(PyTuple_GetItem(rest, 2), PyTuple_GetItem(rest, 3),
                                     operand == Py_None ? nullptr : operand, PyTuple_GetItem(rest, 5) == Py_True));
    }
    if (name == "nd_map_each") return text_of(host->nd_map_each(PyTuple_GetItem(rest, 2), PyTuple_GetItem(rest, 3)));
    if (name == "globals_roundtrip") {
      const char* key = PyUnicode_AsUTF8(PyTuple_GetItem(rest, 2));
      auto set = host->set_global(key, val(3));
      if (!set) return PyUnicode_FromString(set.error().fmt().c_str());
      // has_global is asked while the name is still set, and the value is converted before the
      // name is deleted. Any later and the steps would report the state after the deletion.
      bool has = host->has_global(key);
      auto got = host->get_global(key);
      if (!got) return PyUnicode_FromString(got.error().fmt().c_str());
      PyObject* v = *got ? (*got)->to_py() : Py_NewRef(Py_None);
      auto del = host->delete_global(key);
      PyObject* d = del ? Py_NewRef(Py_None) : PyUnicode_FromString(del.error().fmt().c_str());
      // The result is (was present, value read, None or the text of the delete error). N takes
      // over all three references.
      return Py_BuildValue("(NNN)", PyBool_FromLong(has), v, d);
    }
    if (name == "merge") {
      auto r = host->merge_globals_into(PyTuple_GetItem(rest, 2));
      if (!r) return PyUnicode_FromString(r.error().fmt().c_str());
      Py_RETURN_NONE;
    }
    // PyErr_Format sets the exception and returns null, so it can serve as the result directly.
    return PyErr_Format(PyExc_ValueError, "unknown op %s", op);
  });
}

// A proxy over globals owned by the active registry's tables holding one
// instance of type 0 under "p", and a function that ends the owner.
TablesLinkRef& owner_link() {
  // The link is on the heap and has no destructor to run at exit, when the Python objects it leads
  // to could no longer be released.
  static TablesLinkRef* link = new TablesLinkRef;
  return *link;
}

PyObject* owned_globals(PyObject*, PyObject*) {
  // This is a reference to the static itself, so the assignment below replaces the link of any
  // earlier call, and end_owner then acts on the newest one.
  TablesLinkRef& link = owner_link();
  link = std::make_shared<TablesLink>();
  // The link gets a copy of the thread's table pointers, so clearing it later leaves the thread's
  // own tables in place.
  link->tables = current_tables();
  auto g = std::make_shared<Globals>();
  g->set_owner(link);
  StructRegistry& r = *current_tables().structs;
  // Type 0 of the active registry must exist by now, so define_struct has to be called first. The
  // instance gets the two fields 5 and 6.
  uint32_t slot = r.alloc_instance({Value::from_i64(5), Value::from_i64(6)}, 0, false);
  g->set("p", Value::struct_slot(slot));
  // Gives up the count from alloc_instance once the globals hold the struct, so that they alone
  // keep it alive.
  r.release(slot);
  auto o = GlobalsProxyType::create({g, g});
  return o ? *o : nullptr;
}

PyObject* end_owner(PyObject*, PyObject*) {
  // Clears the tables inside the link and leaves the link in place, so globals that refer to it
  // find an owner without tables. owned_globals must have run before, as the link is null until
  // then.
  owner_link()->tables = {};
  Py_RETURN_NONE;
}

// instantiate(type_id, args, kwargs or None): the field values or the error text.
PyObject* instantiate(PyObject*, PyObject* args) {
  unsigned type_id;
  PyObject *pos, *kw;
  if (!PyArg_ParseTuple(args, "IOO", &type_id, &pos, &kw)) return nullptr;
  StructRegistry& r = *current_tables().structs;
  std::vector<Value> values;
  for (Py_ssize_t i = 0; i < PySequence_Size(pos); ++i) {
    Owned o = Owned::steal(PySequence_GetItem(pos, i));
    values.push_back(*Value::from_py(o.get()));
  }
  // The names are views into the text that Python caches in the dict's keys. They stay valid
  // because the caller's arguments keep the dict alive through this call.
  std::vector<std::pair<std::string_view, Value>> kwargs;
  Py_ssize_t p = 0;
  PyObject *k, *v;
  while (kw != Py_None && PyDict_Next(kw, &p, &k, &v)) kwargs.push_back({PyUnicode_AsUTF8(k), *Value::from_py(v)});
  // Only None selects the positional path. An empty dict goes through the keyword path, with all
  // arguments still positional.
  auto fields = kw == Py_None ? struct_fields_positional(r, type_id, values) : struct_fields_keyword(r, type_id, values, kwargs);
  // The arguments are released before the result is looked at, so success and failure share the
  // same clean-up.
  for (Value x : values) x.decref();
  for (auto& [n, x] : kwargs) x.decref();
  if (!fields) return PyUnicode_FromString(fields.error().fmt().c_str());
  PyObject* out = PyList_New(0);
  for (Value x : *fields) {
    PyObject* o = x.to_py();
    PyList_Append(out, o);
    Py_DECREF(o);
    // A field may be a struct, which decref would not release, so it goes back through the
    // registry after its object has been made.
    r.release_value(x);
  }
  return out;
}

// Which operator method the VM would run: (side, arg count) or None.
PyObject* operator_method(PyObject*, PyObject* args) {
  PyObject *a, *b;
  const char *side, *name;
  if (!PyArg_ParseTuple(args, "sOOs", &side, &a, &b, &name)) return nullptr;
  StructRegistry& r = *current_tables().structs;
  Value va = *Value::from_py(a), vb = *Value::from_py(b);
  // Only the first letter counts: "l" is left, "r" is right, and everything else is unary.
  OperandSide s = side[0] == 'l' ? OperandSide::Left : side[0] == 'r' ? OperandSide::Right : OperandSide::Unary;
  // The position of a name in OP_METHOD_NAMES is the OpMethod number. A name that is not in the
  // table leaves the index at OP_METHOD_COUNT, and the answer is then None without a search.
  size_t index = 0;
  while (index < OP_METHOD_COUNT && OP_METHOD_NAMES[index] != name) ++index;
  auto found = index == OP_METHOD_COUNT
                   ? std::nullopt
                   : find_operator_method(r, s, va, vb, OpMethod(index), [](PyObject* o) { return PyCallable_Check(o) == 1; });
  // The first item is the method object that was found, followed by its argument count. O takes a
  // reference of its own before the operands are released below.
  PyObject* out = found ? Py_BuildValue("(Oi)", found->function, int(found->argc)) : Py_NewRef(Py_None);
  r.release_value(va);
  r.release_value(vb);
  return out;
}

// The value model's road: object -> FrozenValue -> bytes, and back.
PyObject* tree_freeze(PyObject*, PyObject* o) {
  auto frozen = python_to_frozen(o);
  if (!frozen) {
    std::move(frozen.error()).restore();
    return nullptr;
  }
  // The bytes go into a plain vector first and are then copied into the bytes object, which does
  // not share memory with it.
  std::vector<std::uint8_t> out;
  write_frozen(*frozen, out);
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()), Py_ssize_t(out.size()));
}

PyObject* tree_thaw(PyObject*, PyObject* b) {
  // The PyBytes macros below do no type check of their own, so it has to be made here.
  if (!PyBytes_Check(b)) return PyErr_Format(PyExc_TypeError, "bytes expected");
  // The reader works on the memory of `b` itself. That holds because the caller keeps the argument
  // alive for the whole call.
  ombrel::compact::Reader in(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(b)),
                             std::size_t(PyBytes_GET_SIZE(b)));
  auto frozen = read_frozen(in);
  if (!frozen) {
    // The std::string provides the terminating zero that %s needs and lives until the end of this
    // statement.
    PyErr_Format(PyExc_RuntimeError, "serialization error: %s",
                 std::string(ombrel::compact::error_text(frozen.error())).c_str());
    return nullptr;
  }
  return frozen_to_python(*frozen);
}

// Under METH_O the second parameter is the single argument itself; under METH_VARARGS it is the
// tuple that PyArg_ParseTuple reads. A wrong flag would compile and then misread the argument.
PyMethodDef methods[] = {
    {"tree_freeze", tree_freeze, METH_O, nullptr},
    {"tree_thaw", tree_thaw, METH_O, nullptr},
    {"instantiate", instantiate, METH_VARARGS, nullptr},
    {"operator_method", operator_method, METH_VARARGS, nullptr},
    {"owned_globals", owned_globals, METH_NOARGS, nullptr},
    {"end_owner", end_owner, METH_NOARGS, nullptr},
    {"standalone_proxy", standalone_proxy, METH_NOARGS, nullptr},
    {"host_op", host_op, METH_VARARGS, nullptr},
    {"make_enum_type", make_enum_type, METH_VARARGS, nullptr},
    {"loader_ext_suffix", loader_ext_suffix, METH_NOARGS, nullptr},
    {"make_union", make_union, METH_VARARGS, nullptr},
    {"install_symbols", install_symbols, METH_NOARGS, nullptr},
    {"install_registry", install_registry, METH_NOARGS, nullptr},
    {"activate_registry", activate_registry, METH_O, nullptr},
    {"drop_registry", drop_registry, METH_O, nullptr},
    {"define_struct", define_struct, METH_VARARGS, nullptr},
    {"new_instance", new_instance, METH_VARARGS, nullptr},
    {"through_value", through_value, METH_O, nullptr},
    {"registry_state", registry_state, METH_O, nullptr},
    {"collect_futures", collect_futures, METH_VARARGS, nullptr},
    {"engine_struct_stats", engine_struct_stats, METH_O, nullptr},
    {"extract_probe", extract_probe, METH_VARARGS, nullptr},
    {"make_struct_type", make_struct_type, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The size -1 tells Python that the module keeps its state in C++ globals, here the registries and
// the owner link, and so has no state for each interpreter.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_ombrel_objmodel", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace ombrel

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__ombrel_objmodel() {
  // The ports must be in place before the module exists, since its first function call may already
  // need the VM's Python classes.
  ombrel::testing::register_vm_ports();
  return PyModule_Create(&ombrel::module_def);
}
