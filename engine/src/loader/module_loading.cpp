/*
 * Turns a module the import loader has settled on into the object the program receives. Resolved
 * paths enter at load_resolved_module, which sends language source to the callback, Python files
 * and extension modules to importlib, and a package to the entry point its manifest names. Modules
 * known by name go straight to importlib or to the `ombrel` package. What comes from Python ends
 * in namespace_from_module, which gathers the public attribute values of that moment into a new
 * ModuleNamespace, after any extension hook has run.
 */
#include "engine/src/loader/module_loading.hpp"

#include <fmt/format.h>

#include <toml++/toml.h>

#include "core/src/support/text_file.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/vm/host/globals_proxy.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "tools/src/sourcemap/source_map.hpp"

namespace ombrel {

using py::Owned;
namespace fs = std::filesystem;

namespace {

Owned import(const char* name) { return Owned::steal(PyImport_ImportModule(name)); }

// An import can yield something else than a module, since running code may put any object in its
// own place in sys.modules. Subclasses of the module type pass.
bool require_module(PyObject* module) {
  if (PyModule_Check(module)) return true;
  py::detail::downcast_error(module, "PyModule");
  return false;
}

// Lets a Python module register itself as an extension of the language: a
// dict in `__ombrel_extension__` hands the module and a view of the globals
// to `ombrel.extensions.load_extension`.
bool apply_extension_protocol(const LoadingContext& lc, PyObject* module) {
  Owned ext = Owned::steal(PyObject_GetAttrString(module, "__ombrel_extension__"));
  if (!ext) {
    // A module without the attribute is an ordinary one: the lookup's error is dropped and the
    // answer is true, because false tells the callers that an error is set and the import has to
    // stop.
    PyErr_Clear();
    return true;
  }
  if (!PyDict_Check(ext.get())) return true;
  Owned extensions = import("ombrel.extensions");
  if (!extensions) return false;
  auto proxy = GlobalsProxyType::create({lc.globals, lc.keep});
  if (!proxy) return false;
  Owned proxy_obj = Owned::steal(*proxy);
  Owned types = import("types");
  if (!types) return false;
  Owned ns = Owned::steal(PyObject_CallMethod(types.get(), "SimpleNamespace", nullptr));
  if (!ns || PyObject_SetAttrString(ns.get(), "globals", proxy_obj.get()) < 0) return false;
  Owned registered;
  // With a context, its own `_extensions` object is handed over rather than a copy, so whatever is
  // written to it stays with the context for later imports. Without a context, or when the
  // attribute cannot be read, an empty dict serves for this one call.
  if (lc.context) {
    registered = Owned::steal(PyObject_GetAttrString(lc.context, "_extensions"));
    if (!registered) PyErr_Clear();
  }
  if (!registered && !(registered = Owned::steal(PyDict_New()))) return false;
  if (PyObject_SetAttrString(ns.get(), "_extensions", registered.get()) < 0) return false;
  Owned done = Owned::steal(PyObject_CallMethod(extensions.get(), "load_extension", "OO", module, ns.get()));
  if (!done) return false;
  if (!lc.context) return true;
  // A borrowed reference, looked up after load_extension has run, so changes the extension makes
  // to the dict by then count. Missing or None means there is nothing to add to the context's
  // globals.
  PyObject* exports = PyDict_GetItemString(ext.get(), "exports");
  if (!exports || exports == Py_None) return true;
  Owned target = Owned::steal(PyObject_GetAttrString(lc.context, "globals"));
  if (!target) return false;
  Owned updated = Owned::steal(PyObject_CallMethod(target.get(), "update", "O", exports));
  return bool(updated);
}

PyObject* load_python_file(const LoadingContext& lc, const fs::path& path, std::string_view name) {
  Owned util = import("importlib.util");
  if (!util) return nullptr;
  std::string shown = path_text(path);
  // The sys.modules key carries name and path, so files called `utils` in two directories get
  // separate entries and neither replaces an installed `utils`. For /a/utils.py it is
  // `_ombrel_local.utils./a/utils.py`.
  Owned key = Owned::steal(py::new_str(fmt::format("_ombrel_local.{}.{}", name, shown)));
  Owned path_obj = Owned::steal(py::new_str(shown));
  if (!key || !path_obj) return nullptr;
  Owned spec = Owned::steal(
      PyObject_CallMethod(util.get(), "spec_from_file_location", "OO", key.get(), path_obj.get()));
  if (!spec) return nullptr;
  // importlib answers None instead of raising when no loader fits the file's suffix.
  if (spec.get() == Py_None) return fail(PyExc_FileNotFoundError, fmt::format("cannot load module from '{}'", shown));
  Owned module = Owned::steal(PyObject_CallMethod(util.get(), "module_from_spec", "O", spec.get()));
  if (!module) return nullptr;
  PyObject* modules = PySys_GetObject("modules");  // borrowed
  if (!modules) return fail(PyExc_RuntimeError, "lost sys.modules");
  // Registered before the code runs, as importlib itself does: code that looks up its own module
  // while running, such as the dataclass decorator, relies on the entry.
  if (PyObject_SetItem(modules, key.get(), module.get()) < 0) return nullptr;
  Owned loader = Owned::steal(PyObject_GetAttrString(spec.get(), "loader"));
  Owned ran = loader ? Owned::steal(PyObject_CallMethod(loader.get(), "exec_module", "O", module.get())) : Owned();
  if (!ran) {
    // The exception is set aside while the half-run module is taken out of sys.modules, since a
    // deletion with an error pending could lose it. PyErr_SetRaisedException takes over the
    // reference, so `raised` needs no release.
    PyObject* raised = PyErr_GetRaisedException();
    if (PyObject_DelItem(modules, key.get()) < 0) PyErr_Clear();
    PyErr_SetRaisedException(raised);
    return nullptr;
  }
  if (!apply_extension_protocol(lc, module.get())) return nullptr;
  if (!require_module(module.get())) return nullptr;
  return namespace_from_module(module.get(), name);
}

PyObject* load_package(const LoadingContext& lc, const fs::path& dir, std::string_view name) {
  fs::path manifest = dir / "lib.toml";
  auto text = files::read_utf8(manifest);
  if (!text)
    return fail(PyExc_FileNotFoundError, fmt::format("cannot read {}: {}", path_text(manifest), text.error()));
  // `lib` and `include` point into this table, so it must outlive the loop over the exports below.
  toml::table doc;
  try {
    doc = toml::parse(*text);
  } catch (const toml::parse_error& e) {
    return fail(PyExc_ValueError, fmt::format("invalid lib.toml in '{}': {}", name, e.description()));
  }
  const toml::table* lib = doc.get_as<toml::table>("lib");
  // Stays in force when the manifest has no `lib` table or its `entry` is not a string.
  std::string entry = "main.omb";
  const toml::array* include = nullptr;
  if (lib) {
    if (auto e = lib->get_as<std::string>("entry")) entry = e->get();
    if (auto exports = lib->get_as<toml::table>("exports")) include = exports->get_as<toml::array>("include");
  }
  // Directory and entry are both resolved before they are compared, so an `entry` of
  // `../other/main.omb` is judged by where it ends up: outside the root it is a ValueError, and if
  // it cannot be resolved the FileNotFoundError comes first.
  fs::path root = real_path(dir).value_or(dir);
  auto canonical = real_path(dir / entry);
  if (!canonical)
    return fail(PyExc_FileNotFoundError,
                fmt::format("package '{}': entry point '{}' not found in {}", name, entry, path_text(dir)));
  if (!path_within(*canonical, root))
    return fail(PyExc_ValueError, fmt::format("package '{}': entry point '{}' escapes package directory", name, entry));
  Owned module = Owned::steal(call_omb_loader(lc.omb_loader, *canonical, name));
  // Without an `include` array the module goes back just as the callback returned it, and a null
  // passes its error on. With one, the caller gets a new namespace of the listed names only, so an
  // empty array gives an empty namespace.
  if (!module || !include) return module.release();
  auto ns = ModuleNamespaceRecord{std::string(name), {}};
  // The exported names of a module whose code runs on stay its variables.
  if (ModuleNamespaceType::check(module.get())) ns.live = ModuleNamespaceType::record(module.get()).live;
  for (const toml::node& item : *include) {
    auto attr = item.value<std::string>();
    // Items that are not strings, and names the module does not have, are passed over without an
    // error.
    if (!attr) continue;
    Owned value = Owned::steal(PyObject_GetAttrString(module.get(), attr->c_str()));
    if (!value) {
      PyErr_Clear();
      continue;
    }
    ns.attrs.insert_or_assign(*attr, std::move(value));
  }
  auto made = ModuleNamespaceType::create(std::move(ns));
  return made ? *made : nullptr;
}

}  // namespace

// The return type lets a caller raise and return in one statement. An exception already pending is
// replaced.
PyObject* fail(PyObject* type, const std::string& msg) {
  PyErr_SetString(type, msg.c_str());
  return nullptr;
}

PyObject* load_resolved_module(const LoadingContext& lc, const fs::path& path, ModuleKind kind,
                               std::string_view name) {
  switch (kind) {
    case ModuleKind::Source:
      return call_omb_loader(lc.omb_loader, path, name);
    case ModuleKind::PythonFile:
    // Both kinds take one path, because spec_from_file_location picks the loader by the file's
    // suffix.
    case ModuleKind::Extension:
      return load_python_file(lc, path, name);
    case ModuleKind::Package:
      return load_package(lc, path, name);
  }
  return nullptr;
}

// The callback's result is passed on without a check of its type, which is why load_package tests
// for a ModuleNamespace before it reads `live`.
PyObject* call_omb_loader(PyObject* callback, const fs::path& path, std::string_view name) {
  if (!callback) return fail(PyExc_RuntimeError, "no .omb loader available (omb_loader callback not set)");
  Owned p = Owned::steal(py::new_str(path_text(path)));
  Owned n = Owned::steal(py::new_str(name));
  if (!p || !n) return nullptr;
  PyObject* module = PyObject_CallFunctionObjArgs(callback, p.get(), n.get(), nullptr);
  // A module that failed as it ran: the import is where its error entered
  // the importer, as the importer's report shows.
  if (!module) label_raised_places("importing " + shown_file_name(path_text(path)));
  return module;
}

// importlib's exception is left in place on failure: under the `py` protocol find_module goes on
// to search for files only if it is a ModuleNotFoundError.
PyObject* import_python_module(const LoadingContext& lc, std::string_view name) {
  Owned importlib = import("importlib");
  if (!importlib) return nullptr;
  Owned n = Owned::steal(py::new_str(name));
  if (!n) return nullptr;
  Owned module = Owned::steal(PyObject_CallMethod(importlib.get(), "import_module", "O", n.get()));
  if (!module) return nullptr;
  if (!apply_extension_protocol(lc, module.get())) return nullptr;
  if (!require_module(module.get())) return nullptr;
  // The namespace is named after the last part: `a.b.c` gives `c`, and a name without a dot is
  // kept whole.
  std::size_t dot = name.rfind('.');
  return namespace_from_module(module.get(), dot == std::string_view::npos ? name : name.substr(dot + 1));
}

PyObject* import_builtin_module(const LoadingContext& lc, std::string_view name, std::string_view extension_name,
                                bool is_sys) {
  Owned module = import(fmt::format("ombrel.{}", extension_name).c_str());
  if (!module) return nullptr;
  // The program's values are set on the Python module before the namespace is built from it; in
  // the other order this import would return the old ones. If the globals are gone or lack a name,
  // that attribute stays as it was.
  if (is_sys) {
    if (GlobalsRef g = lc.globals.lock()) {
      for (auto [global, attr] : {std::pair{"argv", "argv"}, std::pair{"_executable", "executable"}}) {
        if (!g->contains(global)) continue;
        Owned value = Owned::steal(load_global(*g, global));
        if (!value || PyObject_SetAttrString(module.get(), attr, value.get()) < 0) return nullptr;
      }
    }
  }
  return namespace_from_module(module.get(), name);
}

PyObject* namespace_from_module(PyObject* module, std::string_view name) {
  Owned names = Owned::steal(PyObject_Dir(module));
  if (!names) return nullptr;
  Owned fast = PyList_Check(names.get()) ? names : Owned::steal(PySequence_List(names.get()));
  if (!fast) return nullptr;
  ModuleNamespaceRecord rec{std::string(name), {}};
  // Reading an attribute can run Python code that changes this list. The loop therefore stops at
  // the starting length, checks the current length each time, and holds its own reference to the
  // item.
  Py_ssize_t first = PyList_GET_SIZE(fast.get());
  for (Py_ssize_t i = 0; i < first && i < PyList_GET_SIZE(fast.get()); ++i) {
    Owned item = Owned::borrow(PyList_GET_ITEM(fast.get(), i));
    auto attr = py::to_string(item.get());
    if (!attr) return nullptr;
    if (attr->starts_with("_")) continue;
    Owned value = Owned::steal(PyObject_GetAttr(module, item.get()));
    if (!value) {
      // A name that dir() lists but that raises when read is left out, so one broken attribute
      // does not fail the whole import.
      PyErr_Clear();
      continue;
    }
    rec.attrs.insert_or_assign(std::move(*attr), std::move(value));
  }
  auto made = ModuleNamespaceType::create(std::move(rec));
  return made ? *made : nullptr;
}

}  // namespace ombrel
