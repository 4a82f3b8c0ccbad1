// Trait and struct definitions of the tree-walking executor.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "core/src/mro/mro.hpp"
#include "engine/src/treewalk/registry.hpp"
#include "engine/src/semantics/support.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "vm/src/value/exception_kind.hpp"

namespace ombrel {

using py::Owned;
using py::Result;
using namespace reg;

namespace {

Evaluated runtime_error(const std::string& msg) { return py::raise(PyExc_RuntimeError, msg); }

Result<std::string> str_of(PyObject* o) { return py::to_string(o); }

Result<bool> bool_of(PyObject* o) { return py::to_bool(o); }

// An item 2 that is a true bool marks a static method; anything else does not.
bool static_flag(PyObject* entry) {
  if (PyTuple_GET_SIZE(entry) < 3) return false;
  return PyTuple_GET_ITEM(entry, 2) == Py_True;
}


// Goes through the mapping's own `get(key, None)`, so an absent key comes back as None and not as
// an error. Callers therefore cannot tell a missing name from one bound to None. It also serves
// trait records, not just the globals.
Evaluated globals_get(PyObject* g, const std::string& key) {
  Owned k = Owned::steal(py::new_str(key));
  return steal(PyObject_CallMethodObjArgs(g, names().get, k.get(), Py_None, nullptr));
}

// Subscripts the mapping, so an absent key is an error here, unlike in globals_get. It suits keys
// that must exist, such as a record's "extends".
Result<Owned> item_of(PyObject* mapping, const std::string& key) {
  Owned k = Owned::steal(py::new_str(key));
  return steal(PyObject_GetItem(mapping, k.get()));
}

Result<bool> contains(PyObject* mapping, const std::string& key) {
  Owned k = Owned::steal(py::new_str(key));
  Owned r = Owned::steal(PyObject_CallMethod(mapping, "__contains__", "O", k.get()));
  if (!r) return py::err();
  return bool_of(r.get());
}

// Gives the direct parents, in declared order. The trait must be registered: callers check with
// contains first when the name may be unknown.
Result<std::vector<std::string>> parents_of(PyObject* traits, const std::string& name) {
  auto record = item_of(traits, name);
  if (!record) return py::err();
  auto ext = item_of(record->get(), "extends");
  if (!ext) return py::err();
  return str_items(ext->get());
}

// Depth-first walk up the "extends" links looking for target. The start name itself is not
// compared, so a trait does not count as extending itself. Unregistered names are skipped without
// an error, and `seen` keeps a shared ancestor from being pushed twice and a cycle from looping
// forever.
Result<bool> trait_extends(PyObject* traits, const std::string& start, const std::string& target) {
  std::vector<std::string> stack{start};
  std::unordered_set<std::string> seen;
  while (!stack.empty()) {
    std::string n = std::move(stack.back());
    stack.pop_back();
    auto has = contains(traits, n);
    if (!has) return py::err();
    if (!*has) continue;
    auto ps = parents_of(traits, n);
    if (!ps) return py::err();
    for (auto& p : *ps) {
      if (p == target) return true;
      if (seen.insert(p).second) stack.push_back(p);
    }
  }
  return false;
}

// An iterator over `record.get(key, None)`; empty when that is None.
Result<Owned> entries_of(PyObject* record, const char* key) {
  // There are three outcomes for the caller to keep apart: an error, an empty Owned meaning
  // nothing to iterate, and a live iterator.
  auto value = globals_get(record, key);
  if (!value) return py::err();
  if (value->get() == Py_None) return Owned();
  Owned it = Owned::steal(PyObject_GetIter(value->get()));
  if (!it) return py::err();
  return it;
}

// What a set of traits gives a struct once their whole hierarchy is merged. `methods` is ordered
// by where each name was first defined but carries the last definition, and `abstract` holds the
// names that no trait in the set has implemented.
struct TraitResolution {
  std::vector<std::pair<std::string, Owned>> methods;
  tsl::ordered_map<std::string, Owned> statics;
  AbstractSet abstract;
  // Field name -> default (empty: required); a later trait's default
  // replaces an earlier one in place.
  tsl::ordered_map<std::string, Owned> fields;
};

// The record's fields, (name, default) or (name,), merged into `into`.
Result<void> merge_fields(PyObject* record, tsl::ordered_map<std::string, Owned>& into) {
  auto it = entries_of(record, "fields");
  if (!it) return py::err();
  if (!*it) return {};
  while (Owned entry = Owned::steal(PyIter_Next(it->get()))) {
    Py_ssize_t len = PyObject_Length(entry.get());
    if (len < 0) return py::err();
    Owned n = Owned::steal(PySequence_GetItem(entry.get(), 0));
    if (!n) return py::err();
    auto name = str_of(n.get());
    if (!name) return py::err();
    // A one-item entry yields an empty Owned, which marks the field as required. As the assignment
    // below replaces whatever was there, ("x", 1) followed by a later trait's ("x",) leaves x
    // required, still at its first position.
    Owned dflt = len >= 2 ? Owned::steal(PySequence_GetItem(entry.get(), 1)) : Owned();
    if (len >= 2 && !dflt) return py::err();
    into.insert_or_assign(*name, std::move(dflt));
  }
  // PyIter_Next returns null both at the end and on failure, so the pending exception is what
  // tells a finished loop from a broken one. The other iterator loops here end with the same
  // check.
  if (PyErr_Occurred()) return py::err();
  return {};
}

// Post-order walk that appends a trait after all its parents, so a child's definitions are merged
// later and can replace theirs. With C extending A and B, visiting C gives A, B, C. `done` holds
// finished traits, so a shared parent is listed once; `active` holds those on the current path, so
// meeting one again means a cycle.
Result<void> visit(PyObject* traits, const std::string& name, std::unordered_set<std::string>& done,
                   std::unordered_set<std::string>& active, std::vector<std::string>& order) {
  if (done.contains(name)) return {};
  if (active.contains(name))
    return py::raise(PyExc_RuntimeError, fmt::format("Cycle detected in trait hierarchy involving '{}'", name));
  auto has = contains(traits, name);
  if (!has) return py::err();
  if (!*has) return py::raise(PyExc_RuntimeError, fmt::format("Trait '{}' not found", name));
  auto ps = parents_of(traits, name);
  if (!ps) return py::err();
  active.insert(name);
  for (auto& p : *ps)
    if (!visit(traits, p, done, active, order)) return py::err();
  // The trait leaves the current path before it counts as finished. If it stayed active and were
  // not marked done, a second child of the same parent would be reported as a cycle.
  active.erase(name);
  done.insert(name);
  order.push_back(name);
  return {};
}

// Merges one of a record's method dicts into `into` with the owner map.
Result<void> merge_methods(PyObject* traits, PyObject* record, const char* key, const std::string& trait,
                           tsl::ordered_map<std::string, Owned>& into, std::unordered_map<std::string, std::string>& owner,
                           std::vector<std::string>* first_defined, const std::unordered_set<std::string>& own,
                           AbstractSet& abstract, bool is_static) {
  // `owner` maps each name to the trait that last defined it. A second definition is accepted if
  // the struct declares the name itself, or if the new trait extends the owner directly or through
  // others. Say A defines f, and B and C both extend A and redefine it: B replaces A's f, but C
  // then meets owner B, which it does not extend, and the merge fails.
  Owned k = Owned::steal(py::new_str(key));
  Owned value = Owned::steal(PyObject_CallMethodObjArgs(record, names().get, k.get(), Py_None, nullptr));
  if (!value) return py::err();
  if (value.get() == Py_None) return {};
  Owned items = Owned::steal(PyObject_CallMethodNoArgs(value.get(), names().items));
  Owned it = items ? Owned::steal(PyObject_GetIter(items.get())) : Owned();
  if (!it) return py::err();
  while (Owned pair = Owned::steal(PyIter_Next(it.get()))) {
    Owned n = Owned::steal(PySequence_GetItem(pair.get(), 0));
    Owned fn = n ? Owned::steal(PySequence_GetItem(pair.get(), 1)) : Owned();
    if (!fn) return py::err();
    auto name = str_of(n.get());
    if (!name) return py::err();
    auto o = owner.find(*name);
    if (o != owner.end() && o->second != trait && !own.contains(*name)) {
      auto ext = trait_extends(traits, trait, o->second);
      if (!ext) return py::err();
      if (!*ext)
        return py::raise(PyExc_RuntimeError,
                         fmt::format("{} '{}' has conflicting definitions from traits '{}' and '{}'",
                                     is_static ? "Static method" : "Method", *name, o->second, trait));
    }
    // `o` still describes the state before this entry, so it must be tested ahead of the write to
    // `owner` below, which may insert and invalidate the iterator.
    if (o == owner.end() && first_defined) first_defined->push_back(*name);
    // A concrete body settles an abstract declaration of the same name and kind made by an earlier
    // trait. A static body leaves an abstract instance method of that name in place.
    abstract.erase(AbstractMethod{*name, is_static});
    owner[*name] = trait;
    into.insert_or_assign(*name, fn);
  }
  if (PyErr_Occurred()) return py::err();
  return {};
}

// Records a name as abstract unless a body for it is already in `present`. A trait that redeclares
// a parent's concrete method as abstract therefore does not take the body away.
Result<void> add_abstract(PyObject* record, const char* key, const tsl::ordered_map<std::string, Owned>& present,
                          AbstractSet& abstract, bool is_static) {
  auto it = entries_of(record, key);
  if (!it) return py::err();
  if (!*it) return {};
  while (Owned n = Owned::steal(PyIter_Next(it->get()))) {
    auto name = str_of(n.get());
    if (!name) return py::err();
    if (!present.contains(*name)) abstract.insert(AbstractMethod{*name, is_static});
  }
  if (PyErr_Occurred()) return py::err();
  return {};
}

// Flattens the implemented traits and their ancestors into one resolution. `own` holds the names
// the struct declares itself; conflicts between traits over those names are ignored, since the
// struct's version decides.
Result<TraitResolution> resolve_traits(PyObject* traits, const std::vector<std::string>& implemented,
                                       const std::unordered_set<std::string>& own) {
  std::unordered_set<std::string> done, active;
  std::vector<std::string> order;
  for (auto& n : implemented)
    if (!visit(traits, n, done, active, order)) return py::err();
  tsl::ordered_map<std::string, Owned> methods, statics, fields;
  std::unordered_map<std::string, std::string> owner, static_owner;
  std::vector<std::string> first;
  AbstractSet abstract;
  for (auto& t : order) {
    auto record = item_of(traits, t);
    if (!record) return py::err();
    PyObject* r = record->get();
    // The order of these calls matters: add_abstract checks against the maps that merge_methods
    // has just filled, so the bodies of this trait and of earlier ones count. Bodies from later
    // traits remove entries through the erase in merge_methods.
    if (!merge_methods(traits, r, "methods", t, methods, owner, &first, own, abstract, false) ||
        !merge_methods(traits, r, "static_methods", t, statics, static_owner, nullptr, own, abstract, true) ||
        !add_abstract(r, "abstract_methods", methods, abstract, false) ||
        !add_abstract(r, "abstract_static_methods", statics, abstract, true) || !merge_fields(r, fields))
      return py::err();
  }
  TraitResolution out;
  out.fields = std::move(fields);
  // `first` fixes the order while the map supplies the final value. If A defines f and g and its
  // child B redefines g and adds h, the result is A's f, B's g, B's h.
  for (auto& n : first) out.methods.emplace_back(n, methods.at(n));
  out.statics = std::move(statics);
  out.abstract = std::move(abstract);
  return out;
}

}  // namespace

// Takes (name, extends, fields[, methods]) and stores a plain dict record under the name in the
// `__traits__` mapping of the context globals. Default and method nodes are executed now, in the
// order given. The parent names are not looked up here; an unknown one or a cycle surfaces when a
// struct implementing the trait is defined.
Evaluated RegistryRecord::trait_def(PyObject* a) const {
  Py_ssize_t n = PyTuple_GET_SIZE(a);
  if (n < 3) return type_error("trait requires at least 3 arguments: name, extends, fields");
  auto name = str_of(PyTuple_GET_ITEM(a, 0));
  if (!name) return py::err();
  Owned extends = Owned::steal(PyList_New(0));
  Owned fields = Owned::steal(PyList_New(0));
  Owned methods = Owned::steal(PyDict_New()), statics = Owned::steal(PyDict_New());
  Owned abstract = Owned::steal(PyList_New(0)), abstract_static = Owned::steal(PyList_New(0));
  if (!extends || !fields || !methods || !statics || !abstract || !abstract_static) return py::err();
  Owned it = Owned::steal(PyObject_GetIter(PyTuple_GET_ITEM(a, 1)));
  if (!it) return py::err();
  while (Owned p = Owned::steal(PyIter_Next(it.get()))) {
    if (!PyUnicode_Check(p.get())) return not_instance(p.get(), "str");
    if (PyList_Append(extends.get(), p.get()) < 0) return py::err();
  }
  if (PyErr_Occurred()) return py::err();
  it = Owned::steal(PyObject_GetIter(PyTuple_GET_ITEM(a, 2)));
  if (!it) return py::err();
  while (Owned f = Owned::steal(PyIter_Next(it.get()))) {
    if (!PyTuple_Check(f.get())) return not_instance(f.get(), "tuple");
    if (PyTuple_GET_SIZE(f.get()) < 2) return py::raise(PyExc_IndexError, "tuple index out of range");
    PyObject* fname = PyTuple_GET_ITEM(f.get(), 0);
    if (!PyUnicode_Check(fname)) return not_instance(fname, "str");
    // A field is (name, has_default, default) as a struct's, or (name,
    // default node or None); it is recorded as (name, default), or as
    // (name,) when it has none, which makes it a required field.
    PyObject* second = PyTuple_GET_ITEM(f.get(), 1);
    PyObject* node = second;
    // A bool in second place selects the struct form. ("x", False) becomes ("x",), and ("x", True,
    // node) becomes ("x", value). Without a bool, the second item is the default itself, so ("x",
    // None) becomes ("x", None): an optional field whose default is None, not a required one.
    if (PyBool_Check(second)) {
      if (second == Py_True && PyTuple_GET_SIZE(f.get()) < 3)
        return py::raise(PyExc_IndexError, "tuple index out of range");
      node = second == Py_True ? PyTuple_GET_ITEM(f.get(), 2) : nullptr;
    }
    Owned entry;
    if (!node) {
      entry = Owned::steal(PyTuple_Pack(1, fname));
    } else {
      // None stands for the value None and is not passed to exec.
      Owned dflt = Owned::borrow(Py_None);
      if (node != Py_None) {
        auto v = exec(node);
        if (!v) return v;
        dflt = std::move(*v);
      }
      entry = Owned::steal(PyTuple_Pack(2, fname, dflt.get()));
    }
    if (!entry || PyList_Append(fields.get(), entry.get()) < 0) return py::err();
  }
  if (PyErr_Occurred()) return py::err();
  if (n >= 4) {
    it = Owned::steal(PyObject_GetIter(PyTuple_GET_ITEM(a, 3)));
    if (!it) return py::err();
    while (Owned m = Owned::steal(PyIter_Next(it.get()))) {
      if (!PyTuple_Check(m.get())) return not_instance(m.get(), "tuple");
      if (PyTuple_GET_SIZE(m.get()) < 2) return py::raise(PyExc_IndexError, "tuple index out of range");
      PyObject* mname = PyTuple_GET_ITEM(m.get(), 0);
      if (!PyUnicode_Check(mname)) return not_instance(mname, "str");
      bool is_static = static_flag(m.get());
      PyObject* node = PyTuple_GET_ITEM(m.get(), 1);
      // A method without a body is abstract, and goes to the list for its kind.
      if (node == Py_None) {
        if (PyList_Append((is_static ? abstract_static : abstract).get(), mname) < 0) return py::err();
        continue;
      }
      auto v = exec(node);
      if (!v) return v;
      if (PyDict_SetItem((is_static ? statics : methods).get(), mname, v->get()) < 0) return py::err();
    }
    if (PyErr_Occurred()) return py::err();
  }
  // These keys are the ones the merging helpers read back. "O" makes the dict take its own
  // references, so the local owners can release theirs on return.
  Owned record = Owned::steal(Py_BuildValue("{s:O,s:O,s:O,s:O,s:O,s:O}", "extends", extends.get(), "fields",
                                            fields.get(), "methods", methods.get(), "static_methods", statics.get(),
                                            "abstract_methods", abstract.get(), "abstract_static_methods",
                                            abstract_static.get()));
  if (!record) return py::err();
  Owned g = ctx_globals();
  if (!g) return py::err();
  auto traits = globals_get(g.get(), "__traits__");
  if (!traits) return traits;
  Owned key = Owned::steal(py::new_str(*name));
  // The first trait creates the registry. The record goes into the new dict before the dict is
  // bound, so a failed insert does not leave an empty `__traits__` behind. A trait defined again
  // under the same name replaces the earlier record.
  if (traits->get() == Py_None) {
    Owned fresh = Owned::steal(PyDict_New());
    if (!fresh || PyDict_SetItem(fresh.get(), key.get(), record.get()) < 0) return py::err();
    Owned tk = Owned::steal(py::new_str("__traits__"));
    if (PyObject_SetItem(g.get(), tk.get(), fresh.get()) < 0) return py::err();
  } else if (PyObject_SetItem(traits->get(), key.get(), record.get()) < 0) {
    return py::err();
  }
  return none_value();
}

// Builds a struct type in layers: own fields, then what the bases supply along the method
// resolution order, then own methods, then traits, and last the check for abstract methods left
// open. The arguments are (name, fields), followed by either traits or methods, or by traits,
// extends and optionally methods. The type is bound in the globals as the final step, so an error
// before that leaves an existing binding of the name as it was.
Evaluated RegistryRecord::struct_def(PyObject* a) const {
  Py_ssize_t n = PyTuple_GET_SIZE(a);
  if (n < 2) return type_error("struct requires 2 arguments: name, fields");
  auto name = str_of(PyTuple_GET_ITEM(a, 0));
  if (!name) return py::err();
  PyObject* field_arg = PyTuple_GET_ITEM(a, 1);
  if (!PyTuple_Check(field_arg)) return not_instance(field_arg, "tuple");
  std::vector<std::string> own_names;
  std::vector<Owned> own_defaults;  // empty: required
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(field_arg); ++i) {
    PyObject* f = PyTuple_GET_ITEM(field_arg, i);
    if (!PyTuple_Check(f)) return not_instance(f, "tuple");
    if (PyTuple_GET_SIZE(f) < 2) return py::raise(PyExc_IndexError, "tuple index out of range");
    auto fname = str_of(PyTuple_GET_ITEM(f, 0));
    if (!fname) return py::err();
    auto has = bool_of(PyTuple_GET_ITEM(f, 1));
    if (!has) return py::err();
    Owned dflt;
    if (*has) {
      if (PyTuple_GET_SIZE(f) < 3) return py::raise(PyExc_IndexError, "tuple index out of range");
      // The default is evaluated once, when the struct is defined, and the resulting object is
      // what the type record keeps.
      auto v = exec(PyTuple_GET_ITEM(f, 2));
      if (!v) return v;
      dflt = std::move(*v);
    }
    own_names.push_back(std::move(*fname));
    // Both vectors grow together, so index i names the same field in each. An empty Owned keeps
    // the place of a required field.
    own_defaults.push_back(std::move(dflt));
  }

