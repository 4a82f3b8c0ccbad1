/*
 * Turns a frozen value into readable text and tears one down without deep recursion. The text
 * comes from a visitor that picks the form by the variant's held type and calls back into debug()
 * for nested values. Destruction instead moves nested containers onto a heap list and empties them
 * one at a time, so the nesting depth of a value does not become call depth.
 */
#include "vm/src/freeze/frozen_value.hpp"

#include "vm/src/value/diagnostic_text.hpp"

namespace ombrel {

namespace {
// Items 1 and 2 as Int give "[Int(1), Int(2)]"; no items give "[]".
std::string items_text(const std::vector<FrozenValue>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i].debug();
  return out + "]";
}

struct DebugText {
  std::string operator()(int64_t i) const { return "Int(" + std::to_string(i) + ")"; }
  std::string operator()(double d) const { return "Float(" + double_text_fractional(d) + ")"; }
  std::string operator()(const std::string& s) const { return "String(" + quoted(s) + ")"; }
  std::string operator()(bool b) const { return std::string("Bool(") + (b ? "true" : "false") + ")"; }
  std::string operator()(const FrozenNone&) const { return "None"; }
  std::string operator()(const FrozenList& l) const { return "List(" + items_text(l.items) + ")"; }
  std::string operator()(const FrozenTuple& t) const { return "Tuple(" + items_text(t.items) + ")"; }
  std::string operator()(const FrozenSet& s) const { return "Set(" + items_text(s.items) + ")"; }
  std::string operator()(const FrozenDict& d) const {
    std::string out = "Dict([";
    for (size_t i = 0; i < d.entries.size(); ++i)
      out += (i ? ", (" : "(") + d.entries[i].first.debug() + ", " + d.entries[i].second.debug() + ")";
    return out + "])";
  }
  std::string operator()(const FrozenEnum& e) const { return "Enum(" + e.name + ")"; }
  std::string operator()(const FrozenStruct& st) const { return "Struct(" + st.type_name + ", " + items_text(st.items) + ")"; }
  std::string operator()(const FrozenBytes& b) const {
    std::string out = "Bytes([";
    for (size_t i = 0; i < b.data.size(); ++i) out += (i ? ", " : "") + std::to_string(b.data[i]);
    return out + "])";
  }
};
}  // namespace

std::string FrozenValue::debug() const { return std::visit(DebugText{}, v); }

namespace {

// Null for a dict as well as for plain values: a dict holds pairs, so callers handle its entries
// separately.
std::vector<FrozenValue>* items_of(FrozenValue& value) {
  if (auto* l = std::get_if<FrozenList>(&value.v)) return &l->items;
  if (auto* t = std::get_if<FrozenTuple>(&value.v)) return &t->items;
  if (auto* s = std::get_if<FrozenSet>(&value.v)) return &s->items;
  if (auto* st = std::get_if<FrozenStruct>(&value.v)) return &st->items;
  return nullptr;
}

// A container with something in it.
bool nests(FrozenValue& value) {
  if (auto* items = items_of(value)) return !items->empty();
  if (auto* d = std::get_if<FrozenDict>(&value.v)) return !d->entries.empty();
  return false;
}

// Moves the items of `value` that hold items themselves onto `out`; true
// when there were any.
bool move_nested(FrozenValue& value, std::vector<FrozenValue>& out) {
  // The list may already hold values from other containers, so growth is what counts, not being
  // non-empty.
  size_t before = out.size();
  auto take = [&](FrozenValue& item) {
    // Plain values and empty containers stay behind and go with their container.
    if (nests(item)) out.push_back(std::move(item));
  };
  if (auto* items = items_of(value)) {
    for (FrozenValue& item : *items) take(item);
  } else if (auto* d = std::get_if<FrozenDict>(&value.v)) {
    for (FrozenEntry& e : d->entries) {
      take(e.first);
      take(e.second);
    }
  }
  return out.size() != before;
}

}  // namespace

// For [[[1]]], the list first receives [[1]]; taking that off adds [1], which adds nothing, and
// the loop ends.
FrozenValue::~FrozenValue() {
  if (!nests(*this)) return;
  std::vector<FrozenValue> pending;
  if (!move_nested(*this, pending)) return;
  // Each value taken off the list gives up its nested items before it goes,
  // so no destructor below this one finds anything nested.
  while (!pending.empty()) {
    // Moved out before the pop because move_nested appends to the same vector, which may
    // reallocate and invalidate a reference into it.
    FrozenValue last = std::move(pending.back());
    pending.pop_back();
    move_nested(last, pending);
  }
}

}  // namespace ombrel
