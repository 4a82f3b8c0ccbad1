#include "engine/src/value/object_table.hpp"

#include <Python.h>

#include <string>

#include "engine/src/binding/entry.hpp"
#include "engine/src/binding/py.hpp"
#include "vm/src/value/internal_fault.hpp"

namespace ombrel {

ObjectTable& ObjectTable::instance() {
  // Never destroyed: values may be released during interpreter shutdown.
  static ObjectTable* table = new ObjectTable;
  return *table;
}

ObjectTable::Slot& ObjectTable::live_slot(uint32_t handle) {
  // Throwing unwinds the caller's lock guard: one bad handle leaves the
  // table usable for everyone else.
  if (handle >= slots_.size())
    internal_fault("ObjectTable: handle " + std::to_string(handle) + " out of range (" +
                   std::to_string(slots_.size()) + " slots)");
  Slot& slot = slots_[handle];
  if (!slot.object) internal_fault("ObjectTable: dead handle");
  return slot;
}

uint32_t ObjectTable::insert(PyObject* owned) {
  std::lock_guard hold(lock_);
  if (!free_.empty()) {
    uint32_t handle = free_.back();
    free_.pop_back();
    slots_[handle] = {owned, 1};
    return handle;
  }
  slots_.push_back({owned, 1});
  return uint32_t(slots_.size() - 1);
}

PyObject* ObjectTable::get(uint32_t handle) {
  std::lock_guard hold(lock_);
  PyObject* object = live_slot(handle).object;
  Py_INCREF(object);
  return object;
}

void ObjectTable::incref(uint32_t handle) {
  std::lock_guard hold(lock_);
  ++live_slot(handle).count;
}

void ObjectTable::decref(uint32_t handle) {
  PyObject* released;
  {
    std::lock_guard hold(lock_);
    Slot& slot = live_slot(handle);
    if (--slot.count != 0) return;
    released = slot.object;
    slot.object = nullptr;
    free_.push_back(handle);
  }
  py::decref(released);
}

bool ObjectTable::same_object(uint32_t a, uint32_t b) {
  std::lock_guard hold(lock_);
  return live_slot(a).object == live_slot(b).object;
}

ObjectTable::Stats ObjectTable::stats() {
  std::lock_guard hold(lock_);
  return {slots_.size(), slots_.size() - free_.size()};
}

}  // namespace ombrel

// The test-only modules link a copy of the engine of their own, so the only
// way they can see the table the extension's runs fill is through this
// exported entry, found with dlsym on the loaded extension.
extern "C" [[gnu::visibility("default"), gnu::used]] void ombrel_object_table_stats(std::size_t out[3]) {
  auto s = ombrel::ObjectTable::instance().stats();
  out[0] = s.slots;
  out[1] = s.live;
  out[2] = ombrel::py::deferred_count();
}
