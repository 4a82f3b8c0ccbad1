/*
 * Rewrites a trace into a second operation list and swaps it in only once every operation has been
 * handled. Each operation passes through `one`, which copies it, turns a builtin call into its own
 * operation, or hands a registered function to `inline_call`. That translates the bytecode into a
 * temporary body and feeds it back through `one`, so calls inside it meet the same tests. A call
 * that doesn't qualify stays as recorded, while a body that can't be translated fails the whole
 * pass.
 */
#include "vm/src/jit/record/inliner.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "vm/src/jit/record/function_body.hpp"
#include "vm/src/bytecode/opcode.hpp"
#include "vm/src/bytecode/purity.hpp"
#include "vm/src/jit/trace/opcode_forms.hpp"

namespace ombrel::jit {

using bytecode::VmOpcode;
using T = TraceOpTag;

void PureRegistry::register_function(std::string id, PureFunction f) {
  if (!f.is_pure) return;
  // Registering an id again replaces its snapshot; a pointer `lookup` gave out earlier keeps the
  // old one alive.
  map_.insert_or_assign(std::move(id), std::make_shared<const PureFunction>(std::move(f)));
}

std::shared_ptr<const PureFunction> PureRegistry::lookup(const std::string& id, std::uint64_t max_complexity) const {
  auto it = map_.find(id);
  // The limit is inclusive, and the caller can't tell an unknown id from one that is too complex.
  if (it == map_.end() || it->second->complexity > max_complexity) return nullptr;
  return it->second;
}

namespace {

struct Inliner {
  const PureRegistry& registry;
  InlineSettings settings;
  std::unordered_map<std::string, std::uint64_t> scope;
  std::uint64_t next_slot = 0;
  std::uint64_t depth = 0;
  std::vector<std::uint64_t> allocated;
  std::vector<TraceOp> ops;
  std::vector<std::uint64_t> pcs;

  // The only place that appends to `ops` and `pcs`, which keeps them the same length.
  void emit(TraceOp op, std::uint64_t pc) {
    ops.push_back(std::move(op));
    pcs.push_back(pc);
  }

  std::expected<void, std::string> walk(const std::vector<TraceOp>& in, const std::vector<std::uint64_t>& in_pcs) {
    for (std::size_t i = 0; i < in.size(); ++i) {
      const std::uint64_t pc = i < in_pcs.size() ? in_pcs[i] : 0;
      if (auto r = one(in[i], pc); !r) return r;
    }
    return {};
  }

  std::expected<void, std::string> one(const TraceOp& op, std::uint64_t pc) {
    if (op.tag != T::CallPure) {
      emit(op, pc);
      return {};
    }
    // Only the builtins that are one operation of their own.
    for (const auto& b : BUILTIN_FORMS)
      if (b.tag != T::CallBuiltinPure && op.text == b.name && op.num_args() == b.argc) {
        emit(b.op(), pc);
        return {};
      }
    // `depth` is the number of bodies being expanded around this call. With `max_depth` 2, calls
    // at depth 0 and 1 may be inlined and one at depth 2 stays a call, which also bounds
    // recursion.
    auto f = depth < settings.max_depth ? registry.lookup(op.text, settings.max_complexity) : nullptr;
    if (!f || f->nargs != op.num_args()) {
      emit(op, pc);
      return {};
    }
    return inline_call(op.text, *f, pc);
  }

