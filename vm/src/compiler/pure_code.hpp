#pragma once
// The pure compiler's output: a code object of the same shape as the VM's
// `CodeObject`, with `PureValue` constants, defaults and pattern literals. A
// nested function is a tag-7 constant whose payload indexes the compilation's
// `nested_code` list; `code_object_from_pure` turns the lot into VM records.
#include <tsl/ordered_map.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vm/src/bytecode/instruction.hpp"
#include "vm/src/compiler/held_value.hpp"

namespace ombrel {

// A match or assignment pattern. Tuple elements are patterns or star
// elements (`star` set), whose slot -1 binds nothing.
struct PurePattern {
  // Numbered as the pattern classes and the IR pattern nodes.
  enum class Kind : std::uint8_t { Wildcard, Literal, Var, Or, Tuple, Struct, Enum };
  Kind kind = Kind::Wildcard;
  HeldPure literal;                // Literal
  std::uint64_t slot = 0;          // Var
  std::vector<PurePattern> items;  // Or alternatives, Tuple elements
  bool star = false;               // a Tuple element collecting the rest
  std::int64_t star_slot = -1;
  std::string name;                                           // Struct name, Enum enum_name
  std::vector<std::pair<std::string, std::uint64_t>> fields;  // Struct
  std::optional<std::string> variant;                         // Struct variant, Enum variant_name

  static PurePattern star_element(std::int64_t slot) {
    PurePattern p;
    p.star = true;
    p.star_slot = slot;
    return p;
  }
};

// Shared with the VM record made from the pure one.
using SharedBytes = std::shared_ptr<const std::string>;

struct PureCodeObject {
  std::vector<bytecode::Instruction> bytecode;
  std::vector<HeldPure> constants;
  std::vector<std::string> names;
  std::vector<std::string> varnames;
  std::vector<HeldPure> defaults;
  std::string name = "<module>";
  std::vector<std::string> freevars;  // always empty: closures capture by name
  bytecode::LineTable line_table;
  std::vector<PurePattern> patterns;
  tsl::ordered_map<std::string, std::uint64_t> slotmap;
  std::uint64_t nlocals = 0;
  std::uint64_t nargs = 0;
  std::uint64_t complexity = 0;
  SharedBytes body_ir;
  std::int32_t vararg_idx = -1;
  bool is_pure = false;
};

// What `PureCompiler::compile` returns: the top-level unit and every nested
// unit of the compilation, indexed by the tag-7 constants.
struct PureCompilation {
  PureCodeObject code;
  std::vector<PureCodeObject> nested_code;
};

// The 64-bit FNV-1a identity of a unit: each instruction as its opcode byte
// and 4 argument bytes, each constant word as 8 bytes, each name's UTF-8
// bytes and a zero, all little-endian.
template <class Words, class Names>
std::uint64_t code_hash(const std::vector<bytecode::Instruction>& code, const Words& constant_words,
                        const Names& names) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto byte = [&](std::uint8_t b) {
    h ^= b;
    h *= 0x100000001b3ull;
  };
  auto le = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) byte(std::uint8_t(v >> (8 * i)));
  };
  for (auto ins : code) {
    byte(std::uint8_t(ins.op));
    le(ins.arg, 4);
  }
  for (std::uint64_t w : constant_words) le(w, 8);
  for (const auto& n : names) {
    for (char c : n) byte(std::uint8_t(c));
    byte(0);
  }
  return h;
}

}  // namespace ombrel
