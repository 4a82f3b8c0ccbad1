// Match arms and destructuring assignments against the code object's
// compiled patterns.
#include <Python.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "engine/src/value/object_table.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/objects/enum_objects.hpp"
#include "engine/src/vm/code/native_scope.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"

namespace ombrel {

namespace {

using Op = bytecode::VmOpcode;
using PK = VMPattern::Kind;

// Bindings under construction: each value holds one count, released unless
// handed to the frame.
struct Bindings {
  MatchBindings list;
  Bindings() = default;
  Bindings(Bindings&&) = default;
  ~Bindings() {
    for (auto& [slot, v] : list) release(v);
  }
  void add(uint64_t slot, Value v) {
    retain(v);
    list.emplace_back(slot, v);
  }
  void add_owned(uint64_t slot, Value v) { list.emplace_back(slot, v); }
  void append(Bindings&& o) {
    list.insert(list.end(), o.list.begin(), o.list.end());
    o.list.clear();
  }
  MatchBindings take() { return std::exchange(list, {}); }
};

// The items of a subject, each holding one count. A few stay on the native
// stack: a pattern tried against a pair should not cost an allocation.
class Items {
 public:
  Items() = default;
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;
  ~Items() {
    for (size_t i = 0; i < n_; ++i) release((*this)[i]);
  }
  void push_back(Value v) {
    if (n_ < INLINE) {
      inline_[n_] = v;
    } else {
      if (n_ == INLINE) more_.assign(inline_, inline_ + INLINE);
      more_.push_back(v);
    }
    ++n_;
  }
  Value operator[](size_t i) const { return n_ <= INLINE ? inline_[i] : more_[i]; }
  size_t size() const { return n_; }

 private:
  static constexpr size_t INLINE = 8;
  Value inline_[INLINE];
  std::vector<Value> more_;
  size_t n_ = 0;
};

// The items of an iterable value; false with no error set when it is not
// iterable, false with `err` set when iterating or converting failed.
bool items_of(Value v, Items& out, std::optional<VmError>& err, std::string* non_iterable_type) {
  py::Owned obj = py::Owned::steal(v.to_py());
  if (!obj) {
    err = vm_error_from_pyerr();
    return false;
  }
  py::Owned it = py::Owned::steal(PyObject_GetIter(obj.get()));
  if (!it) {
    PyErr_Clear();
    if (non_iterable_type && is_program_object(obj.get())) {
      *non_iterable_type = program_type_name(obj.get());
    } else if (non_iterable_type) {
      py::Owned n = py::Owned::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj.get())), "__name__"));
      const char* s = n && PyUnicode_Check(n.get()) ? PyUnicode_AsUTF8(n.get()) : nullptr;
      PyErr_Clear();
      *non_iterable_type = s ? s : "value";
    }
    return false;
  }
  while (PyObject* item = PyIter_Next(it.get())) {
    py::Owned o = py::Owned::steal(item);
    auto iv = Value::from_py(o.get());
    if (!iv) {
      std::move(iv.error()).restore();
      err = vm_error_from_pyerr();
      return false;
    }
    out.push_back(*iv);
  }
  if (PyErr_Occurred()) {
    err = vm_error_from_pyerr();
    return false;
  }
  return true;
}

// A list value of items[from, to).
std::expected<Value, VmError> list_of(const Items& items, size_t from, size_t to) {
  py::Owned list = py::Owned::steal(PyList_New(Py_ssize_t(to - from)));
  if (!list) return std::unexpected(vm_error_from_pyerr());
  for (size_t i = from; i < to; ++i) {
    PyObject* o = items[i].to_py();
    if (!o) return std::unexpected(vm_error_from_pyerr());
    PyList_SET_ITEM(list.get(), Py_ssize_t(i - from), o);
  }
  auto v = Value::from_py(list.get());
  if (!v) {
    std::move(v.error()).restore();
    return std::unexpected(vm_error_from_pyerr());
  }
  return *v;
}

std::optional<std::string> python_type_name(PyObject* o) {
  py::Owned n = py::Owned::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  const char* s = n && PyUnicode_Check(n.get()) ? PyUnicode_AsUTF8(n.get()) : nullptr;
  if (!s) return std::nullopt;
  return std::string(s);
}

// Match, no match (false), or an error.
using MatchResult = std::expected<bool, VmError>;

MatchResult match(VMState& vm, VMHost& host, const VMPattern& p, Value value, Bindings& out);

