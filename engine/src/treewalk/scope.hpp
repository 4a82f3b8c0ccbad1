// `Scope`: the locals of the tree-walking executor. One insertion-ordered map
// holds the visible binding of every name; a stack of frames records which
// names each frame introduced and which outer values it hid, so a lookup is
// one probe at any depth and a pop puts hidden values back.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tsl/ordered_map.h>
#include <tsl/ordered_set.h>
#include <utility>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "engine/src/binding/class.hpp"

namespace ombrel {

// Names are short and hashed on every binding and lookup: XXH3's short-input
// path is several times faster than the standard library's byte hash.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return XXH3_64bits(s.data(), s.size()); }
};
struct NameEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
// Vector-backed: a frame is pushed per call and per block, and an empty
// vector costs no allocation where the default deque does.
using NameSet = tsl::ordered_set<std::string, NameHash, NameEq, std::allocator<std::string>, std::vector<std::string>>;
using SymbolMap = tsl::ordered_map<std::string, py::Owned, NameHash, NameEq,
                                   std::allocator<std::pair<std::string, py::Owned>>,
                                   std::vector<std::pair<std::string, py::Owned>>>;

struct ScopeFrame {
  NameSet names;                                          // names the frame introduced
  std::vector<std::pair<std::string, py::Owned>> shadow;  // hidden bindings; empty Owned: none before
  NameSet modified;                                       // assigned while this frame was on top
  NameSet params;                                         // declared as parameters
  bool capture = false;                                   // pushed with captures: stops assignment searches
  std::uint64_t token = 1;
};

// Where an assignment found a name: the defining frame, or the capture frame
// that stopped the search.
struct BindingFrame {
  std::size_t index = 0;
  bool stopped_at_capture = false;
};

class ScopeRecord {
 public:
  ScopeRecord() { frames_.push_back(std::make_unique<ScopeFrame>()); }

  // A scope whose base frame declares a dict's pairs in order; TypeError for
  // a key that is not a str. `symbols` may be nullptr or None.
  static py::Result<ScopeRecord> from_symbols(PyObject* symbols);

  std::size_t depth() const { return frames_.size(); }
  std::uint64_t current_frame_token() const { return frames_.back()->token; }
  const ScopeFrame& current_frame() const { return *frames_.back(); }

  // Borrowed value of a name, or nullptr when it has no binding.
  PyObject* get(std::string_view name) const {
    auto it = symbols_.find(name);
    return it == symbols_.end() ? nullptr : it->second.get();
  }
  // As above, with the name's NameHash already known.
  PyObject* get(std::string_view name, std::size_t hash) const {
    auto it = symbols_.find(name, hash);
    return it == symbols_.end() ? nullptr : it->second.get();
  }
  bool contains(std::string_view name) const { return symbols_.find(name) != symbols_.end(); }
  // New reference, or NameError "name '{}' is not defined".
  py::Result<PyObject*> resolve(std::string_view name) const;

  void push_frame();
  void pop_frame();
  // Declares in the current frame.
  void set(std::string_view name, PyObject* value);
  // Assigns where the name lives (see find_binding_frame).
  void assign(std::string_view name, PyObject* value);
  void set_param(std::string_view name, PyObject* value);
  bool set_existing(std::string_view name, PyObject* value);
  // Drops the binding of a name a loop bound first, which does not outlive
  // the loop; the value is handed back for release after the guard.
  py::Owned unbind(std::string_view name) { return erase(name); }
  BindingFrame find_binding_frame(std::string_view name) const;
  // Whether the visible binding of `name` is the module frame's.
  bool module_binding(std::string_view name) const;

  py::Result<void> push_frame_with_captures(PyObject* captured);
  py::Result<void> sync_to_captures(PyObject* captured) const;
  py::Result<void> update(PyObject* other);
  py::Result<PyObject*> snapshot() const;
  // What a function made here captures: the names bound by the frames above
  // the module's (function locals, block and loop names). Module-level names
  // are read when the function runs, never captured.
  py::Result<PyObject*> capture_snapshot() const;

  py::Result<PyObject*> getstate() const;
  py::Result<void> setstate(PyObject* state);

  const SymbolMap& symbols() const { return symbols_; }

 private:
  // Inserts or replaces; the old value is handed back for release after the
  // map is consistent again (a finaliser may look at the scope).
  py::Owned put(std::string_view name, py::Owned value);
  py::Owned erase(std::string_view name);

  SymbolMap symbols_;
  // Frames by pointer: a push or pop moves one pointer, not four tables.
  std::vector<std::unique_ptr<ScopeFrame>> frames_;
  std::vector<std::unique_ptr<ScopeFrame>> spare_;  // popped frames, emptied, for the next pushes
  std::vector<py::Owned> release_buffer_;
  std::uint64_t token_counter_ = 1;
};

struct ScopeClass {
  static constexpr const py::ClassInfo& info = py::info(py::ClassId::Scope);
  using Record = ScopeRecord;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using ScopeType = py::Class<ScopeClass>;

// The UTF-8 text of a str argument; the argument error naming `what` otherwise.
py::Result<std::string_view> name_arg(PyObject* o, const char* what = "name");

}  // namespace ombrel
