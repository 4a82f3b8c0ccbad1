#include "engine/src/freeze/frozen_py.hpp"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>

#include "core/src/support/compact_encoding.hpp"
#include "core/src/support/stack.hpp"
#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/function_docs.hpp"
#include "vm/src/freeze/frozen_codec.hpp"

namespace ombrel {

using py::Owned;

namespace {

ProgramObjectFreezing program_objects;

// Python objects are walked by native recursion. Nesting deeper than the
// encoding allows, or deeper than the thread's stack holds (a sanitizer's
// frames are several times larger, a helper thread's stack smaller), ends
// with RecursionError instead of running off the stack.
constexpr int FROZEN_PY_MAX_DEPTH = FROZEN_MAX_DEPTH;
constexpr std::size_t FROZEN_STACK_RESERVE = 64 * 1024;

bool too_deep(int depth, const char* message) {
  if (depth < FROZEN_PY_MAX_DEPTH && !stack_nearly_exhausted(FROZEN_STACK_RESERVE)) [[likely]]
    return false;
  PyErr_SetString(PyExc_RecursionError, message);
  return true;
}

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

// A strong reference held for a scope by the thread that holds the
// interpreter lock: no check of the thread on release.
struct Held {
  PyObject* o;
  explicit Held(PyObject* p) : o(Py_NewRef(p)) {}
  Held(const Held&) = delete;
  ~Held() { Py_DECREF(o); }
};

// The walk over Python objects, shared by both roads. A sink takes scalars
// and container brackets; `Sink::fix_count` corrects a list that shrank
// while it was walked.
template <class Sink>
class Freezer {
 public:
  explicit Freezer(Sink& sink) : sink_(sink) {}

