#include "engine/src/freeze/frozen_py.hpp"

#include <fmt/format.h>

#include "core/src/support/compact_encoding.hpp"
#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "vm/src/freeze/frozen_codec.hpp"

namespace ombrel {

using py::Owned;

namespace {

// RAII for the interpreter's recursion guard; a failed entry leaves
// RecursionError set.
class Nesting {
 public:
  explicit Nesting(const char* where) : ok_(Py_EnterRecursiveCall(where) == 0) {}
  ~Nesting() {
    if (ok_) Py_LeaveRecursiveCall();
  }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// The walk over Python objects, shared by both roads. A sink takes scalars
// and container brackets; `Sink::fix_count` corrects a list that shrank
// while it was walked.
template <class Sink>
class Freezer {
 public:
  explicit Freezer(Sink& sink) : sink_(sink) {}

  bool walk(PyObject* o) {
    Nesting guard(" while freezing a value");
    if (!guard.ok()) return false;
    if (o == Py_None) return sink_.none(), true;
    if (Py_IS_TYPE(o, &PyBool_Type)) return sink_.boolean(o == Py_True), true;
    if (PyLong_Check(o)) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
      if (overflow) {
        PyErr_SetString(PyExc_OverflowError, "integer too large to freeze (max i64)");
        return false;
      }
      if (v == -1 && PyErr_Occurred()) return false;
      return sink_.integer(v), true;
    }
    if (PyFloat_Check(o)) return sink_.f64(PyFloat_AS_DOUBLE(o)), true;
    if (PyUnicode_Check(o)) return text(o);
    if (PyBytes_Check(o)) {
      sink_.bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)), std::size_t(PyBytes_GET_SIZE(o)));
      return true;
    }
    if (PyList_Check(o)) return list(o);
    if (PyTuple_Check(o)) {
      Py_ssize_t n = PyTuple_GET_SIZE(o);
      auto mark = sink_.begin(FrozenTag::Tuple, std::size_t(n));
      for (Py_ssize_t i = 0; i < n; ++i)
        if (!walk(PyTuple_GET_ITEM(o, i))) return false;
      sink_.end(mark, std::size_t(n));
      return true;
    }
    if (PyDict_Check(o)) return dict(o);
    if (PyAnySet_Check(o)) return set(o);
    PyErr_Format(PyExc_TypeError, "cannot freeze type '%s'", py::type_name(o).c_str());
    return false;
  }

 private:
  bool text(PyObject* o) {
    Owned s = PyUnicode_CheckExact(o) ? Owned::borrow(o) : Owned::steal(PyObject_Str(o));
    if (!s) {
      PyErr_WriteUnraisable(o);
      sink_.text(fmt::format("<unprintable {} object>", py::type_name(o)));
      return true;
    }
    if (!PyUnicode_Check(s.get())) {
      PyErr_Format(PyExc_TypeError, "__str__ returned non-string (type %s)", Py_TYPE(s.get())->tp_name);
      return false;
    }
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (!p) return false;
    sink_.text(std::string_view(p, std::size_t(n)));
    return true;
  }

  // Items are held while they are walked: str() of a str subclass runs
  // Python code that may change the list.
  bool list(PyObject* o) {
    Py_ssize_t first = PyList_GET_SIZE(o);
    auto mark = sink_.begin(FrozenTag::List, std::size_t(first));
    Py_ssize_t i = 0;
    for (; i < first && i < PyList_GET_SIZE(o); ++i) {
      Owned item = Owned::borrow(PyList_GET_ITEM(o, i));
      if (!walk(item.get())) return false;
    }
    sink_.end(mark, std::size_t(i));
    return true;
  }

  bool dict(PyObject* o) {
    Py_ssize_t n = PyDict_GET_SIZE(o);
    auto mark = sink_.begin(FrozenTag::Dict, std::size_t(n));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(o, &pos, &k, &v)) {
      Owned key = Owned::borrow(k), value = Owned::borrow(v);
      if (!walk(key.get()) || !walk(value.get())) return false;
      if (PyDict_GET_SIZE(o) != n) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        return false;
      }
    }
    sink_.end(mark, std::size_t(n));
    return true;
  }

  bool set(PyObject* o) {
    Py_ssize_t n = PySet_GET_SIZE(o);
    auto mark = sink_.begin(FrozenTag::Set, std::size_t(n));
    Owned it = Owned::steal(PyObject_GetIter(o));
    if (!it) return false;
    std::size_t count = 0;
    while (Owned item = Owned::steal(PyIter_Next(it.get()))) {
      if (!walk(item.get())) return false;
      ++count;
    }
    if (PyErr_Occurred()) return false;
    sink_.end(mark, count);
    return true;
  }

  Sink& sink_;
};

