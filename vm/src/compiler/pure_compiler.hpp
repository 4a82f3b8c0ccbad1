#pragma once
// The pure compiler: analysed IR to a pure code object, without Python.
// The pipeline tries it first; a decimal literal (which needs Python's
// decimal module) makes it report UnsupportedLiteral so that the unified
// compiler takes the whole tree instead.
#include <cstdint>
#include <expected>
#include <vector>

#include "core/src/ir/ir.hpp"
#include "vm/src/compiler/compile_error.hpp"
#include "vm/src/compiler/constant_pool.hpp"
#include "vm/src/compiler/pure_code.hpp"

namespace ombrel {

// The pure constant pool: equal constants share one entry (strings, bytes,
// big integers, tuples and complex numbers by value; doubles only with the
// same sign, the canonical NaN matching itself; an integer never matches a
// float).
struct PureConstantRules {
  static std::uint64_t hash(const HeldPure& v);
  static bool same(const HeldPure& a, const HeldPure& b);
};
using PureConstantPool = ConstantPool<HeldPure, PureConstantRules>;

// Whether two constants may share a pool entry.
bool same_constant(PureValue a, PureValue b);

class PureCompiler {
 public:
  // Compiles a whole top-level unit (it ends with Halt).
  static std::expected<PureCompilation, CompileError> compile(const IR& tree);
};

}  // namespace ombrel
