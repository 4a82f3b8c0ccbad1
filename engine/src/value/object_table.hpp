#pragma once
// The process-wide table of Python objects that `Value` words refer to
// (tag 4). A slot holds a strong reference and the number of words that
// point at it; freed slots are reused, most recently freed first.
//
// Slots live in chunks that never move, so counting a live slot takes no
// lock: the counts are atomic. Freed slots go to one of two free lists:
// threads attached to the interpreter share one that the interpreter lock
// guards, so the common case takes no lock of its own; other threads (ND
// workers releasing values) use one under the table lock, as does growing
// the table. The attached list runs through the free slots themselves (a
// free slot's count field holds the next free handle), so taking and giving
// back a slot is a few loads and stores, inline where the loop makes and
// drops objects.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

typedef struct _object PyObject;

namespace ombrel {

class ObjectTable {
 public:
  // Inline: every object value's read asks for it.
  [[gnu::always_inline]] static ObjectTable& instance() {
    if (ObjectTable* t = instance_.load(std::memory_order_acquire)) [[likely]]
      return *t;
    return create_instance();
  }

  // The same for a caller that holds an object word, which only an
  // existing table hands out: no path that makes the table, whose call
  // would cost a small front its frame.
  [[gnu::always_inline]] static ObjectTable& existing() { return *instance_.load(std::memory_order_acquire); }

  // Takes over the reference; the new slot has count 1.
  uint32_t insert(PyObject* owned);
  // The same for a caller that holds the interpreter lock (it has just
  // made or read the object through Python): no check of which thread
  // holds it.
  [[gnu::always_inline]] uint32_t insert_attached(PyObject* owned) {
    uint32_t handle = attached_free_head_;
    if (handle != NO_SLOT) [[likely]] {
      Slot& slot = slot_at(handle);
      attached_free_head_ = slot.count.load(std::memory_order_relaxed);
      --attached_free_size_;
      slot.count.store(1, std::memory_order_relaxed);
      slot.object.store(owned, std::memory_order_relaxed);
      return handle;
    }
    return insert_locked(owned);
  }
  // A new reference to the slot's object; the caller holds the interpreter lock.
  PyObject* get(uint32_t handle);
  // The slot's object without a new reference: valid while the caller's
  // count on the slot lasts.
  [[gnu::always_inline]] PyObject* peek(uint32_t handle) { return live_slot(handle).object.load(std::memory_order_relaxed); }
  // The same for the word of an operand or a bound local, whose count keeps
  // its slot live: read without the checks, for the paths that read an
  // everyday item or key in a few instructions.
  [[gnu::always_inline]] PyObject* peek_held(uint32_t handle) {
    return slot_at(handle).object.load(std::memory_order_relaxed);
  }
  [[gnu::always_inline]] void incref(uint32_t handle) { live_slot(handle).count.fetch_add(1, std::memory_order_relaxed); }
  // The same for the word of a bound local or an operand, whose count keeps
  // its slot live: the dispatch loop's loads and drops of objects, without
  // the checks.
  [[gnu::always_inline]] void incref_held(uint32_t handle) {
    slot_at(handle).count.fetch_add(1, std::memory_order_relaxed);
  }
  // How many words point at a live slot.
  [[gnu::always_inline]] uint32_t count(uint32_t handle) { return live_slot(handle).count.load(std::memory_order_relaxed); }
  // At zero the object is released after the table lock is given up, so a
  // deallocation that touches values cannot deadlock on the table. Inline
  // up to the last count: the common case then saves no registers.
  void decref(uint32_t handle) {
    Slot& slot = live_slot(handle);
    if (slot.count.fetch_sub(1, std::memory_order_acq_rel) != 1) [[likely]]
      return;
    release_slot(slot, handle);
  }
  // The same for a caller that holds the interpreter lock (`attached`).
  [[gnu::always_inline]] void decref_attached(uint32_t handle, bool attached = true) {
    Slot& slot = live_slot(handle);
    if (slot.count.fetch_sub(1, std::memory_order_acq_rel) != 1) [[likely]]
      return;
    if (attached) release_slot_attached(slot, handle);
    else release_slot(slot, handle);
  }
  // The same for the word of a bound local or an operand (see incref_held).
  [[gnu::always_inline]] void decref_held(uint32_t handle, bool attached) {
    Slot& slot = slot_at(handle);
    if (slot.count.fetch_sub(1, std::memory_order_acq_rel) != 1) [[likely]]
      return;
    if (attached) release_slot_attached(slot, handle);
    else release_slot(slot, handle);
  }
  // When the caller's word holds a live slot's only count, gives the slot
  // the object `borrowed` in place of its own and returns that one: the
  // caller then owes the slot a reference to the new object and releases
  // the old one, and the word names the new object without the slot going
  // back to a free list. Null, nothing changed, for a slot counted more
  // than once. The caller holds the interpreter lock.
  [[gnu::always_inline]] PyObject* swap_if_sole(uint32_t handle, PyObject* borrowed) {
    return swap_if_sole_in(live_slot(handle), borrowed);
  }
  // The count of the slot of an operand's or a bound local's word, which
  // keeps it live.
  [[gnu::always_inline]] uint32_t count_held(uint32_t handle) {
    return slot_at(handle).count.load(std::memory_order_relaxed);
  }
  // The same for the word of a bound local, whose count keeps its slot
  // live: without the checks.
  [[gnu::always_inline]] PyObject* swap_if_sole_held(uint32_t handle, PyObject* borrowed) {
    return swap_if_sole_in(slot_at(handle), borrowed);
  }
  // When the caller's word holds a live slot's only count, frees the slot
  // and hands its object's reference to the caller, the word then naming
  // nothing: what dropping the word does, short of releasing the object.
  // Null, nothing changed, for a slot counted more than once. The caller
  // holds the interpreter lock.
  [[gnu::always_inline]] PyObject* take_if_sole(uint32_t handle) {
#ifdef Py_GIL_DISABLED
    (void)handle;
    return nullptr;  // freed slots go back under the table lock there (release_slot)
#else
    Slot& slot = live_slot(handle);
    if (slot.count.load(std::memory_order_relaxed) != 1) return nullptr;
    PyObject* o = slot.object.load(std::memory_order_relaxed);
    slot.object.store(nullptr, std::memory_order_relaxed);
    push_attached_free(slot, handle);
    return o;
#endif
  }
  // Gives a live slot the object `owned` in place of its own, which the
  // caller has released or resized into `owned`: every word of the slot
  // then names the new object. The caller holds the interpreter lock.
  [[gnu::always_inline]] void replace(uint32_t handle, PyObject* owned) {
    live_slot(handle).object.store(owned, std::memory_order_relaxed);
  }
  bool same_object(uint32_t a, uint32_t b);
  // Appends the string `right` to the string of a slot whose one count is
  // the caller's: `PyUnicode_Append` resizes it in place when nothing else
  // holds it, else the slot takes the new string. The caller holds the
  // interpreter lock. On failure the slot is freed (the append has released
  // its string) and the Python error is set.
  bool append_unicode(uint32_t handle, PyObject* right);