// The items of an exact tuple or list, read off the object: what iterating
// it gives, without the iterator. Empty (nothing set) for any other value,
// which is iterated through Python.
std::optional<bool> items_of_exact(Value v, Items& out, std::optional<VmError>& err, size_t min_count,
                                   size_t max_count) {
  if (!v.is(ValueTag::Object)) return std::nullopt;
  // Lent by the subject's word, which the match holds throughout.
  PyObject* o = ObjectTable::instance().peek(v.handle());
  if (!PyTuple_CheckExact(o) && !PyList_CheckExact(o)) return std::nullopt;
  // PySequence_Fast_ITEMS: a list is not changed by converting its items.
  Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
  // A length the pattern cannot take needs none of the items.
  if (size_t(n) < min_count || size_t(n) > max_count) return false;
  PyObject** items = PySequence_Fast_ITEMS(o);
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto iv = Value::from_py(items[i]);
    if (!iv) {
      std::move(iv.error()).restore();
      err = vm_error_from_pyerr();
      return false;
    }
    out.push_back(*iv);
  }
  return true;
}

// The word the frame's own closure captured under `name`, if bound there.
const Value* captured_word(Frame& f, const std::string& name) {
  if (!f.closure) return nullptr;
  auto it = f.closure->captured.find(name);
  return it != f.closure->captured.end() && !it->second.is_canary() ? &it->second : nullptr;
}

// The enum an enum pattern names, read as reading the name would read it
// when the match runs (so an alias matches, and an unbound name fails as
// reading it fails); gives the variant's qualified name and, when the
// symbol table knows it, leaves the symbol cached on the pattern with where
// the name was read (see EnumPatternSite).
std::expected<std::string, VmError> resolve_enum_pattern(VMState& vm, VMHost& host, const VMPattern& p) {
  using Source = EnumPatternSite::Source;
  Frame& f = vm.current();
  EnumPatternSite& site = p.enum_site;
  if (site.name_slot == -2 && f.code) {
    auto it = f.code->slotmap.find(p.name);
    site.name_slot = it == f.code->slotmap.end() ? -1 : int64_t(it->second);
  }
  EnumPatternSite fresh;
  fresh.name_slot = site.name_slot;
  const bool has_slot = site.name_slot >= 0 && size_t(site.name_slot) < f.locals.size();
  if (has_slot) fresh.slot_bits = f.locals[size_t(site.name_slot)].bits();
  if (const NativeScope* c = f.closure.get()) {
    fresh.scope_id = c->id;
    fresh.scope_size = uint32_t(c->entries);
  }
  Value word;
  std::optional<Value> scoped;  // counted by the closure's lookup
  if (has_slot && !f.locals[size_t(site.name_slot)].is_canary()) {
    word = f.locals[size_t(site.name_slot)];
    fresh.source = Source::Slot;
  } else if (const Value* own = captured_word(f, p.name)) {
    word = *own;
  } else if (auto it = vm.find_export(p.name); it != vm.exports.end()) {
    // Looked up in the order a read of the name takes.
    word = it->second;
    fresh.source = Source::Exports;
    fresh.exports_stamp = vm.exports_stamp;
    fresh.exports_at = &it->second;
    fresh.word = word.bits();
  } else if (f.closure && (scoped = f.closure->lookup(p.name))) {
    word = *scoped;
  } else {
    fresh.generation = globals_generation.load(std::memory_order_relaxed);
    auto got = host.get_global(p.name);
    if (!got) return std::unexpected(std::move(got.error()));
    if (!*got) return std::unexpected(VmError::with_message(VmError::Kind::NameError, p.name));
    word = **got;
    const Value* entry = fill_globals_cache(vm, host, f, p.name, StringHash{}(p.name),
                                            has_slot ? uint32_t(site.name_slot) : ~uint32_t{0}, fresh.globals);
    fresh.source = entry && entry->bits() == word.bits() ? Source::Globals : Source::Generation;
  }
  struct Release {
    std::optional<Value>& v;
    ~Release() {
      if (v) release(*v);
    }
  } release_scoped{scoped};
  std::string enum_name = p.name;
  const std::string variant = p.variant.value_or("");
  if (word.is(ValueTag::Object)) {
    PyObject* o = ObjectTable::instance().peek(word.handle());
    if (OmbrelEnumTypeType::check(o)) {
      auto g = OmbrelEnumTypeType::try_borrow(o);
      if (!g) return std::unexpected(vm_error_from_pyerr());
      const auto& names = (*g)->variant_names;
      if (std::find(names.begin(), names.end(), variant) == names.end()) {
        // What reading `Enum.Variant` says of a variant it lacks.
        py::Owned missing = py::Owned::steal(PyObject_GetAttrString(o, variant.c_str()));
        if (!missing) return std::unexpected(vm_error_from_pyerr());
      }
      enum_name = (*g)->enum_name;
    }
  }
  std::string qualified = enum_name + "." + variant;
  if (auto id = vm.symbols.lookup(qualified)) {
    fresh.symbols_uid = vm.symbols.uid();
    fresh.symbol_id = *id;
  }
  site = std::move(fresh);
  return qualified;
}

