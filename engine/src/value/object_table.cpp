#include "engine/src/value/object_table.hpp"

#include <Python.h>

#include <cstdlib>
#include <string>

#include "engine/src/binding/entry.hpp"
#include "engine/src/binding/py.hpp"
#include "vm/src/value/heap_block.hpp"
#include "vm/src/value/internal_fault.hpp"

namespace ombrel {

ObjectTable& ObjectTable::create_instance() {
  // Never destroyed: values may be released during interpreter shutdown.
  static ObjectTable* const table = new ObjectTable;
  instance_.store(table, std::memory_order_release);
  return *table;
}

// Zeroed memory is a free slot and a null chunk pointer; calloc leaves the
// pages untouched until used.
ObjectTable::ObjectTable() : chunks_(static_cast<std::atomic<Slot*>*>(std::calloc(CHUNKS, sizeof(std::atomic<Slot*>)))) {
  if (!chunks_) heap::die("out of memory creating the object table");
}

void ObjectTable::bad_handle(uint32_t handle) {
  // Throwing leaves the table as it was: one bad handle leaves it usable
  // for everyone else.
  uint32_t size = size_.load(std::memory_order_acquire);
  if (handle >= size)
    internal_fault("ObjectTable: handle " + std::to_string(handle) + " out of range (" + std::to_string(size) +
                   " slots)");
  internal_fault("ObjectTable: dead handle");
}

namespace {

// Whether this thread holds the interpreter lock: with the lock, an attached
// thread state is the thread's own and no other thread runs Python.
bool holds_interpreter_lock() {
#ifdef Py_GIL_DISABLED
  return false;
#else
  return PyThreadState_GetUnchecked() != nullptr;
#endif
}

}  // namespace

uint32_t ObjectTable::insert(PyObject* owned) {
  if (holds_interpreter_lock()) return insert_attached(owned);
  return insert_locked(owned);
}

uint32_t ObjectTable::insert_locked(PyObject* owned) {
  uint32_t handle;
  std::lock_guard hold(lock_);
  if (!free_.empty()) {
    handle = free_.back();
    free_.pop_back();
  } else {
    handle = size_.load(std::memory_order_relaxed);
    if (handle == UINT32_MAX) heap::die("object table full");
    std::atomic<Slot*>& chunk = chunks_[handle >> CHUNK_BITS];
    if (!chunk.load(std::memory_order_relaxed)) {
      auto* slots = static_cast<Slot*>(std::calloc(CHUNK_SLOTS, sizeof(Slot)));
      if (!slots) heap::die("out of memory growing the object table");
      chunk.store(slots, std::memory_order_release);
    }
  }
  Slot& slot = chunks_[handle >> CHUNK_BITS].load(std::memory_order_relaxed)[handle & (CHUNK_SLOTS - 1)];
  slot.count.store(1, std::memory_order_relaxed);
  slot.object.store(owned, std::memory_order_relaxed);
  if (handle == size_.load(std::memory_order_relaxed)) size_.store(handle + 1, std::memory_order_release);
  return handle;
}

PyObject* ObjectTable::get(uint32_t handle) {
  PyObject* object = live_slot(handle).object.load(std::memory_order_relaxed);
  Py_INCREF(object);
  return object;
}

void ObjectTable::release_slot(Slot& slot, uint32_t handle) {
  if (holds_interpreter_lock()) return release_slot_attached(slot, handle);
  // The last count: nobody else can reach the slot until it is handed out
  // again, which needs the lock taken below.
  PyObject* released = slot.object.exchange(nullptr, std::memory_order_relaxed);
  {
    std::lock_guard hold(lock_);
    free_.push_back(handle);
  }
  py::decref(released);
}

void ObjectTable::release_slot_attached(Slot& slot, uint32_t handle) {
#ifdef Py_GIL_DISABLED
  release_slot(slot, handle);  // which takes the table lock there
#else
  // The last count was the caller's: nothing else reaches the slot, so its
  // object is read and cleared without a locked exchange.
  PyObject* released = slot.object.load(std::memory_order_relaxed);
  slot.object.store(nullptr, std::memory_order_relaxed);
  push_attached_free(slot, handle);
  // What py::decref does once it has found the thread attached.
  Py_DECREF(released);
  if (py::detail::deferred_pending.load(std::memory_order_relaxed)) [[unlikely]]
    py::detail::apply_deferred();
#endif
}

bool ObjectTable::append_unicode(uint32_t handle, PyObject* right) {
  Slot& slot = live_slot(handle);
  PyObject* text = slot.object.load(std::memory_order_relaxed);
  PyUnicode_Append(&text, right);
  if (text) [[likely]] {
    slot.object.store(text, std::memory_order_relaxed);
    return true;
  }
  slot.count.store(0, std::memory_order_relaxed);
  slot.object.store(nullptr, std::memory_order_relaxed);
#ifdef Py_GIL_DISABLED
  std::lock_guard hold(lock_);
  free_.push_back(handle);
#else
  push_attached_free(slot, handle);
#endif
  return false;
}

bool ObjectTable::same_object(uint32_t a, uint32_t b) {
  return live_slot(a).object.load(std::memory_order_relaxed) == live_slot(b).object.load(std::memory_order_relaxed);
}

ObjectTable::Stats ObjectTable::stats() {
  // Read by the tests and the benchmarks, which hold the interpreter lock.
  std::lock_guard hold(lock_);
  size_t slots = size_.load(std::memory_order_relaxed);
  return {slots, slots - free_.size() - attached_free_size_};
}

}  // namespace ombrel

// The test-only modules link a copy of the engine of their own, so they see
// the table the extension's runs fill only through this function, which the
// extension keeps (unexported) for them to find in its symbol table.
extern "C" [[gnu::used, gnu::noinline]] void ombrel_object_table_stats(std::size_t out[3]) {
  auto s = ombrel::ObjectTable::instance().stats();
  out[0] = s.slots;
  out[1] = s.live;
  out[2] = ombrel::py::deferred_count();
}