  std::expected<void, std::string> inline_call(const std::string& name, const PureFunction& f, std::uint64_t pc) {
    // Slots must cover the arguments and the highest local the code touches: 2 arguments and a
    // store to local 4 make 5 slots. With `base` 10 these are 10 to 14, and the next call starts
    // at 15.
    std::uint64_t count = f.nargs;
    for (const auto& ins : f.code)
      if (ins.op == VmOpcode::LoadLocal || ins.op == VmOpcode::StoreLocal)
        count = std::max<std::uint64_t>(count, std::uint64_t(ins.arg) + 1);
    const std::uint64_t base = next_slot;
    for (std::uint64_t k = 0; k < count; ++k) allocated.push_back(base + k);
    next_slot += count;

    std::vector<TraceOp> body;
    // A braced body's block scopes only its own locals, which the inlined
    // code keeps in fresh slots.
    const bool block = bytecode::has_body_block(f.code);
    for (std::size_t i = 0; i < f.code.size(); ++i) {
      const auto& ins = f.code[i];
      // Skips the block's opening at the front and its close just before the final return: indexes
      // 0 and 4 of 6 instructions.
      if (block && (i == 0 || i + 2 == f.code.size())) continue;
      switch (ins.op) {
        case VmOpcode::LoadConst: {
          if (ins.arg >= f.constants.size()) return std::unexpected("LoadConst: constant index out of bounds");
          const auto& c = f.constants[ins.arg];
          if (!c) return std::unexpected("LoadConst: constant is not a number");
          body.push_back(c->is_float ? TraceOp::const_float(std::bit_cast<double>(c->bits))
                                     : TraceOp::const_int(std::int64_t(c->bits)));
          break;
        }
        case VmOpcode::LoadLocal: body.push_back(TraceOp::with_index(T::LoadLocal, base + ins.arg)); break;
        case VmOpcode::StoreLocal: body.push_back(TraceOp::with_index(T::StoreLocal, base + ins.arg)); break;
        case VmOpcode::LoadScope: {
          if (ins.arg >= f.names.size()) return std::unexpected("LoadScope: name index out of bounds");
          // A captured name resolves only to a slot the trace already holds for it.
          auto it = scope.find(f.names[ins.arg]);
          if (it == scope.end())
            return std::unexpected(fmt::format("LoadScope: captured var '{}' not in trace scope", f.names[ins.arg]));
          body.push_back(TraceOp::with_index(T::LoadLocal, it->second));
          break;
        }
        case VmOpcode::Return:
          // The body runs straight through: only its last instruction may
          // return, leaving the result on the stack.
          if (i + 1 != f.code.size())
            return std::unexpected(fmt::format("Unsupported opcode for inlining: {}", bytecode::info(ins.op).name));
          break;
        default:
          // The integer form: the code generator types it by its operands.
          if (const OpcodeForm& form = opcode_form(ins.op); form.how == Recording::Op) {
            body.push_back(TraceOp::plain(form.int_tag));
            break;
          }
          return std::unexpected(fmt::format("Unsupported opcode for inlining: {}", bytecode::info(ins.op).name));
      }
    }
    if (f.code.empty() || f.code.back().op != VmOpcode::Return)
      return std::unexpected(fmt::format("Function {} does not end in a return", name));
    // The last argument is on top of the stack, so the stores run from the highest slot down: for
    // two arguments, `base + 1` and then `base`.
    for (std::uint64_t k = f.nargs; k-- > 0;) emit(TraceOp::with_index(T::StoreLocal, base + k), pc);
    ++depth;
    // Goes through `one` rather than `walk` because every operation of the body takes the call's
    // `pc`.
    for (auto& op : body)
      if (auto r = one(op, pc); !r) return r;
    --depth;
    return {};
  }
};

}  // namespace

std::expected<void, std::string> inline_pure_calls(Trace& trace, const PureRegistry& registry,
                                                   InlineSettings settings) {
  Inliner in{registry, settings, {}, 0, 0, {}, {}, {}};
  std::uint64_t next = trace.num_slots;
  // Fresh slots start above every slot the trace knows, even those past `num_slots`: with
  // `num_slots` 4 and slot 6 in use, the first is 7.
  for (auto s : trace.used_slots) next = std::max(next, s + 1);
  for (const auto& v : trace.scope_vars) {
    in.scope.emplace(v.name, v.slot);
    next = std::max(next, v.slot + 1);
  }
  in.next_slot = next;
  if (auto r = in.walk(trace.ops, trace.op_pcs); !r) return r;
  trace.ops = std::move(in.ops);
  // Positions stay paired with operations: inlined code takes its call's.
  trace.op_pcs = std::move(in.pcs);
  // `num_slots` stays as it was, so `used_slots` is where the trace lists the new slots.
  for (auto s : in.allocated)
    if (std::find(trace.used_slots.begin(), trace.used_slots.end(), s) == trace.used_slots.end())
      trace.used_slots.push_back(s);
  return {};
}

}  // namespace ombrel::jit
