// Enum and union definitions, and the struct rules of calls (super, init)
// and of raise.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "engine/src/treewalk/registry.hpp"
#include "engine/src/semantics/support.hpp"
#include "engine/src/treewalk/context.hpp"
#include "engine/src/vm/objects/enum_objects.hpp"
#include "engine/src/vm/objects/methods.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "engine/src/vm/objects/trait_objects.hpp"
#include "vm/src/value/exception_kind.hpp"

namespace ombrel {

using py::Owned;
using py::Result;
using namespace reg;

namespace {

Result<std::string> str_of(PyObject* o) { return py::to_string(o); }

Evaluated store_global(PyObject* ctx, const std::string& name, PyObject* value) {
  Owned g = Owned::steal(PyObject_GetAttr(ctx, names().globals));
  Owned key = Owned::steal(py::new_str(name));
  if (!g || PyObject_SetItem(g.get(), key.get(), value) < 0) return py::err();
  return none_value();
}

}  // namespace

Evaluated RegistryRecord::enum_def(PyObject* a) const {
  if (PyTuple_GET_SIZE(a) < 2) return type_error("enum: expected (name, variants)");
  auto n = exec(PyTuple_GET_ITEM(a, 0));
  if (!n) return n;
  auto name = str_of(n->get());
  if (!name) return py::err();
  auto vs = exec(PyTuple_GET_ITEM(a, 1));
  if (!vs) return vs;
  if (!PyTuple_Check(vs->get())) return not_instance(vs->get(), "tuple");
  auto variants = str_items(vs->get());
  if (!variants) return py::err();
  auto type = OmbrelEnumTypeType::create(OmbrelEnumTypeRecord{*name, std::move(*variants), 0});
  if (!type) return py::err();
  Owned keep = Owned::steal(*type);
  return store_global(ctx_.get(), *name, keep.get());
}

Evaluated RegistryRecord::union_def(PyObject* a) const {
  if (PyTuple_GET_SIZE(a) < 3) return type_error("union: expected (name, type_params, variants)");
  auto n = exec(PyTuple_GET_ITEM(a, 0));
  if (!n) return n;
  auto name = str_of(n->get());
  if (!name) return py::err();
  auto tp = exec(PyTuple_GET_ITEM(a, 1));
  if (!tp) return tp;
  auto params = str_items(tp->get());
  if (!params) return py::err();
  auto vs = exec(PyTuple_GET_ITEM(a, 2));
  if (!vs) return vs;
  Owned it = Owned::steal(PyObject_GetIter(vs->get()));
  if (!it) return py::err();
  std::vector<UnionVariantSpec> variants;
  while (Owned v = Owned::steal(PyIter_Next(it.get()))) {
    if (!PyTuple_Check(v.get())) return not_instance(v.get(), "tuple");
    if (PyTuple_GET_SIZE(v.get()) < 2) return type_error("union: variant must be (name, fields)");
    auto vname = str_of(PyTuple_GET_ITEM(v.get(), 0));
    if (!vname) return py::err();
    UnionVariantSpec spec{std::move(*vname), {}};
    Owned fit = Owned::steal(PyObject_GetIter(PyTuple_GET_ITEM(v.get(), 1)));
    if (!fit) return py::err();
    while (Owned f = Owned::steal(PyIter_Next(fit.get()))) {
      if (!PyTuple_Check(f.get())) return not_instance(f.get(), "tuple");
      if (PyTuple_GET_SIZE(f.get()) < 1) return py::raise(PyExc_IndexError, "tuple index out of range");
      auto fname = str_of(PyTuple_GET_ITEM(f.get(), 0));
      if (!fname) return py::err();
      spec.fields.push_back(std::move(*fname));
    }
    if (PyErr_Occurred()) return py::err();
    variants.push_back(std::move(spec));
  }
  if (PyErr_Occurred()) return py::err();
  auto type = make_union_type(*name, std::move(*params), variants);
  if (!type) return py::err();
  Owned keep = Owned::steal(*type);
  return store_global(ctx_.get(), *name, keep.get());
}

std::optional<std::string> RegistryRecord::struct_type_name(PyObject* o) const {
  if (OmbrelStructType::check(o)) {
    if (!OmbrelStructType::acquire_shared(o)) return PyErr_Clear(), std::nullopt;
    OmbrelStructType::Guard<false, false> g(o);
    return g->type_name();
  }
  if (OmbrelEnumVariantType::check(o)) {
    if (!OmbrelEnumVariantType::acquire_shared(o)) return PyErr_Clear(), std::nullopt;
    OmbrelEnumVariantType::Guard<false, false> g(o);
    return g->enum_name();
  }
  return std::nullopt;
}

Evaluated RegistryRecord::global_get(PyObject* globals, std::string_view name) const {
  PyObject* key = name_str(name);
  if (!key) return py::err();
  // A plain dict answers `get(name, None)` from its table; anything else by its method.
  if (PyDict_CheckExact(globals)) {
    PyObject* v = PyDict_GetItemWithError(globals, key);
    if (v) return new_ref(v);
    if (PyErr_Occurred()) return py::err();
    return none_value();
  }
  return steal(PyObject_CallMethodObjArgs(globals, names().get, key, Py_None, nullptr));
}

// The methods of the struct types named in `mro` from position `from` on, the
// first of each name winning, as a SuperProxy bound to `instance`; an empty
// Owned when there are none.
Evaluated RegistryRecord::super_proxy(const std::vector<std::string>& mro, std::size_t from, PyObject* instance) const {
  Owned g = ctx_globals();
  if (!g) return py::err();
  SuperProxyRecord rec;
  rec.instance = Owned::borrow(instance);
  for (std::size_t i = from; i < mro.size(); ++i) {
    auto found = global_get(g.get(), mro[i]);
    if (!found) return py::err();
    Owned type = std::move(*found);
    if (!OmbrelStructTypeType::check(type.get())) continue;
    SharedMethods methods;
    {
      auto t = OmbrelStructTypeType::try_borrow(type.get());
      if (!t) return py::err();
      methods = (*t)->methods;
    }
    if (!methods) continue;
    for (auto& [name, fn] : *methods) {
      if (rec.methods.find(name) != rec.methods.end()) continue;
      rec.methods.emplace(name, fn);
      rec.method_sources.emplace(name, mro[i]);
    }
  }
  if (rec.methods.empty()) return Owned();
  auto o = SuperProxyType::create(std::move(rec));
  if (!o) return py::err();
  return Owned::steal(*o);
}

namespace {
// The struct type of an instance, with its bases, MRO and init.
struct TypeFacts {
  Owned type;
  std::vector<std::string> parents, mro;
  Owned init;
};
std::optional<TypeFacts> facts_of_instance(PyObject* instance) {
  if (!OmbrelStructType::check(instance)) return std::nullopt;
  TypeFacts f;
  {
    if (!OmbrelStructType::acquire_shared(instance)) return PyErr_Clear(), std::nullopt;
    OmbrelStructType::Guard<false, false> g(instance);
    f.type = g->struct_type;
  }
  if (!f.type || !OmbrelStructTypeType::check(f.type.get())) return std::nullopt;
  if (!OmbrelStructTypeType::acquire_shared(f.type.get())) return PyErr_Clear(), std::nullopt;
  OmbrelStructTypeType::Guard<false, false> t(f.type.get());
  f.parents = t->parents;
  f.mro = t->mro;
  f.init = t->init;
  return f;
}
}  // namespace

namespace {
// One past the position in `mro` of the struct that defines `fn`: the last
// one whose method table (or, for an init, whose init) holds that very
// object, since a struct that inherits a method holds its base's object.
// 1 when no struct does.
Result<std::size_t> after_definer(const RegistryRecord& r, PyObject* globals, const std::vector<std::string>& mro,
                                  PyObject* fn, bool init) {
  std::size_t d = 1;
  for (std::size_t i = 0; i < mro.size(); ++i) {
    auto found = r.global_get(globals, mro[i]);
    if (!found) return py::err();
    Owned type = std::move(*found);
    if (!OmbrelStructTypeType::check(type.get())) continue;
    auto t = OmbrelStructTypeType::try_borrow(type.get());
    if (!t) return py::err();
    bool holds = init ? (*t)->init.get() == fn
                      : (*t)->methods && std::ranges::any_of(*(*t)->methods, [&](auto& m) { return m.second.get() == fn; });
    if (holds) d = i + 1;
  }
  return d;
}
}  // namespace

Evaluated RegistryRecord::method_super(PyObject* callee) const {
  if (!BoundOmbrelMethodType::check(callee)) return Owned();
  Owned instance, func;
  std::optional<std::string> source;
  {
    auto g = BoundOmbrelMethodType::try_borrow(callee);
    if (!g) return py::err();
    instance = (*g)->instance;
    func = (*g)->func;
    source = (*g)->source;
  }
  auto facts = facts_of_instance(instance.get());
  if (!facts || facts->parents.empty()) return Owned();
  std::size_t d = 1;
  if (source) {
    for (std::size_t i = 0; i < facts->mro.size(); ++i)
      if (facts->mro[i] == *source) d = i + 1;
  } else {
    Owned g = ctx_globals();
    auto after = g ? after_definer(*this, g.get(), facts->mro, func.get(), false) : Result<std::size_t>(py::err());
    if (!after) return py::err();
    d = *after;
  }
  if (d >= facts->mro.size()) return Owned();
  return super_proxy(facts->mro, d, instance.get());
}

Evaluated RegistryRecord::run_init(PyObject* result) const {
  auto facts = facts_of_instance(result);
  if (!facts || !facts->init || facts->init.get() == Py_None) return Owned::borrow(result);
  bool has_bases = !facts->parents.empty();
  if (has_bases && facts->mro.size() >= 2) {
    // An inherited init sees the structs after the one that defines it.
    Owned g = ctx_globals();
    auto after = g ? after_definer(*this, g.get(), facts->mro, facts->init.get(), true) : Result<std::size_t>(py::err());
    if (!after) return py::err();
    auto proxy = super_proxy(facts->mro, *after, result);
    if (!proxy) return py::err();
    if (*proxy && !set_pending_super(ctx_.get(), proxy->get())) return py::err();
  }
  Owned r = Owned::steal(PyObject_CallOneArg(facts->init.get(), result));
  if (has_bases) {
    // Cleared on every way out, so no later call binds a stale super.
    Owned saved = Owned::steal(PyErr_GetRaisedException());
    if (!set_pending_super(ctx_.get(), Py_None) && !discard()) return py::err();
    if (saved) PyErr_SetRaisedException(saved.release());
  }
  if (!r) return py::err();
  return Owned::borrow(result);
}

namespace {

// A raised struct travels as a RuntimeError of a class named after the
// struct, so that one nobody catches is reported by the struct's name, as
// the VM reports it. One class per name, made on first use.
Evaluated struct_exception(const std::string& name, PyObject* args) {
  static PyObject* classes = PyDict_New();  // name -> class, kept for good
  bool named = !name.empty() && classes;
  for (char c : name) named = named && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  if (!named) return package_object("ombrel.exc", "OmbrelRuntimeError", args);
  PyObject* cls = PyDict_GetItemString(classes, name.c_str());
  if (!cls) {
    Owned base = Owned::steal(module_attr("ombrel.exc", "OmbrelRuntimeError"));
    if (!base) return py::err();
    Owned made = Owned::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O){ss}",
                                                    name.c_str(), base.get(), "__module__", "ombrel.exc"));
    if (!made || PyDict_SetItemString(classes, name.c_str(), made.get()) < 0) return py::err();
    cls = made.get();
  }
  return steal(PyObject_Call(cls, args, nullptr));
}

}  // namespace

