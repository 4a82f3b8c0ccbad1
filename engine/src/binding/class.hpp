// The binding of one native record type to one Python class.
//
// A binding is a struct C with:
//   static constexpr const ClassInfo& info;    // catalogue entry
//   using Record = ...;                         // the wrapped native record
//   optional: static PyMethodDef* methods();    static PyGetSetDef* getset();
//             static void slots(std::vector<PyType_Slot>&);   (tp_new, tp_repr, ...)
//             static bool init_class_attrs(PyTypeObject*);    (class attributes)
//             static constexpr bool attached_only = true;  (see Class::serial_flag)
// and Class<C> derives the type object, instance layout, creation, downcast,
// borrowing, thread binding and release from it.
#pragma once

#include <Python.h>
#include <fmt/format.h>
#include <structmember.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/src/binding/catalogue.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/entry.hpp"
#include "engine/src/binding/fault.hpp"
#include "engine/src/binding/py.hpp"

namespace ombrel::py {

// The one operation through which every name reaches a module: appends the
// name to the module's __all__ (creating the list), then sets the attribute.
int add_to_module(PyObject* module, PyObject* name, PyObject* value);
// Adds a built-in function made from a static method definition.
int add_function(PyObject* module, PyMethodDef* def);

inline constexpr std::uintptr_t EXCLUSIVE = ~std::uintptr_t{0};

// Whether this build of Python runs every attached thread under the one
// interpreter lock (a build without it may run them at once).
#ifdef Py_GIL_DISABLED
inline constexpr bool INTERPRETER_LOCK = false;
#else
inline constexpr bool INTERPRETER_LOCK = true;
#endif

namespace detail {
struct NoFlag {};
struct NoOwner {};
struct NoDict {};

// Builds a type object from a catalogue entry and the binding's tables.
PyTypeObject* build_type(const ClassInfo& info, Py_ssize_t basicsize, Py_ssize_t dict_offset, destructor dealloc,
                         PyMethodDef* methods, PyGetSetDef* getset, std::vector<PyType_Slot> slots,
                         PyTypeObject* base);
// RuntimeError "An error occurred while initializing class {}" caused by the current error.
void wrap_type_error(std::string_view class_name);
// "An error occurred while initializing `{}.{}`" / "`{}.__dict__`", caused by the current error.
void wrap_attr_error(std::string_view class_name, std::string_view attr);
void wrap_dict_error(std::string_view class_name);
[[noreturn]] void type_object_fault(std::string_view class_name);
std::unexpected<ErrSet> downcast_error(PyObject* o, std::string_view class_name);
// A final, immutable heap subclass of `base` adding nothing to it, whose
// name (what Python's own messages print) is `name`; new reference, or
// nullptr with the error set.
PyTypeObject* named_subclass(PyTypeObject* base, std::string_view name);
[[noreturn]] void thread_fault(std::string_view type_path);
void dropped_on_other_thread(PyObject* self, std::string_view type_path);

// The deferred release shared by every class: `release_enter` counts one
// more release in progress on this thread and returns true, or, past the
// depth limit, queues `self` (finished later by `finish`) and returns false.
// `release_leave` ends a release; the outermost one drains the queue.
bool release_enter(PyObject* self, void (*finish)(PyObject*)) noexcept;
void release_leave() noexcept;
}  // namespace detail

// A class as code that may not include its declaration sees it (a lower
// layer the class's own folder lends it to): its type object and where an
// instance keeps its record, so that such code recognises instances and
// reads their records as the class itself does. `Class<C>::view()` fills
// one; the empty view recognises nothing.
template <class Record>
struct ClassView {
  PyTypeObject* type = nullptr;
  std::ptrdiff_t record_at = 0;

  bool check(PyObject* o) const {
    PyTypeObject* t = Py_TYPE(o);
    return t == type || (type && (t->tp_base == type || PyType_IsSubtype(t, type)));
  }
  const Record& record(PyObject* o) const {
    return *reinterpret_cast<const Record*>(reinterpret_cast<const char*>(o) + record_at);
  }
};

template <class C>
class Class {
 public:
  using Record = typename C::Record;
  static constexpr const ClassInfo& I = C::info;
  static constexpr bool frozen = (I.flags & FROZEN) != 0;
  static constexpr bool thread_bound = (I.flags & THREAD_BOUND) != 0;
  static constexpr bool has_dict = (I.flags & INSTANCE_DICT) != 0;
  static constexpr bool gc = (I.flags & GC_TRACKED) != 0;
  // Whether the items of an ND operation its thread started may use an
  // instance (the class's calls take turns on their own; its borrow flag
  // is then changed by more than one thread).
  static constexpr bool usable_by_items = [] {
    if constexpr (requires { C::usable_by_items; }) return C::usable_by_items;
    else return false;
  }();
  // Whether an instance may be released on any thread: its record holds
  // nothing of the thread that made it.
  static constexpr bool released_anywhere = [] {
    if constexpr (requires { C::released_anywhere; }) return C::released_anywhere;
    else return false;
  }();

