// Small owning wrappers over the CPython C API shared by every binding.
#pragma once

#include <Python.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace ombrel::py {

// The Python error indicator is set; the error travels there, not in the value.
struct ErrSet {};
template <class T>
using Result = std::expected<T, ErrSet>;
inline std::unexpected<ErrSet> err() { return std::unexpected(ErrSet{}); }

// Releases a reference, deferring it when this thread is not attached to the
// interpreter (a record destroyed on a worker thread).
void decref(PyObject* o) noexcept;

// An owned (strong) reference.
class Owned {
 public:
  Owned() = default;
  static Owned steal(PyObject* o) noexcept { return Owned(o); }
  static Owned borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Owned(o);
  }
  Owned(const Owned& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Owned& operator=(Owned o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Owned() {
    if (p_) decref(p_);
  }
  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  // Releases the reference now, for a caller that is attached to the
  // interpreter (it works on Python objects right there): no thread-state
  // lookup, which costs more than the release on hot paths.
  void reset_attached() noexcept {
    if (PyObject* o = std::exchange(p_, nullptr)) Py_DECREF(o);
  }
  // A new reference for the caller, leaving this one intact.
  PyObject* new_ref() const noexcept {
    Py_XINCREF(p_);
    return p_;
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Owned(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// None as a new reference.
inline PyObject* none() { return Py_NewRef(Py_None); }

// A name used often, interned at its first use and kept for the process.
// Interning fails only when memory has run out: the caller gets nullptr with
// MemoryError set, as from any allocation, and the next use tries again (a
// function-local static would keep the null for good and crash its users).
inline PyObject* interned(PyObject*& slot, const char* text) {
  if (!slot) slot = PyUnicode_InternFromString(text);
  return slot;
}

// A Python str from UTF-8 text; failure to build one is a fault.
PyObject* new_str(std::string_view s);

// The Python type name of an object (its __name__), for messages.
std::string type_name(PyObject* o);

// Sets `type` with a message.
inline std::unexpected<ErrSet> raise(PyObject* type, const std::string& msg) {
  PyErr_SetString(type, msg.c_str());
  return err();
}

// Adds a PEP 678 note to the exception currently set, keeping it set.
void add_note_to_current(const std::string& note);

}  // namespace ombrel::py
