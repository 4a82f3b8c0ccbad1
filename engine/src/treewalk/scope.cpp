/*
 * Keeps local variables in one flat map, symbols_, holding the visible value of a name, beside a
 * stack of frames that record which names they bound and what those bindings hid. A lookup reads
 * the map alone; popping a frame takes its names out and puts the hidden values back. A capture
 * frame marks where a function body starts: an assignment inside it covers an enclosing function's
 * variable until the pop, but normally writes through to a module-level one. sync_to_captures
 * reads the top frame, so it has to run before that frame is popped. The rest saves and restores
 * this state as a dict and exposes the record to Python, with support for the cycle collector.
 */
#include "engine/src/treewalk/scope.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/slots.hpp"

namespace ombrel {

using py::Args;
using py::Owned;
using py::Result;

// The view points into storage owned by the str, so it is valid only while that str lives; whoever
// keeps the name longer must copy it.
Result<std::string_view> name_arg_text(PyObject* o, const char* what) {
  if (!PyUnicode_Check(o)) return py::noted<std::string_view>(py::detail::downcast_error(o, "str"), what);
  if (PyUnicode_IS_COMPACT_ASCII(o)) return ascii_text(o);
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  // Text that has no UTF-8 form, such as a lone surrogate, ends here with the encoding error set.
  if (!s) return py::err();
  return std::string_view(s, static_cast<std::size_t>(n));
}

namespace {

// Tests the type itself first, so a bad dict key or list entry gets the plain type error without
// the note name_arg_text attaches.
Result<std::string_view> key_text(PyObject* key) {
  if (!PyUnicode_Check(key)) return py::detail::downcast_error(key, "str");
  return name_arg(key);
}

bool require_dict(PyObject* o, const char* what) {
  if (PyDict_Check(o)) return true;
  py::noted<int>(py::detail::downcast_error(o, "dict"), what);
  return false;
}

}  // namespace

// --- the record ----------------------------------------------------------------------

Owned ScopeRecord::put(std::string_view name, Owned value) {
  // A known name keeps its position in the map and a new one goes to the end. The old value is
  // handed back instead of dropped here, so the caller decides when its finaliser may run.
  auto [it, inserted] = symbols_.try_emplace(std::string(name));
  std::swap(it.value(), value);
  return value;  // empty when the name was new
}

Owned ScopeRecord::erase(std::string_view name) {
  // Erasing by iterator would hash the name again.
  const std::size_t hash = NameHash{}(name);
  auto it = symbols_.find(name, hash);
  if (it == symbols_.end()) return Owned();
  Owned old = std::move(it.value());
  // Swap-remove: the last entry takes the freed place.
  symbols_.unordered_erase(name, hash);
  return old;
}

// Null and None both give an empty scope. The names are bound through set, so they belong to the
// bottom frame; a key that is not a str fails the whole construction.
Result<ScopeRecord> ScopeRecord::from_symbols(PyObject* symbols) {
  ScopeRecord scope;
  if (symbols && symbols != Py_None) {
    if (!require_dict(symbols, "symbols")) return py::err();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(symbols, &pos, &k, &v)) {
      auto name = key_text(k);
      if (!name) return py::err();
      scope.set(*name, v);
    }
  }
  return scope;
}

// Hands out a new reference, unlike get, whose result is borrowed from the map.
Result<PyObject*> ScopeRecord::resolve(std::string_view name) const {
  if (PyObject* v = get(name)) return Py_NewRef(v);
  return py::raise(PyExc_NameError, fmt::format("name '{}' is not defined", name));
}

void ScopeRecord::push_frame() {
  // A frame is pushed per call and per block: a recycled one brings its
  // tables' storage along, so the push and the names bound in it allocate
  // nothing once the program runs warm.
  if (!spare_.empty()) {
    frames_.push_back(std::move(spare_.back()));
    spare_.pop_back();
  } else {
    frames_.push_back(std::make_unique<ScopeFrame>());
  }
  ScopeFrame& f = *frames_.back();
  // A recycled frame gets a new number too, so a token identifies one push and not the storage
  // behind it. capture and own are reset here because pop_frame leaves them set on the frames it
  // recycles.
  f.token = ++token_counter_;
  f.capture = false;
  f.own.reset();
}

