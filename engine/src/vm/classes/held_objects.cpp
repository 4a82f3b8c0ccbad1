// What the function table's cycle collector sees of the Python objects
// between functions, lent to it through its port (`HeldObjects` in
// engine/src/vm/code/function_table.hpp): this is the one place that knows
// every object kind that can hold a function.
#include "engine/src/vm/code/function_table.hpp"
#include "engine/src/vm/state/nd_port.hpp"
#include "engine/src/vm/objects/methods.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "engine/src/vm/classes/classes.hpp"
#include "engine/src/vm/code/native_scope.hpp"

namespace ombrel {

namespace {

using Held = HeldObjects::Held;

bool exact_container(PyObject* o) { return PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyDict_CheckExact(o); }

bool followed_kind(PyObject* o) {
  return OmbrelStructTypeType::check(o) || OmbrelStructType::check(o) || VMFunctionType::check(o) ||
         BoundOmbrelMethodType::check(o) || nd_port().held_by(o);
}

// Whether an exact list, tuple or dict holds, within a few levels, nothing
// the collector follows: only texts, numbers and such containers of them
// (the records and rows a program keeps in its globals). Such a container
// can close no loop, so it is no node of a collection, which need not
// visit it again and again at the program's end. `budget` bounds the items
// looked at; a container too large or deep to tell is followed as before.
bool holds_nothing_followed(PyObject* o, int depth, long& budget) {
  auto plain = [&](PyObject* m) {
    if (exact_container(m)) return depth < 3 && holds_nothing_followed(m, depth + 1, budget);
    return !followed_kind(m);
  };
  if (PyDict_CheckExact(o)) {
    if ((budget -= 2 * PyDict_GET_SIZE(o)) < 0) return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(o, &pos, &k, &v))
      if (!plain(k) || !plain(v)) return false;
    return true;
  }
  Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
  if ((budget -= n) < 0) return false;
  PyObject** items = PySequence_Fast_ITEMS(o);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!plain(items[i])) return false;
  return true;
}

class Objects final : public HeldObjects {
 public:
  // Exact lists, tuples and dicts are followed too: a program that keeps its
  // functions in one (`handlers = [f, g]`) closes a loop through its globals
  // that Python's collector cannot see, since the globals are not its objects.
  bool followed(PyObject* o) const override {
    if (exact_container(o)) {
      long budget = 256;
      return !holds_nothing_followed(o, 0, budget);
    }
    return followed_kind(o);
  }

  void object_edges(PyObject* o, Edge edge) const override {
    auto function = [&](PyObject* m) {
      if (m && VMFunctionType::check(m)) edge(Held::Object, m, long(Py_REFCNT(m)));
    };
    // Nothing runs during a collection, so a container lists the same items
    // each time its edges are asked for.
    auto item = [&](PyObject* m) {
      if (followed(m)) edge(Held::Object, m, long(Py_REFCNT(m)));
    };
    auto methods = [&](const SharedMethods& map) {
      if (map) edge(Held::Methods, map.get(), map.use_count());
    };
    auto shape = [&](const SharedShape& s) {
      if (s) edge(Held::Shape, s.get(), s.use_count());
    };
    if (PyList_CheckExact(o)) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) item(PyList_GET_ITEM(o, i));
      return;
    }
    if (PyTuple_CheckExact(o)) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) item(PyTuple_GET_ITEM(o, i));
      return;
    }
    if (PyDict_CheckExact(o)) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(o, &pos, &k, &v)) {
        item(k);
        item(v);
      }
      return;
    }
    if (VMFunctionType::check(o)) {
      const NativeScopeRef& c = VMFunctionType::record(o).closure;
      if (c) edge(Held::Scope, c.get(), c.use_count());
      return;
    }
    // A method read off an instance and kept (`m = s.m`) holds the method
    // and the instance, which holds its type and the type's method maps.
    if (BoundOmbrelMethodType::check(o)) {
      const BoundOmbrelMethodRecord& r = BoundOmbrelMethodType::record(o);
      function(r.func.get());
      if (r.instance) item(r.instance.get());
      return;
    }
    if (OmbrelStructType::check(o)) {
      const OmbrelStructRecord& r = OmbrelStructType::record(o);
      shape(r.shape);
      if (r.struct_type) item(r.struct_type.get());
      for (const py::Owned& v : r.field_values)
        if (v) item(v.get());
      return;
    }
    // An ND declaration or recur handle in the globals holds its lambda,
    // whose scope holds those globals.
    if (auto held = nd_port().held_by(o)) {
      function(held->lambda);
      if (const NativeScopeRef* c = held->closure; c && *c) edge(Held::Scope, c->get(), c->use_count());
      return;
    }
    const OmbrelStructTypeRecord& r = OmbrelStructTypeType::record(o);
    methods(r.methods);
    methods(r.static_methods);
    shape(r.instance_shape);
    function(r.init.get());
  }

  void shape_edges(const void* shape, Edge edge) const override {
    const ProxyShape& s = *static_cast<const ProxyShape*>(shape);
    for (const SharedMethods* map : {&s.methods, &s.static_methods})
      if (*map) edge(Held::Methods, map->get(), map->use_count());
  }

  void methods_edges(const void* methods, Edge edge) const override {
    for (const auto& [name, m] : *static_cast<const PyMethodMap*>(methods))
      if (m && VMFunctionType::check(m.get())) edge(Held::Object, m.get(), long(Py_REFCNT(m.get())));
  }
};

}  // namespace

void register_held_objects() {
  static Objects objects;
  set_held_objects(objects);
}

}  // namespace ombrel
