#include "engine/src/loader/import_loader.hpp"

#include <fmt/format.h>

#include <optional>

#include "core/src/loader/module_resolution.hpp"
#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/loader/module_loading.hpp"
#include "engine/src/loader/native_plugin.hpp"
#include "engine/src/vm/host/globals_proxy.hpp"
#include "engine/src/vm/host/hosts.hpp"

namespace ombrel {

using py::Args;
using py::Owned;
namespace fs = std::filesystem;

namespace {

// The interpreter's own extension suffix (EXT_SUFFIX). The import system's
// first suffix is that one and is at hand without importing anything;
// sysconfig (several milliseconds of imports at the first host) is asked only
// when that list is empty.
py::Result<std::string> interpreter_ext_suffix() {
  if (Owned imp = Owned::steal(PyImport_ImportModule("_imp"))) {
    Owned list = Owned::steal(PyObject_CallMethod(imp.get(), "extension_suffixes", nullptr));
    if (list && PyList_Check(list.get()) && PyList_GET_SIZE(list.get()) > 0 &&
        PyUnicode_Check(PyList_GET_ITEM(list.get(), 0)))
      return py::to_string(PyList_GET_ITEM(list.get(), 0));
  }
  PyErr_Clear();
  Owned sysconfig = Owned::steal(PyImport_ImportModule("sysconfig"));
  if (!sysconfig) return py::err();
  Owned suffix = Owned::steal(PyObject_CallMethod(sysconfig.get(), "get_config_var", "s", "EXT_SUFFIX"));
  if (!suffix) return py::err();
  if (PyUnicode_Check(suffix.get())) return py::to_string(suffix.get());
  return std::string(".so");
}

Owned optional(PyObject* o) { return o && o != Py_None ? Owned::borrow(o) : Owned(); }

py::Result<ImportLoaderRecord> make(const Args& a) {
  if (!a.as<py::Of<GlobalsProxyClass>>(0)) return py::err();
  ImportLoaderRecord r;
  {
    auto proxy = GlobalsProxyType::try_borrow(a[0]);
    if (!proxy) return py::err();
    r.keep = (*proxy)->globals.lock();
    r.globals = r.keep.get();
  }
  if (a[3]) {
    auto verbose = a.as<bool>(3);
    if (!verbose) return py::err();
    r.verbose = *verbose;
  }
  r.policy = optional(a[1]);
  r.omb_loader = optional(a[2]);
  r.context = optional(a[4]);
  auto suffix = interpreter_ext_suffix();
  if (!suffix) return py::err();
  r.ext_suffix = std::move(*suffix);
  return r;
}

// The policy gate; runs before any file of the module is read.
bool ask_policy(const ImportLoaderRecord& r, std::string_view name) {
  if (!r.policy) return true;
  Owned n = Owned::steal(py::new_str(name));
  if (!n) return false;
  Owned answer = Owned::steal(PyObject_CallMethod(r.policy.get(), "check", "O", n.get()));
  if (!answer) return false;
  auto allowed = py::to_bool(answer.get());
  if (!allowed) return false;
  if (!*allowed) return fail(PyExc_RuntimeError, fmt::format("module '{}' blocked by policy", name)), false;
  return true;
}

// The name as written, and the modules it may stand for when spelt otherwise
// (doubled dots, slashes): a policy sees each, and any may refuse.
bool check_module_policy(const ImportLoaderRecord& r, std::string_view name) {
  if (!ask_policy(r, name)) return false;
  for (const std::string& other : module_names_of(name))
    if (!ask_policy(r, other)) return false;
  return true;
}

std::string canonical_key(const fs::path& p) { return path_text(real_path(p).value_or(p)); }

// The directory of the importing file, from META.file of the globals.
std::optional<fs::path> caller_dir_from_meta(const Globals& g) {
  if (!g.contains("META")) return std::nullopt;
  Owned meta = Owned::steal(load_global(g, "META"));
  Owned file = meta ? Owned::steal(PyObject_GetAttrString(meta.get(), "file")) : Owned();
  if (!file || !PyUnicode_Check(file.get())) {
    PyErr_Clear();
    return std::nullopt;
  }
  auto text = py::to_string(file.get());
  if (!text) {
    PyErr_Clear();
    return std::nullopt;
  }
  return lexical_parent(fs::path(*text));
}

// The process's working directory, as os.getcwd gives it; none when it is
// gone. Asked of the system directly: going through pathlib imported a
// dozen Python modules on a program's first import.
std::optional<fs::path> working_directory() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

// A module of the table, or one loaded by `load` and stored under `key`.
template <class Load>
PyObject* cached_or_load(ImportLoaderRecord& r, const std::string& key, Load&& load) {
  if (auto it = r.loaded.find(key); it != r.loaded.end()) return it->second.new_ref();
  Owned module = Owned::steal(load());
  if (!module) return nullptr;
  r.loaded.insert_or_assign(key, module);
  return module.release();
}

bool is_module_not_found() { return PyErr_ExceptionMatches(PyExc_ModuleNotFoundError); }

LoadingContext loading_context(const ImportLoaderRecord& r) {
  return {r.globals, r.keep, r.omb_loader.get(), r.context.get()};
}

// Steps up to the module object: validation, policy, resolution and loading.
PyObject* find_module(ImportLoaderRecord& r, const std::string& spec, std::optional<std::string_view> protocol,
                      const std::optional<fs::path>& caller_dir) {
  LoadingContext lc = loading_context(r);
  if (spec.starts_with(".")) {
    if (!caller_dir)
      return fail(PyExc_RuntimeError,
                  fmt::format("relative import '{}' requires source file context\n  relative imports are not "
                              "available in REPL or -c mode",
                              spec));
    std::string_view name = strip_leading_dots(spec).second;
    if (!check_module_policy(r, name)) return nullptr;
    if (auto bad = relative_path_error(spec)) return fail(PyExc_RuntimeError, *bad);
    auto resolved = resolve_relative_import(spec, *caller_dir, protocol, r.ext_suffix);
    if (!resolved) return fail(PyExc_FileNotFoundError, resolved.error());
    return cached_or_load(r, canonical_key(resolved->path),
                          [&] { return load_resolved_module(lc, resolved->path, resolved->kind, name); });
  }
  bool special = spec == "http" || spec == "sys" || spec == "io";
  if (!protocol && !special)
    if (auto it = r.loaded.find(spec); it != r.loaded.end()) return it->second.new_ref();
  if (!check_module_policy(r, spec)) return nullptr;
  if (protocol == "py") {
    if (PyObject* m = import_python_module(lc, spec)) {
      r.loaded.insert_or_assign(spec, Owned::borrow(m));
      return m;
    }
    if (!is_module_not_found()) return nullptr;
    PyErr_Clear();
  }
  std::optional<fs::path> cwd = working_directory();
  if (auto found = resolve_module(spec, caller_dir, protocol, r.ext_suffix, cwd))
    return cached_or_load(r, canonical_key(found->path),
                          [&] { return load_resolved_module(lc, found->path, found->kind, spec); });
  if (!protocol || protocol == "rs") {
    if (auto builtin = builtin_plugin_name(spec))
      return cached_or_load(r, "rs::" + spec,
                            [&] { return import_builtin_module(lc, spec, builtin->module, builtin->is_sys); });
    if (spec == "http") return cached_or_load(r, "rs::http", [&] { return load_native_plugin(*r.plugins, spec); });
  }
  if (protocol == "omb") return fail(PyExc_FileNotFoundError, fmt::format("Ombrel module not found: '{}'", spec));
  PyObject* m = import_python_module(lc, spec);
  if (m) r.loaded.insert_or_assign(spec, Owned::borrow(m));
  return m;
}

// Selected names: every item is checked and read before anything is bound.
PyObject* bind_names(Globals& g, PyObject* module, const std::string& spec, PyObject* names) {
  std::vector<std::pair<std::string, Owned>> picked;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
    auto item = py::to_string(PyTuple_GET_ITEM(names, i));
    if (!item) return nullptr;
    if (item->empty()) return fail(PyExc_ValueError, "import name cannot be empty");
    std::string name = *item, alias = *item;
    if (std::size_t colon = item->find(':'); colon != std::string::npos) {
      name = item->substr(0, colon);
      alias = item->substr(colon + 1);
      if (name.empty()) return fail(PyExc_ValueError, fmt::format("empty name in import spec '{}'", *item));
      if (alias.empty()) return fail(PyExc_ValueError, fmt::format("empty alias in import spec '{}'", *item));
    }
    Owned value = Owned::steal(PyObject_GetAttrString(module, name.c_str()));
    if (!value) {
      PyErr_Clear();
      return fail(PyExc_AttributeError, fmt::format("module '{}' has no attribute '{}'", spec, name));
    }
    picked.emplace_back(std::move(alias), std::move(value));
  }
  for (auto& [alias, value] : picked)
    if (!store_global(g, alias, value.get(), false)) return nullptr;
  return py::none();
}

PyObject* bind_wild(Globals& g, PyObject* module) {
  Owned names = Owned::steal(PyObject_Dir(module));
  if (!names) return nullptr;
  std::vector<std::string> list;
  Owned fast = Owned::steal(PySequence_Fast(names.get(), "dir() did not return a list"));
  if (!fast) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    auto name = py::to_string(PySequence_Fast_GET_ITEM(fast.get(), i));
    if (!name) return nullptr;
    list.push_back(std::move(*name));
  }
  for (const std::string& name : list) {
    if (name.starts_with("_") || name == "META") continue;
    Owned value = Owned::steal(PyObject_GetAttrString(module, name.c_str()));
    if (!value || !store_global(g, name, value.get(), true)) PyErr_Clear();
  }
  return py::none();
}