// Example: the map is a, b, x=1 and the frame binds x=2, then y=3. Here k is 2 and base is 2, the
// last entries x, y match the frame's names, and only x hid a value, so restored is 1. released
// gets 2 and 3, x becomes 1 again in its place and y is erased, leaving a, b, x=1.
bool ScopeRecord::restore_in_place(ScopeFrame& top, PyObject** released) {
  // Popping removes the frame's names one by one, each removal moving the
  // map's last entry into the freed place, then appends the hidden names
  // again in the order they were hidden. When the frame's names are the
  // map's last entries, in the order they were bound, with the names that
  // hid nothing after those that did, that leaves the entries before them
  // as they were and the hidden names back where they stood: the values
  // are put back in place, and only the names new to the frame come out.
  const std::size_t k = top.names.size();
  const std::size_t total = symbols_.size();
  // released has room for LINEAR pointers, which the bound on k respects. A false result, here or
  // from the loop below, comes before anything is changed, so the caller can still take the
  // general path.
  if (!top.parallel || k > FrameNames::LINEAR || top.hidden.size() != k || k > total) return false;
  const std::size_t base = total - k;
  const auto& entries = symbols_.values_container();
  std::size_t restored = 0;
  for (std::size_t j = 0; j < k; ++j) {
    if (!same_name(entries[base + j].first, top.names[j])) return false;
    if (top.hidden[j]) {
      // A hidden value after a name that hid nothing breaks the required order: the names to
      // restore must form an unbroken run at the front.
      if (restored != j) return false;
      ++restored;
    }
  }
  for (std::size_t j = 0; j < k; ++j) {
    Owned& slot = value_at(base + j);
    // The reference moves to the caller as a raw pointer, with no count change, and the caller
    // must release it. The slot is left empty, so erasing a new name below runs no finaliser.
    released[j] = slot.release();
    if (j < restored) slot = std::move(top.hidden[j]);
  }
  // The new names are the last entries: each removal takes the map's last.
  for (std::size_t j = k; j-- > restored;) symbols_.unordered_erase(top.names[j]);
  return true;
}

void ScopeRecord::pop_frame() {
  // The bottom frame is never popped, so frames_.back() and frames_[0] stay valid for the other
  // methods.
  if (frames_.size() < 2) return;
  std::unique_ptr<ScopeFrame> popped = std::move(frames_.back());
  frames_.pop_back();
  ScopeFrame& top = *popped;
  // Values are dropped after the map is consistent again: a finaliser may
  // look at the scope, even push and pop frames of its own.
  PyObject* few[FrameNames::LINEAR];
  std::size_t nfew = top.names.size();
  std::vector<Owned> released;
  if (!restore_in_place(top, few)) {
    nfew = 0;
    // Taking the buffer out of the record leaves a nested pop_frame, started by a finaliser below,
    // with an empty one of its own instead of the list being walked here.
    released = std::move(release_buffer_);
    released.clear();
    // The general path may reorder the map. With a=1, b=2, c=3 and a frame that rebinds a, erasing
    // a moves c into its place, and restoring a appends it: c, b, a.
    for (std::string_view n : top.names) released.push_back(erase(n));
    auto restore = [&](std::string_view n, Owned& previous) {
      if (previous)
        released.push_back(put(n, std::move(previous)));
      else
        released.push_back(erase(n));
    };
    if (top.parallel) {
      // While parallel is set, hidden[i] belongs to names[i]; otherwise the shadow entries carry
      // their own names. An empty previous value means the name was new, so it is erased and not
      // put back.
      for (std::size_t i = 0; i < top.hidden.size(); ++i) restore(top.names[i], top.hidden[i]);
    } else {
      for (auto& [n, previous] : top.shadow) restore(n, previous);
    }
  }
  constexpr std::size_t MAX_SPARE = 64;
  // At most 64 frames are kept for reuse. They are emptied before they are stored, so a spare
  // frame holds no values, which is also why traverse need not visit them.
  if (spare_.size() < MAX_SPARE && top.names.reusable() && top.modified.reusable() && top.params.reusable()) {
    top.names.clear();
    top.modified.clear();
    top.params.clear();
    top.hidden.clear();
    top.shadow.clear();
    top.parallel = true;
    spare_.push_back(std::move(popped));
  }
  for (std::size_t j = 0; j < nfew; ++j) Py_XDECREF(few[j]);
  // Nothing was collected in the list, as after an in-place restore, so the buffer stays as it is.
  if (released.capacity() == 0) return;
  for (Owned& o : released) o.reset_attached();
  released.clear();
  // A nested pop may have stored a buffer meanwhile; the larger of the two is kept.
  if (release_buffer_.capacity() < released.capacity()) release_buffer_ = std::move(released);
}

