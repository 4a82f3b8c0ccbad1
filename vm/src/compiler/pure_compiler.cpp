/*
 * Gives the constant pool its hash and sameness test, and runs a whole compilation. The two pool
 * functions have to agree: constants that same_constant accepts must get equal hashes, or a
 * duplicate would never be found. Compiling drives one emitter over the tree, then collects the
 * finished unit together with the nested units gathered on the way.
 */
#include "vm/src/compiler/pure_compiler.hpp"

#include <array>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "core/src/ir/ir_binary.hpp"
#include "vm/src/value/pure_collections.hpp"
#include "vm/src/compiler/emitter.hpp"
#include "vm/src/compiler/pure_view.hpp"
#include "vm/src/value/big_int.hpp"
#include "vm/src/value/extended_object.hpp"
#include "vm/src/value/heap_block.hpp"

namespace ombrel {

// ---- the constant pool ----------------------------------------------------------

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t v) { return (h ^ v) * 0x100000001b3ull + (h >> 29); }

// Structured values hash by content and the rest by their raw word, in step with same_constant. A
// type compared by content there but hashed by address here would get a second entry for an equal
// value.
std::uint64_t constant_hash(PureValue v) {
  if (v.is_double()) return v.bits();
  switch (v.tag()) {
    case PureTag::BigInt: {
      auto* z = v.data<BigInt>()->z;
      // GMP keeps the sign in _mp_size and the limb count in its absolute value, so 5 and -5 start
      // from different seeds although their limbs match.
      std::uint64_t h = std::uint64_t(z->_mp_size);
      for (int i = 0; i < std::abs(z->_mp_size); ++i) h = mix(h, z->_mp_d[i]);
      return h;
    }
    case PureTag::String:
      return std::hash<std::string>{}(v.data<PureString>()->text);
    case PureTag::Bytes: {
      auto& d = v.data<PureBytes>()->data;
      return std::hash<std::string_view>{}(
                 std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) ^
             0xb;
    }
    case PureTag::Tuple:
    case PureTag::List: {
      const auto& items = v.is(PureTag::Tuple) ? v.data<PureTuple>()->items : v.data<PureList>()->items;
      // The tag goes into the seed so that a tuple and a list of the same items start apart.
      std::uint64_t h = std::uint64_t(v.tag()) * 31 + items.size();
      for (PureValue item : items) h = mix(h, constant_hash(item));
      return h;
    }
    case PureTag::Extended: {
      auto* x = v.data<ExtendedObject>();
      if (auto* c = std::get_if<ComplexRecord>(&x->body))
        return mix(std::bit_cast<std::uint64_t>(c->re), std::bit_cast<std::uint64_t>(c->im));
      return v.bits();
    }
    default:
      return v.bits();
  }
}

}  // namespace

// Doubles by their bits: 0.0 and -0.0 are different constants (a folded
// -0.0 must not load +0.0), and every NaN is the one canonical word.
bool same_constant(PureValue a, PureValue b) {
  if (a.bits() == b.bits()) return true;
  // The bits already differ, so a double on either side settles it: 1 and 1.0 stay separate
  // entries.
  if (a.is_double() || b.is_double()) return false;
  if (a.tag() != b.tag()) return false;
  if (a.is(PureTag::Tuple) || a.is(PureTag::List)) {
    const auto& xs = a.is(PureTag::Tuple) ? a.data<PureTuple>()->items : a.data<PureList>()->items;
    const auto& ys = b.is(PureTag::Tuple) ? b.data<PureTuple>()->items : b.data<PureList>()->items;
    if (xs.size() != ys.size()) return false;
    for (std::size_t i = 0; i < xs.size(); ++i)
      if (!same_constant(xs[i], ys[i])) return false;
    return true;
  }
  // Only complex records compare by content; another extended object matches nothing but its own
  // word, which the first test has caught.
  if (a.is(PureTag::Extended)) {
    auto* x = std::get_if<ComplexRecord>(&a.data<ExtendedObject>()->body);
    auto* y = std::get_if<ComplexRecord>(&b.data<ExtendedObject>()->body);
    return x && y && std::bit_cast<std::uint64_t>(x->re) == std::bit_cast<std::uint64_t>(y->re) &&
           std::bit_cast<std::uint64_t>(x->im) == std::bit_cast<std::uint64_t>(y->im);
  }
  return PureValue::equals(a, b);
}

std::uint64_t PureConstantRules::hash(const HeldPure& v) { return constant_hash(v.get()); }
bool PureConstantRules::same(const HeldPure& a, const HeldPure& b) { return same_constant(a.get(), b.get()); }

std::expected<PureCompilation, CompileError> PureCompiler::compile(const IR& tree) {
  PureShared shared;
  Emitter<PureView> em(shared);
  OMBREL_TRY(em.compile(&tree));
  em.emit(bytecode::VmOpcode::Halt);
  PureCompilation out;
  out.code = em.finish();
  // Moved whole and in order, because function constants refer to these units by index.
  out.nested_code = std::move(shared.nested_code);
  return out;
}

}  // namespace ombrel
