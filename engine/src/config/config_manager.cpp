/*
 * Collects the program's settings from defaults, the TOML file, environment variables and
 * command-line options, and remembers where each came from. General and format settings live in
 * two maps, and a later store replaces the earlier entry whatever its source. Precedence is
 * therefore the order in which the caller runs the load and apply methods. Most values are kept as
 * written, and `run_settings` checks the ones a run needs. `set_config_value` works apart from all
 * this: it edits the file and leaves existing managers as they are.
 */
#include "engine/src/config/config_manager.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

#include "core/src/config/directories.hpp"
#include "core/src/config/keys.hpp"
#include "core/src/config/options.hpp"
#include "core/src/config/toml_edit.hpp"
#include "core/src/support/bool_word.hpp"
#include "core/src/support/text_file.hpp"
#include "core/src/support/unicode_case.hpp"
#include "core/src/support/utf8.hpp"
#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/binding/function_docs.hpp"
#include "engine/src/loader/module_policy_class.hpp"

namespace ombrel {

using py::Args;
using py::Owned;
using py::Result;
using Manager = ConfigManagerRecord;
using ValueMap = std::unordered_map<std::string, ConfigValueRecord>;

namespace {

// Indexed by the number of a `ConfigSource`, so this order and that of the next table must follow
// its numbering. The `& 3` at each use keeps the index within the four entries.
constexpr std::string_view SOURCE_TEXT[] = {"default", "file", "env", "cli"};
constexpr std::string_view SOURCE_REPR_NAME[] = {"Default", "File", "Env", "Cli"};

// Accepts fixed arrays as well as vectors, since `std::size` works for both. Each new string's
// reference passes to the list.
PyObject* str_list(const auto& items) {
  Owned list = Owned::steal(PyList_New(Py_ssize_t(std::size(items))));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& s : items) PyList_SET_ITEM(list.get(), i++, py::new_str(s));
  return list.release();
}

// Returns nullptr so that callers can set the error and return in one statement. Python shows a
// KeyError's argument by its repr, so the message appears in quotes when printed.
PyObject* key_error(const std::string& msg) {
  Owned text = Owned::steal(py::new_str(msg));
  PyErr_SetObject(PyExc_KeyError, text.get());
  return nullptr;
}

// --- ConfigSource -------------------------------------------------------------

std::uint8_t source_of(PyObject* self) { return py::Class<ConfigSourceClass>::record(self).value; }

PyObject* source_value(PyObject* self, void*) { return py::new_str(SOURCE_TEXT[source_of(self) & 3]); }

PyObject* source_repr(const py::EnumRecord& r, PyObject*) {
  return py::new_str(fmt::format("ConfigSource.{}", ConfigSourceClass::members[r.value & 3].name));
}
PyObject* source_str(const py::EnumRecord& r, PyObject*) { return py::new_str(SOURCE_TEXT[r.value & 3]); }
// Equal members have equal numbers and so equal hashes, as a dict key needs. The number is
// unsigned and cannot be -1, which Python reserves for a failed hash.
Result<Py_hash_t> source_hash(const py::EnumRecord& r, PyObject*) { return Py_hash_t(r.value); }

// Answers just == between two members. Anything else gives NotImplemented, after which Python
// tries the other operand and then falls back to identity for ==, or to TypeError for an ordering
// such as <.
PyObject* source_compare(const py::EnumRecord& r, PyObject*, PyObject* other, int op) {
  if (op != Py_EQ || !py::Class<ConfigSourceClass>::check(other)) return py::not_implemented();
  auto n = ConfigSourceClass::number_of(other);
  if (!n) return nullptr;
  return PyBool_FromLong(*n == r.value);
}

// != goes through Python's own ==, so its fallback for foreign operands applies.
PyObject* source_richcompare(const py::EnumRecord& r, PyObject* self, PyObject* other, int op) {
  if (op != Py_NE) return source_compare(r, self, other, op);
  // Asks with `Py_EQ`, which comes back through this function into `source_compare`, so it cannot
  // loop. A negative result means that the comparison raised.
  int eq = PyObject_RichCompareBool(self, other, Py_EQ);
  return eq < 0 ? nullptr : PyBool_FromLong(!eq);
}

// --- ConfigValue --------------------------------------------------------------

Result<ConfigValueRecord> make_value(const Args& a) {
  // The value in argument 0 may be any object and is taken as it is; only the source and the
  // detail are checked.
  auto source = a.as<py::MemberOf<ConfigSourceClass>>(1);
  if (!source) return py::err();
  auto detail = a.opt<std::string>(2);
  if (!detail) return py::err();
  return ConfigValueRecord{Owned::borrow(a[0]), *source, std::move(*detail)};
}

// Shows the origin but not the value: a setting taken from NO_COLOR prints as
// "ConfigValue(source=Env (NO_COLOR))".
PyObject* value_repr(const ConfigValueRecord& r, PyObject*) {
  std::string detail = r.source_detail ? fmt::format(" ({})", *r.source_detail) : "";
  return py::new_str(fmt::format("ConfigValue(source={}{})", SOURCE_REPR_NAME[r.source & 3], detail));
}

// --- the manager's stores -----------------------------------------------------

void store(ValueMap& map, std::string_view key, Owned value, ConfigSource source,
           std::optional<std::string> detail = std::nullopt) {
  // Replacing drops the previous entry's references.
  map.insert_or_assign(std::string(key), ConfigValueRecord{std::move(value), std::uint8_t(source), std::move(detail)});
}

// Covers the three forms a scalar can have: bool, 64-bit integer and string. The result is empty,
// with a Python error set, if the object cannot be made.
Owned scalar_to_py(const config::Scalar& v) {
  if (auto b = std::get_if<bool>(&v)) return Owned::borrow(*b ? Py_True : Py_False);
  if (auto i = std::get_if<std::int64_t>(&v)) return Owned::steal(PyLong_FromLongLong(*i));
  return Owned::steal(py::new_str(std::get<std::string>(v)));
}

// Text defaults are string views, which a `Scalar` does not hold, so they are converted directly
// and the other kinds go through `scalar_to_py`.
Owned default_to_py(const config::KeyInfo& k) {
  return std::visit(
      [](auto v) -> Owned {
        using T = decltype(v);
        if constexpr (std::is_same_v<T, std::string_view>) return Owned::steal(py::new_str(v));
        else return scalar_to_py(config::Scalar(v));
      },
      k.default_value);
}

// Gives every known key an entry before anything is loaded. `lookup` can therefore treat a missing
// entry as an unknown key, and `run_settings` can read its keys without a search that may fail.
Result<Manager> make_manager(const Args&) {
  Manager m;
  for (const auto& k : config::GENERAL_KEYS) {
    Owned v = default_to_py(k);
    if (!v) return py::err();
    store(m.values, k.name, std::move(v), ConfigSource::Default);
  }
  for (const auto& k : config::FORMAT_KEYS) {
    Owned v = default_to_py(k);
    if (!v) return py::err();
    store(m.format_values, k.name, std::move(v), ConfigSource::Default);
  }
  // Starting lists for two modes. A file's `auto` list for the same mode replaces them as a whole.
  // The "dsl" mode has no entry here, so it uses the general list until a file gives it one.
  m.mode_auto_modules["cli"] = {"io:!"};
  m.mode_auto_modules["repl"] = {"io:!"};
  return m;
}

// The entry of argument 0, the key.
const ConfigValueRecord* lookup(const Manager& m, const Args& a, std::string& key) {
  // Returns nullptr in two cases, both with an error set: a key that is not text, and a key
  // without an entry, which raises KeyError.
  auto k = a.as<std::string>(0);
  if (!k) return nullptr;
  key = std::move(*k);
  auto it = m.values.find(key);
  if (it == m.values.end()) {
    key_error(fmt::format("Unknown config key: {}", key));
    return nullptr;
  }
  // Points at the entry inside the map, so callers take their own references from it before they
  // return.
  return &it->second;
}

PyObject* get(const Manager& m, PyObject*, const Args& a) {
  std::string key;
  const ConfigValueRecord* e = lookup(m, a, key);
  return e ? e->value.new_ref() : nullptr;
}

PyObject* get_with_source(const Manager& m, PyObject*, const Args& a) {
  std::string key;
  const ConfigValueRecord* e = lookup(m, a, key);
  if (!e) return nullptr;
  // Hands out a copy of the entry. Assigning to the copy's `value` or `source_detail` from Python
  // does not reach the manager, though the value object itself is shared.
  auto o = py::Class<ConfigValueClass>::create(ConfigValueRecord{e->value, e->source, e->source_detail});
  return o ? *o : nullptr;
}

// Covers the general settings only; format settings are read through `get_format_config`. The
// order is that of an unordered map, so callers must not depend on it.
PyObject* items(const Manager& m, PyObject*) {
  Owned dict = Owned::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [k, v] : m.values)
    if (PyDict_SetItemString(dict.get(), k.c_str(), v.value.get()) < 0) return nullptr;
  return dict.release();
}

