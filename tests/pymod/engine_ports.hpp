#pragma once
// The test-only modules run a copy of the engine's VM of their own: as the
// extension's entry does, they lend it its Python classes, ND and plugin
// objects, which lie above it, before any of its code runs.
#include "engine/src/loader/plugin_objects.hpp"
#include "engine/src/nd/nd_handles.hpp"
#include "engine/src/vm/classes/classes.hpp"

namespace ombrel::testing {

inline void register_vm_ports() {
  register_vm_classes();
  register_nd();
  register_plugin_objects();
}

}  // namespace ombrel::testing