// Always binds in the innermost frame, hiding an outer variable of the same name until the pop;
// assign is the one that writes to an existing variable. insert reports whether the name is new to
// this frame, and only then is there a value to hide.
void ScopeRecord::set(std::string_view name, PyObject* value) {
  ScopeFrame& f = *frames_.back();
  if (f.names.insert(name)) return bind_new(value);
  // The frame's own name: replaced where it stands.
  Owned old = Owned::borrow(value);
  std::swap(value_at(index_of(name)), old);
  old.reset_attached();  // the old value goes once the map holds the new one
}

// The name must already be the last entry of the frame's names, as insert or insert_new leaves it,
// since it is read back from there and hide has to record its value at the matching position.
void ScopeRecord::bind_new(PyObject* value) {
  ScopeFrame& f = *frames_.back();
  Owned old = Owned::borrow(value);
  // The frame's copy of the name outlives the map's changes below, which
  // the caller's name (possibly a view of a key the map moves) need not.
  std::string_view key = f.names.back();
  std::size_t at = index_of(key);
  if (at != NOT_FOUND) {
    Owned& slot = value_at(at);
    // The hidden copy is taken before the swap puts the new value in the slot. Swapping in place
    // also keeps the entry's position, which the in-place restore depends on.
    f.hide(key, slot);
    std::swap(slot, old);
  } else {
    // An empty hidden value is recorded even for a name that was unknown, to keep the hidden
    // values in step with the names and to tell the pop to remove it.
    f.hide(key, Owned());
    std::swap(symbols_.try_emplace(std::string(key)).first.value(), old);
  }
  old.reset_attached();  // the old value goes once the map holds the new one
}

// True only when the bottom frame binds the name and no frame above it does. A local of an
// enclosing function with the same name makes it false.
bool ScopeRecord::module_binding(std::string_view name) const {
  for (std::size_t i = frames_.size(); i-- > 1;)
    if (frames_[i]->names.contains(name)) return false;
  return frames_[0]->names.contains(name);
}

// Searches from the innermost frame outwards and does not look past a capture frame. A frame's own
// names are tested before its capture flag, so a captured variable counts as bound there. With
// frame 0 the module, 1 a capture frame and 2 a block, a name bound only in 0 gives {1, true}.
BindingFrame ScopeRecord::find_binding_frame(std::string_view name) const {
  for (std::size_t i = frames_.size(); i-- > 0;) {
    const ScopeFrame& f = *frames_[i];
    if (f.names.contains(name)) return {i, false};
    if (f.capture) return {i, true};
  }
  return {0, false};
}

// Changes the variable that is visible, wherever it was bound, and binds in the innermost frame if
// there is none. So x = 2 inside a block changes an x bound outside that block in the same
// function, and the new value survives the block's pop.
void ScopeRecord::assign(std::string_view name, PyObject* value) {
  // Recorded in the innermost frame even when the write lands in an outer one. With only the
  // module frame on the stack nothing is recorded.
  if (frames_.size() != 1) frames_.back()->modified.insert(name);
  auto it = symbols_.find(name);
  if (it == symbols_.end()) {
    set(name, value);
    return;
  }
  BindingFrame where = find_binding_frame(name);
  if (where.stopped_at_capture && module_binding(name)) {
    // Module-level names are never captured: a function writes the module's
    // variable, as a direct call and a callback alike, unless the function
    // binds the name as its own.
    const auto& own = frames_[where.index]->own;
    // With no own set, or a name outside it, the write goes to the module's variable. No frame
    // records a hidden value, so the write outlasts the call.
    if (!own || !own->contains(name)) {
      Owned old = put(name, Owned::borrow(value));
      return;
    }
    // The function's own variable, bound first here: it ends with the
    // block that binds it, as a first binding does.
    set(name, value);
    return;
  }
  // The name belongs to an enclosing function. Example: frame 1 binds n=1, frame 2 is the capture
  // frame and frame 3 a block that assigns n=5. Frame 2 takes the name and hides 1, so n stays 5
  // after frame 3 is popped and is 1 again after frame 2 is.
  if (where.stopped_at_capture) {
    ScopeFrame& f = *frames_[where.index];
    // Copied as its own reference, because the put below replaces the value in the map.
    Owned previous = it->second;
    f.names.insert(name);
    f.hide(f.names.back(), std::move(previous));
  }
  Owned old = put(name, Owned::borrow(value));
}

