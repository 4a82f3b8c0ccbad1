#pragma once
// A function's whole body as one function trace, both ways of every branch
// included. A recorded call holds only the path it took: for a recursive
// function that path is never the base case, which would then leave every
// compiled call through its side exit. Only straight-line arithmetic,
// forward branches and calls of the function itself are taken.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "vm/src/jit/trace/trace.hpp"
#include "vm/src/bytecode/instruction.hpp"

namespace ombrel::jit {

struct FunctionBody {
  std::string func_id;
  std::vector<bytecode::Instruction> code;
  std::vector<std::uint64_t> constants;  // the constants' value words
  // One flag per name: loading it gives the function itself, so a call of
  // what it loaded is a self call. The caller checks that at every entry.
  std::vector<bool> self_names;
  // One entry per name: the registry name of the pure function loading it
  // gives, empty for any other. Its call becomes a CallPure, which the
  // inliner replaces by the function's body; the caller checks the name at
  // every entry too.
  std::vector<std::string> pure_names;
  std::uint64_t nargs = 0;
  std::uint64_t nlocals = 0;
  std::vector<bool> float_params;  // per parameter: a float, else an integer
};

// The names the translation relied on come back in `self_used` (those
// giving the function itself) and `pure_used`.
std::expected<Trace, std::string> translate_function_body(const FunctionBody& f,
                                                          std::vector<std::uint32_t>* self_used = nullptr,
                                                          std::vector<std::uint32_t>* pure_used = nullptr);

// The trace operations of a constant word with its kind kept: an integer, a
// float, or a boolean (an integer given its kind back). False for any other
// constant, and nothing is appended.
bool push_const_word(Trace& t, std::uint64_t w, std::uint64_t pc);

}  // namespace ombrel::jit