  struct OwnInstance {
    PyObject_HEAD
    Record record;
    [[no_unique_address]] std::conditional_t<frozen, detail::NoFlag, std::atomic<std::uintptr_t>> borrow;
    [[no_unique_address]] std::conditional_t<thread_bound, std::uint64_t, detail::NoOwner> owner;
    [[no_unique_address]] std::conditional_t<has_dict, PyObject*, detail::NoDict> dict;
  };
  // A class deriving from another class of the engine keeps the base's whole
  // instance as its prefix, so the base's methods and borrow flag work on it.
  template <class B>
  struct DerivedInstance {
    typename Class<B>::Instance base;
    Record record;
  };
  static constexpr bool derived = requires { typename C::Base; };
  using Instance = decltype([] {
    if constexpr (requires { typename C::Base; })
      return std::type_identity<DerivedInstance<typename C::Base>>{};
    else
      return std::type_identity<OwnInstance>{};
  }())::type;

  static Instance* inst(PyObject* o) { return reinterpret_cast<Instance*>(o); }
  static Record& record(PyObject* o) { return inst(o)->record; }
  // The type object (made now when it is not yet) and the record's place.
  static ClassView<Record> view() {
    return {type_object_raw(), std::ptrdiff_t(offsetof(Instance, record))};
  }
  static std::atomic<std::uintptr_t>& flag(PyObject* o) {
    if constexpr (derived)
      return Class<typename C::Base>::flag(o);
    else
      return inst(o)->borrow;
  }

  // Whether no two threads can ever change the flag at the same time, so
  // that plain reads and writes do the work of locked read-modify-writes
  // (which cost tens of cycles each, several per node of the tree-walker).
  // That holds for a thread-bound class, whose flag only the owner thread
  // reaches (every borrow checks the owner first), and, under the
  // interpreter lock, for a class that declares `attached_only`: every
  // borrow of it is taken and ended by a thread attached to the
  // interpreter, never by code that let the lock go. Any other class keeps
  // the atomic operations.
  static constexpr bool serial_flag = [] {
    if constexpr (derived)
      return Class<typename C::Base>::serial_flag;
    else if constexpr (requires { C::attached_only; })
      return (thread_bound && !usable_by_items) || (INTERPRETER_LOCK && C::attached_only);
    else
      return thread_bound && !usable_by_items;
  }();

  static std::uintptr_t flag_value(PyObject* o) { return flag(o).load(std::memory_order_relaxed); }
  [[gnu::always_inline]] static void release_shared(PyObject* o) {
    if constexpr (frozen) return;
    else if constexpr (serial_flag)
      flag(o).store(flag(o).load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    else
      flag(o).fetch_sub(1);
  }
  [[gnu::always_inline]] static void release_exclusive(PyObject* o) {
    if constexpr (frozen) return;
    else if constexpr (serial_flag)
      flag(o).store(0, std::memory_order_relaxed);
    else
      flag(o).store(0);
  }

  // The type object, created on first use; nullptr with RuntimeError set on failure.
  static PyTypeObject* type_object() {
    PyTypeObject* t = cell_.load(std::memory_order_acquire);
    if (!t) [[unlikely]] {
      t = build();
      if (!t) return nullptr;
    }
    if (!attrs_done_.load(std::memory_order_acquire)) [[unlikely]]
      if (!init_attrs(t)) return nullptr;
    return t;
  }

  // As type_object, but a failure is reported as unraisable and becomes the
  // fault "failed to create type object for `{}`" (object creation, downcasts).
  static PyTypeObject* type_object_raw() {
    PyTypeObject* t = type_object();
    if (!t) [[unlikely]] {
      PyErr_WriteUnraisable(nullptr);
      detail::type_object_fault(I.name);
    }
    return t;
  }

  // A new instance of `type` (this class or a Python subclass) holding `rec`.
  static Result<PyObject*> create_in(PyTypeObject* type, Record&& rec) {
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      return err();
    }
    init_prefix(o);
    new (&inst(o)->record) Record(std::move(rec));
    return o;
  }