MatchResult match_tuple(VMState& vm, VMHost& host, const VMPattern& p, Value value, Bindings& out) {
  size_t m = p.elements.size();
  size_t star = m;
  bool second_star = false;
  for (size_t i = 0; i < m; ++i) {
    if (!p.elements[i].star) continue;
    if (star != m) second_star = true;
    else star = i;
  }
  // An exact tuple cannot change while the arm is tried: each item is read
  // when its element is, so an arm failing on its first element converts
  // nothing more, and a wildcard element converts nothing.
  if (star == m && value.is(ValueTag::Object)) {
    PyObject* o = ObjectTable::instance().peek(value.handle());  // lent by the subject's word
    if (PyTuple_CheckExact(o)) {
      if (size_t(PyTuple_GET_SIZE(o)) != m) return false;
      Items held;
      for (size_t k = 0; k < m; ++k) {
        const VMPatternElement& el = p.elements[k];
        if (!el.pattern) return false;
        if (el.pattern->kind == PK::Wildcard) continue;
        auto iv = Value::from_py(PyTuple_GET_ITEM(o, Py_ssize_t(k)));
        if (!iv) {
          std::move(iv.error()).restore();
          return std::unexpected(vm_error_from_pyerr());
        }
        held.push_back(*iv);
        auto r = match(vm, host, *el.pattern, *iv, out);
        if (!r || !*r) return r;
      }
      return true;
    }
  }
  Items items;
  std::optional<VmError> err;
  size_t min_count = star == m ? m : m - 1, max_count = star == m ? m : SIZE_MAX;
  std::optional<bool> exact = items_of_exact(value, items, err, min_count, max_count);
  if (exact ? !*exact : !items_of(value, items, err, nullptr)) {
    if (err) return std::unexpected(std::move(*err));
    return false;
  }
  if (second_star) return false;  // a second star matches nothing
  size_t count = items.size();
  auto element = [&](size_t e, Value v, Bindings& b) -> MatchResult {
    const VMPatternElement& el = p.elements[e];
    if (!el.pattern) return false;
    return match(vm, host, *el.pattern, v, b);
  };
  if (star == m) {
    if (count != m) return false;
    for (size_t k = 0; k < m; ++k) {
      auto r = element(k, items[k], out);
      if (!r || !*r) return r;
    }
    return true;
  }
  if (count < m - 1) return false;
  for (size_t k = 0; k < star; ++k) {
    auto r = element(k, items[k], out);
    if (!r || !*r) return r;
  }
  size_t trailing = m - 1 - star;
  for (size_t k = 0; k < trailing; ++k) {
    auto r = element(star + 1 + k, items[count - trailing + k], out);
    if (!r || !*r) return r;
  }
  uint64_t slot = p.elements[star].slot;
  if (slot != VMPattern::NO_SLOT) {
    auto l = list_of(items, star, count - trailing);
    if (!l) return std::unexpected(std::move(l.error()));
    out.add_owned(slot, *l);
  }
  return true;
}

