/*
 * Turns a recorded trace into native code by running its stack operations at compile time on LLVM
 * values, so that no operand stack exists in the result. Codegen::compile hands each trace to a
 * fresh Translator, which settles slot types first, then emits an entry block, a header with one
 * phi per used slot, the translated body and a shared side exit. Between entry and exit the slots
 * live in LLVM values; the buffer is written just before returning. The finished module goes to
 * the JIT, and looking up its symbol triggers optimisation and machine code.
 */
#include "core/src/jit/codegen/codegen.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <llvm/ExecutionEngine/Orc/LLJIT.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/raw_ostream.h>

#include "vm/src/value/word.hpp"

namespace ombrel::jit {
namespace {

using T = TraceOpTag;

// What a value is at run time: booleans stay booleans, floats keep their bits.
enum class Kind : std::uint8_t { Int, Float, Bool };

// An operand on the compile-time stack, already unboxed: an i64 for Int and Bool (a Bool holds 0
// or 1), a double for Float.
struct StackValue {
  llvm::Value* v;
  Kind kind;
};

std::string take_error(llvm::Error e) { return llvm::toString(std::move(e)); }

// Holds the state of one translation and serves a single run, since the maps, the stack and done_
// are never reset.
class Translator {
 public:
  Translator(llvm::LLVMContext& ctx, llvm::Module& m, const Trace& t) : ctx_(ctx), m_(m), b_(ctx), t_(t) {}

  std::expected<void, std::string> run(const std::string& name) {
    if (t_.fallback_count() != 0) return fail("Trace contains fallback operations");
    auto kinds = slot_kinds();
    if (!kinds) return std::unexpected(kinds.error());
    i64_ = b_.getInt64Ty();
    f64_ = b_.getDoubleTy();
    // This signature has to match TraceEntry, because compile casts the symbol's address to that
    // type.
    auto* fty = llvm::FunctionType::get(i64_, {b_.getPtrTy(), b_.getInt32Ty()}, false);
    fn_ = llvm::Function::Create(fty, llvm::Function::ExternalLinkage, name, m_);
    auto* entry = block("entry");
    auto* too_deep = block("too_deep");
    header_ = block("header");
    auto* header = header_;
    side_ = block("side_exit");
    buf_ = fn_->getArg(0);

    b_.SetInsertPoint(too_deep);
    b_.CreateRet(b_.getInt64(-1));

    b_.SetInsertPoint(entry);
    b_.CreateCondBr(b_.CreateICmpSGT(fn_->getArg(1), b_.getInt32(MAX_TRACE_DEPTH)), too_deep, header);
    std::vector<llvm::Value*> initial;
    // The branch already ends the entry block, so the loads go in front of it. They therefore run
    // for a too-deep call as well, and their results are available to the phis in the header.
    b_.SetInsertPoint(entry->getTerminator());
    for (auto s : t_.used_slots) initial.push_back(unbox(b_.CreateLoad(i64_, slot_ptr(s)), kind_[s]));

    // The iteration's starting values: what a side exit writes back, so the
    // interpreter reruns that iteration from the header with nothing done twice.
    b_.SetInsertPoint(header);
    for (std::size_t i = 0; i < t_.used_slots.size(); ++i) {
      auto s = t_.used_slots[i];
      // Reserves room for two edges: the one from entry, and the back edge that LoopBack or
      // Continue adds. A trace that ends in an exit keeps just the first.
      auto* phi = b_.CreatePHI(type_of(kind_[s]), 2);
      phi->addIncoming(initial[i], entry);
      start_[s] = phi;
      cur_[s] = phi;
    }
    // The side exit can be written before the body because it needs just the header phis and the
    // set of stored slots, both known by now. If iteration 5 fails a guard, the buffer receives
    // the values from the start of iteration 5.
    b_.SetInsertPoint(side_);
    write_back(start_);
    b_.CreateRet(b_.getInt64(-1));

    b_.SetInsertPoint(header);
    // Stops at the first operation that ends the block, as LLVM allows nothing after a terminator;
    // later operations in the trace are ignored.
    for (std::size_t i = 0; i < t_.ops.size() && !done_; ++i) {
      last_ = i + 1 == t_.ops.size();
      if (auto r = translate(t_.ops[i]); !r) return r;
    }
    // Running off the end is the normal exit.
    if (!done_)
      if (auto r = translate(TraceOp::plain(T::Exit)); !r) return r;
    std::string msg;
    llvm::raw_string_ostream os(msg);
    if (llvm::verifyFunction(*fn_, &os)) return fail(fmt::format("Failed to compile function: {}", os.str()));
    return {};
  }