// Marks the name as a parameter of the innermost frame before binding it. sync_to_captures and
// modified_names skip such names, so an argument never overwrites a captured variable that shares
// its name.
void ScopeRecord::set_param(std::string_view name, PyObject* value) {
  if (frames_.size() != 1) frames_.back()->params.insert(name);
  set(name, value);
}

// Overwrites the visible value without touching the frames: nothing is hidden, nothing is marked
// as modified, and an unknown name is left unbound and answered with false.
bool ScopeRecord::set_existing(std::string_view name, PyObject* value) {
  if (!contains(name)) return false;
  Owned old = put(name, Owned::borrow(value));
  return true;
}

// Binds like set, in the innermost frame. A key that is not a str stops the loop, and the names
// before it stay bound.
Result<void> ScopeRecord::update(PyObject* other) {
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(other, &pos, &k, &v)) {
    auto name = key_text(k);
    if (!name) return py::err();
    set(*name, v);
  }
  return {};
}

// Opens the frame of a function body. own lists the names that body binds itself, which assign
// consults before writing to a module variable. On a bad key it returns the error with the frame
// already pushed.
Result<void> ScopeRecord::push_frame_with_captures(PyObject* captured, std::shared_ptr<const NameSet> own) {
  push_frame();
  frames_.back()->capture = true;
  frames_.back()->own = std::move(own);
  // The exact str keys of one dict are distinct names, each new to the
  // fresh frame: no search among the names bound before it.
  bool distinct = true;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(captured, &pos, &k, &v)) {
    auto name = key_text(k);
    if (!name) return py::err();
    // Stays false once a str subclass is met: such a key may compare unequal to another with the
    // same text, so later keys, exact ones included, must be searched for as well.
    distinct = distinct && PyUnicode_CheckExact(k);
    if (!distinct) {
      set(*name, v);
      continue;
    }
    frames_.back()->names.insert_new(*name);
    bind_new(v);
  }
  return {};
}

// Writes the current values back into the captured dict. Only keys already there are updated; a
// name the function introduced is not added, and a key the scope no longer knows keeps its old
// value.
Result<void> ScopeRecord::sync_to_captures(PyObject* captured) const {
  // Works on a separate list of keys because storing a value can drop the old one and run Python
  // code, which might change the dict during the walk.
  Owned keys = Owned::steal(PyDict_Keys(captured));
  if (!keys) return py::err();
  const FrameNames& params = frames_.back()->params;
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(keys.get()); i < n; ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    auto name = key_text(key);
    if (!name) return py::err();
    if (params.contains(*name)) continue;
    PyObject* v = get(*name);
    if (v && PyDict_SetItem(captured, key, v) < 0) return py::err();
  }
  return {};
}

// Builds a new dict of the visible values, in map order; hidden values are not in it.
Result<PyObject*> ScopeRecord::snapshot() const {
  Owned d = Owned::steal(PyDict_New());
  if (!d) return py::err();
  for (const auto& [name, value] : symbols_) {
    Owned key = Owned::steal(py::new_str(name));
    if (PyDict_SetItem(d.get(), key.get(), value.get()) < 0) return py::err();
  }
  return d.release();
}

