// `Scope`: the locals of the tree-walking executor. One insertion-ordered map
// holds the visible binding of every name; a stack of frames records which
// names each frame introduced and which outer values it hid, so a lookup is
// one probe at any depth and a pop puts hidden values back.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstring>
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

#ifndef XXH_INLINE_ALL
#define XXH_INLINE_ALL
#endif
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

// Names are short, and most compared names differ in length: a short pair
// is compared here, without a library call.
inline bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return std::char_traits<char>::compare(a.data(), b.data(), a.size()) == 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The names of one frame, in the order they were added. A call's frame holds
// a few short names: they sit in the frame itself and are compared in turn,
// which costs less than hashing them, and a recycled frame binds its names
// without allocating or freeing anything; a frame that outgrows that (or
// takes a long name) moves them into a hash set. Either way iteration gives
// the insertion order.
class FrameNames {
 public:
  static constexpr std::size_t LINEAR = 8;
  static constexpr std::size_t SHORT = 23;

  bool contains(std::string_view name) const {
    if (!hashed_) return linear_find(name) != NOT_FOUND;
    return big_.find(name) != big_.end();
  }
  bool contains(std::string_view name, std::size_t hash) const {
    if (!hashed_) return linear_find(name) != NOT_FOUND;
    return big_.find(name, hash) != big_.end();
  }
  // The position of a name among the frame's names, or NOT_FOUND.
  std::size_t index(std::string_view name) const {
    if (!hashed_) return linear_find(name);
    auto it = big_.find(name);
    return it == big_.end() ? NOT_FOUND : static_cast<std::size_t>(it - big_.begin());
  }
  static constexpr std::size_t NOT_FOUND = static_cast<std::size_t>(-1);
  // Adds a name; false when it was there already.
  bool insert(std::string_view name) {
    if (hashed_) return big_.insert(std::string(name)).second;
    Short key;
    if (key.set(name)) {
      if (linear_find(key) != NOT_FOUND) return false;
      if (count_ < LINEAR) {
        small_[count_++] = key;
        return true;
      }
    }
    return spill(name);
  }
  // Adds a name the caller knows is not there yet.
  void insert_new(std::string_view name) {
    Short key;
    if (!hashed_ && count_ < LINEAR && key.set(name)) small_[count_++] = key;
    else insert(name);
  }
  std::size_t size() const { return hashed_ ? big_.size() : count_; }

 private:
  // Moves the names into the hash set and adds `name` there.
  bool spill(std::string_view name) {
    for (std::size_t i = 0; i < count_; ++i) big_.insert(std::string(small_[i].view()));
    count_ = 0;
    hashed_ = true;
    return big_.insert(std::string(name)).second;
  }

 public:
  bool empty() const { return size() == 0; }
  // A view that stays valid until the next insert or clear.
  std::string_view operator[](std::size_t i) const {
    return hashed_ ? std::string_view(big_.values_container()[i]) : small_[i].view();
  }
  std::string_view back() const { return (*this)[size() - 1]; }
  void clear() {
    count_ = 0;
    if (hashed_) {
      big_.clear();
      hashed_ = false;
    }
  }
  // Whether the storage is small enough to keep for a later frame.
  bool reusable() const { return !hashed_ || big_.bucket_count() <= 64; }