 private:
  std::unexpected<std::string> fail(std::string msg) { return std::unexpected(std::move(msg)); }
  llvm::BasicBlock* block(const char* name) { return llvm::BasicBlock::Create(ctx_, name, fn_); }
  llvm::Type* type_of(Kind k) { return k == Kind::Float ? f64_ : i64_; }
  llvm::Value* slot_ptr(std::uint64_t s) { return b_.CreateConstGEP1_64(i64_, buf_, s); }

  // Every used slot needs a type guard: its word is read at entry.
  std::expected<void, std::string> slot_kinds() {
    // The first type guard on a slot decides its kind for the whole trace; a later guard of the
    // other type does not change it.
    for (const auto& op : t_.ops)
      if ((op.tag == T::GuardInt || op.tag == T::GuardFloat) && !kind_.contains(op.index()))
        kind_[op.index()] = op.tag == T::GuardFloat ? Kind::Float : Kind::Int;
    std::map<std::uint64_t, bool> used;
    for (auto s : t_.used_slots) {
      if (!kind_.contains(s)) return fail(fmt::format("Slot {} has no type guard", s));
      // A repeated slot would get two phis while start_ remembers one, leaving the other without
      // its back edge.
      if (!used.emplace(s, true).second) return fail(fmt::format("Slot {} is used twice", s));
    }
    for (const auto& op : t_.ops) {
      if ((op.tag == T::LoadLocal || op.tag == T::StoreLocal) && !used.contains(op.index()))
        return fail(fmt::format("Unknown local slot: {}", op.index()));
      if (op.tag == T::StoreLocal) stored_.emplace(op.index(), true);
    }
    return {};
  }

  // A float word is just reinterpreted. For the rest, the left shift drops the upper 17 bits and
  // the arithmetic right shift copies bit 46 upwards, so a payload of 47 one bits becomes -1.
  llvm::Value* unbox(llvm::Value* w, Kind k) {
    if (k == Kind::Float) return b_.CreateBitCast(w, f64_);
    // Sign-extend the 47-bit payload; a boolean word gives 0 or 1.
    return b_.CreateAShr(b_.CreateShl(w, 17), 17);
  }

  // Inverse of unbox. A float whose bits contain the whole BOX_MASK pattern would read back as a
  // tagged word, so it is replaced by the canonical NaN. For the other kinds the mask cuts off the
  // sign extension before the prefix is added: -1 becomes 47 one bits under the prefix.
  llvm::Value* box(llvm::Value* v, Kind k) {
    if (k == Kind::Float) {
      auto* bits = b_.CreateBitCast(v, i64_);
      auto* boxed = b_.CreateICmpEQ(b_.CreateAnd(bits, b_.getInt64(word::BOX_MASK)), b_.getInt64(word::BOX_MASK));
      return b_.CreateSelect(boxed, b_.getInt64(CANONICAL_NAN), bits);
    }
    auto* prefix = b_.getInt64(k == Kind::Bool ? word::prefix(1) : word::prefix(0));
    return b_.CreateOr(prefix, b_.CreateAnd(v, b_.getInt64(word::PAYLOAD_MASK)));
  }

  // Only slots the trace stores to: a slot it just reads keeps its word, so a
  // boolean read through an integer guard stays a boolean.
  void write_back(const std::map<std::uint64_t, llvm::Value*>& values) {
    for (auto s : t_.used_slots)
      if (stored_.contains(s)) b_.CreateStore(box(values.at(s), kind_[s]), slot_ptr(s));
  }

  std::optional<StackValue> pop() {
    if (stack_.empty()) return std::nullopt;
    auto v = stack_.back();
    stack_.pop_back();
    return v;
  }

  // Goes on in a fresh block when `bad` is false, else leaves by the side exit.
  void side_exit_if(llvm::Value* bad) {
    // Moves the insert point, so code emitted after a call lands in the new block; callers that
    // need the current block must ask the builder for it.
    auto* next = block("ok");
    b_.CreateCondBr(bad, side_, next);
    b_.SetInsertPoint(next);
  }

  llvm::Value* as_float(const StackValue& v) {
    return v.kind == Kind::Float ? v.v : b_.CreateSIToFP(v.v, f64_);
  }