MatchResult match_struct(VMState& vm, const VMPattern& p, Value value, Bindings& out) {
  std::string expected = p.variant ? p.name + "." + *p.variant : p.name;
  if (value.is(ValueTag::Struct)) {
    const StructInstance* inst = vm.structs->instance(value.handle());
    const StructType* type = inst ? vm.structs->type(inst->type_id) : nullptr;
    if (!type || type->name != expected) return false;
    for (const auto& [field, slot] : p.fields) {
      size_t i = 0;
      while (i < type->fields.size() && type->fields[i].name != field) ++i;
      if (i >= type->fields.size() || i >= inst->fields.size()) return false;
      out.add(slot, inst->fields[i]);
    }
    return true;
  }
  py::Owned obj = py::Owned::steal(value.to_py());
  if (!obj) return std::unexpected(vm_error_from_pyerr());
  if (OmbrelStructType::check(obj.get())) {
    auto g = OmbrelStructType::try_borrow(obj.get());
    if (!g) return std::unexpected(vm_error_from_pyerr());
    const OmbrelStructRecord& r = **g;
    if (r.type_name() != expected) return false;
    auto values = struct_field_values(r);
    if (!values) return std::unexpected(vm_error_from_pyerr());
    for (const auto& [field, slot] : p.fields) {
      size_t i = 0;
      while (i < r.field_names().size() && r.field_names()[i] != field) ++i;
      if (i >= r.field_names().size() || i >= values->size()) return false;
      auto v = Value::from_py((*values)[i].get());
      if (!v) {
        std::move(v.error()).restore();
        return std::unexpected(vm_error_from_pyerr());
      }
      out.add_owned(slot, *v);
    }
    return true;
  }
  auto tn = python_type_name(obj.get());
  if (!tn) return std::unexpected(vm_error_from_pyerr());
  if (*tn != expected) return false;
  for (const auto& [field, slot] : p.fields) {
    py::Owned attr = py::Owned::steal(PyObject_GetAttrString(obj.get(), field.c_str()));
    if (!attr) {
      PyErr_Clear();
      return false;
    }
    auto v = Value::from_py(attr.get());
    if (!v) {
      std::move(v.error()).restore();
      return std::unexpected(vm_error_from_pyerr());
    }
    out.add_owned(slot, *v);
  }
  return true;
}

MatchResult match(VMState& vm, VMHost& host, const VMPattern& p, Value value, Bindings& out) {
  switch (p.kind) {
    case PK::Wildcard: return true;
    case PK::Var: out.add(p.slot, value); return true;
    case PK::Literal: {
      Value c = p.literal.get();
      EqOutcome e = eq_native(value, c);
      if (e != EqOutcome::Undecided) return e == EqOutcome::Equal;
      if (Value::identical(value, c)) return true;
      py::Owned a = py::Owned::steal(value.to_py());
      py::Owned b = a ? py::Owned::steal(c.to_py()) : py::Owned();
      if (!b) return std::unexpected(vm_error_from_pyerr());
      int r = PyObject_RichCompareBool(a.get(), b.get(), Py_EQ);
      if (r < 0) return std::unexpected(vm_error_from_pyerr());
      return r != 0;
    }
    case PK::Or:
      for (const VMPattern& alt : p.alternatives) {
        Bindings b;
        auto r = match(vm, host, alt, value, b);
        if (!r) return r;
        if (*r) {
          out.append(std::move(b));
          return true;
        }
      }
      return false;
    case PK::Tuple: return match_tuple(vm, host, p, value, out);
    case PK::Struct: return match_struct(vm, p, value, out);
    case PK::Enum: {
      if (enum_pattern_ready(vm, host, p)) return value == Value::symbol(p.enum_site.symbol_id);
      auto qualified = resolve_enum_pattern(vm, host, p);
      if (!qualified) return std::unexpected(std::move(qualified.error()));
      if (p.enum_site.symbols_uid == vm.symbols.uid()) return value == Value::symbol(p.enum_site.symbol_id);
      py::Owned a = py::Owned::steal(value.to_py());
      py::Owned b = py::Owned::steal(PyUnicode_FromStringAndSize(qualified->data(), Py_ssize_t(qualified->size())));
      if (!a || !b) return std::unexpected(vm_error_from_pyerr());
      int r = PyObject_RichCompareBool(a.get(), b.get(), Py_EQ);
      if (r < 0) return std::unexpected(vm_error_from_pyerr());
      return r != 0;
    }
  }
  return false;
}

// The quick test of a match arm: only what needs no Python code to run,
// and gives what the general test gives; anything else is Undecided and
// left to it.

// Items whose conversion runs no Python code and cannot fail.
[[gnu::noinline]] bool plain_object(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  return t == &PyFloat_Type || o == Py_None || t == &PyBool_Type || t == &PyUnicode_Type || t == &PyTuple_Type ||
         t == &PyList_Type || t == &PyDict_Type || is_variant_class(t);
}
inline bool plain_item(PyObject* o) { return Py_TYPE(o) == &PyLong_Type || plain_object(o); }