Result<PyObject*> ScopeRecord::capture_snapshot() const {
  Owned d = Owned::steal(PyDict_New());
  if (!d) return py::err();
  // Starts at 1 because module-level names are not captured. Values come from the map, so a name
  // bound in several frames gives its innermost value: with x=1 in frame 1 and x=2, y=3 in frame 2
  // the result is x=2, y=3.
  for (std::size_t i = 1; i < frames_.size(); ++i) {
    for (std::string_view name : frames_[i]->names) {
      auto it = symbols_.find(name);
      if (it == symbols_.end()) continue;
      Owned key = Owned::steal(py::new_str(name));
      if (!key || PyDict_SetItem(d.get(), key.get(), it->second.get()) < 0) return py::err();
    }
  }
  return d.release();
}

namespace {

PyObject* name_list(const FrameNames& names) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(names.size()));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (std::string_view n : names) PyList_SET_ITEM(list, i++, py::new_str(n));
  return list;
}

// item returns a new reference, which the list takes over, or null with an error set. Entry i
// describes frame i, and setstate relies on that order.
template <class F>
PyObject* per_frame(const std::vector<std::unique_ptr<ScopeFrame>>& frames, F&& item) {
  Owned list = Owned::steal(PyList_New(static_cast<Py_ssize_t>(frames.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    PyObject* x = item(*frames[i]);
    if (!x) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), x);
  }
  return list.release();
}

// Pairs each name with the value it hid; None stands for a name that hid nothing, and setstate
// turns it back into an empty value.
PyObject* shadow_list(const ScopeFrame& f) {
  Owned list = Owned::steal(PyList_New(0));
  if (!list) return nullptr;
  bool ok = true;
  f.each_hidden([&](std::string_view n, const Owned& previous) {
    // The walk cannot be stopped from inside the callback, so after a failure the remaining calls
    // do nothing and the first error stays set.
    if (!ok) return;
    Owned name = Owned::steal(py::new_str(n));
    Owned t = name ? Owned::steal(PyTuple_Pack(2, name.get(), previous ? previous.get() : Py_None)) : Owned();
    ok = t && PyList_Append(list.get(), t.get()) == 0;
  });
  return ok ? list.release() : nullptr;
}

// One member of a state: a list (or subclass) of per-frame lists.
Result<PyObject*> frame_lists(PyObject* state, const char* key) {
  PyObject* v = PyDict_GetItemString(state, key);
  if (!v) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_KeyError, key);
    return py::err();
  }
  if (!PyList_Check(v)) return py::detail::downcast_error(v, "list");
  return v;
}

// Adds to out without clearing it, so the caller empties it first. Repeated names are kept once.
Result<void> fill_names(PyObject* inner, FrameNames& out) {
  if (!PyList_Check(inner)) return py::detail::downcast_error(inner, "list");
  for (Py_ssize_t j = 0; j < PyList_GET_SIZE(inner); ++j) {
    auto n = key_text(PyList_GET_ITEM(inner, j));
    if (!n) return py::err();
    out.insert(*n);
  }
  return {};
}

}  // namespace

// The capture flag, the own names and the tokens are not part of the state.
Result<PyObject*> ScopeRecord::getstate() const {
  auto symbols = snapshot();
  if (!symbols) return py::err();
  Owned s = Owned::steal(*symbols);
  Owned names = Owned::steal(per_frame(frames_, [](const ScopeFrame& f) { return name_list(f.names); }));
  // Each list is built only if the one before succeeded, so no Python call runs with an error
  // pending and testing params alone covers all four.
  Owned shadow = names ? Owned::steal(per_frame(frames_, shadow_list)) : Owned();
  Owned modified = shadow ? Owned::steal(per_frame(frames_, [](const ScopeFrame& f) { return name_list(f.modified); }))
                          : Owned();
  Owned params = modified ? Owned::steal(per_frame(frames_, [](const ScopeFrame& f) { return name_list(f.params); }))
                          : Owned();
  if (!params) return py::err();
  // The O format takes references of its own, so the Owned locals still release theirs on return.
  PyObject* d = Py_BuildValue("{s:O,s:O,s:O,s:O,s:O}", "symbols", s.get(), "frame_names", names.get(),
                              "shadow_stack", shadow.get(), "modified_names", modified.get(), "param_names",
                              params.get());
  return d ? Result<PyObject*>(d) : py::err();
}