  // Emits the operation with an overflow flag and leaves by the side exit when the result does not
  // fit a small integer. Both tests are needed: 2^23 * 2^23 = 2^46 fits 64 bits but is one above
  // the small range, while 2^40 * 2^40 wraps to 0, which looks small.
  llvm::Value* small_int_checked(llvm::Intrinsic::ID id, llvm::Value* a, llvm::Value* b) {
    auto* f = llvm::Intrinsic::getDeclaration(&m_, id, {i64_});
    auto* pair = b_.CreateCall(f, {a, b});
    auto* r = b_.CreateExtractValue(pair, 0);
    auto* out_of_range = b_.CreateOr(b_.CreateICmpSGT(r, b_.getInt64(SMALL_INT_MAX)),
                                     b_.CreateICmpSLT(r, b_.getInt64(SMALL_INT_MIN)));
    side_exit_if(b_.CreateOr(b_.CreateExtractValue(pair, 1), out_of_range));
    return r;
  }

  llvm::Value* floor_of(llvm::Value* x) {
    return b_.CreateCall(llvm::Intrinsic::getDeclaration(&m_, llvm::Intrinsic::floor, {f64_}), {x});
  }

  // The VM's operators, whatever the recorded tag said about the operand type:
  // integers meet floats as doubles, `/` is true division, `%` floors, and a
  // zero divisor leaves to the interpreter, which raises.
  std::expected<void, std::string> arith(T tag, StackValue a, StackValue b) {
    if (a.kind == Kind::Bool || b.kind == Kind::Bool) return fail("Arithmetic on a boolean");
    const bool fl = a.kind == Kind::Float || b.kind == Kind::Float;
    const bool is_div = tag == T::DivInt || tag == T::DivFloat;
    const bool is_mod = tag == T::ModInt;
    // Division takes this path even for two integers, so 7 / 2 gives 3.5 as a Float.
    if (fl || is_div) {
      auto* x = as_float(a);
      auto* y = as_float(b);
      llvm::Value* r = nullptr;
      if (is_div || is_mod) side_exit_if(b_.CreateFCmpOEQ(y, llvm::ConstantFP::get(f64_, 0.0)));
      switch (tag) {
        case T::AddInt: case T::AddFloat: r = b_.CreateFAdd(x, y); break;
        case T::SubInt: case T::SubFloat: r = b_.CreateFSub(x, y); break;
        case T::MulInt: case T::MulFloat: r = b_.CreateFMul(x, y); break;
        case T::DivInt: case T::DivFloat: r = b_.CreateFDiv(x, y); break;
        // For -7.5 % 2.0 the quotient is -3.75, its floor -4, and the result -7.5 + 8 = 0.5, with
        // the sign of the divisor.
        case T::ModInt: r = b_.CreateFSub(x, b_.CreateFMul(y, floor_of(b_.CreateFDiv(x, y)))); break;
        default: return fail("Mixed operands in an integer-only operation");
      }
      stack_.push_back({r, Kind::Float});
      return {};
    }
    llvm::Value* r = nullptr;
    switch (tag) {
      case T::AddInt: case T::AddFloat: r = small_int_checked(llvm::Intrinsic::sadd_with_overflow, a.v, b.v); break;
      case T::SubInt: case T::SubFloat: r = small_int_checked(llvm::Intrinsic::ssub_with_overflow, a.v, b.v); break;
      case T::MulInt: case T::MulFloat: r = small_int_checked(llvm::Intrinsic::smul_with_overflow, a.v, b.v); break;
      case T::ModInt: {
        side_exit_if(b_.CreateICmpEQ(b.v, b_.getInt64(0)));
        // Operands are small integers, so srem cannot trap on -2^63 / -1.
        auto* rem = b_.CreateSRem(a.v, b.v);
        // srem takes the sign of the dividend, so a nonzero remainder whose sign differs from the
        // divisor's is moved by one divisor: -7 % 3 gives -1, then 2; 7 % -3 gives 1, then -2. An
        // exact division such as -6 % 3 stays 0.
        auto* fix = b_.CreateAnd(b_.CreateICmpNE(rem, b_.getInt64(0)),
                                 b_.CreateICmpNE(b_.CreateICmpSLT(rem, b_.getInt64(0)),
                                                 b_.CreateICmpSLT(b.v, b_.getInt64(0))));
        r = b_.CreateSelect(fix, b_.CreateAdd(rem, b.v), rem);
        break;
      }
      default: return fail("Not an arithmetic operation");
    }
    stack_.push_back({r, Kind::Int});
    return {};
  }