  PyObject *traits_arg = nullptr, *extends_arg = nullptr, *methods_arg = nullptr;
  // With exactly three arguments, the third may be traits or methods, and its first item decides.
  // ("Show",) starts with a string and is a trait list; (("area", node),) starts with a tuple and
  // is a method list. An empty sequence counts as traits, which adds nothing either way.
  if (n == 3) {
    PyObject* third = PyTuple_GET_ITEM(a, 2);
    Py_ssize_t len = PyObject_Length(third);
    if (len < 0) return py::err();
    bool is_traits = len == 0;
    if (len > 0) {
      Owned first = Owned::steal(PySequence_GetItem(third, 0));
      if (!first) return py::err();
      is_traits = PyUnicode_Check(first.get());
    }
    (is_traits ? traits_arg : methods_arg) = third;
  } else if (n >= 4) {
    traits_arg = PyTuple_GET_ITEM(a, 2);
    extends_arg = PyTuple_GET_ITEM(a, 3);
    if (n >= 5) methods_arg = PyTuple_GET_ITEM(a, 4);
  }
  std::vector<std::string> implemented, bases;
  if (traits_arg) {
    auto names = str_items(traits_arg);
    if (!names) return py::err();
    implemented = std::move(*names);
  }
  if (extends_arg && extends_arg != Py_None) {
    Owned it = Owned::steal(PyObject_GetIter(extends_arg));
    if (!it) return py::err();
    while (Owned b = Owned::steal(PyIter_Next(it.get())))
      if (PyUnicode_Check(b.get())) bases.push_back(*str_of(b.get()));
    if (PyErr_Occurred()) return py::err();
    if (bases.empty() && PyUnicode_Check(extends_arg)) bases.push_back(*str_of(extends_arg));
  }

