// Field properties: a record field exposed as a Python attribute, converted
// by its kind on read and (when writable) on write.
//
//   static PyGetSetDef* getset() {
//     static PyGetSetDef defs[] = {
//         field<OpClass, &OpRecord::ident, kind::I32, Writable>("ident"),
//         {}};
//     return defs;
//   }
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"

namespace ombrel::py {

inline constexpr bool Writable = true;
inline constexpr bool ReadOnly = false;

// Each kind converts one field type: read(field) -> new reference or nullptr;
// write(PyObject*) -> Result<field type>.
namespace kind {

struct Str {
  static PyObject* read(const std::string& s) { return new_str(s); }
  static Result<std::string> write(PyObject* o) { return to_string(o); }
};
struct OptStr {
  static PyObject* read(const std::optional<std::string>& s) { return s ? new_str(*s) : none(); }
  static Result<std::optional<std::string>> write(PyObject* o) {
    if (o == Py_None) return std::optional<std::string>();
    auto s = to_string(o);
    if (!s) return err();
    return std::optional<std::string>(std::move(*s));
  }
};
struct I64 {
  static PyObject* read(std::int64_t v) { return PyLong_FromLongLong(v); }
  static Result<std::int64_t> write(PyObject* o) { return to_i64(o); }
};
struct I32 {
  static PyObject* read(std::int32_t v) { return PyLong_FromLong(v); }
  static Result<std::int32_t> write(PyObject* o) { return to_i32(o); }
};
struct OptI32 {
  static PyObject* read(const std::optional<std::int32_t>& v) { return v ? PyLong_FromLong(*v) : none(); }
  static Result<std::optional<std::int32_t>> write(PyObject* o) {
    std::optional<std::int32_t> out;
    if (o != Py_None) {
      auto v = to_i32(o);
      if (!v) return err();
      out = *v;
    }
    return out;
  }
};
struct U32 {
  static PyObject* read(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }
};
struct Size {
  static PyObject* read(std::size_t v) { return PyLong_FromSize_t(v); }
  static Result<std::size_t> write(PyObject* o) { return to_size(o); }
};
struct OptSize {
  static PyObject* read(const std::optional<std::size_t>& v) { return v ? PyLong_FromSize_t(*v) : none(); }
};
struct Bool {
  static PyObject* read(bool v) { return PyBool_FromLong(v); }
  static Result<bool> write(PyObject* o) { return to_bool(o); }
};
// The stored object itself; an empty field reads as None.
struct Object {
  static PyObject* read(const Owned& o) { return o ? o.new_ref() : none(); }
  static Result<Owned> write(PyObject* o) { return Owned::borrow(o); }
};
struct OptObject {
  static PyObject* read(const Owned& o) { return o ? o.new_ref() : none(); }
  static Result<Owned> write(PyObject* o) { return o == Py_None ? Owned() : Owned::borrow(o); }
};
template <int (*Check)(PyObject*), const char* Name>
struct Typed {
  static PyObject* read(const Owned& o) { return o ? o.new_ref() : none(); }
  static Result<Owned> write(PyObject* o) {
    if (!Check(o)) return detail::downcast_error(o, Name);
    return Owned::borrow(o);
  }
};
inline constexpr char set_name[] = "set";
inline int is_set(PyObject* o) { return PySet_Check(o); }
using Dict = Typed<detail::check_dict, detail::dict_name>;
using List = Typed<detail::check_list, detail::list_name>;
using Set = Typed<is_set, set_name>;

// A member of a simple enum class E (see enum_class.hpp); the field holds its number.
template <class E>
struct Member {
  template <class N>
  static PyObject* read(N number) {
    return E::member(static_cast<std::uint8_t>(number));
  }
  static Result<std::uint8_t> write(PyObject* o) { return E::number_of(o); }
};

}  // namespace kind

namespace detail {
template <class M>
struct member_traits;
template <class R, class F>
struct member_traits<F R::*> {
  using record = R;
  using field = F;
};

template <class C, auto Field, class K>
PyObject* get_field(PyObject* self, void*) noexcept {
  return guarded([&]() -> PyObject* {
    return with_borrow<C, Borrow::Shared>(self, [&](const auto& rec) -> PyObject* { return K::read(rec.*Field); });
  });
}

template <class C, auto Field, class K>
int set_field(PyObject* self, PyObject* value, void* closure) noexcept {
  PyObject* r = guarded([&]() -> PyObject* {
    if (!value) {
      PyErr_SetString(PyExc_AttributeError, "property has no deleter");
      return nullptr;
    }
    auto converted = noted(K::write(value), static_cast<const char*>(closure));
    if (!converted) return nullptr;
    using F = typename member_traits<decltype(Field)>::field;
    F incoming(std::move(*converted));
    return with_borrow<C, Borrow::Exclusive>(self, [&](auto& rec) -> PyObject* {
      // The old value is released after the swap, outside the record.
      std::swap(rec.*Field, incoming);
      return Py_None;
    });
  });
  return r ? 0 : -1;
}
}  // namespace detail

namespace detail {
template <class C, auto Get>
PyObject* get_computed(PyObject* self, void*) noexcept {
  return on_record<C, Get, Borrow::Shared>(self);
}
template <class C, auto Set>
int set_computed(PyObject* self, PyObject* value, void*) noexcept {
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "property has no deleter");
    return -1;
  }
  return on_record<C, Set, Borrow::Exclusive>(self, value);
}
}  // namespace detail

// A property computed from the record: Get(const Record&, PyObject* self)
// -> new reference, under a shared borrow.
template <class C, auto Get>
PyGetSetDef computed(const char* name, const char* doc = nullptr) {
  return {name, &detail::get_computed<C, Get>, nullptr, doc, nullptr};
}
// With a setter: Set(Record&, PyObject* self, PyObject* value) -> 0, or -1
// with the error set, under the exclusive borrow; deletion is refused.
template <class C, auto Get, auto Set>
PyGetSetDef property(const char* name, const char* doc = nullptr) {
  return {name, &detail::get_computed<C, Get>, &detail::set_computed<C, Set>, doc, nullptr};
}

template <class C, auto Field, class K, bool W = ReadOnly>
PyGetSetDef field(const char* name, const char* doc = nullptr) {
  // Read-only kinds need no write conversion: the setter is instantiated only when writable.
  setter set = nullptr;
  if constexpr (W) set = &detail::set_field<C, Field, K>;
  return {name, &detail::get_field<C, Field, K>, set, doc, const_cast<char*>(name)};
}

}  // namespace ombrel::py