  static Result<PyObject*> create(Record&& rec) { return create_in(type_object_raw(), std::move(rec)); }

  // A subclass named `name` whose instances are made by `create_in`: the
  // class's own behaviour under the name of what an instance stands for.
  // New reference.
  static Result<PyTypeObject*> named_subclass(std::string_view name) {
    PyTypeObject* t = detail::named_subclass(type_object_raw(), name);
    if (!t) return err();
    return t;
  }
  // Whether `t` is the class itself or one of its named subclasses (which
  // derive from it directly; Python code cannot derive from a final class).
  static bool is_own_type(PyTypeObject* t) {
    PyTypeObject* own = type_object_raw();
    return t == own || t->tp_base == own;
  }

  // Everything of a fresh instance but its record.
  static void init_prefix(PyObject* o) {
    if constexpr (derived) {
      using B = Class<typename C::Base>;
      B::init_prefix(o);
      new (&B::record(o)) typename B::Record();
    } else {
      Instance* i = inst(o);
      if constexpr (!frozen) new (&i->borrow) std::atomic<std::uintptr_t>(0);
      if constexpr (thread_bound) i->owner = current_thread_id();
      if constexpr (has_dict) i->dict = nullptr;
    }
  }

  // Program values are instances of a class named after their type, made
  // directly under the engine's: the second test answers them without the
  // walk of the type's ancestry.
  static bool check(PyObject* o) {
    PyTypeObject* t = type_object_raw();
    return Py_TYPE(o) == t || Py_TYPE(o)->tp_base == t || PyType_IsSubtype(Py_TYPE(o), t);
  }

  // The object itself (borrowed) when it is an instance of the class.
  static Result<PyObject*> downcast(PyObject* o) {
    if (check(o)) return o;
    return detail::downcast_error(o, I.name);
  }

  static void check_thread(PyObject* o) {
    if constexpr (derived)
      Class<typename C::Base>::check_thread(o);
    else if constexpr (thread_bound)
      if (inst(o)->owner != current_thread_id()) [[unlikely]]
        if (!usable_by_items || !works_for(inst(o)->owner)) detail::thread_fault(I.type_path);
  }

  // Borrow guards. A guard from try_borrow* holds a reference to the instance;
  // the call trampolines use the unowned form, their self being alive anyway.
  template <bool Exclusive, bool Owning>
  class Guard {
   public:
    explicit Guard(PyObject* o) : o_(o) {
      if constexpr (Owning) Py_INCREF(o_);
    }
    Guard(Guard&& g) noexcept : o_(std::exchange(g.o_, nullptr)) {}
    Guard(const Guard&) = delete;
    ~Guard() {
      if (!o_) return;
      if constexpr (Exclusive)
        release_exclusive(o_);
      else
        release_shared(o_);
      if constexpr (Owning) decref(o_);
    }
    std::conditional_t<Exclusive, Record&, const Record&> operator*() const { return inst(o_)->record; }
    auto* operator->() const { return &**this; }
    PyObject* object() const { return o_; }

   private:
    PyObject* o_;
  };
  using Shared = Guard<false, true>;
  using Exclusive = Guard<true, true>;

  [[gnu::always_inline]] static bool acquire_shared(PyObject* o) {
    if constexpr (serial_flag && !frozen) {
      auto& f = flag(o);
      std::uintptr_t cur = f.load(std::memory_order_relaxed);
      if (cur == EXCLUSIVE) [[unlikely]] {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return false;
      }
      f.store(cur + 1, std::memory_order_relaxed);
    } else if constexpr (!frozen) {
      auto& f = flag(o);
      std::uintptr_t cur = f.load();
      do {
        if (cur == EXCLUSIVE) {
          PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
          return false;
        }
      } while (!f.compare_exchange_weak(cur, cur + 1));
    }
    return true;
  }
  [[gnu::always_inline]] static bool acquire_exclusive(PyObject* o) {
    if constexpr (serial_flag && !frozen) {
      auto& f = flag(o);
      if (f.load(std::memory_order_relaxed) != 0) [[unlikely]] {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return false;
      }
      f.store(EXCLUSIVE, std::memory_order_relaxed);
    } else if constexpr (!frozen) {
      std::uintptr_t expected = 0;
      if (!flag(o).compare_exchange_strong(expected, EXCLUSIVE)) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return false;
      }
    }
    return true;
  }