// The raise rule for struct instances: an OmbrelRuntimeError carrying the MRO;
// anything else is not a struct and gives nothing.
Evaluated RegistryRecord::raise_struct(PyObject* v) const {
  auto facts = facts_of_instance(v);
  if (!facts) return Owned();
  std::string message;
  {
    Owned first;
    if (OmbrelStructType::acquire_shared(v)) {
      OmbrelStructType::Guard<false, false> g(v);
      auto values = struct_field_values(*g);
      if (!values) PyErr_Clear();
      else if (!values->empty()) first = (*values)[0];
    } else {
      PyErr_Clear();
    }
    if (first) {
      Owned s = Owned::steal(PyObject_Str(first.get()));
      auto t = s ? utf8(s.get()) : Result<std::string_view>(py::err());
      if (t) message = std::string(*t);
      else if (!discard()) return py::err();
    }
  }
  Owned text = Owned::steal(py::new_str(message));
  Owned args = Owned::steal(PyTuple_Pack(1, text.get()));
  if (!args) return py::err();
  auto e = struct_exception(facts->mro.empty() ? std::string() : facts->mro[0], args.get());
  if (!e) return py::err();
  Owned mro = Owned::steal(PyList_New(0));
  if (!mro) return py::err();
  // Any struct may be raised: it answers to its own type, its parents and
  // the ancestors of a builtin exception among them, and always Exception.
  std::vector<std::string> ancestry;
  auto add = [&](std::string_view n) {
    if (std::find(ancestry.begin(), ancestry.end(), n) == ancestry.end()) ancestry.emplace_back(n);
  };
  for (auto& n : facts->mro) {
    add(n);
    if (auto kind = ExceptionKind::from_name(n))
      for (auto& k : exception_mro(*kind)) add(k);
  }
  add("Exception");
  for (auto& n : ancestry) {
    Owned s = Owned::steal(py::new_str(n));
    if (!s || PyList_Append(mro.get(), s.get()) < 0) return py::err();
  }
  if (PyObject_SetAttr(e->get(), names().struct_mro, mro.get()) < 0) return py::err();
  return raise_instance(e->get());
}

}  // namespace ombrel
