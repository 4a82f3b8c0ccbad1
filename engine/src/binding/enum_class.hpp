// Simple enum classes: one-byte enums whose members are unique Python objects
// for the life of the process, handed out through a per-member cache.
//
// A binding C declares, besides the Class<C> requirements (Record is
// EnumRecord):
//   static constexpr EnumMember members[] = {{"Optimize", 1, "OPTIMIZE"}, ...};
// and gets C::member(number), C::number_of(obj) and the class attributes.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "engine/src/binding/class.hpp"

namespace ombrel::py {

struct EnumRecord {
  std::uint8_t value = 0;
};

struct EnumMember {
  std::string_view name;
  std::uint8_t number;
  std::string_view alias = {};  // a second class attribute for the same object
};

// Used as a CRTP base: struct SeverityClass : SimpleEnum<SeverityClass> {...}.
template <class C>
class SimpleEnum {
 public:
  using Record = EnumRecord;
  using K = Class<C>;
  static constexpr std::size_t MAX_MEMBERS = 16;
  static constexpr std::span<const EnumMember> all() { return C::members; }

  // A new reference to the member object of `number`, created on first use.
  static PyObject* member(std::uint8_t number) {
    int cell = cell_of(number);
    if (cell < 0) {
      PyErr_Format(PyExc_ValueError, "%d is not a member of %s", number, K::I.name.data());
      return nullptr;
    }
    if (PyObject* o = cells_[cell].load(std::memory_order_acquire)) return Py_NewRef(o);
    if (!K::type_object()) return nullptr;
    return fill(cell);
  }

  // The number held by an instance of the class (or subclass).
  static Result<std::uint8_t> number_of(PyObject* o) {
    if (!K::check(o)) return detail::downcast_error(o, K::I.name);
    if constexpr (K::frozen) {
      return K::record(o).value;
    } else {
      auto g = K::try_borrow(o);
      if (!g) return err();
      return (**g).value;
    }
  }

  // int() and operator.index() of a member: its number.
  static PyObject* as_int(const EnumRecord& r, PyObject*) { return PyLong_FromLong(r.value); }

  // The comparison of simple enums: equality with another member by value,
  // with anything else through its integer conversion; no ordering, and no
  // answer when the conversion fails.
  static PyObject* compare_by_value(const EnumRecord& r, PyObject*, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) return Py_NewRef(Py_NotImplemented);
    long long theirs = 0;
    if (K::check(other)) {
      auto n = number_of(other);
      if (!n) return nullptr;
      theirs = *n;
    } else {
      Owned index = Owned::steal(PyNumber_Index(other));
      if (index) theirs = PyLong_AsLongLong(index.get());
      if (!index || (theirs == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return Py_NewRef(Py_NotImplemented);
      }
    }
    return PyBool_FromLong((theirs == r.value) == (op == Py_EQ));
  }

  static bool init_class_attrs(PyTypeObject* t) {
    for (const EnumMember& m : all()) {
      Owned obj = Owned::steal(member(m.number));
      if (!obj) {
        detail::wrap_attr_error(K::I.name, m.name);
        return false;
      }
      for (std::string_view n : {m.name, m.alias}) {
        if (n.empty()) continue;
        if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(t), std::string(n).c_str(), obj.get()) < 0) {
          detail::wrap_dict_error(K::I.name);
          return false;
        }
      }
    }
    return true;
  }

 private:
  static constexpr int cell_of(std::uint8_t number) {
    auto ms = all();
    for (std::size_t i = 0; i < ms.size(); ++i)
      if (ms[i].number == number) return static_cast<int>(i);
    return -1;
  }

  static PyObject* fill(int cell) {
    // Wait for the right to fill without holding the interpreter, so that a
    // thread already filling the cell can finish.
    Py_BEGIN_ALLOW_THREADS fill_mutex_.lock();
    Py_END_ALLOW_THREADS
    std::lock_guard lock(fill_mutex_, std::adopt_lock);
    if (PyObject* o = cells_[cell].load(std::memory_order_acquire)) return Py_NewRef(o);
    PyTypeObject* t = K::type_object_raw();
    auto o = K::create_in(t, EnumRecord{all()[cell].number});
    if (!o) return nullptr;
    cells_[cell].store(*o, std::memory_order_release);  // the cache owns this reference
    return Py_NewRef(*o);
  }

  static inline std::atomic<PyObject*> cells_[MAX_MEMBERS] = {};
  static inline std::mutex fill_mutex_;
};

// An argument that must be a member of the simple enum class E: its number.
template <class E>
struct MemberOf {};
template <class E>
struct Conv<MemberOf<E>> {
  using type = std::uint8_t;
  static bool accepts(PyObject* o) { return Class<E>::check(o); }
  static Result<std::uint8_t> convert(PyObject* o) { return E::number_of(o); }
  static std::string_view expected(PyObject*) { return E::info.name; }
};

}  // namespace ombrel::py