PyObject* import_module_spec(ImportLoaderRecord& r, const std::string& spec, PyObject* names, bool wild,
                             const std::optional<std::string>& protocol, const std::optional<std::string>& caller) {
  auto parsed = parse_import_spec(spec);
  if (!parsed) return fail(PyExc_RuntimeError, parsed.error());
  if (protocol && *protocol != "py" && *protocol != "rs" && *protocol != "omb")
    return fail(PyExc_RuntimeError,
                fmt::format("unknown protocol '{}' -- valid protocols: py, rs, omb", *protocol));
  if (wild && PyTuple_GET_SIZE(names) > 0)
    return fail(PyExc_TypeError, "cannot combine selective names with wild=True");
  GlobalsRef g = r.globals.lock();
  if (!g) return fail(PyExc_RuntimeError, "the VM that owns these globals is gone");
  // An ND item works on its own copy of the program's globals: names it
  // imports land there (copied now from the one the items share), as its
  // other assignments do.
  if (nd_item_globals_source() == g.get())
    if (GlobalsRef mine = current_globals()) {
      if (globals_are_shared_snapshot()) {
        mine = copy_globals(*mine);
        set_current_globals(mine);
        globals_are_shared_snapshot() = false;
      }
      g = std::move(mine);
    }
  std::optional<fs::path> caller_dir = caller ? std::optional<fs::path>(*caller) : caller_dir_from_meta(*g);
  std::optional<std::string_view> proto;
  if (protocol) proto = *protocol;
  Owned module = Owned::steal(find_module(r, spec, proto, caller_dir));
  if (!module) return nullptr;
  if (PyTuple_GET_SIZE(names) > 0) return bind_names(*g, module.get(), spec, names);
  if (wild) return bind_wild(*g, module.get());
  return module.release();
}

