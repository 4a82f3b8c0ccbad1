/*
 * Turns compiled bytecode into readable text and checks its stack discipline without running it.
 * The listing side walks the instructions in order and resolves operands against the unit's
 * constant and name tables. The checking side follows control flow from instruction 0, carrying
 * stack, block and handler depths along each path and requiring paths that meet to agree. Both
 * sides have an overload for a whole compilation, which handles the main unit first and then its
 * nested units. Checks report through a string that is empty on success.
 */
#include "tests/native/compiler_support.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "vm/src/bytecode/stack_effect.hpp"
#include "vm/src/value/pure_collections.hpp"
#include "vm/src/value/big_int.hpp"
#include "vm/src/value/extended_object.hpp"

namespace ombrel::testing {

using bytecode::ArgKind;
using bytecode::Instruction;
using bytecode::VmOpcode;

// Recurses through the items lambda for tuples and lists. Doubles are handled before the switch,
// so their tag is never consulted.
std::string show_constant(PureValue v) {
  if (v.is_double()) return fmt::format("{}", v.as_double());
  auto items = [](const std::vector<PureValue>& xs) {
    std::string s;
    for (std::size_t i = 0; i < xs.size(); ++i) s += (i ? ", " : "") + show_constant(xs[i]);
    return s;
  };
  switch (v.tag()) {
    case PureTag::Int:
      return std::to_string(v.as_int());
    case PureTag::Bool:
      return v.as_bool() ? "True" : "False";
    case PureTag::Nil:
      return "None";
    case PureTag::BigInt:
      return bigint_decimal(v.data<BigInt>()->z);
    case PureTag::Function:
      return fmt::format("<code {}>", v.id());
    case PureTag::String:
      return "'" + v.data<PureString>()->text + "'";
    case PureTag::Bytes: {
      auto& d = v.data<PureBytes>()->data;
      return "b'" + std::string(d.begin(), d.end()) + "'";
    }
    case PureTag::Tuple: {
      auto& xs = v.data<PureTuple>()->items;
      // A one-item tuple keeps its trailing comma, so a tuple holding 1 prints as (1,) and an
      // empty one as ().
      return "(" + items(xs) + (xs.size() == 1 ? ",)" : ")");
    }
    case PureTag::List:
      return "[" + items(v.data<PureList>()->items) + "]";
    case PureTag::Extended:
      if (auto* c = std::get_if<ComplexRecord>(&v.data<ExtendedObject>()->body))
        return fmt::format("complex({}, {})", c->re, c->im);
      return "<extended>";
    default:
      return fmt::format("<{}>", v.type_name());
  }
}

std::string listing(const PureCodeObject& code) {
  std::string out;
  for (std::size_t i = 0; i < code.bytecode.size(); ++i) {
    Instruction ins = code.bytecode[i];
    const auto& info = bytecode::info(ins.op);
    std::string note;
    switch (info.arg) {
      case ArgKind::Const:
        // An operand outside its table leaves the note empty, so a malformed unit can still be
        // listed.
        if (ins.arg < code.constants.size()) note = show_constant(code.constants[ins.arg].get());
        break;
      case ArgKind::Local:
        if (ins.arg < code.varnames.size()) note = code.varnames[ins.arg];
        break;
      case ArgKind::Name:
        if (ins.arg < code.names.size()) note = code.names[ins.arg];
        break;
      default:
        // The operand is a name index plus one, with 0 meaning no name: 3 selects names[2].
        if (ins.op == VmOpcode::MakeFunction && ins.arg > 0 && ins.arg - 1 < code.names.size())
          note = code.names[ins.arg - 1];
        if (ins.op == VmOpcode::CallMethod) {
          auto m = bytecode::unpack_call_method(ins.arg);
          if (m.name < code.names.size()) note = fmt::format("{} argc {}", code.names[m.name], m.argc);
        }
        break;
    }
    out += fmt::format("{} {} {}", i, info.name, ins.arg);
    if (!note.empty()) out += " (" + note + ")";
    out += "\n";
  }
  return out;
}

std::string listing(const PureCompilation& c) {
  std::string out = listing(c.code);
  for (std::size_t i = 0; i < c.nested_code.size(); ++i)
    out += fmt::format("== {} {}\n", i, c.nested_code[i].name) + listing(c.nested_code[i]);
  return out;
}

namespace {

struct Depths {
  std::int32_t stack, blocks, handlers;
  bool operator==(const Depths&) const = default;
};

// Returns the count stored in a descriptor tuple, or -1 if the constant is absent or has another
// shape. Index 2 is tried first: ("P", fields, 2) gives 2, while ("T", parents, fields, 1) has no
// integer there and gives 1 from index 3.
std::int32_t descriptor_defaults(const PureCodeObject& code, std::uint32_t index) {
  if (index >= code.constants.size()) return -1;
  PureValue d = code.constants[index].get();
  if (d.is_double() || !d.is(PureTag::Tuple)) return -1;
  auto& items = d.data<PureTuple>()->items;
  // struct: (name, fields, count, ...); trait: (name, parents, fields, count, ...)
  for (std::size_t k : {std::size_t(2), std::size_t(3)})
    if (k < items.size() && !items[k].is_double() && items[k].is(PureTag::Int))
      return std::int32_t(items[k].as_int());
  return -1;
}

}  // namespace

std::string verify(const PureCodeObject& code, bool top_level) {
  const std::size_t n = code.bytecode.size();
  if (code.line_table.size() != n)
    return fmt::format("line table {} != bytecode {}", code.line_table.size(), n);
  if (code.complexity != n) return fmt::format("complexity {} != bytecode {}", code.complexity, n);
  if (n == 0) return "empty unit";
  // Depths on entry to each instruction; an entry stays empty until some path reaches it.
  std::vector<std::optional<Depths>> at(n);
  std::vector<std::size_t> work{0};
  at[0] = Depths{0, 0, 0};
  std::string err;
  // Records an edge into t. The range test must precede any use of at[t], and it also catches
  // running off the end, where t equals n.
  auto reach = [&](std::size_t from, std::uint64_t t, Depths d) {
    if (t >= n) {
      err = fmt::format("{}: target {} out of range", from, t);
      return;
    }
    if (d.stack < 0 || d.blocks < 0 || d.handlers < 0) {
      err = fmt::format("{}: a stack below zero on the way to {}", from, t);
      return;
    }
    // Only a first arrival is queued, so each instruction is processed at most once and loops
    // terminate. Later arrivals must match: entering with 1/0/0 after 2/0/0 is an error.
    if (!at[t]) {
      at[t] = d;
      work.push_back(std::size_t(t));
    } else if (!(*at[t] == d)) {
      err = fmt::format("{}: reaches {} with depths {}/{}/{}, already {}/{}/{}", from, t, d.stack, d.blocks,
                        d.handlers, at[t]->stack, at[t]->blocks, at[t]->handlers);
    }
  };
  while (!work.empty() && err.empty()) {
    std::size_t i = work.back();
    work.pop_back();
    Depths d = *at[i];
    Instruction ins = code.bytecode[i];
    auto fx = bytecode::stack_effect(ins);
    std::int32_t pops = fx.pops;
    // Here the pop count is not fixed by the instruction but read from the descriptor constant it
    // refers to.
    if (fx.pops_descriptor_defaults) {
      pops = descriptor_defaults(code, ins.arg);
      if (pops < 0) return fmt::format("{}: {} without a descriptor", i, bytecode::info(ins.op).name);
    }
    // Underflow is tested before pushes are added, because reach sees only the net depth: popping
    // 2 and pushing 1 on a stack of 1 nets 0 and would pass there.
    if (pops > d.stack || fx.taken_pops > d.stack)
      return fmt::format("{}: {} pops {} from a stack of {}", i, bytecode::info(ins.op).name, pops, d.stack);
    // Halt is accepted only in the top-level unit, with exactly one value left and no open blocks
    // or handlers.
    if (ins.op == VmOpcode::Halt && (!top_level || d.stack != 1 || d.blocks != 0 || d.handlers != 0))
      return fmt::format("{}: Halt with {} values, {} blocks, {} handlers", i, d.stack, d.blocks, d.handlers);
    Depths next{d.stack - pops + fx.pushes, d.blocks + fx.blocks, d.handlers + fx.handlers};
    // The taken edge has its own stack effect and leaves block and handler depths unchanged; those
    // changes apply only to next.
    Depths taken{d.stack - fx.taken_pops + fx.taken_pushes, d.blocks, d.handlers};
    auto succ = bytecode::successors(ins, std::uint32_t(i));
    switch (bytecode::info(ins.op).flow) {
      case bytecode::Flow::Next:
        if (fx.falls_through) reach(i, i + 1, next);
        break;
      case bytecode::Flow::Jump:
      case bytecode::Flow::RangeBack:
        reach(i, succ.target[0], next);
        break;
      case bytecode::Flow::Branch:
      case bytecode::Flow::RangeExit:
        reach(i, succ.target[0], taken);
        // Skipped after a failure so the second edge cannot overwrite the first error.
        if (err.empty()) reach(i, succ.target[1], next);
        break;
      case bytecode::Flow::Stop:
        break;
    }
  }
  return err;
}

// Stops at the first failing unit and prefixes its message with the unit's position.
std::string verify(const PureCompilation& c) {
  if (auto e = verify(c.code, true); !e.empty()) return "top: " + e;
  for (std::size_t i = 0; i < c.nested_code.size(); ++i)
    if (auto e = verify(c.nested_code[i], false); !e.empty()) return fmt::format("nested {}: {}", i, e);
  return {};
}

}  // namespace ombrel::testing
