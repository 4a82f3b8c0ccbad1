#pragma once
// A Python exception taken off the thread state, so that it can travel as
// a value and be either re-raised or discarded; nothing stays pending.
#include <string>
#include <utility>

typedef struct _object PyObject;

namespace ombrel {

class PyError {
 public:
  // Takes the exception that is currently set (one must be).
  static PyError fetch();
  // Makes it the current exception again.
  void restore() &&;
  PyObject* exception() const { return exc_; }
  // "{qualified type name}: {str}", or "{type}: <exception str() failed>"
  // when str() itself raises (that exception is dropped).
  std::string display() const;
  // Its two halves: the qualified type name, and str() of the exception.
  std::string type_name() const;
  std::string message() const;

  PyError(PyError&& other) noexcept : exc_(std::exchange(other.exc_, nullptr)) {}
  PyError& operator=(PyError&& other) noexcept {
    std::swap(exc_, other.exc_);
    return *this;
  }
  ~PyError();

 private:
  explicit PyError(PyObject* exc) : exc_(exc) {}
  PyObject* exc_;
};

}  // namespace ombrel