// Straight to bytes. A container's count goes first; when a list shrank
// while walked, the count is rewritten once its items are known.
class ByteSink {
 public:
  explicit ByteSink(std::vector<std::uint8_t>& out) : w_(out) {}
  struct Mark {
    std::size_t at, len;
    std::size_t count;
  };
  void none() { w_.byte(std::uint8_t(FrozenTag::None)); }
  void boolean(bool b) {
    w_.byte(std::uint8_t(FrozenTag::Bool));
    w_.boolean(b);
  }
  void integer(std::int64_t v) {
    w_.byte(std::uint8_t(FrozenTag::Int));
    w_.zigzag(v);
  }
  void f64(double d) {
    w_.byte(std::uint8_t(FrozenTag::Float));
    w_.f64(d);
  }
  void text(std::string_view s) {
    w_.byte(std::uint8_t(FrozenTag::String));
    w_.text(s);
  }
  void bytes(const std::uint8_t* p, std::size_t n) {
    w_.byte(std::uint8_t(FrozenTag::Bytes));
    w_.bytes(p, n);
  }
  Mark begin(FrozenTag tag, std::size_t count) {
    w_.byte(std::uint8_t(tag));
    std::size_t at = w_.buffer().size();
    w_.varint(count);
    return {at, w_.buffer().size() - at, count};
  }
  void end(const Mark& m, std::size_t count) {
    if (count == m.count) return;
    std::vector<std::uint8_t> fixed;
    compact::Writer(fixed).varint(count);
    auto& buf = w_.buffer();
    buf.erase(buf.begin() + std::ptrdiff_t(m.at), buf.begin() + std::ptrdiff_t(m.at + m.len));
    buf.insert(buf.begin() + std::ptrdiff_t(m.at), fixed.begin(), fixed.end());
  }

 private:
  compact::Writer w_;
};

// To a `FrozenValue` tree: values are stacked and gathered into their
// container at its end.
class TreeSink {
 public:
  struct Mark {
    FrozenTag tag;
    std::size_t base;
  };
  void none() { stack_.push_back(FrozenValue{FrozenNone{}}); }
  void boolean(bool b) { stack_.push_back(FrozenValue{b}); }
  void integer(std::int64_t v) { stack_.push_back(FrozenValue{v}); }
  void f64(double d) { stack_.push_back(FrozenValue{d}); }
  void text(std::string_view s) { stack_.push_back(FrozenValue{std::string(s)}); }
  void bytes(const std::uint8_t* p, std::size_t n) { stack_.push_back(FrozenValue{FrozenBytes{{p, p + n}}}); }
  Mark begin(FrozenTag tag, std::size_t) { return {tag, stack_.size()}; }
  void end(const Mark& m, std::size_t) {
    auto first = stack_.begin() + std::ptrdiff_t(m.base);
    std::vector<FrozenValue> items(std::make_move_iterator(first), std::make_move_iterator(stack_.end()));
    stack_.erase(first, stack_.end());
    switch (m.tag) {
      case FrozenTag::List: stack_.push_back(FrozenValue{FrozenList{std::move(items)}}); break;
      case FrozenTag::Tuple: stack_.push_back(FrozenValue{FrozenTuple{std::move(items)}}); break;
      case FrozenTag::Set: stack_.push_back(FrozenValue{FrozenSet{std::move(items)}}); break;
      default: {
        FrozenDict d;
        d.entries.reserve(items.size() / 2);
        for (std::size_t i = 0; i + 1 < items.size(); i += 2)
          d.entries.push_back({std::move(items[i]), std::move(items[i + 1])});
        stack_.push_back(FrozenValue{std::move(d)});
      }
    }
  }
  FrozenValue take() { return std::move(stack_.back()); }