// `o` (a plain item) as a value with a count of its own; false when it
// cannot be converted after all.
inline bool plain_value(PyObject* o, Value& out) {
  if (Py_TYPE(o) == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) [[likely]] {
    out = Value::small_int(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o)));
    return true;
  }
  auto v = Value::from_py(o);
  if (!v) {
    std::move(v.error()).restore();
    PyErr_Clear();
    return false;
  }
  out = *v;
  return true;
}

inline void drop_from(MatchBindings& out, size_t mark) {
  if (out.size() <= mark) [[likely]]
    return;
  for (size_t i = mark; i < out.size(); ++i) release(out[i].second);
  out.resize(mark);
}

QuickMatch quick_match(VMState& vm, VMHost& host, const VMPattern& p, Value v, MatchBindings& out);

// An exact tuple or list against a pattern without a star.
QuickMatch quick_sequence(VMState& vm, VMHost& host, const VMPattern& p, PyObject* o, MatchBindings& out) {
  bool list = PyList_CheckExact(o);
  if (!list && !PyTuple_CheckExact(o)) return QuickMatch::Undecided;
  size_t m = p.elements.size();
  for (const VMPatternElement& el : p.elements)
    if (el.star) return QuickMatch::Undecided;
  if (size_t(PySequence_Fast_GET_SIZE(o)) != m) return QuickMatch::Miss;
  PyObject** items = PySequence_Fast_ITEMS(o);
  // A list's items are all converted before any is matched; a tuple's only
  // those an element looks at.
  if (list)
    for (size_t k = 0; k < m; ++k)
      if (!plain_item(items[k])) return QuickMatch::Undecided;
  for (size_t k = 0; k < m; ++k) {
    const VMPatternElement& el = p.elements[k];
    if (!el.pattern) return QuickMatch::Miss;
    const VMPattern& ep = *el.pattern;
    if (ep.kind == PK::Wildcard) continue;
    // An integer item against an integer literal or a variable, read off
    // the int object.
    PyObject* item = items[k];
    if (Py_TYPE(item) == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item))) {
      Value iv = Value::small_int(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(item)));
      if (ep.kind == PK::Literal && ep.literal.get().is(ValueTag::Int)) {
        if (iv != ep.literal.get()) return QuickMatch::Miss;
        continue;
      }
      if (ep.kind == PK::Var) {
        out.emplace_back(ep.slot, iv);
        continue;
      }
    }
    Value iv;
    if (!plain_item(items[k]) || !plain_value(items[k], iv)) return QuickMatch::Undecided;
    QuickMatch r = quick_match(vm, host, *el.pattern, iv, out);
    release(iv);
    if (r != QuickMatch::Hit) return r;
  }
  return QuickMatch::Hit;
}

// The way of a struct pattern's site that answers for `type`, filled now
// when none does: whether the type's name is the pattern's and where the
// pattern's fields are (as match_struct finds them).
size_t struct_site_way(const VMPattern& p, const StructType& type) {
  StructPatternSite& site = p.struct_site;
  constexpr size_t WAYS = StructPatternSite::WAYS;
  for (size_t w = 0; w < WAYS; ++w)
    if (site.type_uid[w] == type.uid) return w;
  const size_t way = site.next;
  site.next = uint8_t((way + 1) % WAYS);
  const size_t n = p.fields.size();
  site.fields.resize(n * WAYS);
  const std::string expected = p.variant ? p.name + "." + *p.variant : p.name;
  bool matches = type.name == expected;
  for (size_t k = 0; matches && k < n; ++k) {
    size_t i = 0;
    while (i < type.fields.size() && type.fields[i].name != p.fields[k].first) ++i;
    matches = i < type.fields.size();
    site.fields[k * WAYS + way] = uint32_t(i);
  }
  site.matches[way] = matches;
  site.type_uid[way] = type.uid;
  return way;
}

