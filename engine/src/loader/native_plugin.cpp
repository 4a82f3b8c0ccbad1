/*
 * Turns a plugin name into a library path, has the plugin host load it, and builds a namespace
 * from the names the host reports. The search stops at the first regular file that matches, with
 * the environment's directories tried before the package folder. Loading comes before the registry
 * lookups, because the functions are looked up by texts that the load returned. A failed step
 * returns null with a Python error set.
 */
#include "engine/src/loader/native_plugin.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/src/loader/module_resolution.hpp"
#include "core/src/support/utf8.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/loader/module_loading.hpp"
#include "engine/src/value/module_namespace.hpp"
#include "engine/src/loader/plugin_objects.hpp"
#include "engine/src/vm/py_interop/pure.hpp"
#include "vm/src/value/pure_collections.hpp"

namespace ombrel {

using py::Owned;

namespace {

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// OMBREL_STDLIB_PATH's directories, then the folder of the ombrel package.
std::vector<std::string> plugin_dirs() {
  std::vector<std::string> dirs;
  // A value that is not valid UTF-8 is ignored as a whole; the package folder is still tried.
  if (const char* env = std::getenv("OMBREL_STDLIB_PATH"); env && is_valid_utf8(env)) {
    std::string_view rest(env);
    // Splits at colons: "/a::/b" gives "/a", an empty piece and "/b". The empty piece is skipped,
    // and the last one, with no colon after it, ends the loop.
    while (true) {
      std::size_t colon = rest.find(':');
      std::string piece(rest.substr(0, colon));
      if (!piece.empty() && is_dir(piece)) dirs.push_back(piece);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  Owned pkg = Owned::steal(PyImport_ImportModule("ombrel"));
  Owned file = pkg ? Owned::steal(PyObject_GetAttrString(pkg.get(), "__file__")) : Owned();
  if (file && PyUnicode_Check(file.get())) {
    if (auto text = py::to_string(file.get()))
      if (auto parent = lexical_parent(*text)) dirs.push_back(parent->native());
  }
  // A failed import or a missing __file__ only leaves the package folder out, so its error must
  // not stay pending while the search goes on.
  PyErr_Clear();
  return dirs;
}

}  // namespace

PyObject* load_native_plugin(PluginRegistry& registry, std::string_view name) {
  // Shared libraries end in .so here.
  std::string file = fmt::format("libombrel_{}.so", name);
  std::string found;
  for (const std::string& dir : plugin_dirs())
    if (is_file(dir + "/" + file)) {
      found = dir + "/" + file;
      break;
    }
  if (found.empty())
    return fail(PyExc_FileNotFoundError,
                fmt::format("native plugin '{}' not found (looked in $OMBREL_STDLIB_PATH and the ombrel package "
                            "directory)",
                            file));
  auto loaded = load_plugin(registry, found, name);
  if (!loaded) return fail(PyExc_RuntimeError, loaded.error());
  // Drops the words in loaded->owned on each return below, the early ones included. It is declared
  // after loaded, so it runs while that vector still exists.
  struct DropOwned {
    std::vector<PureValue>& v;
    ~DropOwned() {
      for (PureValue x : v) x.drop();
    }
  } drop{loaded->owned};
  std::optional<PluginCallbacks> callbacks = registry_callbacks(registry, name);
  ModuleNamespaceRecord ns{std::string(name), {}};
  for (const auto& [attr, word] : loaded->names) {
    if (!word.is_double() && word.is(PureTag::String)) {
      auto text = PureValue::from_bits(word.bits());
      auto* s = text.data<PureString>();
      if (s->text.size() >= 10 && s->text.starts_with("__plugin::")) {
        auto call = registry_function(registry, s->text);
        if (!call || !*call)
          return fail(PyExc_RuntimeError,
                      fmt::format("plugin '{}': missing call pointer for '{}'", name, s->text));
        // "__plugin::math::sqrt" gives "sqrt": rfind finds the last "::" and the 2 skips it. The
        // registry lookup above needs the whole text.
        std::string fn_name = s->text.substr(s->text.rfind("::") + 2);
        NativePluginFnRecord rec{fn_name, *call, callbacks ? *callbacks : PluginCallbacks{}};
        auto fn = NativePluginFnType::create(std::move(rec));
        if (!fn) return nullptr;
        ns.attrs.insert_or_assign(attr, Owned::steal(*fn));
        continue;
      }
    }
    auto value = pure_to_object(word, 0, nullptr);
    if (!value) return nullptr;
    ns.attrs.insert_or_assign(attr, Owned::steal(*value));
  }
  auto made = ModuleNamespaceType::create(std::move(ns));
  return made ? *made : nullptr;
}

}  // namespace ombrel
