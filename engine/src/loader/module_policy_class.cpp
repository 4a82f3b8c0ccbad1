#include "engine/src/loader/module_policy_class.hpp"

#include <fmt/format.h>

#include <toml++/toml.h>
#include <algorithm>

#include "core/src/support/text_file.hpp"
#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"

namespace ombrel {

using py::Args;
using py::Owned;
using py::Result;

namespace {

Result<std::vector<std::string>> string_list(PyObject* o, std::string_view name) {
  std::vector<std::string> out;
  if (!o) return out;
  auto seq = py::noted(py::to_sequence(o), name);
  if (!seq) return py::err();
  Owned fast = Owned::steal(PySequence_Fast(*seq, "expected a sequence"));
  if (!fast) return py::err();
  Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto s = py::noted(py::to_string(PySequence_Fast_GET_ITEM(fast.get(), i)), name);
    if (!s) return py::err();
    out.push_back(std::move(*s));
  }
  return out;
}

constexpr std::string_view new_params[] = {"default_action", "allow", "deny"};
constexpr py::Sig new_sig{"ModulePolicy.__new__", new_params, 1};

Result<ModulePolicy> make(const Args& a) {
  auto action = py::noted(py::to_string(a[0]), "default_action");
  if (!action) return py::err();
  auto allow = string_list(a[1], "allow");
  if (!allow) return py::err();
  auto deny = string_list(a[2], "deny");
  if (!deny) return py::err();
  auto p = ModulePolicy::build(*action, std::move(*allow), std::move(*deny));
  if (!p) return py::raise(PyExc_ValueError, p.error());
  return std::move(*p);
}

PyObject* text(const std::string& s) { return py::new_str(s); }

constexpr std::string_view check_params[] = {"module_name"};
constexpr py::Sig check_sig{"ModulePolicy.check", check_params, 1};
PyObject* check(const ModulePolicy& p, PyObject*, const Args& a) {
  auto name = py::noted(py::to_string(a[0]), "module_name");
  if (!name) return nullptr;
  return PyBool_FromLong(policy_allows(p, *name));
}

PyObject* summary(const ModulePolicy& p, PyObject*) { return text(policy_summary(p)); }
PyObject* repr(const ModulePolicy& p, PyObject*) { return text(fmt::format("ModulePolicy({})", policy_summary(p))); }

// The parsed policy file, or the Python error of reading or parsing it.
Result<toml::table> read_policy_file(PyObject* path_arg, std::string& shown) {
  auto path = py::noted(py::to_path(path_arg), "path");
  if (!path) return py::err();
  shown = path->string();
  auto content = files::read_utf8(*path);
  if (!content) return py::raise(PyExc_FileNotFoundError, fmt::format("{}: {}", shown, content.error()));
  try {
    return toml::parse(*content);
  } catch (const toml::parse_error& e) {
    return py::raise(PyExc_ValueError, fmt::format("invalid TOML in {}: {}", shown, e.description()));
  }
}

std::vector<std::string> table_names(const toml::table& doc) {
  std::vector<std::string> names;
  for (auto&& [k, v] : doc)
    if (v.is_table()) names.emplace_back(k.str());
  std::sort(names.begin(), names.end());
  return names;
}

constexpr std::string_view from_file_params[] = {"path", "profile"};
constexpr py::Sig from_file_sig{"ModulePolicy.from_file", from_file_params, 2};
PyObject* from_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::detail::guarded([&]() -> PyObject* {
    Args a;
    if (!py::match_args(from_file_sig, args, nargs, kwnames, a)) return nullptr;
    auto profile = py::noted(py::to_string(a[1]), "profile");
    if (!profile) return nullptr;
    std::string shown;
    auto doc = read_policy_file(a[0], shown);
    if (!doc) return nullptr;
    const toml::table* t = doc->get_as<toml::table>(*profile);
    if (!t) {
      PyErr_SetObject(PyExc_KeyError,
                      Owned::steal(py::new_str(fmt::format("profile '{}' not found in {} (available: {})", *profile,
                                                           shown, quoted_list(table_names(*doc)))))
                          .get());
      return nullptr;
    }
    auto p = policy_from_table(t);
    if (!p) return py::raise(PyExc_ValueError, p.error()), nullptr;
    auto o = ModulePolicyType::create(std::move(*p));
    return o ? *o : nullptr;
  });
}

constexpr std::string_view list_params[] = {"path"};
constexpr py::Sig list_sig{"ModulePolicy.list_profiles", list_params, 1};
PyObject* list_profiles(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::detail::guarded([&]() -> PyObject* {
    Args a;
    if (!py::match_args(list_sig, args, nargs, kwnames, a)) return nullptr;
    std::string shown;
    auto doc = read_policy_file(a[0], shown);
    if (!doc) return nullptr;
    std::vector<std::string> names = table_names(*doc);
    Owned list = Owned::steal(PyList_New(Py_ssize_t(names.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) PyList_SET_ITEM(list.get(), Py_ssize_t(i), py::new_str(names[i]));
    return list.release();
  });
}

PyObject* policy_hash(PyObject* self, void*) {
  return py::new_str(ModulePolicyType::record(self).policy_hash);
}

}  // namespace

PyMethodDef* ModulePolicyClass::methods() {
  static PyMethodDef defs[] = {
      py::def<ModulePolicyClass, check_sig, &check>("check", "check($self, module_name)\n--\n\nCheck if a module is allowed by this policy."),
      py::def_noargs<ModulePolicyClass, &summary>("summary", "summary($self)\n--\n\n"),
      {"from_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&from_file)),
       METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
       "from_file(path, profile)\n--\n\nLoad a named policy profile from a dedicated policy TOML file.\n\n"
       "Each top-level table is a profile name:\n\n"
       "    [sandbox]\n    policy = \"deny\"\n    allow = [\"math\", \"json\"]\n\n"
       "    [admin]\n    policy = \"allow\"\n    deny = [\"subprocess\"]"},
      {"list_profiles", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&list_profiles)),
       METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
       "list_profiles(path)\n--\n\nList available profile names in a policy file (top-level tables)."},
      {}};
  return defs;
}

PyGetSetDef* ModulePolicyClass::getset() {
  static PyGetSetDef defs[] = {{"policy_hash", &policy_hash, nullptr, "Stable hash for cache invalidation.", nullptr},
                               {}};
  return defs;
}

void ModulePolicyClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back({Py_tp_new, reinterpret_cast<void*>(&py::constructor<ModulePolicyClass, new_sig, &make>)});
  s.push_back({Py_tp_repr, reinterpret_cast<void*>(&py::repr_slot<ModulePolicyClass, &repr>)});
}

}  // namespace ombrel