  std::expected<void, std::string> compare(T tag, StackValue a, StackValue b) {
    llvm::Value* c = nullptr;
    // Gives the index into both predicate tables, 0 to 5, and so relies on the comparison tags
    // standing in the order Lt, Le, Gt, Ge, Eq, Ne within each group, with the float group after
    // the integer one.
    const int which = (int(tag) - int(tag >= T::LtFloat ? T::LtFloat : T::LtInt));
    // Two booleans may be tested for equality or inequality, index 4 and 5; ordering them, or
    // mixing one with a number, is refused.
    if ((a.kind == Kind::Bool || b.kind == Kind::Bool) && (a.kind != b.kind || which < 4))
      return fail("Comparison of a boolean");
    if (a.kind == Kind::Float || b.kind == Kind::Float) {
      auto* x = as_float(a);
      auto* y = as_float(b);
      static constexpr llvm::CmpInst::Predicate P[] = {llvm::CmpInst::FCMP_OLT, llvm::CmpInst::FCMP_OLE,
                                                       llvm::CmpInst::FCMP_OGT, llvm::CmpInst::FCMP_OGE,
                                                       llvm::CmpInst::FCMP_OEQ, llvm::CmpInst::FCMP_UNE};
      c = b_.CreateFCmp(P[which], x, y);
    } else {
      static constexpr llvm::CmpInst::Predicate P[] = {llvm::CmpInst::ICMP_SLT, llvm::CmpInst::ICMP_SLE,
                                                       llvm::CmpInst::ICMP_SGT, llvm::CmpInst::ICMP_SGE,
                                                       llvm::CmpInst::ICMP_EQ, llvm::CmpInst::ICMP_NE};
      c = b_.CreateICmp(P[which], a.v, b.v);
    }
    stack_.push_back({b_.CreateZExt(c, i64_), Kind::Bool});
    return {};
  }