// --- the settings of a run ------------------------------------------------------

// The keys a run applies, each read in its kind.
constexpr std::pair<std::string_view, config::SettingKind> RUN_SETTINGS[] = {
    {"no_color", config::SettingKind::Boolean},     {"enable_cache", config::SettingKind::Boolean},
    {"jit", config::SettingKind::Boolean},          {"tco", config::SettingKind::Boolean},
    {"log_weird_errors", config::SettingKind::Boolean}, {"optimize", config::SettingKind::Level},
    {"memory_limit", config::SettingKind::Megabytes}, {"executor", config::SettingKind::Text},
};

// A stored value as the reading rules take it; none for a kind they never
// accept (a float, a list).
std::optional<config::Scalar> scalar_of(PyObject* v) {
  // Must come before the integer test, because a Python bool is also an int and True would
  // otherwise be read as 1.
  if (PyBool_Check(v)) return config::Scalar(v == Py_True);
  if (PyLong_Check(v)) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    // An integer outside 64 bits, such as 2**63, has no scalar form and gives none, which
    // `run_settings` reports as a value of the wrong kind. As -1 is also a valid number, it counts
    // as a failure only with an error set.
    if (overflow || (n == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return std::nullopt;
    }
    return config::Scalar(std::int64_t(n));
  }
  if (PyUnicode_Check(v)) {
    const char* text = PyUnicode_AsUTF8(v);
    if (!text) {
      // Text that cannot be encoded as UTF-8, such as a lone surrogate, is treated as unreadable,
      // and Python's own error is dropped in favour of the caller's message.
      PyErr_Clear();
      return std::nullopt;
    }
    return config::Scalar(std::string(text));
  }
  return std::nullopt;
}

