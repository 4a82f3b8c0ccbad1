// The configuration manager and its value classes: every setting remembers
// whether it came from the defaults, ombrel.toml, the environment or the
// command line.
#pragma once

#include <Python.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/src/loader/module_policy.hpp"
#include "engine/src/binding/class.hpp"
#include "engine/src/binding/enum_class.hpp"

namespace ombrel {

enum class ConfigSource : std::uint8_t { Default = 0, File = 1, Env = 2, Cli = 3 };

struct ConfigSourceClass : py::SimpleEnum<ConfigSourceClass> {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::ConfigSource);
  static constexpr py::EnumMember members[] = {{"DEFAULT", 0}, {"FILE", 1}, {"ENV", 2}, {"CLI", 3}};
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};

struct ConfigValueRecord {
  py::Owned value;
  std::uint8_t source = 0;
  std::optional<std::string> source_detail;
};

struct ConfigValueClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::ConfigValue);
  using Record = ConfigValueRecord;
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};

struct ConfigManagerRecord {
  std::unordered_map<std::string, ConfigValueRecord> values;
  std::unordered_map<std::string, ConfigValueRecord> format_values;
  std::vector<std::string> auto_modules;
  std::optional<ModulePolicy> default_policy;
  std::map<std::string, ModulePolicy> named_policies;
  std::map<std::string, std::vector<std::string>> mode_auto_modules;
};

struct ConfigManagerClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::ConfigManager);
  using Record = ConfigManagerRecord;
  static PyMethodDef* methods();
  static void slots(std::vector<PyType_Slot>& s);
};

// Adds one of the configuration functions, in their registration order:
// get_config_dir, get_state_dir, get_cache_dir, get_data_dir,
// get_config_path, set_config_value, optimization_completions,
// valid_config_keys, valid_format_keys.
int add_config_function(PyObject* module, std::size_t index);

}  // namespace ombrel