  std::expected<void, std::string> translate(const TraceOp& op) {
    switch (op.tag) {
      case T::LoadConstInt:
        stack_.push_back({b_.getInt64(std::uint64_t(op.int_value())), Kind::Int});
        return {};
      case T::LoadConstFloat:
        stack_.push_back({llvm::ConstantFP::get(f64_, op.float_value()), Kind::Float});
        return {};
      case T::LoadLocal:
        stack_.push_back({cur_.at(op.index()), kind_.at(op.index())});
        return {};
      case T::StoreLocal: {
        auto v = pop();
        if (!v) return fail("Stack underflow on StoreLocal");
        // The header phi has one fixed type, so a slot cannot switch between Int and Float. Since
        // slot_kinds assigns just these two, storing a boolean is an error too.
        const Kind k = kind_.at(op.index());
        // A boolean keeps its kind only in a slot that holds booleans.
        if (v->kind != k) return fail(fmt::format("Slot {} changes kind", op.index()));
        cur_[op.index()] = v->v;
        return {};
      }
      case T::StoreScope:
        if (!pop()) return fail("Stack underflow on StoreScope");
        return {};
      case T::DupTop:
        if (stack_.empty()) return fail("Stack underflow on DupTop");
        stack_.push_back(stack_.back());
        return {};
      case T::PopTop:
        if (!pop()) return fail("Stack underflow on PopTop");
        return {};
      case T::AddInt: case T::SubInt: case T::MulInt: case T::DivInt: case T::ModInt:
      case T::AddFloat: case T::SubFloat: case T::MulFloat: case T::DivFloat: {
        auto b = pop();
        auto a = pop();
        if (!a || !b) return fail("Stack underflow");
        return arith(op.tag, *a, *b);
      }
      case T::LtInt: case T::LeInt: case T::GtInt: case T::GeInt: case T::EqInt: case T::NeInt:
      case T::LtFloat: case T::LeFloat: case T::GtFloat: case T::GeFloat: case T::EqFloat: case T::NeFloat: {
        auto b = pop();
        auto a = pop();
        if (!a || !b) return fail("Stack underflow");
        return compare(op.tag, *a, *b);
      }
      // None of these emits a run-time check. The type guards were used by slot_kinds, so the
      // words in the buffer must match the guarded types when the code is entered.
      case T::GuardInt: case T::GuardFloat: case T::GuardNameValue: return {};
      case T::GuardTrue: case T::GuardFalse: {
        if (stack_.empty()) return fail("Stack underflow on guard");
        // The condition is read without popping, so it stays on the stack for later operations. As
        // a float it is false for 0.0 and -0.0 and true for NaN.
        auto top = stack_.back();
        llvm::Value* truthy = top.kind == Kind::Float
                                  ? b_.CreateFCmpUNE(top.v, llvm::ConstantFP::get(f64_, 0.0))
                                  : b_.CreateICmpNE(top.v, b_.getInt64(0));
        if (last_) {
          // Nothing follows to continue with: either way is a side exit.
          b_.CreateBr(side_);
          done_ = true;
          return {};
        }
        side_exit_if(op.tag == T::GuardTrue ? b_.CreateNot(truthy) : truthy);
        return {};
      }
      case T::LoopBack: case T::Continue: {
        if (t_.is_function_trace) return fail("Loop back in a function trace");
        // The header has phis for slots but none for stack entries, so values left on the stack
        // could not be carried into the next iteration.
        if (!stack_.empty()) return fail("Stack height mismatch at loop header");
        // Guards may have split the body, so the back edge starts at the current block rather than
        // at the header.
        auto* from = b_.GetInsertBlock();
        for (auto& [s, phi] : start_) llvm::cast<llvm::PHINode>(phi)->addIncoming(cur_.at(s), from);
        b_.CreateBr(header_);
        done_ = true;
        return {};
      }
      case T::Exit: case T::Break: {
        write_back(cur_);
        if (!t_.is_function_trace) {
          if (!stack_.empty()) return fail("Stack height mismatch at exit");
          b_.CreateRet(b_.getInt64(0));
        } else if (stack_.empty()) {
          b_.CreateRet(b_.getInt64(word::box_small_int(0)));
        } else {
          b_.CreateRet(box(stack_.back().v, stack_.back().kind));
        }
        done_ = true;
        return {};
      }
      case T::AbsInt: case T::BoolInt: case T::RoundInt: case T::IntCastInt: {
        if (stack_.empty())
          return fail(op.tag == T::RoundInt || op.tag == T::IntCastInt ? "Stack underflow on RoundInt/IntCastInt"
                                                                       : "Stack underflow");
        auto a = *pop();
        if (a.kind == Kind::Float) return fail(fmt::format("{} of a float", tag_name(op.tag)));
        llvm::Value* r = a.v;
        Kind k = a.kind == Kind::Bool && op.tag != T::AbsInt ? Kind::Bool : Kind::Int;
        if (op.tag == T::AbsInt) {
          // abs(-2^46) leaves the small-integer range.
          r = b_.CreateSelect(b_.CreateICmpSLT(a.v, b_.getInt64(0)), b_.CreateNeg(a.v), a.v);
          side_exit_if(b_.CreateICmpSGT(r, b_.getInt64(SMALL_INT_MAX)));
        } else if (op.tag == T::BoolInt) {
          r = b_.CreateZExt(b_.CreateICmpNE(a.v, b_.getInt64(0)), i64_);
          k = Kind::Bool;
        } else {
          // Rounding or casting an integer keeps its value; a boolean just changes kind, so true
          // becomes 1.
          k = Kind::Int;
        }
        stack_.push_back({r, k});
        return {};
      }
      case T::MinInt: case T::MaxInt: {
        auto b = pop();
        auto a = pop();
        if (!a || !b) return fail("Stack underflow");
        if (a->kind != Kind::Int || b->kind != Kind::Int) return fail(fmt::format("{} of a non-integer", tag_name(op.tag)));
        auto* c = op.tag == T::MinInt ? b_.CreateICmpSLT(a->v, b->v) : b_.CreateICmpSGT(a->v, b->v);
        stack_.push_back({b_.CreateSelect(c, a->v, b->v), Kind::Int});
        return {};
      }
      case T::Fallback: return fail("Trace contains fallback operations");
      case T::CallPure: return fail("CallPure not inlined before codegen");
      case T::Jump: case T::JumpIfFalse: case T::JumpIfTrue:
      case T::CallSelf: case T::TailCallSelf: case T::CallBuiltinPure:
        return fail(fmt::format("{} is not compiled yet", tag_name(op.tag)));
    }
    return fail("Unknown trace operation");
  }