// Holds a loader's turn while an item's thread calls it; nothing on the
// thread that made it, which waits while its items run. The turn is waited
// for with the interpreter lock let go, since its holder may need that to
// finish. A thread working for the holder (the items of an operation that a
// module being loaded runs) does not wait: the borrow refuses its call, as
// it refuses a load that imports through its own loader.
class ItemTurn {
 public:
  explicit ItemTurn(PyObject* self) {
    const std::uint64_t me = py::current_thread_id();
    if (ImportLoaderType::inst(self)->owner == me) return;
    turns_ = ImportLoaderType::record(self).turns.get();
    if (py::works_for(turns_->holder.load())) {
      turns_ = nullptr;
      return;
    }
    lock_ = std::unique_lock(turns_->lock, std::try_to_lock);
    if (!lock_) {
      Py_BEGIN_ALLOW_THREADS;
      lock_.lock();
      Py_END_ALLOW_THREADS;
    }
    turns_->holder.store(me);
  }
  ~ItemTurn() {
    if (lock_) turns_->holder.store(0);
  }
  ItemTurn(const ItemTurn&) = delete;

 private:
  ImportLoaderRecord::Turns* turns_ = nullptr;
  std::unique_lock<std::mutex> lock_;
};

// The item turn is taken before the borrow: other items wait for it.
PyObject* import_call(ImportLoaderRecord&, PyObject* self, const Args& a) {
  ItemTurn turn(self);
  return py::with_borrow<ImportLoaderClass, py::Borrow::Exclusive>(
      self, [&](ImportLoaderRecord& r) -> PyObject* {
        auto spec = a.as<std::string>(0);
        if (!spec) return nullptr;
        auto wild = a.as<bool>(1, false);
        if (!wild) return nullptr;
        auto protocol = a.opt<std::string>(2);
        if (!protocol) return nullptr;
        auto caller = a.opt<std::string>(3);
        if (!caller) return nullptr;
        return import_module_spec(r, *spec, a.extra_args, *wild, *protocol, *caller);
      });
}

// Pickles as None, so that globals holding a loader can cross to a process pool.
PyObject* reduce(const ImportLoaderRecord&, PyObject*) {
  Owned builtins = Owned::steal(PyImport_ImportModule("builtins"));
  if (!builtins) return nullptr;
  Owned none_type = Owned::steal(PyObject_CallMethod(builtins.get(), "type", "O", Py_None));
  if (!none_type) return nullptr;
  return Py_BuildValue("(O())", none_type.get());
}

}  // namespace

PyMethodDef* ImportLoaderClass::methods() {
  static PyMethodDef defs[] = {py::method<ImportLoaderClass, "__reduce__()", &reduce>(), {}};
  return defs;
}

void ImportLoaderClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<ImportLoaderClass, &make>));
  using C = ImportLoaderClass;
  s.push_back(
      py::call_slot<C,
                    py::method_sig<C, "__call__(spec, *names, wild=False, protocol=None, caller_dir=None)">,
                    &import_call, py::Borrow::None>());
}

PyObject* ImportLoader::create(GlobalsRef globals, PyObject* policy, PyObject* omb_loader, PyObject* context) {
  ImportLoaderRecord r;
  r.globals = globals;
  r.policy = optional(policy);
  r.omb_loader = optional(omb_loader);
  r.context = optional(context);
  auto suffix = interpreter_ext_suffix();
  if (!suffix) return nullptr;
  r.ext_suffix = std::move(*suffix);
  auto o = ImportLoaderType::create(std::move(r));
  return o ? *o : nullptr;
}

}  // namespace ombrel
