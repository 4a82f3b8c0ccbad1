// `Ref` (a name with its source range, hashable, equal by name) and
// `TailCall` (the callee and arguments a tail call hands to its trampoline).
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "engine/src/binding/class.hpp"

namespace ombrel {

struct RefRecord {
  std::string ident;
  std::int64_t start_byte = -1;
  std::int64_t end_byte = -1;
};

struct RefClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::Ref);
  using Record = RefRecord;
  // Borrowed only by attached threads (the evaluator, compilers, Python calls).
  static constexpr bool attached_only = true;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using RefType = py::Class<RefClass>;

struct TailCallRecord {
  py::Owned func;
  py::Owned args;
  py::Owned kwargs;
};

struct TailCallClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::TailCall);
  using Record = TailCallRecord;
  // Borrowed only by attached threads (the evaluator, compilers, Python calls).
  static constexpr bool attached_only = true;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using TailCallType = py::Class<TailCallClass>;

}  // namespace ombrel
