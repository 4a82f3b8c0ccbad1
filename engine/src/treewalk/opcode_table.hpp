// The package's OpCode numbers read into plain integers, and the signal a
// continue statement raises; both bind the engine to package modules by name.
#pragma once

#include <Python.h>

#include <cstdint>

#include "engine/src/binding/py.hpp"

namespace ombrel {

// X(field, member name) for every OpCode member the tree-walking executor
// compares against, in the order they are read.
#define OMBREL_OPCODE_TABLE(X)                                                                              \
  X(add, "ADD") X(sub, "SUB") X(mul, "MUL") X(truediv, "TRUEDIV") X(floordiv, "FLOORDIV") X(mod, "MOD")      \
  X(pow, "POW") X(neg, "NEG") X(pos, "POS") X(lt, "LT") X(le, "LE") X(gt, "GT") X(ge, "GE") X(eq, "EQ")      \
  X(ne, "NE") X(and_, "AND") X(or_, "OR") X(not_, "NOT") X(bor, "BOR") X(bxor, "BXOR") X(band, "BAND")       \
  X(bnot, "BNOT") X(lshift, "LSHIFT") X(rshift, "RSHIFT") X(op_for, "OP_FOR") X(op_while, "OP_WHILE")        \
  X(op_if, "OP_IF") X(op_block, "OP_BLOCK") X(op_return, "OP_RETURN") X(op_break, "OP_BREAK")                \
  X(op_continue, "OP_CONTINUE") X(op_try, "OP_TRY") X(op_raise, "OP_RAISE") X(exc_info, "EXC_INFO")          \
  X(set_locals, "SET_LOCALS") X(call, "CALL") X(op_lambda, "OP_LAMBDA") X(getattr, "GETATTR")                \
  X(getitem, "GETITEM") X(setattr, "SETATTR") X(setitem, "SETITEM") X(slice, "SLICE")                        \
  X(list_literal, "LIST_LITERAL") X(tuple_literal, "TUPLE_LITERAL") X(set_literal, "SET_LITERAL")            \
  X(dict_literal, "DICT_LITERAL") X(fstring, "FSTRING") X(push, "PUSH") X(push_peek, "PUSH_PEEK")            \
  X(pop, "POP") X(op_match, "OP_MATCH") X(nd_empty_topos, "ND_EMPTY_TOPOS") X(nd_recursion, "ND_RECURSION")  \
  X(nd_map, "ND_MAP") X(op_struct, "OP_STRUCT") X(trait_def, "TRAIT_DEF") X(enum_def, "ENUM_DEF")            \
  X(union_def, "UNION_DEF") X(null_coalesce, "NULL_COALESCE") X(in, "IN") X(not_in, "NOT_IN") X(is, "IS")    \
  X(is_not, "IS_NOT") X(type_of, "TYPE_OF") X(globals, "GLOBALS") X(locals, "LOCALS")

struct OpCodeTable {
#define OMBREL_OPCODE_FIELD(field, name) std::int32_t field = 0;
  OMBREL_OPCODE_TABLE(OMBREL_OPCODE_FIELD)
#undef OMBREL_OPCODE_FIELD
};

// Reads every member's number from `ombrel.semantic.opcode.OpCode`; the
// first failure (import, missing member, no 32-bit integer) is returned.
py::Result<OpCodeTable> load_opcode_table();

// A new `ombrel.nodes.ContinueLoop`, set as the current Python error (or the
// error that kept it from being made). Always "fails".
py::ErrSet continue_loop_class();

}  // namespace ombrel