  Owned g = ctx_globals();
  if (!g) return py::err();
  std::vector<std::string> mro{*name};
  std::vector<std::string> field_names;
  std::vector<Owned> defaults;
  PyMethodMap inherited, inherited_static;
  if (!bases.empty()) {
    // The lookup can only answer with an order or nothing, so an error that discard() does not
    // absorb is carried out through this flag. It is tested before the linearisation result,
    // because otherwise the base would be reported as merely unknown.
    bool failed = false;
    auto lookup = [&](std::string_view base) -> std::optional<std::vector<std::string>> {
      auto t = globals_get(g.get(), std::string(base));
      if (!t) {
        if (!discard()) failed = true;
        return std::nullopt;
      }
      if (OmbrelStructTypeType::check(t->get())) {
        auto guard = OmbrelStructTypeType::try_borrow(t->get());
        // A base whose record cannot be borrowed is treated as having no known order. The Python
        // error is cleared so that it does not stay pending while the linearisation goes on.
        if (!guard) return PyErr_Clear(), std::nullopt;
        return (*guard)->mro;
      }
      // Built-in exception kinds can be bases as well, and supply their own order. The globals are
      // consulted first, so a struct type bound to that name takes precedence in this lookup.
      if (auto kind = ExceptionKind::from_name(base)) return exception_mro(*kind);
      return std::nullopt;
    };
    auto lin = c3_linearize(*name, bases, lookup);
    if (failed) return py::err();
    if (!lin) return runtime_error(lin.error());
    mro = std::move(*lin);
    std::unordered_set<std::string> seen;
    // Index 0 is the struct being defined, which has no record yet.
    for (std::size_t i = 1; i < mro.size(); ++i) {
      // Exception kinds hold a place in the order but contribute no fields or methods here.
      if (ExceptionKind::from_name(mro[i])) continue;
      auto t = globals_get(g.get(), mro[i]);
      if (!t) return t;
      if (t->get() == Py_None) return runtime_error(fmt::format("Unknown base struct '{}' in extends", mro[i]));
      if (!OmbrelStructTypeType::check(t->get()))
        return runtime_error(fmt::format("Base '{}' is not a OmbrelStructType", mro[i]));
      auto guard = OmbrelStructTypeType::try_borrow(t->get());
      if (!guard) return py::err();
      const OmbrelStructTypeRecord& r = **guard;
      // A base's record already includes the fields it inherited, so names repeat along the order
      // and the first sighting wins. With A{x}, B{y} extending A and C{z} extending B, B's record
      // gives x, y, A's x is skipped, and C ends up with x, y, z.
      for (std::size_t k = 0; r.field_names && k < r.field_names->size(); ++k)
        if (seen.insert((*r.field_names)[k]).second) {
          field_names.push_back((*r.field_names)[k]);
          // A record with fewer defaults than names is tolerated: the fields past the end are
          // treated as required.
          defaults.push_back(k < r.defaults.size() ? r.defaults[k] : Owned());
        }
      // Bases are visited nearest first, so the first record holding a name supplies it and later
      // ones are passed over. Instance and static methods are kept apart.
      if (r.methods)
        for (auto& [k, v] : *r.methods)
          if (!inherited.contains(k)) inherited.emplace(k, v);
      if (r.static_methods)
        for (auto& [k, v] : *r.static_methods)
          if (!inherited_static.contains(k)) inherited_static.emplace(k, v);
    }
    for (auto& f : own_names)
      if (seen.contains(f)) return runtime_error(fmt::format("Struct '{}' redefines inherited field '{}'", *name, f));
  }
  for (std::size_t i = 0; i < own_names.size(); ++i) {
    field_names.push_back(own_names[i]);
    defaults.push_back(own_defaults[i]);
  }

