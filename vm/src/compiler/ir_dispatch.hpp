#pragma once
// The emitter's per-node dispatch over front-end IR, written once for every
// view that reads IR trees: the pure view hands the nodes on as they are, the
// unified compiler wraps them as its items. A view supplies
//   View::ir_node(const IR*)         the node as the view's Node
//   View::ir_args(std::span<const IR>) the children as the view's Args
//   View::with_ir_kwargs(kwargs, f)  f called with a pointer to the view's Kw
//   View::ir_literal(em, n)          a constant for every other kind of node
#include <cstdint>
#include <optional>
#include <span>

#include "core/src/ir/ir.hpp"
#include "vm/src/bytecode/opcode.hpp"
#include "vm/src/compiler/emitter.hpp"

namespace ombrel {

template <class View>
typename View::E::Status dispatch_ir(typename View::E& em, const IR* n) {
  switch (n->kind()) {
    case IRKind::Op: {
      auto& op = n->as<ir::Op>();
      if (op.start_byte != 0) em.set_pos(op.start_byte);
      return View::with_ir_kwargs(op.kwargs, [&](const typename View::Kw* kw) {
        return em.compile_op(op.opcode, View::ir_args(op.args), kw, op.tail);
      });
    }
    case IRKind::Identifier:
      em.load_name(n->as<ir::Identifier>().name);
      return {};
    case IRKind::Ref: {
      auto& r = n->as<ir::Ref>();
      if (r.start >= 0) em.set_pos(std::uint64_t(r.start));
      em.load_name(r.name);
      return {};
    }
    case IRKind::List:
      return em.compile_build(View::ir_args(n->as<ir::List>().items), bytecode::VmOpcode::BuildList);
    case IRKind::Tuple:
      return em.compile_build(View::ir_args(n->as<ir::Tuple>().items), bytecode::VmOpcode::BuildTuple);
    case IRKind::Set:
      return em.compile_build(View::ir_args(n->as<ir::Set>().items), bytecode::VmOpcode::BuildSet);
    case IRKind::Dict: {
      auto& pairs = n->as<ir::Dict>().pairs;
      for (auto& [k, v] : pairs) {
        OMBREL_TRY(em.compile(View::ir_node(&k)));
        OMBREL_TRY(em.compile(View::ir_node(&v)));
      }
      em.emit(bytecode::VmOpcode::BuildDict, std::uint32_t(pairs.size()));
      return {};
    }
    case IRKind::Slice: {
      auto& s = n->as<ir::Slice>();
      for (const IR* part : {&*s.start, &*s.stop, &*s.step}) OMBREL_TRY(em.compile(View::ir_node(part)));
      em.emit(bytecode::VmOpcode::BuildSlice, 3);
      return {};
    }
    case IRKind::Program:
      return em.compile_statements(View::ir_args(n->as<ir::Program>().items));
    case IRKind::Call: {
      auto& c = n->as<ir::Call>();
      if (c.start_byte != 0) em.set_pos(c.start_byte);
      if (wide_int_literal_digits(*n)) return View::ir_literal(em, n);
      return View::with_ir_kwargs(c.kwargs, [&](const typename View::Kw* kw) {
        return em.compile_call(View::ir_node(&*c.func), View::ir_args(c.args), kw, c.tail);
      });
    }
    case IRKind::Broadcast: {
      auto& b = n->as<ir::Broadcast>();
      std::optional<typename View::Node> target, operand;
      if (b.target) target = View::ir_node(&**b.target);
      if (b.operand) operand = View::ir_node(&**b.operand);
      return em.compile_broadcast_parts(target, View::ir_node(&*b.op), operand,
                                        b.broadcast_type == BroadcastType::If);
    }
    // Patterns are read by `match`, never evaluated as values.
    case IRKind::PatternLiteral:
    case IRKind::PatternVar:
    case IRKind::PatternWildcard:
    case IRKind::PatternOr:
    case IRKind::PatternTuple:
    case IRKind::PatternStruct:
    case IRKind::PatternEnum:
      em.load_none();
      return {};
    default:
      return View::ir_literal(em, n);
  }
}

}  // namespace ombrel
