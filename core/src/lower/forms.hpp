// Lowerings of literals, operators, calls, access chains and statements.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/lower/lower.hpp"

namespace ombrel {

// --- framework kinds and literals (literals.cpp, dispatch.cpp) --------------------
LowerResult transform_source_file(TSNode node, Lowering& cx);
LowerResult transform_block(TSNode node, Lowering& cx);
LowerResult transform_identifier(TSNode node, Lowering& cx);
LowerResult transform_bool(TSNode node, Lowering& cx);
LowerResult transform_number(TSNode node, Lowering& cx);
LowerResult transform_string(TSNode node, Lowering& cx);
LowerResult transform_bstring(TSNode node, Lowering& cx);
LowerResult transform_fstring(TSNode node, Lowering& cx);
// The same lowerings from the literal's text (delimiters and prefix
// included); a number's range positions the call that keeps a too-wide
// integer exact.
LowerResult bool_literal(std::string_view text);
LowerResult number_literal(std::string_view text, std::uint64_t start, std::uint64_t end);
LowerResult string_literal(std::string_view text);
LowerResult bstring_literal(std::string_view text);
// Both are total: every text has a result.
std::string unescape_string(std::string_view text);
std::vector<std::uint8_t> unescape_bytes(std::string_view text);

// --- operators (operators.cpp) ------------------------------------------------------
// (operator text, opcode) pairs of the `additive` and `multiplicative` kinds.
struct OperatorEntry {
  std::string_view text;
  IROpCode opcode;
};
using OperatorTable = std::vector<OperatorEntry>;
const OperatorTable& additive_operators();
const OperatorTable& multiplicative_operators();

LowerResult transform_binary_op(TSNode node, Lowering& cx, IROpCode op);
LowerResult transform_exponent(TSNode node, Lowering& cx);
LowerResult transform_arith_op(TSNode node, Lowering& cx, const OperatorTable& table);
LowerResult transform_shift(TSNode node, Lowering& cx);
LowerResult transform_unary(TSNode node, Lowering& cx);
LowerResult transform_bool_not(TSNode node, Lowering& cx);
LowerResult transform_bit_not(TSNode node, Lowering& cx);
LowerResult transform_comparison(TSNode node, Lowering& cx);
// The comparison of `operands` under the operator texts, one operator
// between each two operands; a single comparison takes the given range.
LowerResult build_comparison(std::vector<IR> operands, const std::vector<std::string>& operators,
                             std::uint64_t start, std::uint64_t end, Lowering& cx);
LowerResult transform_if_expr(TSNode node, Lowering& cx);

// --- calls and access chains (access.cpp) ----------------------------------------------
struct CallArguments {
  std::vector<IR> positional;
  KwArgs keywords;
};
std::expected<CallArguments, std::string> transform_arguments(TSNode node, Lowering& cx);
LowerResult transform_call(TSNode node, Lowering& cx);
LowerResult transform_chained(TSNode node, Lowering& cx);
LowerResult transform_setattr(TSNode node, Lowering& cx);
LowerResult transform_index(TSNode node, Lowering& cx);
LowerResult transform_fullslice(TSNode node, Lowering& cx);
LowerResult transform_slice_range(TSNode node, Lowering& cx);

// --- statements (statements.cpp, with.cpp) ------------------------------------------------
LowerResult transform_assignment(TSNode node, Lowering& cx);
LowerResult transform_for(TSNode node, Lowering& cx);
LowerResult transform_while(TSNode node, Lowering& cx);
LowerResult transform_elif(TSNode node, Lowering& cx);
LowerResult transform_else(TSNode node, Lowering& cx);
LowerResult transform_try(TSNode node, Lowering& cx);
LowerResult transform_with(TSNode node, Lowering& cx);
LowerResult transform_return(TSNode node, Lowering& cx);
LowerResult transform_raise(TSNode node, Lowering& cx);
LowerResult transform_statement(TSNode node, Lowering& cx);
LowerResult transform_pragma(TSNode node, Lowering& cx);
LowerResult transform_pragma_qualified(TSNode node, Lowering& cx);

IR build_assignment(IR target, IR value, std::uint64_t start, std::uint64_t end);
IR build_name_assignment(std::string name, IR value, std::uint64_t start, std::uint64_t end);
IR build_method_call(std::string variable, std::string method, std::vector<IR> args,
                     std::uint64_t start, std::uint64_t end);

// Numbers the temporaries of `with` bindings, process-wide; never reset.
extern std::atomic<std::uint64_t> with_temp_counter;
// Numbers the temporaries that hold the inner operands of chained
// comparisons, process-wide; never reset.
extern std::atomic<std::uint64_t> compare_temp_counter;

}  // namespace ombrel
