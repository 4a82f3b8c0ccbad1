#include "engine/src/debug/source_map_class.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "core/src/ir/ir.hpp"
#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/slots.hpp"
#include "tools/src/sourcemap/source_map.hpp"

namespace ombrel {

namespace {

using py::Args;
using py::Owned;
using py::Result;

// bytes, bytearray or anything else with a buffer, or a sequence of ints 0..255.
Result<std::string> to_bytes(PyObject* o) {
  if (PyObject_CheckBuffer(o)) {
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) < 0) return py::err();
    std::string out(static_cast<const char*>(view.buf), std::size_t(view.len));
    PyBuffer_Release(&view);
    return out;
  }
  if (!py::to_sequence(o)) return py::err();
  Owned fast = Owned::steal(PySequence_Fast(o, "expected a sequence"));
  if (!fast) return py::err();
  std::string out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    auto b = py::to_u8(PySequence_Fast_GET_ITEM(fast.get(), i));
    if (!b) return py::err();
    out += char(*b);
  }
  return out;
}

struct SourceMapClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::SourceMap);
  using Record = SourceMap;

  static constexpr std::string_view new_params[] = {"source", "filename"};
  static constexpr py::Sig new_sig{"SourceMap.__new__", new_params, 1};
  static Result<SourceMap> make(const Args& a) {
    auto source = py::noted(to_bytes(a[0]), "source");
    if (!source) return py::err();
    std::string filename = "<input>";
    if (a[1]) {
      auto f = py::noted(py::to_string(a[1]), "filename");
      if (!f) return py::err();
      filename = std::move(*f);
    }
    return SourceMap(std::move(*source), std::move(filename));
  }

  static constexpr std::string_view line_params[] = {"line_num"};
  static constexpr py::Sig get_line_sig{"SourceMap.get_line", line_params, 1};
  static PyObject* get_line(SourceMap& m, PyObject*, const Args& a) {
    auto n = py::noted(py::to_u64(a[0]), "line_num");
    return n ? py::new_str(m.get_line(*n)) : nullptr;
  }

  static constexpr std::string_view offset_params[] = {"byte_offset"};
  static constexpr py::Sig line_col_sig{"SourceMap.byte_to_line_col", offset_params, 1};
  static PyObject* byte_to_line_col(SourceMap& m, PyObject*, const Args& a) {
    auto b = py::noted(py::to_u64(a[0]), "byte_offset");
    if (!b) return nullptr;
    auto [line, col] = m.byte_to_line_col(*b);
    return Py_BuildValue("(KK)", (unsigned long long)line, (unsigned long long)col);
  }

  static constexpr std::string_view snippet_params[] = {"start_byte", "end_byte", "context_lines"};
  static constexpr py::Sig snippet_sig{"SourceMap.get_snippet", snippet_params, 2};
  static PyObject* get_snippet(SourceMap& m, PyObject*, const Args& a) {
    std::uint64_t v[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
      if (!a[i]) continue;
      auto n = py::noted(py::to_u64(a[i]), snippet_params[i]);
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

  static constexpr std::string_view to_offset_params[] = {"line"};
  static constexpr py::Sig to_offset_sig{"SourceMap.line_to_offset", to_offset_params, 1};
  static PyObject* line_to_offset(SourceMap& m, PyObject*, const Args& a) {
    auto n = py::noted(py::to_u64(a[0]), "line");
    if (!n) return nullptr;
    auto off = m.line_to_offset(*n);
    return off ? PyLong_FromUnsignedLongLong(*off) : py::none();
  }

  static PyObject* line_count(SourceMap& m, PyObject*) { return PyLong_FromUnsignedLongLong(m.line_count()); }

  static PyObject* repr(const SourceMap& m, PyObject*) {
    return py::new_str(fmt::format("SourceMap({}, {} bytes)", quote_text(m.filename()), m.source().size()));
  }

  static PyMethodDef* methods() {
    using B = py::Borrow;
    static PyMethodDef defs[] = {
        py::def<SourceMapClass, line_col_sig, &byte_to_line_col, B::Exclusive>(
            "byte_to_line_col",
            "byte_to_line_col($self, byte_offset)\n--\n\nConvert byte offset to (line, column) - 1-indexed."),
        py::def<SourceMapClass, get_line_sig, &get_line, B::Exclusive>(
            "get_line", "get_line($self, line_num)\n--\n\nGet a single line by 1-indexed line number."),
        py::def<SourceMapClass, snippet_sig, &get_snippet, B::Exclusive>(
            "get_snippet",
            "get_snippet($self, start_byte, end_byte, context_lines=0)\n--\n\nExtract code snippet with pointer."),
        py::def<SourceMapClass, to_offset_sig, &line_to_offset, B::Exclusive>(
            "line_to_offset", "line_to_offset($self, line)\n--\n\nConvert a 1-indexed line number to byte offset."),
        py::def_noargs<SourceMapClass, &line_count, B::Exclusive>("line_count",
                                                                   "line_count($self)\n--\n\nTotal number of lines."),
        {}};
    return defs;
  }

  static PyGetSetDef* getset() {
    static PyGetSetDef defs[] = {
        {"source",
         [](PyObject* self, void*) -> PyObject* {
           return py::detail::guarded([&]() -> PyObject* {
             return py::detail::with_borrow<SourceMapClass, py::Borrow::Shared>(
                 self, [](const SourceMap& m) -> PyObject* {
                   return PyBytes_FromStringAndSize(m.source().data(), Py_ssize_t(m.source().size()));
                 });
           });
         },
         nullptr, nullptr, nullptr},
        {"filename",
         [](PyObject* self, void*) -> PyObject* {
           return py::detail::guarded([&]() -> PyObject* {
             return py::detail::with_borrow<SourceMapClass, py::Borrow::Shared>(
                 self, [](const SourceMap& m) -> PyObject* { return py::new_str(m.filename()); });
           });
         },
         nullptr, nullptr, nullptr},
        {}};
    return defs;
  }

  static void slots(std::vector<PyType_Slot>& s) {
    s.push_back(py::slot(Py_tp_new, &py::constructor<SourceMapClass, new_sig, &make>));
    s.push_back(py::slot(Py_tp_repr, &py::repr_slot<SourceMapClass, &repr>));
  }
};

}  // namespace

int add_source_map_class(PyObject* module) { return py::Class<SourceMapClass>::add_to_module(module); }

}  // namespace ombrel