// Replaces the contents step by step; an error returns at once and what was restored up to then
// remains.
Result<void> ScopeRecord::setstate(PyObject* state) {
  // The frame count follows the longest per-frame list; missing entries are
  // empty, and frames made here are plain frames with fresh tokens.
  std::size_t count = 1;
  for (const char* key : {"frame_names", "shadow_stack", "modified_names", "param_names"}) {
    PyObject* v = PyDict_GetItemString(state, key);
    if (v && PyList_Check(v)) count = std::max<std::size_t>(count, PyList_GET_SIZE(v));
  }
  // Gathers displaced values so that they are dropped on return and not in the middle of the
  // rebuild.
  std::vector<Owned> released;
  while (frames_.size() > count) {
    for (auto& v : frames_.back()->hidden) released.push_back(std::move(v));
    for (auto& entry : frames_.back()->shadow) released.push_back(std::move(entry.second));
    frames_.pop_back();
  }
  while (frames_.size() < count) push_frame();

  symbols_.clear();
  PyObject* symbols = PyDict_GetItemString(state, "symbols");
  if (!symbols) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_KeyError, "symbols");
    return py::err();
  }
  if (!PyDict_Check(symbols)) return py::detail::downcast_error(symbols, "dict");
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(symbols, &pos, &k, &v)) {
    auto name = key_text(k);
    if (!name) return py::err();
    released.push_back(put(*name, Owned::borrow(v)));
  }

  // A restored frame's shadow list need not follow its names.
  for (auto& f : frames_) {
    // Has to come before the names are cleared, since a parallel hidden value is tied to its name
    // only by position. From here on pop_frame restores these frames from their shadow entries, by
    // name.
    f->unparallel();
    f->names.clear();
  }
  auto names = frame_lists(state, "frame_names");
  if (!names) return py::err();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(*names) && i < (Py_ssize_t)frames_.size(); ++i)
    if (!fill_names(PyList_GET_ITEM(*names, i), frames_[i]->names)) return py::err();

  for (auto& f : frames_) {
    for (auto& entry : f->shadow) released.push_back(std::move(entry.second));
    f->shadow.clear();
  }
  auto shadow = frame_lists(state, "shadow_stack");
  if (!shadow) return py::err();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(*shadow) && i < (Py_ssize_t)frames_.size(); ++i) {
    PyObject* inner = PyList_GET_ITEM(*shadow, i);
    if (!PyList_Check(inner)) return py::detail::downcast_error(inner, "list");
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(inner); ++j) {
      PyObject* t = PyList_GET_ITEM(inner, j);
      if (!PyTuple_Check(t)) return py::detail::downcast_error(t, "tuple");
      if (PyTuple_GET_SIZE(t) < 2) return py::raise(PyExc_IndexError, "tuple index out of range");
      auto n = key_text(PyTuple_GET_ITEM(t, 0));
      if (!n) return py::err();
      PyObject* prev = PyTuple_GET_ITEM(t, 1);
      frames_[i]->shadow.emplace_back(std::string(*n), prev == Py_None ? Owned() : Owned::borrow(prev));
    }
  }

  // Both fields are plain name sets, so one loop over member pointers restores them; the
  // comparison below picks the matching key.
  for (auto member : {&ScopeFrame::modified, &ScopeFrame::params}) {
    for (auto& f : frames_) ((*f).*member).clear();
    auto lists = frame_lists(state, member == &ScopeFrame::modified ? "modified_names" : "param_names");
    if (!lists) return py::err();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(*lists) && i < (Py_ssize_t)frames_.size(); ++i)
      if (!fill_names(PyList_GET_ITEM(*lists, i), (*frames_[i]).*member)) return py::err();
  }
  return {};
}

// --- the Python class ----------------------------------------------------------------------

