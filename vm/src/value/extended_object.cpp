/*
 * Tears down plugin libraries and the objects behind extended values, and maps an object's head
 * word to its type name.
 */
#include "vm/src/value/extended_object.hpp"

#include <dlfcn.h>

#include "vm/src/value/heap_block.hpp"

namespace ombrel {

PluginLibrary::~PluginLibrary() {
  if (handle) dlclose(handle);
}

ExtendedObject::~ExtendedObject() {
  if (auto* module = std::get_if<ModuleRecord>(&body)) {
    for (auto& [name, value] : module->attributes) value.drop();
    module->namespace_ref.drop();
  } else if (auto* native = std::get_if<NativeObjectRecord>(&body)) {
    // The callback belongs to the plugin, so it runs before the library reference is given up; the
    // last release unloads the library.
    if (native->ops.drop_object) native->ops.drop_object(native->handle);
    if (native->ops.library) heap::release(native->ops.library);
  }
}

std::string_view ExtendedObject::type_name() const {
  // Modules have no ExtendedKind number, so they must be recognised before the switch.
  if (is_module()) return "module";
  switch (ExtendedKind(head)) {
    case ExtendedKind::Type: return "type";
    case ExtendedKind::Meta: return "meta";
    case ExtendedKind::Extended: return "extended";
    case ExtendedKind::Complex: return "complex";
  }
  return "extended";
}

}  // namespace ombrel
