/*
 * Builds, counts, names and compares PureValue words. A counted factory puts its data in a new
 * heap block, and the returned word carries that block's single reference; clone adds one and drop
 * gives one up. Releasing the last reference runs the data's destructor, which for a list or tuple
 * drops the elements in turn. Comparison settles a pair with shallow_equals where it can and walks
 * nested lists and tuples through a work list.
 */
#include "vm/src/value/pure_value.hpp"

#include <set>
#include <utility>

#include "vm/src/value/pure_collections.hpp"
#include "vm/src/value/big_int.hpp"
#include "vm/src/value/extended_object.hpp"
#include "vm/src/value/heap_block.hpp"

namespace ombrel {

PureValue PureValue::from_i64(int64_t v) {
  // Values that fit must stay small integers: shallow_equals treats different tags as unequal, so
  // the same number held once as Int and once as BigInt would not match.
  if (word::fits_small_int(v)) return PureValue(word::box_small_int(v));
  return from_block(PureTag::BigInt, heap::make<BigInt>(v));
}

PureValue PureValue::string(std::string text) {
  return from_block(PureTag::String, heap::make<PureString>(std::move(text)));
}
PureValue PureValue::bytes(std::vector<uint8_t> data) {
  return from_block(PureTag::Bytes, heap::make<PureBytes>(std::move(data)));
}
PureValue PureValue::list(std::vector<PureValue> items) {
  auto* list = heap::make<PureList>();
  // The block is not shared yet, so its items are filled without taking the borrow.
  list->items = std::move(items);
  return from_block(PureTag::List, list);
}
PureValue PureValue::tuple(std::vector<PureValue> items) {
  return from_block(PureTag::Tuple, heap::make<PureTuple>(std::move(items)));
}
PureValue PureValue::dict() { return from_block(PureTag::Dict, heap::make<PureDict>()); }
PureValue PureValue::set() { return from_block(PureTag::Set, heap::make<PureSet>()); }
PureValue PureValue::complex(double re, double im) {
  return from_block(PureTag::Extended, heap::make<ExtendedObject>(ComplexRecord{re, im}));
}

// Returns the same word, not a deep copy: both words then name one block, and each needs its own
// drop.
PureValue PureValue::clone() const {
  if (is_counted()) heap::retain(data<void>());
  return *this;
}

// The word is left unchanged, so after giving up its reference the caller must not use it unless
// another reference keeps the block alive.
void PureValue::drop() const {
  if (!is_counted()) return;
  // release destroys the data as the type it is given, so each tag must be paired with the type
  // its factory allocated.
  switch (tag()) {
    case PureTag::BigInt: heap::release(data<BigInt>()); break;
    case PureTag::String: heap::release(data<PureString>()); break;
    case PureTag::List: heap::release(data<PureList>()); break;
    case PureTag::Dict: heap::release(data<PureDict>()); break;
    case PureTag::Tuple: heap::release(data<PureTuple>()); break;
    case PureTag::Set: heap::release(data<PureSet>()); break;
    case PureTag::Bytes: heap::release(data<PureBytes>()); break;
    case PureTag::Extended: heap::release(data<ExtendedObject>()); break;
    default: break;
  }
}

std::string_view PureValue::type_name() const {
  if (is_double()) return "float";
  switch (tag()) {
    case PureTag::Int:
    case PureTag::BigInt: return "int";
    case PureTag::Bool: return "bool";
    case PureTag::Nil: return "NoneType";
    case PureTag::Symbol: return "enum";
    case PureTag::Unknown: return "unknown";
    case PureTag::Struct: return "struct";
    case PureTag::Function: return "function";
    case PureTag::String: return "str";
    case PureTag::List: return "list";
    case PureTag::Dict: return "dict";
    case PureTag::Tuple: return "tuple";
    case PureTag::Set: return "set";
    case PureTag::Bytes: return "bytes";
    case PureTag::Type: return "type";
    case PureTag::Extended: return data<ExtendedObject>()->type_name();
  }
  return "unknown";
}

namespace {

// Descend means that both values are lists or both are tuples, and their elements must decide.
enum class Shallow { Equal, Unequal, Descend };

// Everything but the elements of lists and tuples.
Shallow shallow_equals(PureValue a, PureValue b) {
  // Identical words are equal before any numeric test, so a NaN equals a NaN with the same bits
  // although == on the doubles would say no.
  if (a.bits() == b.bits()) return Shallow::Equal;
  if (a.is_double() || b.is_double()) {
    // Doubles still need a numeric comparison because 0.0 and -0.0 have different bits but are
    // equal. A double never equals an integer here, so 1.0 and 1 are unequal.
    bool eq = a.is_double() && b.is_double() && a.as_double() == b.as_double();
    return eq ? Shallow::Equal : Shallow::Unequal;
  }
  if (a.tag() != b.tag()) return Shallow::Unequal;
  bool eq = false;
  switch (a.tag()) {
    case PureTag::BigInt: eq = mpz_cmp(a.data<BigInt>()->z, b.data<BigInt>()->z) == 0; break;
    case PureTag::String: eq = a.data<PureString>()->text == b.data<PureString>()->text; break;
    case PureTag::Bytes: eq = a.data<PureBytes>()->data == b.data<PureBytes>()->data; break;
    case PureTag::List:
    case PureTag::Tuple: return Shallow::Descend;
    case PureTag::Extended: {
      auto* x = a.data<ExtendedObject>();
      auto* y = b.data<ExtendedObject>();
      // Complex numbers compare by value; other extended objects are equal only when their words
      // are the same, which was tested above.
      if (x->is(ExtendedKind::Complex) && y->is(ExtendedKind::Complex)) {
        auto cx = std::get<ComplexRecord>(x->body);
        auto cy = std::get<ComplexRecord>(y->body);
        eq = cx.re == cy.re && cx.im == cy.im;
      }
      break;
    }
    default: break;
  }
  return eq ? Shallow::Equal : Shallow::Unequal;
}

// The list snapshots taken during one comparison, released when it ends.
struct HeldSnapshots {
  std::vector<std::vector<PureValue>> lists;
  ~HeldSnapshots() {
    for (auto& list : lists)
      for (PureValue v : list) v.drop();
  }
};

}  // namespace

// Lists and tuples are compared with an explicit work list rather than by
// recursion, so deep nesting cannot exhaust the stack. A pair of containers
// met a second time is not compared again: if the two differ anywhere, that
// difference is found through the first visit. This also ends the
// comparison of self-containing lists (a = [a] equals b = [b]).
bool PureValue::equals(PureValue a, PureValue b) {
  // Settles scalars, strings and identical containers before any of the bookkeeping below is
  // built.
  Shallow first = shallow_equals(a, b);
  if (first != Shallow::Descend) return first == Shallow::Equal;

  // Besides freeing the copies on every exit, this keeps nested blocks alive, so an address
  // recorded in seen cannot be reused by a different container during the comparison.
  HeldSnapshots held;
  std::set<std::pair<uint64_t, uint64_t>> seen;
  std::vector<std::pair<PureValue, PureValue>> work{{a, b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    Shallow s = shallow_equals(x, y);
    if (s == Shallow::Unequal) return false;
    if (s == Shallow::Equal || !seen.emplace(x.bits(), y.bits()).second) continue;
    const std::vector<PureValue>* xs;
    const std::vector<PureValue>* ys;
    if (x.is(PureTag::List)) {
      // values() holds the list's borrow only while copying, so no borrow is held while elements
      // are compared and later changes to the list cannot disturb the walk.
      held.lists.push_back(x.data<PureList>()->values());
      held.lists.push_back(y.data<PureList>()->values());
      // Both pointers are taken after both pushes, because the second push may reallocate the
      // outer vector and move the first snapshot.
      xs = &held.lists[held.lists.size() - 2];
      ys = &held.lists.back();
    } else {  // tuples are immutable and kept alive by the snapshot that reached them
      xs = &x.data<PureTuple>()->items;
      ys = &y.data<PureTuple>()->items;
    }
    // Equal lengths are required before the loop, which uses one index for both sides.
    if (xs->size() != ys->size()) return false;
    // Pushed last to first, so that element 0 is popped first and nested elements are finished
    // before the next sibling. The pairs borrow their words and are not dropped.
    for (size_t i = xs->size(); i-- > 0;) work.emplace_back((*xs)[i], (*ys)[i]);
  }
  return true;
}

}  // namespace ombrel
