// Operations on literals computed ahead of time, exactly as the VM would
// compute them; whatever the VM would compute differently, raise on, or only
// know at run time stays for the VM.
#include <cmath>
#include <compare>

#include "core/src/semantic/passes/pass.hpp"
#include "core/src/arith/arith.hpp"

namespace ombrel {

namespace {

// A string built by folding a repetition stays below this many bytes; a
// longer one is built at run time rather than stored in the program.
constexpr std::size_t kMaxFoldedRepeat = 4096;

bool is_unary(IROpCode op) {
  return op == IROpCode::Neg || op == IROpCode::Pos || op == IROpCode::Not || op == IROpCode::BNot;
}

// A number operand: an Int or a Float.
struct Num {
  // Tells which of the two members below holds the value; the other is zero.
  bool is_int;
  std::int64_t i;
  double f;
};

// Bool is deliberately no number here, so `True + 1` is not folded.
std::optional<Num> number(const IR& node) {
  if (const auto* i = node.get_if<ir::Int>()) return Num{true, i->value, 0.0};
  if (const auto* f = node.get_if<ir::Float>()) return Num{false, 0, f->value};
  return std::nullopt;
}

double as_double(const Num& n) { return n.is_int ? arith::to_double(n.i) : n.f; }
// Each integer of magnitude up to 2^53 has an exact double, but 2^53 + 1 has none. Some larger
// ones, such as 2^54, are exact too and are still refused.
bool exact_double(int64_t v) { return v >= -(int64_t{1} << 53) && v <= (int64_t{1} << 53); }

// An empty value means the arithmetic gave no result; passing it on as empty leaves the op in the
// program.
std::optional<IR> from_int(std::optional<std::int64_t> v) {
  if (!v) return std::nullopt;
  return IR(ir::Int{*v});
}
std::optional<IR> from_float(std::optional<double> v) {
  if (!v) return std::nullopt;
  return IR(ir::Float{*v});
}

// The order of two numbers as the VM's comparisons see it: exact, also for
// an Int against a Float beyond 2^53; unordered when a NaN takes part.
std::partial_ordering compare(const Num& a, const Num& b) {
  if (a.is_int && b.is_int) return a.i <=> b.i;
  if (a.is_int) return arith::compare(a.i, b.f);
  if (b.is_int) return arith::compare(a.f, b.i);
  return a.f <=> b.f;
}

std::optional<bool> holds(IROpCode op, std::partial_ordering order) {
  // With a NaN even Eq and Ne are left unfolded, although their answers would be known.
  if (order == std::partial_ordering::unordered) return std::nullopt;
  switch (op) {
    case IROpCode::Eq: return order == 0;
    case IROpCode::Ne: return order != 0;
    case IROpCode::Lt: return order < 0;
    case IROpCode::Le: return order <= 0;
    case IROpCode::Gt: return order > 0;
    // Stands for Ge: the only caller passes one of the six comparison opcodes.
    default: return order >= 0;
  }
}

// Both operands must be numbers, both strings or both booleans. Mixed pairs such as `1 == "1"` or
// `True == 1` get no answer here and stay for the VM.
std::optional<IR> compare_literals(IROpCode op, const IR& a, const IR& b) {
  std::partial_ordering order = std::partial_ordering::unordered;
  auto na = number(a), nb = number(b);
  const auto* sa = a.get_if<ir::String>();
  const auto* sb = b.get_if<ir::String>();
  const auto* ba = a.get_if<ir::Bool>();
  const auto* bb = b.get_if<ir::Bool>();
  if (na && nb) {
    order = compare(*na, *nb);
  } else if (sa && sb) {
    // Byte order of UTF-8 is code-point order.
    int c = sa->value.compare(sb->value);
    order = c < 0 ? std::partial_ordering::less : c > 0 ? std::partial_ordering::greater
                                                         : std::partial_ordering::equivalent;
  } else if (ba && bb) {
    // False orders before True, so `False < True` folds to True.
    order = ba->value <=> bb->value;
  } else {
    return std::nullopt;
  }
  auto result = holds(op, order);
  if (!result) return std::nullopt;
  return IR(ir::Bool{*result});
}

std::optional<IR> repeat(const std::string& text, std::int64_t count) {
  if (count < 0) return std::nullopt;
  // Has to come before the size test, which divides by `count`.
  if (text.empty() || count == 0) return IR(ir::String{});
  // Dividing the limit avoids a product that could overflow. For "ab" times 2048 the quotient is
  // 2, so exactly 4096 bytes are still folded; times 2049 the quotient is 1 and the op stays.
  if (text.size() > kMaxFoldedRepeat / static_cast<std::uint64_t>(count)) return std::nullopt;
  std::string out;
  out.reserve(text.size() * static_cast<std::size_t>(count));
  for (std::int64_t k = 0; k < count; ++k) out += text;
  return IR(ir::String{std::move(out)});
}

// An empty result means the op is left alone. In the arithmetic cases the Int pair is tried before
// the mixed one, so `1 + 2` stays an Int while `1 + 2.5` becomes the Float 3.5.
std::optional<IR> fold_binary(IROpCode op, const IR& a, const IR& b) {
  auto na = number(a), nb = number(b);
  bool ints = na && nb && na->is_int && nb->is_int;
  bool nums = na && nb;
  switch (op) {
    case IROpCode::Add:
      if (ints) return from_int(arith::add(na->i, nb->i));
      if (nums) return IR(ir::Float{as_double(*na) + as_double(*nb)});
      if (a.is<ir::String>() && b.is<ir::String>())
        return IR(ir::String{a.as<ir::String>().value + b.as<ir::String>().value});
      return std::nullopt;
    case IROpCode::Sub:
      if (ints) return from_int(arith::sub(na->i, nb->i));
      if (nums) return IR(ir::Float{as_double(*na) - as_double(*nb)});
      return std::nullopt;
    case IROpCode::Mul:
      if (ints) return from_int(arith::mul(na->i, nb->i));
      if (nums) return IR(ir::Float{as_double(*na) * as_double(*nb)});
      // The count may stand on either side: `"ab" * 3` and `3 * "ab"` both give "ababab".
      if (a.is<ir::String>() && nb && nb->is_int) return repeat(a.as<ir::String>().value, nb->i);
      if (b.is<ir::String>() && na && na->is_int) return repeat(b.as<ir::String>().value, na->i);
      return std::nullopt;
    case IROpCode::FloorDiv:
    case IROpCode::Mod: {
      if (!nums) return std::nullopt;
      bool floordiv = op == IROpCode::FloorDiv;
      if (ints) {
        // The smallest integer % -1 is left alone too.
        if (!floordiv && na->i == INT64_MIN && nb->i == -1) return std::nullopt;
        return from_int(floordiv ? arith::floordiv(na->i, nb->i) : arith::mod(na->i, nb->i));
      }
      // Beyond the small range an integer meets a float through Python,
      // which converts it exactly.
      if ((na->is_int && !arith::fits_small_int(na->i)) || (nb->is_int && !arith::fits_small_int(nb->i)))
        return std::nullopt;
      double x = as_double(*na), y = as_double(*nb);
      return from_float(floordiv ? arith::float_floordiv(x, y) : arith::float_mod(x, y));
    }
    case IROpCode::Pow:
      if (ints) {
        // Larger integer exponents are never folded, whatever the base. A negative exponent passes
        // both tests and is computed on doubles below, so `2 ** -1` starts from 2.0 and -1.0.
        if (nb->i > 20) return std::nullopt;
        if (nb->i >= 0) return from_int(arith::pow(na->i, nb->i));
      }
      // Zero to a negative power and an overflowing power raise at run time.
      if (double r; nums) return arith::float_pow(as_double(*na), as_double(*nb), r) ? from_float(r) : std::nullopt;
      return std::nullopt;
    case IROpCode::Div:
    case IROpCode::TrueDiv:
      if (!nums) return std::nullopt;
      // Integers a double cannot hold divide exactly at run time.
      if (ints && (!exact_double(na->i) || !exact_double(nb->i))) return std::nullopt;
      // The result is a Float even for two Ints that divide evenly, such as `6 / 3`.
      return from_float(arith::truediv(as_double(*na), as_double(*nb)));
    case IROpCode::Eq: case IROpCode::Ne: case IROpCode::Lt:
    case IROpCode::Le: case IROpCode::Gt: case IROpCode::Ge:
      return compare_literals(op, a, b);
    case IROpCode::BAnd:
      // The three bitwise operations have a 64-bit result for any two Ints, so they need no empty
      // case; the shifts below do and go through from_int.
      if (ints) return IR(ir::Int{arith::band(na->i, nb->i)});
      return std::nullopt;
    case IROpCode::BOr:
      if (ints) return IR(ir::Int{arith::bor(na->i, nb->i)});
      return std::nullopt;
    case IROpCode::BXor:
      if (ints) return IR(ir::Int{arith::bxor(na->i, nb->i)});
      return std::nullopt;
    case IROpCode::LShift:
      if (ints) return from_int(arith::lshift(na->i, nb->i));
      return std::nullopt;
    case IROpCode::RShift:
      if (ints) return from_int(arith::rshift(na->i, nb->i));
      return std::nullopt;
    case IROpCode::And:
    case IROpCode::Or: {
      auto ta = literal_truthiness(a), tb = literal_truthiness(b);
      if (!ta || !tb) return std::nullopt;
      // The result is a Bool and not one of the operands: `2 and 3` becomes True. Literals without
      // a known truth, such as Bytes or Decimal, were left alone above.
      return IR(ir::Bool{op == IROpCode::And ? (*ta && *tb) : (*ta || *tb)});
    }
    default:
      return std::nullopt;
  }
}

std::optional<IR> fold_unary(IROpCode op, const IR& a) {
  switch (op) {
    case IROpCode::Neg:
      // The smallest Int has no positive counterpart in 64 bits, hence the optional result.
      if (const auto* i = a.get_if<ir::Int>()) return from_int(arith::neg(i->value));
      // Negation flips the sign bit, so 0.0 correctly becomes -0.0, which subtracting from zero
      // would not give.
      if (const auto* f = a.get_if<ir::Float>()) return IR(ir::Float{-f->value});
      return std::nullopt;
    case IROpCode::Pos:
      return a;
    case IROpCode::Not: {
      auto truth = literal_truthiness(a);
      if (!truth) return std::nullopt;
      return IR(ir::Bool{!*truth});
    }
    case IROpCode::BNot:
      // Defined for every Int: `~5` is -6.
      if (const auto* i = a.get_if<ir::Int>()) return IR(ir::Int{arith::bnot(i->value)});
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

struct ConstantFolding {
  static constexpr std::string_view name = "constant_folding";

  // Children are transformed first, so nested constants fold in a single walk: in `(1 + 2) * 3`
  // the inner op is already the literal 3 when the outer one is reached, and the result is 9.
  static void apply(IR& node, bool& changed) {
    const auto* op = node.get_if<ir::Op>();
    if (!op) return;
    // One operand that is not a literal stops the fold. An op without arguments passes this loop
    // but meets neither size condition below.
    for (const IR& arg : op->args)
      if (!is_literal(arg)) return;
    std::optional<IR> folded;
    if (is_unary(op->opcode)) {
      if (op->args.size() == 1) folded = fold_unary(op->opcode, op->args[0]);
    } else if (op->args.size() >= 2) {
      folded = fold_binary(op->opcode, op->args[0], op->args[1]);
    }
    if (!folded) return;
    // Replaces the op and its arguments, so `op` must not be used from here on. `folded` owns its
    // value and does not refer to them.
    node = std::move(*folded);
    changed = true;
  }
};

}  // namespace

std::unique_ptr<OptimizationPass> make_constant_folding() {
  return std::make_unique<RulePass<ConstantFolding>>();
}

}  // namespace ombrel