 private:
  std::vector<FrozenValue> stack_;
};

void serialization_error(compact::EncodeError e) {
  PyErr_SetString(PyExc_RuntimeError, fmt::format("serialization error: {}", compact::error_text(e)).c_str());
}

// Builds Python objects from bytes that skip_frozen has checked, so no
// decoding error can come up here; only Python's own (unhashable keys,
// recursion, memory).
class Thawer {
 public:
  explicit Thawer(compact::Reader& in) : in_(in) {}

  PyObject* read() {
    Nesting guard(" while thawing a value");
    if (!guard.ok()) return nullptr;
    auto tag = static_cast<FrozenTag>(*in_.variant());
    switch (tag) {
      case FrozenTag::Int: return PyLong_FromLongLong(*in_.zigzag());
      case FrozenTag::Float: return PyFloat_FromDouble(*in_.f64());
      case FrozenTag::String: {
        std::size_t n = *in_.length();
        const char* p = reinterpret_cast<const char*>(in_.position());
        in_.skip(n);
        return PyUnicode_DecodeUTF8(p, Py_ssize_t(n), nullptr);
      }
      case FrozenTag::Bool: return PyBool_FromLong(*in_.boolean());
      case FrozenTag::None: return py::none();
      case FrozenTag::Bytes: {
        std::size_t n = *in_.length();
        const char* p = reinterpret_cast<const char*>(in_.position());
        in_.skip(n);
        return PyBytes_FromStringAndSize(p, Py_ssize_t(n));
      }
      case FrozenTag::List: {
        std::uint64_t n = *in_.count();
        Owned out = Owned::steal(PyList_New(0));
        if (!out) return nullptr;
        for (std::uint64_t i = 0; i < n; ++i) {
          Owned item = Owned::steal(read());
          if (!item || PyList_Append(out.get(), item.get()) < 0) return nullptr;
        }
        return out.release();
      }
      case FrozenTag::Tuple: {
        // The count is backed by checked input, so the tuple is at most as
        // long as the input.
        std::uint64_t n = *in_.count();
        Owned out = Owned::steal(PyTuple_New(Py_ssize_t(n)));
        if (!out) return nullptr;
        for (std::uint64_t i = 0; i < n; ++i) {
          PyObject* item = read();
          if (!item) return nullptr;
          PyTuple_SET_ITEM(out.get(), Py_ssize_t(i), item);
        }
        return out.release();
      }
      case FrozenTag::Dict: {
        std::uint64_t n = *in_.count();
        Owned out = Owned::steal(PyDict_New());
        if (!out) return nullptr;
        for (std::uint64_t i = 0; i < n; ++i) {
          Owned k = Owned::steal(read());
          if (!k) return nullptr;
          Owned v = Owned::steal(read());
          if (!v || PyDict_SetItem(out.get(), k.get(), v.get()) < 0) return nullptr;
        }
        return out.release();
      }
      case FrozenTag::Set: {
        std::uint64_t n = *in_.count();
        Owned out = Owned::steal(PySet_New(nullptr));
        if (!out) return nullptr;
        for (std::uint64_t i = 0; i < n; ++i) {
          Owned item = Owned::steal(read());
          if (!item || PySet_Add(out.get(), item.get()) < 0) return nullptr;
        }
        return out.release();
      }
    }
    return nullptr;
  }

 private:
  compact::Reader& in_;
};

PyObject* thaw_items(const std::vector<FrozenValue>& items, PyObject* out,
                     int (*add)(PyObject*, Py_ssize_t, PyObject*)) {
  Owned holder = Owned::steal(out);
  if (!holder) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = frozen_to_python(items[i]);
    if (!item || add(out, Py_ssize_t(i), item) < 0) return nullptr;
  }
  return holder.release();
}

