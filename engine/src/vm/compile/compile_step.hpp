#pragma once
// From IR to a VM code record: the pure compiler's output converted, and the
// compile step that tries the pure compiler first and hands a tree with a
// literal it cannot hold (a decimal) to the unified compiler.
#include "core/src/ir/ir.hpp"
#include "engine/src/binding/py.hpp"
#include "engine/src/vm/code/code_object.hpp"
#include "vm/src/compiler/compile_error.hpp"
#include "vm/src/compiler/pure_code.hpp"

#include <optional>

namespace ombrel {

class UnifiedCompiler;

// The VM record of a pure code object; nested units (tag-7 constants)
// become Python CodeObject constants.
py::Result<CodeRef> code_object_from_pure(const PureCodeObject& code,
                                          const std::vector<PureCodeObject>& nested);
py::Result<VMPattern> convert_pure_pattern(const PurePattern& p, const std::vector<PureCodeObject>& nested);

// The pipeline's compile step. Compile errors become NotImplementedError
// (refused opcodes and patterns, the message alone) or SyntaxError (every
// other kind, its display text); `refused`, when given, receives the pure
// compiler's error behind such a SyntaxError, whose kind it does not tell.
py::Result<CodeRef> compile_ir_to_code(UnifiedCompiler& unified, const IR& tree,
                                       std::optional<CompileError>* refused = nullptr);

}  // namespace ombrel