QuickMatch quick_match(VMState& vm, VMHost& host, const VMPattern& p, Value v, MatchBindings& out) {
  switch (p.kind) {
    case PK::Wildcard: return QuickMatch::Hit;
    case PK::Var:
      retain(v);
      out.emplace_back(p.slot, v);
      return QuickMatch::Hit;
    case PK::Literal: {
      Value c = p.literal.get();
      // Small integers have one form each.
      if (v.is(ValueTag::Int) && c.is(ValueTag::Int)) return v == c ? QuickMatch::Hit : QuickMatch::Miss;
      EqOutcome e = eq_native(v, c);
      if (e != EqOutcome::Undecided) return e == EqOutcome::Equal ? QuickMatch::Hit : QuickMatch::Miss;
      return Value::identical(v, c) ? QuickMatch::Hit : QuickMatch::Undecided;
    }
    case PK::Or:
      for (const VMPattern& alt : p.alternatives) {
        size_t mark = out.size();
        QuickMatch r = quick_match(vm, host, alt, v, out);
        if (r == QuickMatch::Hit) return r;
        drop_from(out, mark);
        if (r == QuickMatch::Undecided) return r;
      }
      return QuickMatch::Miss;
    case PK::Tuple:
      if (v.is(ValueTag::Object))
        return quick_sequence(vm, host, p, ObjectTable::instance().peek(v.handle()), out);
      // Numbers, booleans and nil are not iterable.
      if (v.is_double() || v.is(ValueTag::Int) || v.is(ValueTag::Bool) || v.is(ValueTag::Nil))
        return QuickMatch::Miss;
      return QuickMatch::Undecided;
    case PK::Enum:
      if (enum_pattern_ready(vm, host, p))
        return v == Value::symbol(p.enum_site.symbol_id) ? QuickMatch::Hit : QuickMatch::Miss;
      return QuickMatch::Undecided;
    case PK::Struct: {
      // An instance of this state's registry: its fields as stored, found
      // where the site's last answer for its type says.
      if (!v.is(ValueTag::Struct)) return QuickMatch::Undecided;
      const StructInstance* inst = vm.structs->instance(v.handle());
      if (!inst) return QuickMatch::Undecided;
      const StructPatternSite& site = p.struct_site;
      constexpr size_t WAYS = StructPatternSite::WAYS;
      size_t way = 0;
      while (way < WAYS && site.type_uid[way] != inst->type_uid) ++way;
      if (way == WAYS) {
        const StructType* type = vm.structs->type(inst->type_id);
        if (!type || type->uid != inst->type_uid) return QuickMatch::Undecided;
        way = struct_site_way(p, *type);
      }
      if (!site.matches[way]) return QuickMatch::Miss;
      const size_t n = p.fields.size();
      for (size_t k = 0; k < n; ++k)
        if (site.fields[k * WAYS + way] >= inst->fields.size()) return QuickMatch::Miss;
      for (size_t k = 0; k < n; ++k) {
        Value field = inst->fields[site.fields[k * WAYS + way]];
        retain(field);
        out.emplace_back(p.fields[k].second, field);
      }
      return QuickMatch::Hit;
    }
  }
  return QuickMatch::Undecided;
}

std::optional<VmError> unpack(const VMPattern& p, Value value, Bindings& out) {
  switch (p.kind) {
    case PK::Wildcard: return std::nullopt;
    case PK::Var: out.add(p.slot, value); return std::nullopt;
    case PK::Tuple: break;
    default: return runtime_error("Cannot unpack assignment pattern");
  }
  Items items;
  std::optional<VmError> err;
  std::string type;
  if (!items_of(value, items, err, &type)) {
    if (err) return err;
    return type_error("Cannot unpack non-iterable " + type);
  }
  size_t m = p.elements.size(), count = items.size(), star = m;
  for (size_t i = 0; i < m; ++i) {
    if (!p.elements[i].star) continue;
    if (star != m) return runtime_error("Cannot unpack assignment pattern");
    star = i;
  }
  auto element = [&](size_t e, Value v) -> std::optional<VmError> {
    const VMPatternElement& el = p.elements[e];
    if (!el.pattern) return runtime_error("Cannot unpack assignment pattern");
    return unpack(*el.pattern, v, out);
  };
  if (star == m) {
    if (count != m) return runtime_error(fmt::format("Cannot unpack {} values into {} variables", count, m));
    for (size_t k = 0; k < m; ++k)
      if (auto e = element(k, items[k])) return e;
    return std::nullopt;
  }
  if (count < m - 1)
    return runtime_error(fmt::format("Not enough values to unpack: expected at least {}, got {}", m - 1, count));
  for (size_t k = 0; k < star; ++k)
    if (auto e = element(k, items[k])) return e;
  size_t trailing = m - 1 - star;
  for (size_t k = 0; k < trailing; ++k)
    if (auto e = element(star + 1 + k, items[count - trailing + k])) return e;
  if (p.elements[star].slot != VMPattern::NO_SLOT) {
    auto l = list_of(items, star, count - trailing);
    if (!l) return std::move(l.error());
    out.add_owned(p.elements[star].slot, *l);
  }
  return std::nullopt;
}

}  // namespace