struct ToPython {
  PyObject* operator()(int64_t i) const { return PyLong_FromLongLong(i); }
  PyObject* operator()(double d) const { return PyFloat_FromDouble(d); }
  PyObject* operator()(const std::string& s) const { return PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), nullptr); }
  PyObject* operator()(bool b) const { return PyBool_FromLong(b); }
  PyObject* operator()(const FrozenNone&) const { return py::none(); }
  PyObject* operator()(const FrozenList& l) const {
    return thaw_items(l.items, PyList_New(Py_ssize_t(l.items.size())), [](PyObject* o, Py_ssize_t i, PyObject* v) {
      PyList_SET_ITEM(o, i, v);
      return 0;
    });
  }
  PyObject* operator()(const FrozenTuple& t) const {
    return thaw_items(t.items, PyTuple_New(Py_ssize_t(t.items.size())), [](PyObject* o, Py_ssize_t i, PyObject* v) {
      PyTuple_SET_ITEM(o, i, v);
      return 0;
    });
  }
  PyObject* operator()(const FrozenSet& s) const {
    return thaw_items(s.items, PySet_New(nullptr), [](PyObject* o, Py_ssize_t, PyObject* v) {
      int r = PySet_Add(o, v);
      Py_DECREF(v);
      return r;
    });
  }
  PyObject* operator()(const FrozenDict& d) const {
    Owned out = Owned::steal(PyDict_New());
    if (!out) return nullptr;
    for (const auto& [k, v] : d.entries) {
      Owned key = Owned::steal(frozen_to_python(k));
      if (!key) return nullptr;
      Owned value = Owned::steal(frozen_to_python(v));
      if (!value || PyDict_SetItem(out.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return out.release();
  }
  PyObject* operator()(const FrozenBytes& b) const {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data.data()), Py_ssize_t(b.data.size()));
  }
};

constexpr std::string_view freeze_params[] = {"obj"};
constexpr py::Sig freeze_sig{"freeze", freeze_params, 1};
PyObject* freeze_fn(PyObject*, const py::Args& a) {
  std::vector<std::uint8_t> out;
  if (!freeze_to_bytes(a[0], out)) return nullptr;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()), Py_ssize_t(out.size()));
}

constexpr std::string_view thaw_params[] = {"data"};
constexpr py::Sig thaw_sig{"thaw", thaw_params, 1};
PyObject* thaw_fn(PyObject*, const py::Args& a) {
  if (!PyBytes_Check(a[0])) {
    (void)py::noted(py::Result<int>(py::detail::downcast_error(a[0], "PyBytes")), "data");
    return nullptr;
  }
  // The bytes object is immutable and held by the caller for the call.
  return thaw_from_bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(a[0])),
                         std::size_t(PyBytes_GET_SIZE(a[0])));
}

}  // namespace

std::expected<FrozenValue, PyError> python_to_frozen(PyObject* object) {
  TreeSink sink;
  if (!Freezer<TreeSink>(sink).walk(object)) return std::unexpected(PyError::fetch());
  return sink.take();
}

PyObject* frozen_to_python(const FrozenValue& frozen) {
  Nesting guard(" while thawing a value");
  if (!guard.ok()) return nullptr;
  return std::visit(ToPython{}, frozen.v);
}

bool freeze_to_bytes(PyObject* object, std::vector<std::uint8_t>& out) {
  ByteSink sink(out);
  return Freezer<ByteSink>(sink).walk(object);
}

PyObject* thaw_from_bytes(const std::uint8_t* data, std::size_t size) {
  compact::Reader check(data, size);
  if (auto ok = skip_frozen(check); !ok) {
    serialization_error(ok.error());
    return nullptr;
  }
  compact::Reader in(data, size);
  return Thawer(in).read();
}

PyMethodDef* freeze_function_defs() {
  static PyMethodDef defs[] = {
      py::def_function<freeze_sig, &freeze_fn>(
          "freeze", "freeze(obj)\n--\n\nSerialise a value to bytes in the compact binary encoding.\n\n"
                    "The language offers the same as the builtin freeze(value) -> bytes."),
      py::def_function<thaw_sig, &thaw_fn>(
          "thaw", "thaw(data)\n--\n\nTurn bytes made by freeze back into a value.\n\n"
                  "The language offers the same as the builtin thaw(bytes) -> value."),
      {}};
  return defs;
}

}  // namespace ombrel
