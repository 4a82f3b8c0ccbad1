/*
 * Gives Python the ModulePolicy class, whose answers decide which modules may be imported. A
 * policy is built either from constructor arguments or from a named table of a TOML file, and both
 * ways report bad settings as ValueError. The rules themselves are applied by policy_allows; the
 * code here converts arguments and results and turns failures into Python exceptions. Both static
 * methods read their file through read_policy_file, afresh on each call.
 */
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

// Argument i, a list of str (none when not given).
Result<std::vector<std::string>> string_list(const Args& a, std::size_t i) {
  std::vector<std::string> out;
  // An argument left out gives an empty list, not an error.
  if (!a[i]) return out;
  auto seq = a.as<py::SequenceArg>(i);
  if (!seq) return py::err();
  Owned fast = Owned::steal(PySequence_Fast(*seq, "expected a sequence"));
  if (!fast) return a.noted(i, Result<std::vector<std::string>>(py::err()));
  Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  for (Py_ssize_t k = 0; k < n; ++k) {
    // One item that cannot be converted fails the whole argument; no partial list is returned.
    auto s = a.noted(i, py::to_string(PySequence_Fast_GET_ITEM(fast.get(), k)));
    if (!s) return py::err();
    out.push_back(std::move(*s));
  }
  return out;
}

Result<ModulePolicy> make(const Args& a) {
  auto action = a.as<std::string>(0);
  if (!action) return py::err();
  auto allow = string_list(a, 1);
  if (!allow) return py::err();
  auto deny = string_list(a, 2);
  if (!deny) return py::err();
  // The strings are checked here and not earlier, so a wrong action surfaces only after all three
  // arguments have been converted.
  auto p = ModulePolicy::build(*action, std::move(*allow), std::move(*deny));
  if (!p) return py::raise(PyExc_ValueError, p.error());
  return std::move(*p);
}

PyObject* text(const std::string& s) { return py::new_str(s); }

PyObject* check(const ModulePolicy& p, PyObject*, const Args& a) {
  auto name = a.as<std::string>(0);
  if (!name) return nullptr;
  // The import loader calls this method by name and turns a False into its "blocked by policy"
  // RuntimeError.
  return PyBool_FromLong(policy_allows(p, *name));
}

PyObject* summary(const ModulePolicy& p, PyObject*) { return text(policy_summary(p)); }
PyObject* repr(const ModulePolicy& p, PyObject*) { return text(fmt::format("ModulePolicy({})", policy_summary(p))); }

// The parsed policy file of argument 0, or the Python error of reading or parsing it.
Result<toml::table> read_policy_file(const Args& a, std::string& shown) {
  auto path = a.as<std::filesystem::path>(0);
  if (!path) return py::err();
  // Filled in before the file is read, so that the messages here and the caller's later ones can
  // name the path.
  shown = path->string();
  auto content = files::read_utf8(*path);
  // Whatever the reason the text could not be read, the exception type is FileNotFoundError; the
  // message carries the reason.
  if (!content) return py::raise(PyExc_FileNotFoundError, fmt::format("{}: {}", shown, content.error()));
  try {
    return toml::parse(*content);
  } catch (const toml::parse_error& e) {
    return py::raise(PyExc_ValueError, fmt::format("invalid TOML in {}: {}", shown, e.description()));
  }
}

// Top-level keys with plain values are not profiles: a file with `version = 1`, `[sandbox]` and
// `[admin]` gives `admin`, `sandbox`. The names are copied, so the result does not depend on
// `doc`.
std::vector<std::string> table_names(const toml::table& doc) {
  std::vector<std::string> names;
  for (auto&& [k, v] : doc)
    if (v.is_table()) names.emplace_back(k.str());
  std::sort(names.begin(), names.end());
  return names;
}

PyObject* from_file(const Args& a) {
  // Converted first, so a bad profile argument fails before the file is touched.
  auto profile = a.as<std::string>(1);
  if (!profile) return nullptr;
  std::string shown;
  auto doc = read_policy_file(a, shown);
  if (!doc) return nullptr;
  // The profile is looked up as a single top-level key, so a dot in it does not lead into nested
  // tables, and a key whose value is not a table counts as not found. The pointer is valid only
  // while `doc` lives.
  const toml::table* t = doc->get_as<toml::table>(*profile);
  if (!t) {
    PyErr_SetObject(PyExc_KeyError,
                    Owned::steal(py::new_str(fmt::format("profile '{}' not found in {} (available: {})",
                                                         *profile, shown, quoted_list(table_names(*doc)))))
                        .get());
    return nullptr;
  }
  auto p = policy_from_table(t);
  if (!p) return py::raise(PyExc_ValueError, p.error()), nullptr;
  auto o = ModulePolicyType::create(std::move(*p));
  return o ? *o : nullptr;
}

PyObject* list_profiles(const Args& a) {
  std::string shown;
  auto doc = read_policy_file(a, shown);
  if (!doc) return nullptr;
  std::vector<std::string> names = table_names(*doc);
  // The new list's slots start out null, and PyList_SET_ITEM takes over each string's reference. A
  // file without tables gives an empty list.
  Owned list = Owned::steal(PyList_New(Py_ssize_t(names.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < names.size(); ++i)
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), py::new_str(names[i]));
  return list.release();
}

// Frozen: read without a borrow.
PyObject* policy_hash(PyObject* self, void*) {
  return py::new_str(ModulePolicyType::record(self).policy_hash);
}

}  // namespace

// The type keeps pointing at this array, so it is static; the empty last entry marks its end.
PyMethodDef* ModulePolicyClass::methods() {
  static PyMethodDef defs[] = {
      py::method<ModulePolicyClass, "check(module_name)", &check>(
          "Check if a module is allowed by this policy."),
      py::method<ModulePolicyClass, "summary()", &summary>(),
      py::static_method<ModulePolicyClass, "from_file(path, profile)", &from_file>(
          "Load a named policy profile from a dedicated policy TOML file.\n\n"
          "Each top-level table is a profile name:\n\n"
          "    [sandbox]\n    policy = \"deny\"\n    allow = [\"math\", \"json\"]\n\n"
          "    [admin]\n    policy = \"allow\"\n    deny = [\"subprocess\"]"),
      py::static_method<ModulePolicyClass, "list_profiles(path)", &list_profiles>(
          "List available profile names in a policy file (top-level tables)."),
      {}};
  return defs;
}

PyGetSetDef* ModulePolicyClass::getset() {
  // The null setter makes the attribute read-only from Python, in keeping with a policy that does
  // not change once built.
  static PyGetSetDef defs[] = {{"policy_hash", &policy_hash, nullptr, "Stable hash for cache invalidation.", nullptr},
                               {}};
  return defs;
}

void ModulePolicyClass::slots(std::vector<PyType_Slot>& s) {
  // Construction happens wholly in `make`, so no Python object exists for arguments that were
  // refused.
  s.push_back(py::slot(Py_tp_new, &py::constructor<ModulePolicyClass, &make>));
  s.push_back(py::slot<Py_tp_repr, ModulePolicyClass, &repr>());
}

}  // namespace ombrel