  llvm::LLVMContext& ctx_;
  llvm::Module& m_;
  llvm::IRBuilder<> b_;
  const Trace& t_;
  llvm::Type* i64_ = nullptr;
  llvm::Type* f64_ = nullptr;
  llvm::Function* fn_ = nullptr;
  llvm::Value* buf_ = nullptr;
  llvm::BasicBlock* header_ = nullptr;
  llvm::BasicBlock* side_ = nullptr;
  std::map<std::uint64_t, Kind> kind_;
  // Used as a set: a key means the trace stores to that slot, and the flag is never read.
  std::map<std::uint64_t, bool> stored_;
  std::map<std::uint64_t, llvm::Value*> start_;
  // Slot values as of the operation being translated; equal to start_ until a store.
  std::map<std::uint64_t, llvm::Value*> cur_;
  std::vector<StackValue> stack_;
  bool done_ = false;
  bool last_ = false;
};

// The block structure is fixed by the trace; O2 keeps the slots in registers
// and folds the boxing at the exits.
void optimise(llvm::Module& m) {
  llvm::LoopAnalysisManager lam;
  llvm::FunctionAnalysisManager fam;
  llvm::CGSCCAnalysisManager cgam;
  llvm::ModuleAnalysisManager mam;
  llvm::PassBuilder pb;
  pb.registerModuleAnalyses(mam);
  pb.registerCGSCCAnalyses(cgam);
  pb.registerFunctionAnalyses(fam);
  pb.registerLoopAnalyses(lam);
  pb.crossRegisterProxies(lam, fam, cgam, mam);
  pb.buildPerModuleDefaultPipeline(llvm::OptimizationLevel::O2).run(m, mam);
}

}  // namespace

// The mutex covers next and the whole of compile. The JIT owns the generated code, so entries die
// with this object.
struct Codegen::Impl {
  std::unique_ptr<llvm::orc::LLJIT> jit;
  std::mutex mu;
  std::uint64_t next = 0;
};

Codegen::Codegen(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Codegen::~Codegen() = default;

std::expected<std::unique_ptr<Codegen>, std::string> Codegen::create() {
  // Target registration is global to the process and must precede the builder, which looks up the
  // host target.
  static std::once_flag once;
  std::call_once(once, [] {
    llvm::InitializeNativeTarget();
    llvm::InitializeNativeTargetAsmPrinter();
  });
  auto jit = llvm::orc::LLJITBuilder().create();
  if (!jit) return std::unexpected(take_error(jit.takeError()));
  (*jit)->getIRTransformLayer().setTransform(
      [](llvm::orc::ThreadSafeModule tsm,
         const llvm::orc::MaterializationResponsibility&) -> llvm::Expected<llvm::orc::ThreadSafeModule> {
        // Runs when a module is materialised, which compile's lookup causes, not when it is added.
        tsm.withModuleDo([](llvm::Module& m) { optimise(m); });
        return std::move(tsm);
      });
  auto impl = std::make_unique<Impl>();
  impl->jit = std::move(*jit);
  return std::unique_ptr<Codegen>(new Codegen(std::move(impl)));
}

std::expected<TraceEntry, std::string> Codegen::compile(const Trace& trace) {
  std::lock_guard lock(impl_->mu);
  // Declared before the module so that an early return destroys the module first, while its
  // context still exists.
  auto ctx = std::make_unique<llvm::LLVMContext>();
  // The counter keeps symbol names unique within this JIT; a failed compile uses up its number
  // too.
  const std::string name = fmt::format("trace_{}", impl_->next++);
  auto module = std::make_unique<llvm::Module>(name, *ctx);
  // The layout must be the JIT's, since the optimiser and code generation take pointer size and
  // alignment from it.
  module->setDataLayout(impl_->jit->getDataLayout());
  Translator tr(*ctx, *module, trace);
  if (auto r = tr.run(name); !r) return std::unexpected(r.error());
  if (auto err = impl_->jit->addIRModule(llvm::orc::ThreadSafeModule(std::move(module), std::move(ctx))))
    return std::unexpected(take_error(std::move(err)));
  // Forces optimisation and code generation, so their errors appear here rather than at the first
  // call.
  auto sym = impl_->jit->lookup(name);
  if (!sym) return std::unexpected(take_error(sym.takeError()));
  return sym->toPtr<TraceEntry>();
}

}  // namespace ombrel::jit
