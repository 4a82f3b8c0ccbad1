/*
 * Turns the pure compiler's output into the code record the VM runs, and decides which compiler
 * handles a tree. compile_ir_to_code tries PureCompiler first; on success code_object_from_pure
 * copies the plain fields and converts constants, patterns and defaults one by one, and on failure
 * the error kind picks the unified compiler or a Python exception. A constant that stands for a
 * nested unit is built by a callback that enters code_object_from_pure again, so conversion
 * recurses through nested units over one shared table.
 */
#include "engine/src/vm/compile/compile_step.hpp"

#include "engine/src/vm/state/py_classes.hpp"
#include "engine/src/vm/py_interop/pure.hpp"
#include "engine/src/vm/compile/unified_compiler.hpp"
#include "vm/src/compiler/pure_compiler.hpp"

namespace ombrel {

namespace {

// The callback keeps a reference to `nested`, so the vector must outlive it; here it is passed
// straight into a call. It indexes without a test, which is why the table's size is handed over
// beside it.
NestedCode nested_builder(const std::vector<PureCodeObject>& nested) {
  return [&nested](std::uint32_t index) -> py::Result<CodeRef> {
    return code_object_from_pure(nested[index], nested);
  };
}

py::Result<HeldValue> held(PureValue v, const std::vector<PureCodeObject>& nested) {
  auto value = vm_value_to_py(v, nested.size(), nested_builder(nested));
  if (!value) return py::err();
  return HeldValue::adopt(*value);
}

}  // namespace

py::Result<VMPattern> convert_pure_pattern(const PurePattern& p, const std::vector<PureCodeObject>& nested) {
  VMPattern out;
  // The kind is carried over by number, so both enums must give the same kind the same value.
  out.kind = VMPattern::Kind(std::uint8_t(p.kind));
  out.slot = p.slot;
  out.name = p.name;
  out.fields = p.fields;
  out.variant = p.variant;
  if (p.kind == PurePattern::Kind::Literal) {
    auto v = held(p.literal.get(), nested);
    if (!v) return py::err();
    out.literal = std::move(*v);
  }
  for (const PurePattern& item : p.items) {
    // Alternatives are whole patterns and go to their own list; items of other kinds become
    // elements, which may be starred.
    if (p.kind == PurePattern::Kind::Or) {
      auto alt = convert_pure_pattern(item, nested);
      if (!alt) return py::err();
      out.alternatives.push_back(std::move(*alt));
      continue;
    }
    VMPatternElement e;
    if (item.star) {
      e.star = true;
      // A negative star_slot means the star binds no local: -1 gives NO_SLOT, 2 gives slot 2.
      e.slot = item.star_slot < 0 ? VMPattern::NO_SLOT : std::uint64_t(item.star_slot);
    } else {
      auto sub = convert_pure_pattern(item, nested);
      if (!sub) return py::err();
      e.pattern = std::move(*sub);
    }
    out.elements.push_back(std::move(e));
  }
  return out;
}

py::Result<CodeRef> code_object_from_pure(const PureCodeObject& code,
                                          const std::vector<PureCodeObject>& nested) {
  CodeObject out;
  // On failure `out` releases what it holds.
  for (const HeldPure& c : code.constants) {
    auto v = vm_value_to_py(c.get(), nested.size(), nested_builder(nested));
    if (!v) return py::err();
    out.constants.push_back(*v);
  }
  for (const PurePattern& p : code.patterns) {
    auto converted = convert_pure_pattern(p, nested);
    if (!converted) return py::err();
    out.patterns.push_back(std::move(*converted));
  }
  for (const HeldPure& d : code.defaults) {
    auto v = vm_value_to_py(d.get(), nested.size(), nested_builder(nested));
    if (!v) return py::err();
    out.defaults.push_back(*v);
  }
  out.bytecode = code.bytecode;
  out.line_table = code.line_table;
  out.names = code.names;
  out.varnames = code.varnames;
  out.name = code.name;
  out.freevars = code.freevars;
  // The reverse of varnames: {"a", "b"} gives a = 0 and b = 1. emplace keeps the first index if a
  // name repeats.
  for (std::size_t i = 0; i < code.varnames.size(); ++i)
    out.slotmap.emplace(code.varnames[i], std::uint32_t(i));
  out.nlocals = code.nlocals;
  out.nargs = code.nargs;
  out.complexity = code.complexity;
  out.body_ir = code.body_ir;
  out.vararg_idx = code.vararg_idx;
  out.is_pure = code.is_pure;
  return share_code_object(std::move(out));
}

py::Result<CodeRef> compile_ir_to_code(UnifiedCompiler& unified, const IR& tree,
                                       std::optional<CompileError>* refused) {
  auto pure = PureCompiler::compile(tree);
  if (pure) return code_object_from_pure(pure->code, pure->nested_code);
  const CompileError& e = pure.error();
  switch (e.kind) {
    case CompileErrorKind::UnsupportedLiteral:
      // Nothing of the pure attempt is kept; the whole tree is compiled again from its root.
      return unified.compile_module(tree);
    case CompileErrorKind::NotImplemented:
      return py::raise(PyExc_NotImplementedError, e.message);
    default:
      if (refused) *refused = e;
      return py::raise(PyExc_SyntaxError, e.display());
  }
}

}  // namespace ombrel