Step op_pattern(VMState& vm, VMHost& host, uint8_t op, uint32_t arg) {
  Frame& f = vm.current();
  switch (Op(op)) {
    case Op::MatchPattern:
      vm.fail(runtime_error("legacy MatchPattern is no longer emitted"));
      return Step::Fail;
    case Op::MatchPatternVM: {
      if (f.code && arg < f.code->patterns.size()) {
        Value subject = f.stack.top();
        QuickMatch q = match_arm_quick(vm, host, f, arg, subject);
        if (q != QuickMatch::Undecided) {
          f.stack.pop();
          release(subject);
          f.stack.push(q == QuickMatch::Hit ? Value::boolean(true) : Value::nil());
          return Step::Next;
        }
      }
      Value subject = f.stack.pop();
      if (!f.code || arg >= f.code->patterns.size()) {
        release(subject);
        f.set_match_bindings(std::nullopt);
        f.stack.push(Value::nil());
        return Step::Next;
      }
      CodeRef code = f.code;  // the pattern stays alive whatever the match runs
      Bindings b;
      auto r = match(vm, host, code->patterns[arg], subject, b);
      release(subject);
      Frame& cur = vm.current();
      if (!r) {
        vm.fail(std::move(r.error()));
        return Step::Fail;
      }
      if (!*r) {
        cur.set_match_bindings(std::nullopt);
        cur.stack.push(Value::nil());
      } else {
        cur.set_match_bindings(b.take());
        cur.stack.push(Value::boolean(true));
      }
      return Step::Next;
    }
    case Op::MatchAssignPatternVM: {
      Value v = f.stack.pop();
      if (!f.code || arg >= f.code->patterns.size()) {
        release(v);
        vm.fail(runtime_error("Invalid assignment pattern index"));
        return Step::Fail;
      }
      CodeRef code = f.code;
      Bindings b;
      auto e = unpack(code->patterns[arg], v, b);
      release(v);
      if (e) {
        vm.fail(std::move(*e));
        return Step::Fail;
      }
      f.set_match_bindings(b.take());
      f.stack.push(Value::boolean(true));
      return Step::Next;
    }
    case Op::BindMatch: {
      if (!f.has_match_bindings) return Step::Next;
      release(f.stack.pop());
      bind_match(f);
      return Step::Next;
    }
    default: {  // MatchFail
      std::string message;
      if (f.code && arg < f.code->constants.size()) {
        py::Owned c = py::Owned::steal(f.code->constants[arg].to_py());
        if (c && PyUnicode_Check(c.get())) {
          if (const char* s = PyUnicode_AsUTF8(c.get())) message = s;
        }
        PyErr_Clear();
      } else if (f.code) {
        message = fmt::format("no match constant at index {}", arg);
      }
      vm.fail(runtime_error(std::move(message)));
      return Step::Fail;
    }
  }
}

namespace {

// Whether item `o` of a tuple equals literal `c` as the general test finds
// (Value::eq_native, then Python's ==), for the plain pairs that decide it
// without code: 1 or 0, -1 for any other pair.
inline int literal_equal(PyObject* o, Value c) {
  PyTypeObject* t = Py_TYPE(o);
  if (c.is(ValueTag::Object)) {
    // A str literal, the word an event's tag is tested against: equal to a
    // str of the same text only. Short texts are compared in place, their
    // first character telling most tags apart.
    PyObject* lit = ObjectTable::instance().peek_held(c.handle());
    if (Py_TYPE(lit) != &PyUnicode_Type) return -1;
    if (t == &PyUnicode_Type) {
      if (o == lit) return 1;
      const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
      if (n != PyUnicode_GET_LENGTH(lit) || PyUnicode_KIND(o) != PyUnicode_KIND(lit)) return 0;
      const size_t bytes = size_t(n) * PyUnicode_KIND(o);
      const auto* a = static_cast<const unsigned char*>(PyUnicode_DATA(o));
      const auto* b = static_cast<const unsigned char*>(PyUnicode_DATA(lit));
      if (bytes > 16) return std::memcmp(a, b, bytes) == 0;
      for (size_t i = 0; i < bytes; ++i)
        if (a[i] != b[i]) return 0;
      return 1;
    }
    const bool compact = t == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o));
    return compact || t == &PyFloat_Type || o == Py_None ? 0 : -1;
  }
  const bool compact = t == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o));
  if (c.is(ValueTag::Int) || c.is_double()) {
    // Small integers and floats compare as numbers; a string or None is
    // equal to none.
    double x = c.is_double() ? c.as_double() : double(c.as_int());
    if (compact) {
      Py_ssize_t v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o));
      return c.is(ValueTag::Int) ? v == c.as_int() : double(v) == x;
    }
    if (t == &PyFloat_Type) return PyFloat_AS_DOUBLE(o) == x;
    return t == &PyUnicode_Type || o == Py_None ? 0 : -1;
  }
  if (c.is(ValueTag::Nil)) return o == Py_None ? 1 : (compact || t == &PyFloat_Type || t == &PyUnicode_Type) ? 0 : -1;
  return -1;
}

