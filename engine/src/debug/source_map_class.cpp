/*
 * Exposes a native source map to Python as a class that translates between byte offsets and lines
 * and cuts out snippets. Construction copies the source argument into a string and hands it, with
 * a filename, to the native object. The methods convert their arguments to unsigned integers, ask
 * that object, and wrap its answer as a Python value. A failed conversion ends the call with a
 * null result.
 */
#include "engine/src/debug/source_map_class.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "core/src/ir/ir.hpp"
#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"
#include "tools/src/sourcemap/source_map.hpp"

namespace ombrel {

namespace {

using py::Args;
using py::Owned;
using py::Result;

// bytes, bytearray or anything else with a buffer, or a sequence (not a
// str) of ints 0..255.
Result<std::string> to_bytes(PyObject* o) {
  if (PyObject_CheckBuffer(o)) {
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) < 0) return py::err();
    std::string out(static_cast<const char*>(view.buf), std::size_t(view.len));
    // The text is copied out before this release, as the view's memory may not be used afterwards;
    // a bytearray cannot be resized while the view is held.
    PyBuffer_Release(&view);
    return out;
  }
  // A list or tuple comes back as itself, not a copy, so the loop below reads the size afresh on
  // each pass.
  Owned fast = Owned::steal(PySequence_Fast(o, "expected a sequence"));
  if (!fast) return py::err();
  std::string out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    auto b = py::to_u8(PySequence_Fast_GET_ITEM(fast.get(), i));
    if (!b) return py::err();
    // Each int becomes one raw byte: [72, 105] gives "Hi".
    out += char(*b);
  }
  return out;
}

struct SourceMapClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::SourceMap);
  using Record = SourceMap;

  static Result<SourceMap> make(const Args& a) {
    // PySequence_Fast in to_bytes takes any iterable, so the narrower choice of types has to be
    // made here, before the conversion.
    if (!PyObject_CheckBuffer(a[0]) && !py::Conv<py::SequenceArg>::accepts(a[0]))
      return a.refused(0, "bytes-like object or sequence of int");
    auto source = a.noted(0, to_bytes(a[0]));
    if (!source) return py::err();
    auto filename = a.as<std::string>(1, "<input>");
    if (!filename) return py::err();
    return SourceMap(std::move(*source), std::move(*filename));
  }

  static PyObject* get_line(SourceMap& m, PyObject*, const Args& a) {
    auto n = a.as<std::uint64_t>(0);
    return n ? py::new_str(m.get_line(*n)) : nullptr;
  }

  static PyObject* byte_to_line_col(SourceMap& m, PyObject*, const Args& a) {
    auto b = a.as<std::uint64_t>(0);
    if (!b) return nullptr;
    auto [line, col] = m.byte_to_line_col(*b);
    // "K" reads an unsigned long long from the variadic arguments, hence the casts from whatever
    // integer type the pair holds.
    return Py_BuildValue("(KK)", (unsigned long long)line, (unsigned long long)col);
  }

  static PyObject* get_snippet(SourceMap& m, PyObject*, const Args& a) {
    std::uint64_t v[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
      // An argument left out keeps its 0: get_snippet(5, 9) passes 5, 9, 0.
      if (!a[i]) continue;
      auto n = a.as<std::uint64_t>(i);
      if (!n) return nullptr;
      v[i] = *n;
    }
    try {
      return py::new_str(m.snippet(v[0], v[1], v[2]));
    } catch (const std::length_error&) {
      // A caret for an offset far past the source's end cannot be drawn.
      return PyErr_NoMemory();
    }
  }

  static PyObject* line_to_offset(SourceMap& m, PyObject*, const Args& a) {
    auto n = a.as<std::uint64_t>(0);
    if (!n) return nullptr;
    auto off = m.line_to_offset(*n);
    // The test is for presence, not value: offset 0 is returned as the int 0, and None means there
    // is no offset for that line.
    return off ? PyLong_FromUnsignedLongLong(*off) : py::none();
  }

  static PyObject* line_count(SourceMap& m, PyObject*) { return PyLong_FromUnsignedLongLong(m.line_count()); }

  static PyObject* repr(const SourceMap& m, PyObject*) {
    return py::new_str(fmt::format("SourceMap({}, {} bytes)", quote_text(m.filename()), m.source().size()));
  }

  static PyMethodDef* methods() {
    using B = py::Borrow;
    // Static because the type's method descriptors keep pointing into this table; the empty entry
    // marks its end.
    static PyMethodDef defs[] = {
        py::method<SourceMapClass, "byte_to_line_col(byte_offset)", &byte_to_line_col, B::Exclusive>(
            "Convert byte offset to (line, column) - 1-indexed."),
        py::method<SourceMapClass, "get_line(line_num)", &get_line, B::Exclusive>(
            "Get a single line by 1-indexed line number."),
        py::method<SourceMapClass, "get_snippet(start_byte, end_byte, context_lines=0)", &get_snippet,
                   B::Exclusive>("Extract code snippet with pointer."),
        py::method<SourceMapClass, "line_to_offset(line)", &line_to_offset, B::Exclusive>(
            "Convert a 1-indexed line number to byte offset."),
        py::method<SourceMapClass, "line_count()", &line_count, B::Exclusive>("Total number of lines."),
        {}};
    return defs;
  }

  static PyObject* source(const SourceMap& m, PyObject*) {
    // Returned as bytes, since the source need not be valid UTF-8; the explicit size keeps
    // embedded zero bytes.
    return PyBytes_FromStringAndSize(m.source().data(), Py_ssize_t(m.source().size()));
  }
  static PyObject* filename(const SourceMap& m, PyObject*) { return py::new_str(m.filename()); }

  static PyGetSetDef* getset() {
    static PyGetSetDef defs[] = {py::computed<SourceMapClass, &source>("source"),
                                 py::computed<SourceMapClass, &filename>("filename"),
                                 {}};
    return defs;
  }

  static void slots(std::vector<PyType_Slot>& s) {
    s.push_back(py::slot(Py_tp_new, &py::constructor<SourceMapClass, &make>));
    s.push_back(py::slot<Py_tp_repr, SourceMapClass, &repr>());
  }
};

}  // namespace

int add_source_map_class(PyObject* module) { return py::Class<SourceMapClass>::add_to_module(module); }

}  // namespace ombrel