namespace {

// Turns a result into what CPython expects: a new reference, or null with the error already set.
PyObject* done(Result<void> r) { return r ? py::none() : nullptr; }
PyObject* done(Result<PyObject*> r) { return r ? *r : nullptr; }

// Runs f on argument 0, the name.
template <class F>
PyObject* with_name(const Args& a, F&& f) {
  auto name = a.as<std::string_view>(0);
  return name ? f(*name) : nullptr;
}

Result<ScopeRecord> make(const Args& a) {
  if (!a.opt<py::DictArg>(0)) return py::err();
  return ScopeRecord::from_symbols(a[0]);
}

PyObject* push_frame(ScopeRecord& s, PyObject*) { return s.push_frame(), py::none(); }
PyObject* pop_frame(ScopeRecord& s, PyObject*) { return s.pop_frame(), py::none(); }
PyObject* push_captures(ScopeRecord& s, PyObject*, const Args& a) {
  return a.as<py::DictArg>(0) ? done(s.push_frame_with_captures(a[0])) : nullptr;
}
PyObject* sync(const ScopeRecord& s, PyObject*, const Args& a) {
  return a.as<py::DictArg>(0) ? done(s.sync_to_captures(a[0])) : nullptr;
}
PyObject* update(ScopeRecord& s, PyObject*, const Args& a) {
  return a.as<py::DictArg>(0) ? done(s.update(a[0])) : nullptr;
}
// An unknown name gives None, the same answer as a variable holding None; contains or resolve
// tells them apart.
PyObject* get(const ScopeRecord& s, PyObject*, const Args& a) {
  return with_name(a, [&](std::string_view n) {
    PyObject* v = s.get(n);
    return Py_NewRef(v ? v : Py_None);
  });
}
PyObject* resolve(const ScopeRecord& s, PyObject*, const Args& a) {
  return with_name(a, [&](std::string_view n) { return done(s.resolve(n)); });
}
PyObject* contains(const ScopeRecord& s, PyObject*, const Args& a) {
  return with_name(a, [&](std::string_view n) { return PyBool_FromLong(s.contains(n)); });
}
PyObject* set(ScopeRecord& s, PyObject*, const Args& a) {
  return with_name(a, [&](std::string_view n) { return s.set(n, a[1]), py::none(); });
}
PyObject* assign(ScopeRecord& s, PyObject*, const Args& a) {
  return with_name(a, [&](std::string_view n) { return s.assign(n, a[1]), py::none(); });
}
PyObject* set_param(ScopeRecord& s, PyObject*, const Args& a) {
  return with_name(a, [&](std::string_view n) { return s.set_param(n, a[1]), py::none(); });
}
PyObject* set_existing(ScopeRecord& s, PyObject*, const Args& a) {
  return with_name(a, [&](std::string_view n) { return PyBool_FromLong(s.set_existing(n, a[1])); });
}
PyObject* items(const ScopeRecord& s, PyObject*) { return done(s.snapshot()); }
PyObject* depth(const ScopeRecord& s, PyObject*) { return PyLong_FromSize_t(s.depth()); }
PyObject* token(const ScopeRecord& s, PyObject*) { return PyLong_FromUnsignedLongLong(s.current_frame_token()); }
PyObject* frame_names(const ScopeRecord& s, PyObject*) { return name_list(s.current_frame().names); }
// Leaves out parameters, which are recorded in both sets once the body assigns to them.
PyObject* modified_names(const ScopeRecord& s, PyObject*) {
  const ScopeFrame& f = s.current_frame();
  Owned list = Owned::steal(PyList_New(0));
  if (!list) return nullptr;
  for (std::string_view n : f.modified) {
    if (f.params.contains(n)) continue;
    Owned item = Owned::steal(py::new_str(n));
    if (PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}
PyObject* getstate(const ScopeRecord& s, PyObject*) { return done(s.getstate()); }
PyObject* setstate(ScopeRecord& s, PyObject*, const Args& a) {
  return a.as<py::DictArg>(0) ? done(s.setstate(a[0])) : nullptr;
}
PyObject* symbols(const ScopeRecord& s, PyObject*) { return done(s.snapshot()); }

// Mapping slots: scope[name], scope[name] = value; deletion is refused.
PyObject* subscript(const ScopeRecord& s, PyObject*, PyObject* key) {
  auto n = name_arg(key);
  return n ? done(s.resolve(*n)) : nullptr;
}
// CPython calls this slot for deletion too, with a null value. Storing goes through assign, so
// scope[name] = value acts like _set and may change an outer variable, while the set method binds
// in the innermost frame.
int ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  if (!value) return PyErr_SetString(PyExc_NotImplementedError, "can't delete item"), -1;
  return py::with_borrow<ScopeClass, py::Borrow::Exclusive>(self, [&](ScopeRecord& s) {
    auto n = name_arg(key);
    return n ? (s.assign(*n, value), 0) : -1;
  });
}

}  // namespace

PyMethodDef* ScopeClass::methods() {
  using C = ScopeClass;
  // Methods that change the record take the exclusive borrow and the const ones use the default.
  // sync_to_captures is among the latter because it writes to the dict it is given, not to the
  // scope.
  constexpr auto W = py::Borrow::Exclusive;
  static PyMethodDef defs[] = {py::method<C, "push_frame()", &push_frame, W>(),
                               py::method<C, "pop_frame()", &pop_frame, W>(),
                               py::method<C, "push_frame_with_captures(captured)", &push_captures, W>(),
                               py::method<C, "sync_to_captures(captured)", &sync>(),
                               py::method<C, "get(name)", &get>(),
                               py::method<C, "resolve(name)", &resolve>(),
                               py::method<C, "_resolve(name)", &resolve>(),
                               py::method<C, "contains(name)", &contains>(),
                               py::method<C, "set(name, value)", &set, W>(),
                               py::method<C, "_set(name, value)", &assign, W>(),
                               py::method<C, "_set_param(name, value)", &set_param, W>(),
                               py::method<C, "set_existing(name, value)", &set_existing, W>(),
                               py::method<C, "update(other)", &update, W>(),
                               py::method<C, "items()", &items>(),
                               py::method<C, "snapshot()", &items>(),
                               py::method<C, "depth()", &depth>(),
                               py::method<C, "current_frame_token()", &token>(),
                               py::method<C, "current_frame_names()", &frame_names>(),
                               py::method<C, "_modified_names()", &modified_names>(),
                               py::method<C, "__getstate__()", &getstate>(),
                               py::method<C, "__setstate__(state)", &setstate, W>(),
                               {}};
  return defs;
}

PyGetSetDef* ScopeClass::getset() {
  // The attribute builds a new dict on each read, so changing that dict does not change the scope.
  static PyGetSetDef defs[] = {py::computed<ScopeClass, &symbols>("_symbols"), {}};
  return defs;
}

// Has to report one visit per reference held: a value that is both visible in the map and hidden
// in a frame is held twice and visited twice. An Owned member added to the record needs a visit
// here as well.
int ScopeRecord::traverse(visitproc visit, void* arg) const {
  for (const auto& [name, value] : symbols_) Py_VISIT(value.get());
  for (const auto& frame : frames_) {
    for (std::size_t i = 0; i < frame->hidden.size(); ++i) Py_VISIT(frame->hidden[i].get());
    for (const auto& [name, value] : frame->shadow) Py_VISIT(value.get());
  }
  for (const py::Owned& value : release_buffer_) Py_VISIT(value.get());
  return 0;
}

namespace {

int scope_traverse(PyObject* self, visitproc visit, void* arg) {
  // During an exclusive borrow the record may be half changed. Visiting nothing makes its
  // references look like outside ones, so the collector keeps the objects alive for this pass.
  if (ScopeType::flag_value(self) == py::EXCLUSIVE) return 0;
  return ScopeType::record(self).traverse(visit, arg);
}

// Starts the scope over with one empty frame; what it held goes once the
// borrow has ended.
int scope_clear(PyObject* self) {
  // A scope in use is left alone. The slot has no way to report an error, so the one from the
  // failed borrow is cleared.
  if (!ScopeType::acquire_exclusive(self)) {
    PyErr_Clear();
    return 0;
  }
  // Declared outside the inner block so that it is destroyed after the guard: finalisers of the
  // dropped values can then borrow the scope again and find it empty.
  ScopeRecord dropped;
  {
    ScopeType::Guard<true, false> g(self);
    std::swap(*g, dropped);
  }
  return 0;
}

}  // namespace

void ScopeClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<ScopeClass, &make>));
  s.push_back(py::slot<Py_mp_subscript, ScopeClass, &subscript>());
  // Registered as a plain function because ass_subscript takes its borrow itself, after it has
  // refused a deletion.
  s.push_back(py::slot(Py_mp_ass_subscript, &ass_subscript));
  s.push_back(py::slot(Py_tp_traverse, &scope_traverse));
  s.push_back(py::slot(Py_tp_clear, &scope_clear));
}

}  // namespace ombrel