  bool walk(PyObject* o) {
    if (o == Py_None) return sink_.none(), true;
    if (Py_IS_TYPE(o, &PyBool_Type)) return sink_.boolean(o == Py_True), true;
    if (PyLong_Check(o)) return integer(o);
    // The checks by type flag first: the float and set checks may walk a
    // type's bases.
    if (PyUnicode_Check(o)) return text(o);
    if (PyBytes_Check(o)) {
      sink_.bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)), std::size_t(PyBytes_GET_SIZE(o)));
      return true;
    }
    if (PyFloat_CheckExact(o)) return sink_.f64(PyFloat_AS_DOUBLE(o)), true;
    if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o)) return container(o);
    if (PyFloat_Check(o)) return sink_.f64(PyFloat_AS_DOUBLE(o)), true;
    if (PyAnySet_Check(o)) return container(o);
    if (program_objects.freeze) return program_object(o);
    PyErr_Format(PyExc_TypeError, "cannot freeze type '%s'", py::type_name(o).c_str());
    return false;
  }

 private:
  // The walk recurses through walk, container and one of list, dict, tuple
  // or set: these stay out of line so that each level takes little stack.
  [[gnu::noinline]] bool container(PyObject* o) {
    if (too_deep(depth_, "maximum recursion depth exceeded while freezing a value")) return false;
    Nesting guard(" while freezing a value");
    if (!guard.ok()) return false;
    ++depth_;
    bool ok = PyList_Check(o) ? list(o) : PyDict_Check(o) ? dict(o) : PyTuple_Check(o) ? tuple(o) : set(o);
    --depth_;
    return ok;
  }

  // Its fields are frozen by python_to_frozen, which starts a walk of its
  // own: the interpreter's recursion guard bounds a struct that holds itself.
  [[gnu::noinline]] bool program_object(PyObject* o) {
    Nesting guard(" while freezing a value");
    if (!guard.ok()) return false;
    auto frozen = program_objects.freeze(o);
    if (!frozen) {
      PyErr_Format(PyExc_TypeError, "cannot freeze type '%s'", py::type_name(o).c_str());
      return false;
    }
    if (!*frozen) {
      std::move(frozen->error()).restore();
      return false;
    }
    sink_.value(std::move(**frozen));
    return true;
  }

  [[gnu::noinline]] bool integer(PyObject* o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow) {
      PyErr_SetString(PyExc_OverflowError, "integer too large to freeze (max i64)");
      return false;
    }
    if (v == -1 && PyErr_Occurred()) return false;
    return sink_.integer(v), true;
  }

  [[gnu::noinline]] bool tuple(PyObject* o) {
    Py_ssize_t n = PyTuple_GET_SIZE(o);
    auto mark = sink_.begin(FrozenTag::Tuple, std::size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!walk(PyTuple_GET_ITEM(o, i))) return false;
    sink_.end(mark, std::size_t(n));
    return true;
  }

  [[gnu::noinline]] bool text(PyObject* o) {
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
  [[gnu::noinline]] bool list(PyObject* o) {
    Py_ssize_t first = PyList_GET_SIZE(o);
    auto mark = sink_.begin(FrozenTag::List, std::size_t(first));
    Py_ssize_t i = 0;
    for (; i < first && i < PyList_GET_SIZE(o); ++i) {
      Held item(PyList_GET_ITEM(o, i));
      if (!walk(item.o)) return false;
    }
    sink_.end(mark, std::size_t(i));
    return true;
  }

  [[gnu::noinline]] bool dict(PyObject* o) {
    Py_ssize_t n = PyDict_GET_SIZE(o);
    auto mark = sink_.begin(FrozenTag::Dict, std::size_t(n));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(o, &pos, &k, &v)) {
      Held key(k), value(v);
      if (!walk(key.o) || !walk(value.o)) return false;
      if (PyDict_GET_SIZE(o) != n) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        return false;
      }
    }
    sink_.end(mark, std::size_t(n));
    return true;
  }

  [[gnu::noinline]] bool set(PyObject* o) {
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
  int depth_ = 0;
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
  void value(FrozenValue&& v) { write_frozen(v, w_.buffer()); }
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
  void none() { stack_.emplace_back(FrozenNone{}); }
  void boolean(bool b) { stack_.emplace_back(b); }
  void integer(std::int64_t v) { stack_.emplace_back(v); }
  void f64(double d) { stack_.emplace_back(d); }
  void text(std::string_view s) { stack_.emplace_back(std::string(s)); }
  void bytes(const std::uint8_t* p, std::size_t n) { stack_.emplace_back(FrozenBytes{{p, p + n}}); }
  void value(FrozenValue&& v) { stack_.push_back(std::move(v)); }
  Mark begin(FrozenTag tag, std::size_t) { return {tag, stack_.size()}; }
  void end(const Mark& m, std::size_t) {
    auto first = stack_.begin() + std::ptrdiff_t(m.base);
    std::vector<FrozenValue> items(std::make_move_iterator(first), std::make_move_iterator(stack_.end()));
    stack_.erase(first, stack_.end());
    switch (m.tag) {
      case FrozenTag::List: stack_.emplace_back(FrozenList{std::move(items)}); break;
      case FrozenTag::Tuple: stack_.emplace_back(FrozenTuple{std::move(items)}); break;
      case FrozenTag::Set: stack_.emplace_back(FrozenSet{std::move(items)}); break;
      default: {
        FrozenDict d;
        d.entries.reserve(items.size() / 2);
        for (std::size_t i = 0; i + 1 < items.size(); i += 2)
          d.entries.push_back({std::move(items[i]), std::move(items[i + 1])});
        stack_.emplace_back(std::move(d));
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

// Builds Python objects while it decodes, in one pass over the input. A
// decoding failure, or a count the rest of the input cannot hold, stops it
// with no Python error set: the caller drops what was built and names the
// failure by checking the input alone.
class Thawer {
 public:
  explicit Thawer(compact::Reader& in) : in_(in), budget_(in.remaining()) {}

  // As in the walk that freezes, each level takes read and one container
  // reader, both small.
  PyObject* read(int depth = 0) {
    auto tag = in_.variant();
    if (!tag) return nullptr;
    switch (static_cast<FrozenTag>(*tag)) {
      case FrozenTag::List: return container(depth, &Thawer::items_of<true>);
      case FrozenTag::Tuple: return container(depth, &Thawer::items_of<false>);
      case FrozenTag::Dict: return container(depth, &Thawer::dict_of);
      case FrozenTag::Set: return container(depth, &Thawer::set_of);
      case FrozenTag::Enum:
      case FrozenTag::Struct: return program_object(static_cast<FrozenTag>(*tag));
      default: return scalar(static_cast<FrozenTag>(*tag));
    }
  }

 private:
  // Read as a value tree (the tag is read already) and made by the object
  // model; without it installed, such bytes do not decode.
  [[gnu::noinline]] PyObject* program_object(FrozenTag tag) {
    if (!program_objects.thaw) return nullptr;
    auto name = in_.text();
    if (!name) return nullptr;
    if (tag == FrozenTag::Enum) return program_objects.thaw(FrozenValue{FrozenEnum{std::move(*name)}});
    auto n = in_.count();
    if (!n) return nullptr;
    FrozenStruct st{std::move(*name), {}};
    for (std::uint64_t i = 0; i < *n; ++i) {
      auto item = read_frozen(in_);
      if (!item) return nullptr;
      st.items.push_back(std::move(*item));
    }
    return program_objects.thaw(FrozenValue{std::move(st)});
  }

  [[gnu::noinline]] PyObject* container(int depth, PyObject* (Thawer::*reader)(std::uint64_t, int)) {
    auto n = in_.count();
    if (!n) return nullptr;
    if (too_deep(depth, "maximum recursion depth exceeded while thawing a value")) return nullptr;
    if (Py_EnterRecursiveCall(" while thawing a value") != 0) return nullptr;
    PyObject* out = (this->*reader)(*n, depth + 1);
    Py_LeaveRecursiveCall();
    return out;
  }

  [[gnu::noinline]] PyObject* scalar(FrozenTag tag) {
    switch (tag) {
      case FrozenTag::Int: {
        auto v = in_.zigzag();
        return v ? PyLong_FromLongLong(*v) : nullptr;
      }
      case FrozenTag::Float: {
        auto v = in_.f64();
        return v ? PyFloat_FromDouble(*v) : nullptr;
      }
      case FrozenTag::String: {
        auto p = span();
        if (!p) return nullptr;
        // Python's strict decoder refuses what the reader's check refuses.
        PyObject* s = PyUnicode_DecodeUTF8(p->data(), Py_ssize_t(p->size()), nullptr);
        if (!s && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) PyErr_Clear();
        return s;
      }
      case FrozenTag::Bool: {
        auto v = in_.boolean();
        return v ? PyBool_FromLong(*v) : nullptr;
      }
      case FrozenTag::None: return py::none();
      case FrozenTag::Bytes: {
        auto p = span();
        return p ? PyBytes_FromStringAndSize(p->data(), Py_ssize_t(p->size())) : nullptr;
      }
      default: return nullptr;
    }
  }

  PyObject* dict_of(std::uint64_t n, int depth) {
    Owned out = Owned::steal(PyDict_New());
    if (!out) return nullptr;
    for (std::uint64_t i = 0; i < n; ++i) {
      PyObject* k = key(depth);
      if (!k) return nullptr;
      PyObject* v = read(depth);
      int added = v ? PyDict_SetItem(out.get(), k, v) : -1;
      Py_DECREF(k);
      Py_XDECREF(v);
      if (added < 0) return nullptr;
    }
    return out.release();
  }

  PyObject* set_of(std::uint64_t n, int depth) {
    Owned out = Owned::steal(PySet_New(nullptr));
    if (!out) return nullptr;
    for (std::uint64_t i = 0; i < n; ++i) {
      Owned item = Owned::steal(read(depth));
      if (!item || PySet_Add(out.get(), item.get()) < 0) return nullptr;
    }
    return out.release();
  }

  template <bool List>
  PyObject* items_of(std::uint64_t n, int depth) {
    return items(n, depth, List);
  }

  std::optional<std::string_view> span() {
    auto n = in_.length();
    if (!n) return std::nullopt;
    std::string_view p(reinterpret_cast<const char*>(in_.position()), *n);
    in_.skip(*n);
    return p;
  }
  // The items of a list or tuple. Every item takes at least one byte, so
  // the input's size bounds the slots all containers together may allocate
  // before their items arrive; past that budget (only bytes that will not
  // decode get there) a list grows as items come and a tuple is made from
  // it at the end.
  PyObject* items(std::uint64_t n, int depth, bool list) {
    if (n <= budget_) {
      budget_ -= std::size_t(n);
      Owned out = Owned::steal(list ? PyList_New(Py_ssize_t(n)) : PyTuple_New(Py_ssize_t(n)));
      if (!out) return nullptr;
      for (std::uint64_t i = 0; i < n; ++i) {
        PyObject* item = read(depth);
        if (!item) return nullptr;
        if (list) PyList_SET_ITEM(out.get(), Py_ssize_t(i), item);
        else PyTuple_SET_ITEM(out.get(), Py_ssize_t(i), item);
      }
      return out.release();
    }
    Owned out = Owned::steal(PyList_New(0));
    if (!out) return nullptr;
    for (std::uint64_t i = 0; i < n; ++i) {
      PyObject* item = read(depth);
      if (!item) return nullptr;
      int added = PyList_Append(out.get(), item);
      Py_DECREF(item);
      if (added < 0) return nullptr;
    }
    return list ? out.release() : PyList_AsTuple(out.get());
  }

  // A dict key. Records repeat their keys, so a short text key already
  // made in this thaw is shared: one str (with its hash kept) instead of a
  // new one per record.
  PyObject* key(int depth) {
    compact::Reader at = in_;
    auto tag = at.variant();
    if (!tag || static_cast<FrozenTag>(*tag) != FrozenTag::String) return read(depth);
    auto n = at.length();
    if (!n || *n > MAX_SHARED_KEY) return read(depth);
    std::string_view text(reinterpret_cast<const char*>(at.position()), *n);
    if (auto it = keys_.find(text); it != keys_.end()) {
      at.skip(*n);
      in_ = at;
      return Py_NewRef(it->second.get());
    }
    PyObject* s = read(depth);
    if (s && keys_.size() < MAX_SHARED_KEYS) keys_.emplace(text, Owned::borrow(s));
    return s;
  }
  static constexpr std::size_t MAX_SHARED_KEY = 64, MAX_SHARED_KEYS = 4096;

  compact::Reader& in_;
  std::size_t budget_;
  // Views into the input, which outlives the thaw.
  std::unordered_map<std::string_view, Owned> keys_;
};

PyObject* to_python(const FrozenValue& frozen, int depth);

PyObject* thaw_items(const std::vector<FrozenValue>& items, PyObject* out, int depth,
                     int (*add)(PyObject*, Py_ssize_t, PyObject*)) {
  Owned holder = Owned::steal(out);
  if (!holder) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = to_python(items[i], depth);
    if (!item || add(out, Py_ssize_t(i), item) < 0) return nullptr;
  }
  return holder.release();
}

struct ToPython {
  int depth;  // of the items of a container visited
  PyObject* operator()(int64_t i) const { return PyLong_FromLongLong(i); }
  PyObject* operator()(double d) const { return PyFloat_FromDouble(d); }
  PyObject* operator()(const std::string& s) const { return PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), nullptr); }
  PyObject* operator()(bool b) const { return PyBool_FromLong(b); }
  PyObject* operator()(const FrozenNone&) const { return py::none(); }
  PyObject* operator()(const FrozenList& l) const {
    return thaw_items(l.items, PyList_New(Py_ssize_t(l.items.size())), depth, [](PyObject* o, Py_ssize_t i, PyObject* v) {
      PyList_SET_ITEM(o, i, v);
      return 0;
    });
  }
  PyObject* operator()(const FrozenTuple& t) const {
    return thaw_items(t.items, PyTuple_New(Py_ssize_t(t.items.size())), depth, [](PyObject* o, Py_ssize_t i, PyObject* v) {
      PyTuple_SET_ITEM(o, i, v);
      return 0;
    });
  }
  PyObject* operator()(const FrozenSet& s) const {
    return thaw_items(s.items, PySet_New(nullptr), depth, [](PyObject* o, Py_ssize_t, PyObject* v) {
      int r = PySet_Add(o, v);
      Py_DECREF(v);
      return r;
    });
  }
  PyObject* operator()(const FrozenDict& d) const {
    Owned out = Owned::steal(PyDict_New());
    if (!out) return nullptr;
    for (const auto& [k, v] : d.entries) {
      Owned key = Owned::steal(to_python(k, depth));
      if (!key) return nullptr;
      Owned value = Owned::steal(to_python(v, depth));
      if (!value || PyDict_SetItem(out.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return out.release();
  }
  PyObject* operator()(const FrozenBytes& b) const {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data.data()), Py_ssize_t(b.data.size()));
  }
  PyObject* operator()(const FrozenEnum& e) const { return program_object(FrozenValue{e}); }
  PyObject* operator()(const FrozenStruct& st) const { return program_object(FrozenValue{st}); }
  static PyObject* program_object(const FrozenValue& v) {
    if (program_objects.thaw) return program_objects.thaw(v);
    return PyErr_Format(PyExc_TypeError, "cannot thaw %s", v.debug().c_str());
  }
};

PyObject* to_python(const FrozenValue& frozen, int depth) {
  const auto& v = frozen.v;
  bool nested = std::holds_alternative<FrozenList>(v) || std::holds_alternative<FrozenTuple>(v) ||
                std::holds_alternative<FrozenSet>(v) || std::holds_alternative<FrozenDict>(v);
  if (!nested) return std::visit(ToPython{depth}, v);
  if (too_deep(depth, "maximum recursion depth exceeded while thawing a value")) return nullptr;
  Nesting guard(" while thawing a value");
  if (!guard.ok()) return nullptr;
  return std::visit(ToPython{depth + 1}, v);
}

constexpr std::size_t KEPT_BUFFER_LIMIT = std::size_t(4) << 20;
PyObject* freeze_fn(PyObject*, const py::Args& a) {
  // One buffer per thread keeps its capacity from call to call, so a
  // freeze does not regrow it from nothing. A freeze started by Python code
  // that a freeze runs (str() of a str subclass) takes a buffer of its own.
  thread_local std::vector<std::uint8_t> kept;
  thread_local bool busy = false;
  std::vector<std::uint8_t> own;
  bool shared = !busy;
  std::vector<std::uint8_t>& out = shared ? kept : own;
  out.clear();
  busy = busy || shared;
  bool ok = freeze_to_bytes(a[0], out);
  if (shared) busy = false;
  PyObject* r = ok ? PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()), Py_ssize_t(out.size()))
                   : nullptr;
  if (shared && out.capacity() > KEPT_BUFFER_LIMIT) std::vector<std::uint8_t>().swap(out);
  return r;
}