  struct Stats {
    size_t slots, live;
  };
  Stats stats();

 private:
  static constexpr uint32_t CHUNK_BITS = 16;
  static constexpr uint32_t CHUNK_SLOTS = 1u << CHUNK_BITS;
  static constexpr uint32_t CHUNKS = 1u << (32 - CHUNK_BITS);
  struct Slot {
    std::atomic<PyObject*> object;  // null: free
    std::atomic<uint32_t> count;
  };
  // swap_if_sole's and swap_if_sole_held's swap, once the slot is found.
  [[gnu::always_inline]] static PyObject* swap_if_sole_in(Slot& slot, PyObject* borrowed) {
    if (slot.count.load(std::memory_order_relaxed) != 1) return nullptr;
    PyObject* old = slot.object.load(std::memory_order_relaxed);
    slot.object.store(borrowed, std::memory_order_relaxed);
    return old;
  }
  static constexpr uint32_t NO_SLOT = UINT32_MAX;  // the table never hands it out
  ObjectTable();
  Slot& slot_at(uint32_t handle) {
    return chunks_[handle >> CHUNK_BITS].load(std::memory_order_acquire)[handle & (CHUNK_SLOTS - 1)];
  }
  // Faults, without changing anything, on a handle out of range or dead.
  [[gnu::always_inline]] Slot& live_slot(uint32_t handle) {
    if (handle < size_.load(std::memory_order_acquire)) [[likely]] {
      Slot& slot = slot_at(handle);
      if (slot.object.load(std::memory_order_relaxed)) [[likely]]
        return slot;
    }
    bad_handle(handle);
  }
  [[noreturn, gnu::cold]] void bad_handle(uint32_t handle);
  void push_attached_free(Slot& slot, uint32_t handle) {
    slot.count.store(attached_free_head_, std::memory_order_relaxed);
    attached_free_head_ = handle;
    ++attached_free_size_;
  }
  // The slot's last count has gone: free it and release its object.
  [[gnu::noinline]] void release_slot(Slot& slot, uint32_t handle);
  [[gnu::noinline]] void release_slot_attached(Slot& slot, uint32_t handle);
  // A slot from the shared free list or a new one, under the table lock.
  uint32_t insert_locked(PyObject* owned);
  [[gnu::cold, gnu::noinline]] static ObjectTable& create_instance();
  static inline std::atomic<ObjectTable*> instance_{nullptr};

  std::mutex lock_;
  std::atomic<uint32_t> size_{0};  // slots handed out at least once
  std::atomic<Slot*>* chunks_;     // CHUNKS entries, each allocated on first use
  std::vector<uint32_t> free_;           // under lock_
  // Under the interpreter lock: the first free slot of the attached list
  // and how many it holds.
  uint32_t attached_free_head_ = NO_SLOT;
  uint32_t attached_free_size_ = 0;
};

}  // namespace ombrel