  // Statics start from the inherited set and are overwritten by the struct's own below. Inherited
  // instance methods are added after that loop instead, because they must give way to every name
  // in `own`, including abstract ones.
  PyMethodMap methods, statics = inherited_static;
  std::unordered_set<std::string> own;
  AbstractSet abstract;
  Owned init;
  if (methods_arg) {
    Owned it = Owned::steal(PyObject_GetIter(methods_arg));
    if (!it) return py::err();
    while (Owned m = Owned::steal(PyIter_Next(it.get()))) {
      if (!PyTuple_Check(m.get())) return not_instance(m.get(), "tuple");
      if (PyTuple_GET_SIZE(m.get()) < 2) return py::raise(PyExc_IndexError, "tuple index out of range");
      auto mname = str_of(PyTuple_GET_ITEM(m.get(), 0));
      if (!mname) return py::err();
      bool is_static = static_flag(m.get());
      // Recorded before the body is examined, so a name with a None body counts as declared too.
      // Redeclaring an inherited instance method with None thus hides the inherited body and makes
      // the method abstract again.
      own.insert(*mname);
      PyObject* node = PyTuple_GET_ITEM(m.get(), 1);
      if (node == Py_None) {
        abstract.insert(AbstractMethod{*mname, is_static});
        continue;
      }
      auto v = exec(node);
      if (!v) return v;
      // The copy has to be taken before the next statement moves the value into its map.
      if (*mname == "init") init = *v;
      (is_static ? statics : methods).insert_or_assign(*mname, std::move(*v));
    }
    if (PyErr_Occurred()) return py::err();
  }
  for (auto& [k, v] : inherited)
    if (!own.contains(k) && !methods.contains(k)) methods.emplace(k, v);
  // Taken before traits and bases add theirs, so it counts only abstract methods the struct
  // declares itself. A nonzero count marks the struct as abstract on its own account and turns off
  // the error for missing methods below.
  std::size_t own_abstract = abstract.size();