PyObject* thaw_fn(PyObject*, const py::Args& a) {
  auto data = a.as<py::BytesArg>(0);
  if (!data) return nullptr;
  // The bytes object is immutable and held by the caller for the call.
  return thaw_from_bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(*data)),
                         std::size_t(PyBytes_GET_SIZE(*data)));
}

}  // namespace

std::expected<FrozenValue, PyError> python_to_frozen(PyObject* object) {
  TreeSink sink;
  if (!Freezer<TreeSink>(sink).walk(object)) return std::unexpected(PyError::fetch());
  return sink.take();
}

PyObject* frozen_to_python(const FrozenValue& frozen) { return to_python(frozen, 0); }

void install_program_object_freezing(ProgramObjectFreezing hooks) { program_objects = hooks; }

bool freeze_to_bytes(PyObject* object, std::vector<std::uint8_t>& out) {
  ByteSink sink(out);
  return Freezer<ByteSink>(sink).walk(object);
}

PyObject* thaw_from_bytes(const std::uint8_t* data, std::size_t size) {
  compact::Reader in(data, size);
  if (PyObject* out = Thawer(in).read()) return out;
  // Rare: the input alone decides. A decoding failure anywhere wins over a
  // Python error (an unhashable key, the recursion limit) met on the way.
  compact::Reader check(data, size);
  if (auto ok = skip_frozen(check); !ok) {
    PyErr_Clear();
    serialization_error(ok.error());
  } else if (!PyErr_Occurred()) {
    serialization_error(compact::EncodeError::Malformed);
  }
  return nullptr;
}

PyMethodDef* freeze_function_defs() {
  static PyMethodDef defs[] = {
      py::function<docs::freeze, &freeze_fn>(), py::function<docs::thaw, &thaw_fn>(), {}};
  return defs;
}

}  // namespace ombrel