  class iterator {
   public:
    iterator(const FrameNames* f, std::size_t i) : f_(f), i_(i) {}
    std::string_view operator*() const { return (*f_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }

   private:
    const FrameNames* f_;
    std::size_t i_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  // A short name as three words: its length in the first byte, then its
  // text padded with zeros, so two names compare as three word pairs.
  struct Short {
    std::uint64_t w[3];
    // False (and nothing to compare) for a name too long to hold.
    bool set(std::string_view name) {
      if (name.size() > SHORT) return false;
      w[0] = w[1] = w[2] = 0;
      auto* b = reinterpret_cast<unsigned char*>(w);
      b[0] = static_cast<unsigned char>(name.size());
      // Eight bytes at a time, then the rest byte by byte: a library call
      // or a vector loop costs more than a name is long.
      unsigned char* d = b + 1;
      const char* from = name.data();
      std::size_t n = name.size();
      for (; n >= 8; n -= 8, d += 8, from += 8) std::memcpy(d, from, 8);
      switch (n) {
        case 7: d[6] = static_cast<unsigned char>(from[6]); [[fallthrough]];
        case 6: d[5] = static_cast<unsigned char>(from[5]); [[fallthrough]];
        case 5: d[4] = static_cast<unsigned char>(from[4]); [[fallthrough]];
        case 4: d[3] = static_cast<unsigned char>(from[3]); [[fallthrough]];
        case 3: d[2] = static_cast<unsigned char>(from[2]); [[fallthrough]];
        case 2: d[1] = static_cast<unsigned char>(from[1]); [[fallthrough]];
        case 1: d[0] = static_cast<unsigned char>(from[0]); [[fallthrough]];
        default: break;
      }
      return true;
    }
    bool operator==(const Short& o) const { return w[0] == o.w[0] && w[1] == o.w[1] && w[2] == o.w[2]; }
    std::string_view view() const {
      const auto* b = reinterpret_cast<const char*>(w);
      return {b + 1, static_cast<unsigned char>(b[0])};
    }
  };
  std::size_t linear_find(const Short& key) const {
    for (std::size_t i = 0; i < count_; ++i)
      if (small_[i] == key) return i;
    return NOT_FOUND;
  }
  std::size_t linear_find(std::string_view name) const {
    Short key;
    return key.set(name) ? linear_find(key) : NOT_FOUND;
  }

  Short small_[LINEAR];
  std::size_t count_ = 0;
  NameSet big_;
  bool hashed_ = false;
};
using SymbolMap = tsl::ordered_map<std::string, py::Owned, NameHash, NameEq,
                                   std::allocator<std::pair<std::string, py::Owned>>,
                                   std::vector<std::pair<std::string, py::Owned>>>;

// Owned values in order, appended inline: a frame records a few per call.
class OwnedList {
 public:
  OwnedList() = default;
  OwnedList(const OwnedList&) = delete;
  OwnedList& operator=(const OwnedList&) = delete;
  void push(py::Owned v) {
    if (size_ == cap_) [[unlikely]]
      grow();
    data_[size_++] = std::move(v);
  }
  std::size_t size() const { return size_; }
  py::Owned& operator[](std::size_t i) { return data_[i]; }
  const py::Owned& operator[](std::size_t i) const { return data_[i]; }
  py::Owned* begin() { return data_.get(); }
  py::Owned* end() { return data_.get() + size_; }
  // Keeps the storage for the next frame.
  void clear() {
    for (std::size_t i = 0; i < size_; ++i) data_[i] = py::Owned();
    size_ = 0;
  }

 private:
  void grow() {
    std::size_t cap = cap_ ? cap_ * 2 : 8;
    auto bigger = std::make_unique<py::Owned[]>(cap);
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(data_[i]);
    data_ = std::move(bigger);
    cap_ = cap;
  }
  std::unique_ptr<py::Owned[]> data_;
  std::size_t size_ = 0, cap_ = 0;
};

struct ScopeFrame {
  FrameNames names;  // names the frame introduced
  // The bindings the frame hid (an empty Owned: none before). Every binding
  // keeps them parallel to `names`, entry i hid name i, and the name is not
  // stored twice; a restored state need not follow its names, and keeps
  // them with their names in `shadow` instead.
  OwnedList hidden;
  std::vector<std::pair<std::string, py::Owned>> shadow;
  FrameNames modified;  // assigned while this frame was on top
  FrameNames params;    // declared as parameters
  bool capture = false;  // pushed with captures: stops assignment searches
  // A capture frame's: the names its function binds as its own, which a
  // module variable of the same name does not take (see own_names).
  std::shared_ptr<const NameSet> own;
  bool parallel = true;  // `hidden` in use; `shadow` otherwise
  std::uint64_t token = 1;