// Every setting a run applies, typed and checked once here, whatever its
// source wrote: {key: value}. A value that is not of its key's kind fails
// with ValueError naming the key, the value and where it came from.
PyObject* run_settings(const Manager& m, PyObject*) {
  Owned dict = Owned::steal(PyDict_New());
  if (!dict) return nullptr;
  for (auto [key, kind] : RUN_SETTINGS) {
    // `at` throws for a missing key, so each name in `RUN_SETTINGS` must also be in
    // `GENERAL_KEYS`, from which the manager is first filled.
    const ConfigValueRecord& e = m.values.at(std::string(key));
    std::optional<config::Scalar> read;
    // `read` stays empty both when the value has no scalar form and when `read_setting` refuses
    // it, so one error path serves both.
    if (auto scalar = scalar_of(e.value.get())) read = config::read_setting(kind, *scalar);
    if (!read) {
      Owned repr = Owned::steal(PyObject_Repr(e.value.get()));
      auto shown = repr ? py::to_string(repr.get()) : Result<std::string>(py::err());
      if (!shown) return nullptr;
      // Prefers the exact origin, such as a file path or "-o" with its option, and falls back to
      // the source's plain name, for example "default".
      std::string origin = e.source_detail ? *e.source_detail : std::string(SOURCE_TEXT[e.source & 3]);
      // `py::raise` gives an error result, not an object pointer; the comma operator drops it and
      // returns nullptr. Other methods here use the same form.
      return py::raise(PyExc_ValueError, fmt::format("{} = {} in {} {}", key, *shown, origin,
                                                      config::setting_kind_refusal(kind))),
             nullptr;
    }
    // Returns the value as read for its kind, not the stored object, so callers get the checked
    // form whichever source supplied it.
    Owned value = scalar_to_py(*read);
    if (!value || PyDict_SetItemString(dict.get(), std::string(key).c_str(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

// --- the file -----------------------------------------------------------------

// A file value as a setting; none for kinds that are skipped.
Owned toml_to_py(const toml::node& n) {
  if (auto s = n.as_string()) {
    const std::string& t = s->get();
    // Only these two exact spellings in quotes become Booleans. A quoted "true" stays text, while
    // a bare TOML true is handled further down.
    if (t == "True") return Owned::borrow(Py_True);
    if (t == "False") return Owned::borrow(Py_False);
    return Owned::steal(py::new_str(t));
  }
  if (auto i = n.as_integer()) return Owned::steal(PyLong_FromLongLong(i->get()));
  // Floats are stored although `scalar_of` has no form for them, so one given to a run setting is
  // refused later, by `run_settings`, and not while the file loads.
  if (auto f = n.as_floating_point()) return Owned::steal(PyFloat_FromDouble(f->get()));
  if (auto b = n.as_boolean()) return Owned::borrow(b->get() ? Py_True : Py_False);
  // Arrays, tables, dates and times end here. The empty result makes the store functions pass over
  // the key and keep its earlier value.
  return Owned();
}

// The path as text, undecodable bytes replaced.
std::string path_text(const std::filesystem::path& p) {
  // Paths are bytes and need not be valid UTF-8, while messages and source details must become
  // Python text. Should even the lenient decoding fail, the error is cleared and the raw path is
  // used.
  Owned s = Owned::steal(PyUnicode_DecodeUTF8(p.c_str(), Py_ssize_t(p.native().size()), "replace"));
  if (!s) {
    PyErr_Clear();
    return p.string();
  }
  return PyUnicode_AsUTF8(s.get());
}

// Keys that are not general settings are ignored without an error, which lets the same table also
// be read by `store_format_keys` and hold nested tables.
void store_general_keys(Manager& m, const toml::table& t, const std::string& detail) {
  for (auto&& [key, node] : t)
    if (config::general_key(key.str()))
      if (Owned v = toml_to_py(node)) store(m.values, key.str(), std::move(v), ConfigSource::File, detail);
}
void store_format_keys(Manager& m, const toml::table& t, const std::string& detail) {
  for (auto&& [key, node] : t)
    if (config::format_key(key.str()))
      if (Owned v = toml_to_py(node)) store(m.format_values, key.str(), std::move(v), ConfigSource::File, detail);
}

// Elements that are not strings are left out: ["a", 1, "b"] gives a and b.
std::vector<std::string> string_elements(const toml::array& a) {
  std::vector<std::string> out;
  for (const toml::node& n : a)
    if (auto s = n.value<std::string>()) out.push_back(*s);
  return out;
}

void store_mode(Manager& m, const toml::table& doc, const std::string& mode, const std::string& path) {
  const toml::table* modes = doc.get_as<toml::table>("mode");
  const toml::table* t = modes ? modes->get_as<toml::table>(mode) : nullptr;
  // A file without a table for this mode changes nothing and is no error.
  if (!t) return;
  // Names the table as well as the file, for example "conf.toml [mode.cli]", so a report can tell
  // a mode's value from the file's general one.
  std::string detail = fmt::format("{} [mode.{}]", path, mode);
  store_general_keys(m, *t, detail);
  store_format_keys(m, *t, detail);
}

// Applies the parsed file from the general to the specific: top-level keys, then the general
// tables, modules, the format table and last the mode. As each store replaces the one before, a
// key set both at the top and under the mode ends with the mode's value. An invalid policy stops
// the work with an error, and settings stored up to then remain.
Result<bool> store_file(Manager& m, const toml::table& doc, const std::string& path, const std::optional<std::string>& mode) {
  store_general_keys(m, doc, path);
  store_format_keys(m, doc, path);
  for (std::string_view table : config::GENERAL_TABLES)
    if (const toml::table* t = doc.get_as<toml::table>(table)) store_general_keys(m, *t, path);
  if (const toml::table* modules = doc.get_as<toml::table>("modules")) {
    // The default policy is replaced only if the table holds one of these keys. A modules table
    // with nothing but `auto` keeps the policy from an earlier load.
    if (modules->contains("policy") || modules->contains("allow") || modules->contains("deny")) {
      auto p = policy_from_table(modules);
      if (!p) return py::raise(PyExc_ValueError, fmt::format("Invalid module policy in {}: {}", path, p.error()));
      m.default_policy = std::move(*p);
    }
    // Replaces the list instead of adding to it, so an empty array in the file clears it.
    if (const toml::array* a = modules->get_as<toml::array>("auto")) m.auto_modules = string_elements(*a);
    for (std::string_view name : {"repl", "cli", "dsl"})
      if (const toml::table* t = modules->get_as<toml::table>(name))
        if (const toml::array* a = t->get_as<toml::array>("auto"))
          m.mode_auto_modules[std::string(name)] = string_elements(*a);
    if (const toml::table* policies = modules->get_as<toml::table>("policies")) {
      // The pointers refer to tables inside `doc`, which outlives this loop.
      std::vector<std::pair<std::string, const toml::table*>> named;
      for (auto&& [key, node] : *policies)
        if (const toml::table* t = node.as_table()) named.emplace_back(std::string(key.str()), t);
      // Policies are read in name order, so when several are invalid the error names the first of
      // them by name.
      std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& [name, t] : named) {
        auto p = policy_from_table(t);
        if (!p)
          return py::raise(PyExc_ValueError,
                           fmt::format("Invalid named policy '{}' in {}: {}", name, path, p.error()));
        // A profile of the same name from an earlier load is replaced; profiles this file does not
        // mention stay.
        m.named_policies.insert_or_assign(name, std::move(*p));
      }
    }
  }
  if (const toml::table* f = doc.get_as<toml::table>("format")) store_format_keys(m, *f, path);
  if (mode) store_mode(m, doc, *mode, path);
  return true;
}

// Keeps the path together with whether the caller named it, because `load_file` raises for a named
// file that is missing but accepts the absence of the usual one.
struct ChosenFile {
  std::filesystem::path path;
  bool explicit_path;
};

// Argument i, a path, or the configuration file's own place.
Result<ChosenFile> choose_file(const Args& a, std::size_t i) {
  // There are two layers: the outer one is empty when the argument cannot be converted, the inner
  // one when it was not given.
  auto p = a.opt<std::filesystem::path>(i);
  if (!p) return py::err();
  if (*p) return ChosenFile{std::move(**p), true};
  return ChosenFile{config::config_path(), false};
}

bool path_exists(const std::filesystem::path& p) {
  struct stat st{};
  // Follows symbolic links, so a link to nothing counts as missing. So does a path that `stat`
  // cannot reach for another reason, such as a directory without access.
  return ::stat(p.c_str(), &st) == 0;
}

PyObject* load_file(Manager& m, PyObject*, const Args& a) {
  auto file = choose_file(a, 0);
  if (!file) return nullptr;
  auto mode = a.opt<std::string>(1);
  if (!mode) return nullptr;
  std::string shown = path_text(file->path);
  if (!path_exists(file->path)) {
    if (file->explicit_path) {
      PyErr_SetString(PyExc_FileNotFoundError, fmt::format("Config file not found: {}", shown).c_str());
      return nullptr;
    }
    return py::none();
  }
  // The file is read and parsed completely before `store_file` starts, so unreadable text or
  // invalid TOML leaves the manager as it was.
  auto text = files::read_utf8(file->path);
  if (!text) return py::raise(PyExc_OSError, fmt::format("Cannot read config file {}: {}", shown, text.error())), nullptr;
  auto doc = config::parse_toml(*text);
  if (!doc)
    return py::raise(PyExc_ValueError, fmt::format("Invalid TOML in config file {}: {}", shown, doc.error())), nullptr;
  if (!store_file(m, *doc, shown, *mode)) return nullptr;
  return py::none();
}

// Applies just the table of one mode, without the rest of the file. Unlike `load_file`, it returns
// None without an error when the file is missing, unreadable or not valid TOML, even if the caller
// named the path.
PyObject* load_mode_overrides(Manager& m, PyObject*, const Args& a) {
  auto mode = a.as<std::string>(0);
  if (!mode) return nullptr;
  auto file = choose_file(a, 1);
  if (!file) return nullptr;
  if (!path_exists(file->path)) return py::none();
  auto text = files::read_utf8(file->path);
  if (!text) return py::none();
  auto doc = config::parse_toml(*text);
  if (!doc) return py::none();
  store_mode(m, *doc, *mode, path_text(file->path));
  return py::none();
}

// --- environment and options ----------------------------------------------------

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // A value that is not UTF-8 counts as unset.
  if (!is_valid_utf8(v)) return std::nullopt;
  // Copied, because a later change to the environment may overwrite the text that `getenv` points
  // to. A variable set to nothing still gives a value, the empty string.
  return std::string(v);
}

Owned str_obj(std::string_view s) { return Owned::steal(py::new_str(s)); }

// Turns one optimisation option into the key and value it stands for and stores them. On false a
// ValueError is set and nothing has been stored.
bool apply_option(Manager& m, std::string_view text, ConfigSource source, std::string detail) {
  auto setting = config::parse_optimization_option(text);
  if (!setting) {
    PyErr_SetString(PyExc_ValueError, setting.error().c_str());
    return false;
  }
  store(m.values, setting->key, scalar_to_py(setting->value), source, std::move(detail));
  return true;
}

PyObject* load_env(Manager& m, PyObject*) {
  // Being set is enough, whatever the text: the empty string and "0" both turn colour off.
  if (env_value("NO_COLOR")) store(m.values, "no_color", Owned::borrow(Py_True), ConfigSource::Env, "NO_COLOR");
  if (auto v = env_value("OMBREL_THEME")) {
    std::string theme = unicode::to_lower(*v);
    // Case does not matter, so "Dark" is stored as "dark". Any other word is ignored and the theme
    // set earlier stays.
    if (theme == "light" || theme == "auto" || theme == "dark")
      store(m.values, "theme", str_obj(theme), ConfigSource::Env, "OMBREL_THEME");
  }
  // The name is stored in lower case without a check against known executors.
  if (auto v = env_value("OMBREL_EXECUTOR"))
    store(m.values, "executor", str_obj(unicode::to_lower(*v)), ConfigSource::Env, "OMBREL_EXECUTOR");
  if (auto v = env_value("OMBREL_CACHE")) {
    // A word that `parse_bool_word` does not recognise turns the cache on.
    bool on = parse_bool_word(unicode::to_lower(*v)).value_or(true);
    store(m.values, "enable_cache", Owned::borrow(on ? Py_True : Py_False), ConfigSource::Env, "OMBREL_CACHE");
  }
  if (auto v = env_value("OMBREL_OPTIMIZE")) {
    std::string_view rest = *v;
    // Splits at commas and trims each piece, so "a, ,b" applies a and b and skips the blank one.
    // For the last piece `comma` is npos, and `substr` then takes all that is left. An invalid
    // piece ends the call with an error, while the pieces before it stay applied.
    for (;;) {
      std::size_t comma = rest.find(',');
      std::string_view piece = config::trim_unicode_space(rest.substr(0, comma));
      if (!piece.empty() && !apply_option(m, piece, ConfigSource::Env, "OMBREL_OPTIMIZE")) return nullptr;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // A value that does not parse as a 64-bit integer is ignored, unlike a bad optimisation option,
  // which raises.
  for (auto [variable, key] : {std::pair{"OMBREL_FORMAT_INDENT_SIZE", "indent_size"},
                               std::pair{"OMBREL_FORMAT_LINE_LENGTH", "line_length"}})
    if (auto v = env_value(variable))
      if (auto n = config::parse_i64(*v))
        store(m.format_values, key, Owned::steal(PyLong_FromLongLong(*n)), ConfigSource::Env, variable);
  return py::none();
}

// Makes one method per text option from a key and the flag recorded as its origin. The text is
// stored in lower case and not checked here.
template <const char* Key, const char* Detail>
PyObject* apply_cli_text(Manager& m, PyObject*, const Args& a) {
  auto s = a.as<std::string>(0);
  if (!s) return nullptr;
  store(m.values, Key, str_obj(unicode::to_lower(*s)), ConfigSource::Cli, Detail);
  return py::none();
}
// Named arrays are needed because a string literal cannot be a template argument; the same holds
// for the format keys below.
constexpr char executor_key[] = "executor", executor_detail[] = "-x";
constexpr char theme_key[] = "theme", theme_detail[] = "--theme";

PyObject* apply_cli_no_color(Manager& m, PyObject*) {
  store(m.values, "no_color", Owned::borrow(Py_True), ConfigSource::Cli, "--no-color");
  return py::none();
}
PyObject* apply_cli_no_cache(Manager& m, PyObject*) {
  store(m.values, "enable_cache", Owned::borrow(Py_False), ConfigSource::Cli, "--no-cache");
  return py::none();
}

PyObject* apply_cli_optimizations(Manager& m, PyObject*, const Args& a) {
  auto seq = a.as<py::SequenceArg>(0);
  if (!seq) return nullptr;
  // A list or tuple is used as it is, and any other sequence is first copied into a list.
  Owned fast = Owned::steal(PySequence_Fast(*seq, "expected a sequence"));
  if (!fast) return a.note(0), nullptr;
  // All items are converted to strings before any is applied, so a wrong type anywhere in the
  // sequence leaves the settings untouched.
  std::vector<std::string> options;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    auto s = a.noted(0, py::to_string(PySequence_Fast_GET_ITEM(fast.get(), i)));
    if (!s) return nullptr;
    options.push_back(std::move(*s));
  }
  // Applied in the order given, so the last of two options for one key wins. An invalid option
  // stops the loop, and those before it keep their effect.
  for (const std::string& o : options)
    if (!apply_option(m, o, ConfigSource::Cli, fmt::format("-o {}", o))) return nullptr;
  return py::none();
}

// Accepts any 64-bit integer; no range is checked when it is stored.
template <const char* Key, const char* Detail>
PyObject* apply_cli_format_int(Manager& m, PyObject*, const Args& a) {
  auto n = a.as<std::int64_t>(0);
  if (!n) return nullptr;
  store(m.format_values, Key, Owned::steal(PyLong_FromLongLong(*n)), ConfigSource::Cli, Detail);
  return py::none();
}
constexpr char indent_key[] = "indent_size", indent_detail[] = "--indent-size";
constexpr char line_key[] = "line_length", line_detail[] = "--line-length";

PyObject* apply_cli_format_align(Manager& m, PyObject*, const Args& a) {
  auto b = a.as<bool>(0);
  if (!b) return nullptr;
  store(m.format_values, "align", Owned::borrow(*b ? Py_True : Py_False), ConfigSource::Cli, "--align");
  return py::none();
}

// --- queries ------------------------------------------------------------------

PyObject* get_format_config(const Manager& m, PyObject*) {
  Owned engine = Owned::steal(PyImport_ImportModule("ombrel._engine"));
  if (!engine) return nullptr;
  Owned cls = Owned::steal(PyObject_GetAttrString(engine.get(), "FormatConfig"));
  if (!cls) return nullptr;
  PyObject* args[3];
  // Used only if a key has no entry. Arguments are passed by position, so the first three names in
  // `FORMAT_KEYS`, these fallbacks and the parameters of `FormatConfig` must share one order.
  Owned fallback[3] = {Owned::steal(PyLong_FromLong(4)), Owned::steal(PyLong_FromLong(120)), Owned::borrow(Py_True)};
  for (std::size_t i = 0; i < 3; ++i) {
    auto it = m.format_values.find(std::string(config::FORMAT_KEYS[i].name));
    // The pointers are borrowed: the map entry or `fallback` owns the object, and both last until
    // the call is over.
    args[i] = it != m.format_values.end() ? it->second.value.get() : fallback[i].get();
  }
  return PyObject_Vectorcall(cls.get(), args, 3, nullptr);
}

// With a name it searches the named profiles only, so an unknown name gives None and not the
// default policy. The caller receives a copy, which leaves the manager's own policy out of its
// reach.
PyObject* get_module_policy(const Manager& m, PyObject*, const Args& a) {
  auto name = a.opt<std::string>(0);
  if (!name) return nullptr;
  const ModulePolicy* p = nullptr;
  if (*name) {
    auto it = m.named_policies.find(**name);
    if (it != m.named_policies.end()) p = &it->second;
  } else if (m.default_policy) {
    p = &*m.default_policy;
  }
  if (!p) return py::none();
  auto o = ModulePolicyType::create(ModulePolicy(*p));
  return o ? *o : nullptr;
}

PyObject* list_policy_profiles(const Manager& m, PyObject*) {
  std::vector<std::string> names;
  for (const auto& [k, v] : m.named_policies) names.push_back(k);
  return str_list(names);
}

PyObject* get_auto_modules(const Manager& m, PyObject*, const Args& a) {
  auto mode = a.opt<std::string>(0);
  if (!mode) return nullptr;
  // A mode's list replaces the general one and is not merged with it, even when it is empty. The
  // general list is returned for a mode without an entry or when no mode is given.
  if (*mode) {
    auto it = m.mode_auto_modules.find(**mode);
    if (it != m.mode_auto_modules.end()) return str_list(it->second);
  }
  return str_list(m.auto_modules);
}

std::string report_line(std::string_view prefix, const std::string& key, const ConfigValueRecord& v) {
  // Shown when the value's repr fails, so that one awkward object does not spoil the whole report;
  // the Python error is cleared. A full line looks like "format.align: True  [cli (--align)]".
  std::string value = "?";
  Owned r = Owned::steal(PyObject_Repr(v.value.get()));
  if (r) {
    if (const char* s = PyUnicode_AsUTF8(r.get())) value = s;
    else PyErr_Clear();
  } else {
    PyErr_Clear();
  }
  std::string detail = v.source_detail ? fmt::format(" ({})", *v.source_detail) : "";
  return fmt::format("{}{}: {}  [{}{}]", prefix, key, value, SOURCE_TEXT[v.source & 3], detail);
}

// The maps have no order of their own, and sorting gives the report the same order each time.
std::vector<std::string> sorted_keys(const ValueMap& map) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : map) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

PyObject* debug_report(const Manager& m, PyObject*) {
  std::vector<std::string> lines;
  for (const std::string& k : sorted_keys(m.values)) lines.push_back(report_line("", k, m.values.at(k)));
  lines.push_back("--- format config ---");
  for (const std::string& k : sorted_keys(m.format_values))
    lines.push_back(report_line("format.", k, m.format_values.at(k)));
  // The built-in lists for cli and repl do not open this section by themselves; they are printed
  // once a general list, a default policy or a named policy exists.
  if (!m.auto_modules.empty() || m.default_policy || !m.named_policies.empty()) {
    lines.push_back("--- modules ---");
    if (!m.auto_modules.empty()) lines.push_back(fmt::format("auto: [{}]", joined(m.auto_modules)));
    for (const auto& [mode, list] : m.mode_auto_modules)
      if (!list.empty()) lines.push_back(fmt::format("{}.auto: [{}]", mode, joined(list)));
    if (m.default_policy) lines.push_back(fmt::format("policy: {}", policy_summary(*m.default_policy)));
    for (const auto& [name, p] : m.named_policies)
      lines.push_back(fmt::format("policies.{}: {}", name, policy_summary(p)));
  }
  return str_list(lines);
}

// --- module functions -----------------------------------------------------------

PyObject* get_config_dir(PyObject*) { return py::path_result(config::user_dir(config::UserDir::Config)); }
PyObject* get_state_dir(PyObject*) { return py::path_result(config::user_dir(config::UserDir::State)); }
PyObject* get_cache_dir(PyObject*) { return py::path_result(config::user_dir(config::UserDir::Cache)); }
PyObject* get_data_dir(PyObject*) { return py::path_result(config::user_dir(config::UserDir::Data)); }
PyObject* get_config_path(PyObject*) { return py::path_result(config::config_path()); }
PyObject* valid_config_keys(PyObject*) { return str_list(config::LISTED_GENERAL_KEYS); }
PyObject* valid_format_keys(PyObject*) {
  std::vector<std::string_view> keys;
  for (const auto& k : config::FORMAT_KEYS) keys.push_back(k.name);
  return str_list(keys);
}
PyObject* optimization_completions(PyObject*) { return str_list(config::OPTIMIZATION_COMPLETIONS); }

// The value as a file setting; none for None (removal). Unsupported types set TypeError.
Result<std::optional<config::Scalar>> setting_value(PyObject* v, const std::string& key) {
  // None succeeds with an empty inner value, which `set_toml_value` receives as the request to
  // remove the key.
  if (v == Py_None) return std::optional<config::Scalar>();
  // Tested before the integer branch, since a bool also passes `PyIndex_Check` and would be
  // written as 0 or 1.
  if (PyBool_Check(v)) return std::optional<config::Scalar>(v == Py_True);
  // Takes every object with an `__index__` method, not just int. If that method fails or the
  // number exceeds 64 bits, the error is cleared and the TypeError at the end is raised instead.
  if (PyIndex_Check(v) && !PyFloat_Check(v)) {
    Owned idx = Owned::steal(PyNumber_Index(v));
    if (idx) {
      int overflow = 0;
      long long n = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
      if (!overflow && !(n == -1 && PyErr_Occurred())) return std::optional<config::Scalar>(std::int64_t(n));
    }
    PyErr_Clear();
  } else if (PyUnicode_Check(v)) {
    auto s = py::to_string(v);
    if (!s) return py::err();
    return std::optional<config::Scalar>(std::move(*s));
  }
  return py::raise(PyExc_TypeError, fmt::format("Unsupported value type for config key '{}'", key));
}

// Finds the table for the key, reads the file, changes the one entry in its text and writes the
// text back. Every check comes before the write, so a refused key, value or file leaves the
// contents as they were.
PyObject* set_config_value(PyObject*, const Args& a) {
  auto key = a.as<std::string>(0);
  if (!key) return nullptr;
  std::string table, name;
  // The prefix is seven characters long, so "format.indent_size" leaves "indent_size", which is
  // looked up among the format keys alone.
  if (key->size() >= 7 && key->starts_with("format.")) {
    name = key->substr(7);
    if (!config::format_key(name)) return key_error(fmt::format("Unknown format config key: {}", name));
    table = "format";
  } else if (const config::KeyInfo* k = config::general_key(*key)) {
    // Without the prefix, general keys are tried first and format keys second, so a name found in
    // both would go to the general table.
    table = k->section, name = *key;
  } else if (const config::KeyInfo* f = config::format_key(*key)) {
    table = f->section, name = *key;
  } else {
    return key_error(fmt::format("Unknown config key: {}", *key));
  }
  auto file = choose_file(a, 2);
  if (!file) return nullptr;
  std::filesystem::path path = std::move(file->path);
  std::error_code ec;
  // The error code keeps this from throwing, and a failure is not reported at this point.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);

  std::string shown = path_text(path);
  // A missing file counts as empty text, so setting the first value creates it.
  std::string text;
  if (path_exists(path)) {
    auto content = files::read_utf8(path);
    if (!content) return py::raise(PyExc_OSError, fmt::format("{}: {}", shown, content.error())), nullptr;
    text = std::move(*content);
  }
  // Parsed only to refuse a broken file with a clear message. The edit below works on the text
  // itself, not on this result.
  auto parsed = config::parse_toml(text);
  if (!parsed) return py::raise(PyExc_ValueError, fmt::format("Invalid TOML: {}", parsed.error())), nullptr;
  auto value = setting_value(a[1], *key);
  if (!value) return nullptr;
  auto edited = config::set_toml_value(text, table, name, *value);
  if (!edited) {
    // The prefix is added for one kind of error only; the other messages are passed on as they
    // are.
    const char* prefix = edited.error().kind == config::TomlEditError::InvalidToml ? "Invalid TOML: " : "";
    return py::raise(PyExc_ValueError, prefix + edited.error().message), nullptr;
  }
  if (auto w = files::replace_contents(path, *edited); !w)
    return py::raise(PyExc_OSError, fmt::format("{}: {}", shown, w.error())), nullptr;
  return py::none();
}

// The order matters, because `add_config_function` picks entries by position: 0 is
// `get_config_dir` and 8 is `valid_format_keys`. A new entry in the middle shifts the numbers its
// callers pass.
PyMethodDef functions[] = {
    py::function<docs::get_config_dir, &get_config_dir>(),
    py::function<docs::get_state_dir, &get_state_dir>(),
    py::function<docs::get_cache_dir, &get_cache_dir>(),
    py::function<docs::get_data_dir, &get_data_dir>(),
    py::function<docs::get_config_path, &get_config_path>(),
    py::function<docs::set_config_value, &set_config_value>(),
    py::function<docs::optimization_completions, &optimization_completions>(),
    py::function<docs::valid_config_keys, &valid_config_keys>(),
    py::function<docs::valid_format_keys, &valid_format_keys>(),
};

}  // namespace

PyGetSetDef* ConfigSourceClass::getset() {
  // The null in the setter's place makes `value` read-only.
  static PyGetSetDef defs[] = {{"value", &source_value, nullptr, nullptr, nullptr}, {}};
  return defs;
}

void ConfigSourceClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot<Py_tp_repr, ConfigSourceClass, &source_repr>());
  s.push_back(py::slot<Py_tp_str, ConfigSourceClass, &source_str>());
  // Given together with the comparison, because Python makes a type unhashable if it defines
  // comparison without a hash.
  s.push_back(py::slot<Py_tp_hash, ConfigSourceClass, &source_hash>());
  s.push_back(py::slot<Py_tp_richcompare, ConfigSourceClass, &source_richcompare>());
  s.push_back(py::slot<Py_nb_int, ConfigSourceClass, &ConfigSourceClass::as_int>());
}

