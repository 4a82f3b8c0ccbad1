// The fixed order in which names are added to the module.
#pragma once

#include <Python.h>

#include <span>
#include <string_view>

namespace ombrel::module {

// One name of the module's __all__. `add` is empty while the code that
// provides the name is not part of the build (its place in the order stays),
// or when an earlier entry adds the name with its group.
struct Registration {
  std::string_view name;
  int (*add)(PyObject* module);
};

std::span<const Registration> registration_order();

}  // namespace ombrel::module