  if (!implemented.empty()) {
    auto traits = globals_get(g.get(), "__traits__");
    if (!traits) return traits;
    if (traits->get() == Py_None) return runtime_error("No traits registered (missing __traits__ in globals)");
    auto res = resolve_traits(traits->get(), implemented, own);
    if (!res) return py::err();
    // Trait methods replace those inherited from a base, but not the struct's own. For a method f
    // present in both a base and a trait, the trait's is used.
    for (auto& [k, v] : res->methods)
      if (!own.contains(k)) methods.insert_or_assign(k, v);
    // Static methods follow another rule: `statics` already holds the inherited ones, so a trait
    // fills in only names that neither the struct nor a base provides.
    for (auto& [k, v] : res->statics)
      if (!statics.contains(k)) statics.emplace(k, v);
    for (auto& m : res->abstract)
      if (!own.contains(m.name)) abstract.insert(m);
    // Trait fields the struct does not declare (itself or through a base)
    // come first; they are ordinary fields.
    std::vector<std::string> trait_names;
    std::vector<Owned> trait_defaults;
    // A field that the struct or a base already has keeps its place and its default, and the
    // trait's version is dropped. With trait fields id and x and a struct field x, the result is
    // id, x, with the struct's default for x.
    for (auto& [k, v] : res->fields)
      if (std::find(field_names.begin(), field_names.end(), k) == field_names.end()) {
        trait_names.push_back(k);
        trait_defaults.push_back(v);
      }
    // Names and defaults must be extended at the same end by the same amount, since they are
    // matched by index.
    field_names.insert(field_names.begin(), trait_names.begin(), trait_names.end());
    defaults.insert(defaults.begin(), trait_defaults.begin(), trait_defaults.end());
  }
  // Direct bases are enough: a base's record lists the abstract methods still open for it,
  // including those it took over from its own bases. Exception bases have no such list and are
  // skipped.
  for (auto& b : bases) {
    auto t = globals_get(g.get(), b);
    if (!t) return t;
    if (!OmbrelStructTypeType::check(t->get())) continue;
    auto guard = OmbrelStructTypeType::try_borrow(t->get());
    if (!guard) return py::err();
    for (auto& m : (*guard)->abstract_methods)
      if (!methods.contains(m.name)) abstract.insert(m);
  }
  // Drops each abstract entry that has a body of the same kind, whichever layer supplied it. This
  // must run after all layers are merged; for instance, a method inherited from a base can satisfy
  // a trait's requirement here. Erasing returns the next iterator, so the loop advances by either
  // route.
  for (auto it = abstract.begin(); it != abstract.end();) {
    bool done = it->is_static ? statics.contains(it->name) : methods.contains(it->name);
    it = done ? abstract.erase(it) : std::next(it);
  }
  if (own_abstract == 0 && !abstract.empty()) {
    std::vector<std::string> missing;
    for (auto& m : abstract) missing.push_back(m.name);
    // Sorting keeps the message independent of the set's iteration order. With name and area
    // missing, it ends in 'area', 'name'.
    std::sort(missing.begin(), missing.end());
    std::string joined;
    for (std::size_t i = 0; i < missing.size(); ++i) joined += (i ? ", '" : "'") + missing[i] + "'";
    return runtime_error(fmt::format("struct '{}' must implement abstract method(s): {}", *name, joined));
  }
  // A struct without an init of its own is initialised as its nearest base
  // (or a trait) would be.
  if (!init)
    if (auto it = methods.find("init"); it != methods.end()) init = it->second;
  // The name is copied, not moved, because it is needed again as the key for the binding. The
  // abstract methods that remain are stored so that structs extending this one can be checked
  // against them.
  OmbrelStructTypeRecord rec{*name,          share_names(std::move(field_names)), std::move(defaults),
                             share_methods(std::move(methods)), share_methods(std::move(statics)), bases,
                             std::move(mro), std::move(abstract), std::move(init)};
  auto type = OmbrelStructTypeType::create(std::move(rec));
  if (!type) return py::err();
  Owned keep = Owned::steal(*type);
  Owned key = Owned::steal(py::new_str(*name));
  // Storing takes a reference of its own, and `keep` releases the creating one on return.
  if (PyObject_SetItem(g.get(), key.get(), keep.get()) < 0) return py::err();
  return none_value();
}

}  // namespace ombrel
