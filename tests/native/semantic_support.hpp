// Small builders for the analyzer's tests.
#pragma once

#include <string>
#include <vector>

#include "core/src/ir/ir.hpp"

namespace ombrel::test {

inline IR I(std::int64_t v) { return ir::Int{v}; }
inline IR F(double v) { return ir::Float{v}; }
inline IR S(std::string v) { return ir::String{std::move(v)}; }
inline IR B(bool v) { return ir::Bool{v}; }
inline IR None() { return ir::None{}; }
inline IR R(std::string name) { return make_ref(std::move(name)); }
inline IR Id(std::string name) { return ir::Identifier{std::move(name)}; }
inline IR T(std::vector<IR> items) { return make_tuple(std::move(items)); }
inline IR L(std::vector<IR> items) { return ir::List{std::move(items)}; }
inline IR P(std::vector<IR> items) { return ir::Program{std::move(items)}; }
inline IR O(IROpCode code, std::vector<IR> args, std::uint64_t start = 0, std::uint64_t end = 0) {
  return make_op(code, std::move(args), start, end);
}
// Builders that move their operands (a braced list copies its elements,
// which makes building deep trees quadratic).
inline std::vector<IR> moved(IR a) {
  std::vector<IR> v;
  v.push_back(std::move(a));
  return v;
}
inline std::vector<IR> moved(IR a, IR b) {
  std::vector<IR> v = moved(std::move(a));
  v.push_back(std::move(b));
  return v;
}
inline IR Block(std::vector<IR> statements) { return O(IROpCode::OpBlock, std::move(statements)); }
inline IR Assign(std::string name, IR value) {
  return O(IROpCode::SetLocals, {T({R(std::move(name))}), std::move(value)});
}
inline IR CallOf(IR callee, std::vector<IR> args = {}) { return make_call(std::move(callee), std::move(args)); }

}  // namespace ombrel::test

namespace ombrel::test {
// A pattern that is neither a variable nor a wildcard.
inline IR PatternOf(std::string name) { return ir::PatternEnum{"E", std::move(name)}; }
}  // namespace ombrel::test