// A tuple pattern against an exact tuple of its length whose elements are
// wildcards, variables and literals, over items that are plain numbers,
// strings or None: decided as quick_sequence decides it, element by element,
// the items compared in place. Undecided for anything else (the bindings
// it made are then dropped and the general test runs).
QuickMatch plain_tuple(const VMPattern& p, PyObject* const* items, size_t m, MatchBindings& out) {
  const VMPatternElement* els = p.elements.data();
  for (size_t k = 0; k < m; ++k) {
    const VMPatternElement& el = els[k];
    if (el.star || !el.pattern) return QuickMatch::Undecided;
    const VMPattern& ep = *el.pattern;
    if (ep.kind == PK::Wildcard) continue;
    PyObject* item = items[k];
    if (ep.kind == PK::Literal) {
      int e = literal_equal(item, ep.literal.get());
      if (e < 0) return QuickMatch::Undecided;
      if (!e) return QuickMatch::Miss;
      continue;
    }
    if (ep.kind != PK::Var || !plain_item(item)) return QuickMatch::Undecided;
    Value iv;
    if (!plain_value(item, iv)) return QuickMatch::Undecided;
    out.emplace_back(ep.slot, iv);
  }
  return QuickMatch::Hit;
}

// The bindings of an arm that matched become the frame's. Out of line: the
// list it moves them through would weigh on every arm tried, most of which
// miss.
[[gnu::noinline]] void take_scratch_bindings(MatchBindings& scratch, Frame& f) {
  // Taken out first: dropping the frame's old bindings may run code. The
  // scratch list gets the frame's old storage back.
  MatchBindings got;
  got.swap(scratch);
  f.reset_match_bindings().swap(got);
  if (scratch.capacity() == 0) scratch.swap(got);
}

}  // namespace

QuickMatch match_arm_quick(VMState& vm, VMHost& host, Frame& f, uint32_t index, Value subject) {
  // Crafted code may name a pattern the code lacks: MatchPatternVM as
  // written answers that.
  if (!f.code || index >= f.code->patterns.size()) [[unlikely]]
    return QuickMatch::Undecided;
  MatchBindings& scratch = vm.match_scratch;
  const VMPattern& p = f.code->patterns[index];
  QuickMatch r = QuickMatch::Undecided;
  if (p.kind == PK::Tuple && subject.is(ValueTag::Object)) {
    PyObject* o = ObjectTable::instance().peek(subject.handle());
    size_t m = p.elements.size();
    if (PyTuple_CheckExact(o) && size_t(PyTuple_GET_SIZE(o)) == m) {
      r = plain_tuple(p, PySequence_Fast_ITEMS(o), m, scratch);
      if (r == QuickMatch::Undecided) drop_from(scratch, 0);
    } else if (PyTuple_CheckExact(o) &&
               std::none_of(p.elements.begin(), p.elements.end(), [](const VMPatternElement& el) { return el.star; })) {
      r = QuickMatch::Miss;  // another length, as quick_sequence finds it
    }
  }
  if (r == QuickMatch::Undecided) r = quick_match(vm, host, p, subject, scratch);
  if (r == QuickMatch::Hit) {
    take_scratch_bindings(scratch, f);
  } else {
    drop_from(scratch, 0);
    if (r == QuickMatch::Miss) f.clear_match_bindings();
  }
  return r;
}

void bind_match(Frame& f) {
  for (auto& [slot, v] : f.match_list) {
    if (slot >= f.locals.size()) continue;
    retain(v);
    Value old = f.locals[slot];
    f.locals[slot] = v;
    release(old);
  }
}

}  // namespace ombrel
