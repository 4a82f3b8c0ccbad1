/*
 * Gives trace operations their names, operand kinds and debug text, and sums up a trace's
 * fallbacks and slots. One table, built at compile time from the OMBREL_TRACE_OPS rows, answers
 * lookups by tag number. to_string takes the name from it first, then lets the operand kind decide
 * which fields of the operation to print.
 */
#include "vm/src/jit/trace/trace.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "vm/src/value/diagnostic_text.hpp"

namespace ombrel::jit {
namespace {

struct TagInfo {
  std::string_view name;
  OperandKind kind;
};

constexpr std::array<TagInfo, TRACE_OP_COUNT> TAG_INFO = [] {
  // The row X(2, LoadLocal, Index) fills t[2] with "LoadLocal" and OperandKind::Index. A row
  // numbered past the end of the array is an out-of-range index during constant evaluation and
  // stops the build.
  std::array<TagInfo, TRACE_OP_COUNT> t{};
#define OMBREL_X(n, nm, k) t[n] = {#nm, OperandKind::k};
  OMBREL_TRACE_OPS(OMBREL_X)
#undef OMBREL_X
  return t;
}();

}  // namespace

// A tag past the table reaches here only from a damaged or hand-made trace;
// the reader refuses such a trace, so it must not read past the table first.
std::string_view tag_name(TraceOpTag tag) {
  return std::uint8_t(tag) < TRACE_OP_COUNT ? TAG_INFO[std::uint8_t(tag)].name : std::string_view("?");
}
OperandKind operand_kind(TraceOpTag tag) {
  return std::uint8_t(tag) < TRACE_OP_COUNT ? TAG_INFO[std::uint8_t(tag)].kind : OperandKind::None;
}

std::optional<TraceOpTag> tag_from_number(std::uint64_t n) {
  // The full 64-bit number is compared before the cast, which would otherwise turn 256 into tag 0.
  if (n >= TRACE_OP_COUNT) return std::nullopt;
  return TraceOpTag(n);
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  // to_chars writes exponents as e+300 and e-05; the debug form wants e300, e-5.
  if (auto e = s.find('e'); e != std::string::npos) {
    std::string mant = s.substr(0, e);
    std::string_view exp = std::string_view(s).substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    return mant + "e" + (neg ? "-" : "") + std::string(exp);
  }
  // Text with an exponent has already returned, so only whole numbers gain the suffix: 2 becomes
  // 2.0 and -0 becomes -0.0.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string to_string(const TraceOp& op) {
  std::string out(tag_name(op.tag));
  switch (operand_kind(op.tag)) {
    case OperandKind::None: break;
    case OperandKind::Int: out += fmt::format("({})", op.int_value()); break;
    case OperandKind::Float: out += fmt::format("({})", float_text(op.float_value())); break;
    case OperandKind::Index: out += fmt::format("({})", op.index()); break;
    case OperandKind::NameValue:
      out += "(";
      out += quoted(op.text);
      out += fmt::format(", {})", op.int_value());
      break;
    case OperandKind::Opcode: {
      std::string_view name;
      // A number that names no opcode is printed as it stands, so a damaged operation still has a
      // text.
      if (auto vm = bytecode::opcode_from_number(op.code)) name = bytecode::info(*vm).name;
      out += name.empty() ? fmt::format("({})", op.code) : fmt::format("({})", name);
      break;
    }
    case OperandKind::NumArgs: out += fmt::format(" {{ num_args: {} }}", op.word); break;
    case OperandKind::FuncArgs:
      out += " { func_id: ";
      out += quoted(op.text);
      out += fmt::format(", num_args: {} }}", op.word);
      break;
    case OperandKind::BuiltinArgs:
      out += fmt::format(" {{ builtin_id: {}, num_args: {} }}", op.code, op.count);
      break;
  }
  return out;
}

std::size_t Trace::fallback_count() const {
  return std::size_t(std::ranges::count(ops, TraceOpTag::Fallback, &TraceOp::tag));
}

std::uint64_t Trace::max_used_slot() const {
  // std::ranges::max needs at least one element; an empty list gives 0, the same answer as a trace
  // using slot 0 alone.
  return used_slots.empty() ? 0 : std::ranges::max(used_slots);
}

}  // namespace ombrel::jit