  // Records what a name the frame just introduced (its last name) hid.
  void hide(std::string_view name, py::Owned previous) {
    if (parallel) [[likely]]
      hidden.push(std::move(previous));
    else shadow.emplace_back(std::string(name), std::move(previous));
  }
  // The shadow list in the order it was recorded, as (name, previous).
  template <class F>
  void each_hidden(F&& f) const {
    if (parallel) {
      for (std::size_t i = 0; i < hidden.size(); ++i) f(names[i], hidden[i]);
    } else {
      for (const auto& [n, previous] : shadow) f(n, previous);
    }
  }
  // From here on the hidden bindings need not follow the names.
  void unparallel() {
    if (!parallel) return;
    for (std::size_t i = 0; i < hidden.size(); ++i) shadow.emplace_back(std::string(names[i]), std::move(hidden[i]));
    hidden.clear();
    parallel = false;
  }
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
  // As get, looking first at the map's last entries (a function's
  // parameters and locals as a rule), which are compared without hashing.
  PyObject* get_local(std::string_view name) const {
    std::size_t at = index_of(name);
    return at == NOT_FOUND ? nullptr : symbols_.values_container()[at].second.get();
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
  // Whether a name bound now inside a function would reach the module's
  // variable of that name through `assign`.
  bool function_meets_module_name(std::string_view name) const {
    return find_binding_frame(name).stopped_at_capture && module_binding(name);
  }
  // A binding the language makes the function's own (a match arm's, a
  // handler's name): assigned where the name lives, except that a module
  // variable of that name stays as it is and the current frame declares
  // the name instead, as a parameter hides it.
  void bind_own(std::string_view name, PyObject* value) {
    if (function_meets_module_name(name)) set(name, value);
    else assign(name, value);
  }
  void set_param(std::string_view name, PyObject* value);
  bool set_existing(std::string_view name, PyObject* value);
  // Drops the binding of a name a loop bound first, which does not outlive
  // the loop; the value is handed back for release after the guard.
  py::Owned unbind(std::string_view name) { return erase(name); }
  BindingFrame find_binding_frame(std::string_view name) const;
  // Whether the visible binding of `name` is the module frame's.
  bool module_binding(std::string_view name) const;

  py::Result<void> push_frame_with_captures(PyObject* captured, std::shared_ptr<const NameSet> own = nullptr);
  // Whether code runs inside a function now (a capture frame is pushed).
  bool in_function() const {
    for (const auto& f : frames_)
      if (f->capture) return true;
    return false;
  }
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

  // Every value the scope holds, bound or hidden, for the collector: a
  // function bound here holds its registry, whose context holds the scope.
  int traverse(visitproc visit, void* arg) const;

 private:
  // Binds the current frame's last name, just added, to `value`.
  void bind_new(PyObject* value);
  // Inserts or replaces; the old value is handed back for release after the
  // map is consistent again (a finaliser may look at the scope).
  py::Owned put(std::string_view name, py::Owned value);
  py::Owned erase(std::string_view name);
  static constexpr std::size_t NOT_FOUND = static_cast<std::size_t>(-1);
  // How many of the map's last entries a lookup compares before it hashes.
  static constexpr std::size_t RECENT = 8;
  std::size_t recent_index(std::string_view name) const {
    const auto& entries = symbols_.values_container();
    const std::size_t total = entries.size();
    const std::size_t stop = total > RECENT ? total - RECENT : 0;
    for (std::size_t i = total; i-- > stop;) {
      if (same_name(entries[i].first, name)) return i;
    }
    return NOT_FOUND;
  }
  std::size_t index_of(std::string_view name) const {
    std::size_t at = recent_index(name);
    if (at != NOT_FOUND || symbols_.size() <= RECENT) return at;
    auto it = symbols_.find(name);
    return it == symbols_.end() ? NOT_FOUND : static_cast<std::size_t>(it - symbols_.begin());
  }
  py::Owned& value_at(std::size_t at) { return (symbols_.begin() + static_cast<std::ptrdiff_t>(at)).value(); }

  // The pop of a frame whose names are the map's last entries, done in
  // place with the same outcome; false (nothing changed) for any other.
  bool restore_in_place(ScopeFrame& top, PyObject** released);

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
  // Borrowed only by attached threads (the evaluator, compilers, Python calls).
  static constexpr bool attached_only = true;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static void slots(std::vector<PyType_Slot>& s);
};
using ScopeType = py::Class<ScopeClass>;

// An ASCII name is its own UTF-8 text, stored in the object itself.
inline std::string_view ascii_text(PyObject* o) {
  return {static_cast<const char*>(PyUnicode_DATA(o)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(o))};
}
py::Result<std::string_view> name_arg_text(PyObject* o, const char* what);
// The UTF-8 text of a str argument; the argument error naming `what` otherwise.
// Names are read on every call and binding: the usual exact ASCII str inline.
inline py::Result<std::string_view> name_arg(PyObject* o, const char* what = "name") {
  if (PyUnicode_CheckExact(o) && PyUnicode_IS_COMPACT_ASCII(o)) return ascii_text(o);
  return name_arg_text(o, what);
}

}  // namespace ombrel
