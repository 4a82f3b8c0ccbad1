// Reading compiled units in the compiler tests: listings (index, opcode
// name, argument with what it names) and a static verifier of the stack
// discipline that every unit must keep.
#pragma once

#include <string>

#include "vm/src/compiler/pure_code.hpp"

namespace ombrel::testing {

// The text of a constant ("1", "'a'", "(1, 'b')", "<code 2>").
std::string show_constant(PureValue v);
// One line per instruction: "3 StoreLocal 0 (x)".
std::string listing(const PureCodeObject& code);
// Every unit of a compilation, nested ones after "== name".
std::string listing(const PureCompilation& c);

// Empty when the unit keeps the discipline, else what broke: targets in
// range; one operand-stack, block and handler depth per instruction on every
// path; nothing popped below zero; Halt with exactly the program's value;
// line table, bytecode and complexity of one length.
std::string verify(const PureCodeObject& code, bool top_level);
// The top unit and every nested unit.
std::string verify(const PureCompilation& c);

}  // namespace ombrel::testing