PyGetSetDef* ConfigValueClass::getset() {
  // `source` lacks the writable mark, so from Python it is fixed at construction, while the other
  // two can be assigned.
  static PyGetSetDef defs[] = {
      py::field<ConfigValueClass, &ConfigValueRecord::value, py::kind::Object, py::Writable>("value"),
      py::field<ConfigValueClass, &ConfigValueRecord::source, py::kind::Member<ConfigSourceClass>>("source"),
      py::field<ConfigValueClass, &ConfigValueRecord::source_detail, py::kind::OptStr, py::Writable>("source_detail"),
      {}};
  return defs;
}

void ConfigValueClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<ConfigValueClass, &make_value>));
  s.push_back(py::slot<Py_tp_repr, ConfigValueClass, &value_repr>());
}

PyMethodDef* ConfigManagerClass::methods() {
  using C = ConfigManagerClass;
  // Required for each method that takes the manager non-const, which here means the load and apply
  // methods; the queries keep the default borrow.
  constexpr auto X = py::Borrow::Exclusive;
  static PyMethodDef defs[] = {
      py::method<C, "get(key)", &get>(),
      py::method<C, "get_with_source(key)", &get_with_source>(),
      py::method<C, "items()", &items>(),
      py::method<C, "run_settings()", &run_settings>(
          "The settings a run applies, each read in its kind: a dict of the Booleans, the optimisation "
          "level, the memory limit in megabytes and the executor.\nRaises ValueError naming the key and "
          "where it came from for a value that is not of its kind."),
      py::method<C, "load_file(path=None, mode=None)", &load_file, X>(),
      py::method<C, "load_mode_overrides(mode, path=None)", &load_mode_overrides, X>(),
      py::method<C, "load_env()", &load_env, X>(),
      py::method<C, "apply_cli_executor(executor)", &apply_cli_text<executor_key, executor_detail>, X>(),
      py::method<C, "apply_cli_theme(theme)", &apply_cli_text<theme_key, theme_detail>, X>(),
      py::method<C, "apply_cli_no_color()", &apply_cli_no_color, X>(),
      py::method<C, "apply_cli_no_cache()", &apply_cli_no_cache, X>(),
      py::method<C, "apply_cli_optimizations(optimizations)", &apply_cli_optimizations, X>(),
      py::method<C, "apply_cli_format_indent_size(size)", &apply_cli_format_int<indent_key, indent_detail>,
                 X>(),
      py::method<C, "apply_cli_format_line_length(length)", &apply_cli_format_int<line_key, line_detail>,
                 X>(),
      py::method<C, "apply_cli_format_align(value)", &apply_cli_format_align, X>(),
      py::method<C, "get_format_config()", &get_format_config>(),
      py::method<C, "get_module_policy(name=None)", &get_module_policy>(),
      py::method<C, "list_policy_profiles()", &list_policy_profiles>(),
      py::method<C, "get_auto_modules(mode=None)", &get_auto_modules>(),
      py::method<C, "debug_report()", &debug_report>(),
      {}};
  return defs;
}

void ConfigManagerClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<ConfigManagerClass, &make_manager>));
}

// The index is not checked and must lie between 0 and 8.
int add_config_function(PyObject* module, std::size_t index) { return py::add_function(module, &functions[index]); }

}  // namespace ombrel