  static Result<Shared> try_borrow(PyObject* o) {
    check_thread(o);
    if (!acquire_shared(o)) return err();
    return Shared(o);
  }
  static Result<Exclusive> try_borrow_mut(PyObject* o) {
    check_thread(o);
    if (!acquire_exclusive(o)) return err();
    return Exclusive(o);
  }

  // Python's deallocation entry. Records can hold instances of their own
  // class (or of another engine class holding them back), so a long chain
  // would release itself through native recursion: past a depth the release
  // is queued and the outermost release on the thread finishes it.
  static void release(PyObject* self) {
    if constexpr (gc) PyObject_GC_UnTrack(self);
    if (!detail::release_enter(self, &finish_release)) return;
    finish_release(self);
    detail::release_leave();
  }

  static void finish_release(PyObject* self) {
    try {
      EntryGuard entry;
    } catch (const Fault& f) {
      set_fault_error(f);
      PyErr_WriteUnraisable(nullptr);
    }
    destroy(self);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
  }

  // Destroys the record (and a base's record) unless it is bound to another thread.
  static void destroy(PyObject* self) {
    if constexpr (derived) {
      inst(self)->record.~Record();
      Class<typename C::Base>::destroy(self);
    } else {
      Instance* i = inst(self);
      bool ok = true;
      if constexpr (thread_bound && !released_anywhere) {
        if (i->owner != current_thread_id()) {
          // The record may hold state bound to its thread: leak it rather
          // than destroy it here.
          detail::dropped_on_other_thread(self, I.type_path);
          ok = false;
        }
      }
      if (ok) i->record.~Record();
      if constexpr (has_dict) {
        if (i->dict) {
          PyDict_Clear(i->dict);
          Py_CLEAR(i->dict);
        }
      }
    }
  }

  // Adds the class to a module under its name.
  static int add_to_module(PyObject* module) {
    PyTypeObject* t = type_object();
    if (!t) return -1;
    Owned name = Owned::steal(new_str(I.name));
    return py::add_to_module(module, name.get(), reinterpret_cast<PyObject*>(t));
  }

 private:
  static PyTypeObject* build() {
    PyTypeObject* base = nullptr;
    if constexpr (requires { typename C::Base; }) {
      base = Class<typename C::Base>::type_object();
      if (!base) {
        PyErr_WriteUnraisable(nullptr);
        detail::type_object_fault(Class<typename C::Base>::I.name);
      }
    }
    PyMethodDef* methods = nullptr;
    PyGetSetDef* getset = nullptr;
    std::vector<PyType_Slot> slots;
    if constexpr (requires { C::methods(); }) methods = C::methods();
    if constexpr (requires { C::getset(); }) getset = C::getset();
    if constexpr (requires { C::slots(slots); }) C::slots(slots);
    Py_ssize_t dict_offset = 0;
    if constexpr (has_dict && !derived) dict_offset = offsetof(OwnInstance, dict);
    PyTypeObject* t = detail::build_type(I, sizeof(Instance), dict_offset, &release, methods, getset,
                                         std::move(slots), base);
    if (!t) {
      detail::wrap_type_error(I.name);
      return nullptr;
    }
    PyTypeObject* expected = nullptr;
    if (!cell_.compare_exchange_strong(expected, t, std::memory_order_acq_rel)) {
      Py_DECREF(t);  // another thread stored one first
      return expected;
    }
    return t;
  }

  static bool init_attrs(PyTypeObject* t) {
    if constexpr (requires { C::init_class_attrs(t); }) {
      // A thread already setting them (asking again from inside) gets the type.
      thread_local bool in_progress = false;
      if (in_progress) return true;
      in_progress = true;
      bool ok = C::init_class_attrs(t);
      in_progress = false;
      if (!ok) {
        detail::wrap_type_error(I.name);
        return false;
      }
      PyType_Modified(t);
    }
    attrs_done_.store(true, std::memory_order_release);
    return true;
  }

  static inline std::atomic<PyTypeObject*> cell_{nullptr};
  static inline std::atomic<bool> attrs_done_{false};
};

// An argument that must be an instance of the class C (or of a subclass):
// the object itself, borrowed.
template <class C>
struct Of {};
template <class C>
struct Conv<Of<C>> {
  using type = PyObject*;
  static bool accepts(PyObject* o) { return Class<C>::check(o); }
  static Result<PyObject*> convert(PyObject* o) { return o; }
  static std::string_view expected(PyObject*) { return C::info.name; }
};

}  // namespace ombrel::py
