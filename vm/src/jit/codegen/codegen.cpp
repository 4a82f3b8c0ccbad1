#include "vm/src/jit/codegen/codegen.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <llvm/Analysis/AliasAnalysis.h>
#include <llvm/Analysis/AssumptionCache.h>
#include <llvm/Analysis/BasicAliasAnalysis.h>
#include <llvm/Analysis/LoopInfo.h>
#include <llvm/Analysis/OptimizationRemarkEmitter.h>
#include <llvm/Analysis/ProfileSummaryInfo.h>
#include <llvm/Analysis/ScopedNoAliasAA.h>
#include <llvm/Analysis/TargetLibraryInfo.h>
#include <llvm/Analysis/TargetTransformInfo.h>
#include <llvm/Analysis/TypeBasedAliasAnalysis.h>
#include <llvm/Bitcode/BitcodeWriter.h>
#include <llvm/Config/llvm-config.h>
#include <llvm/ExecutionEngine/ObjectCache.h>
#include <llvm/ExecutionEngine/Orc/CompileUtils.h>
#include <llvm/ExecutionEngine/Orc/ExecutionUtils.h>
#include <llvm/ExecutionEngine/Orc/LLJIT.h>
#include <llvm/IR/Dominators.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/PassManager.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Transforms/InstCombine/InstCombine.h>
#include <llvm/Transforms/Scalar/EarlyCSE.h>
#include <llvm/Transforms/Scalar/SimplifyCFG.h>
#include <llvm/Transforms/Utils/Mem2Reg.h>
#include <llvm/Support/CommandLine.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/SmallVectorMemoryBuffer.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>
#include <xxhash.h>

#include "vm/src/jit/callbacks/callbacks.hpp"
#include "vm/src/jit/codegen/native_export.hpp"
#include "vm/src/jit/trace/trace_file.hpp"
#include "vm/src/value/word.hpp"

namespace ombrel::jit {
namespace {

using T = TraceOpTag;

// What a value is at run time: booleans stay booleans, floats keep their bits.
enum class Kind : std::uint8_t { Int, Float, Bool };

Kind arith_kind(T tag, Kind a, Kind b) {
  return gives_float(tag, a == Kind::Float, b == Kind::Float) ? Kind::Float : Kind::Int;
}

struct StackValue {
  llvm::Value* v;
  Kind kind;
};

std::string take_error(llvm::Error e) { return llvm::toString(std::move(e)); }
std::unexpected<std::string> fail(std::string msg) { return std::unexpected(std::move(msg)); }

bool is_binary(T t) { return t >= T::AddInt && t <= T::NeFloat; }

std::uint64_t arg_count(const TraceOp& op) { return op.num_args(); }

// The trace cut into blocks at its branches and branch targets, with the
// operand-stack height proven equal on every edge into each block and at
// every exit.
struct Analysis {
  std::unordered_map<std::uint64_t, std::size_t> pos;  // first operation recorded at a position
  std::vector<std::size_t> starts;
  std::vector<std::size_t> block_of;
  std::vector<std::optional<std::size_t>> entry;
  std::optional<std::size_t> exit_height;

  std::size_t end(std::size_t k, std::size_t n) const { return k + 1 < starts.size() ? starts[k + 1] : n; }
  std::optional<std::size_t> target(std::uint64_t position) const {
    auto it = pos.find(position);
    if (it == pos.end()) return std::nullopt;
    return block_of[it->second];
  }
};

std::expected<Analysis, std::string> analyse(const Trace& t) {
  Analysis a;
  const std::size_t n = t.ops.size();
  if (n == 0) return fail("Trace has no operations");
  bool has_jump = false;
  for (const auto& op : t.ops)
    has_jump |= op.tag == T::Jump || op.tag == T::JumpIfFalse || op.tag == T::JumpIfTrue;
  // Jump targets are instruction positions: without one position per
  // operation they would land on the wrong operation.
  if (has_jump && t.op_pcs.size() != n) return fail("Trace positions do not match its operations");
  for (std::size_t i = 0; i < t.op_pcs.size() && i < n; ++i) a.pos.emplace(t.op_pcs[i], i);

  std::set<std::size_t> starts{0};
  for (std::size_t i = 0; i < n; ++i) {
    const auto& op = t.ops[i];
    const std::size_t next = i + 1;
    switch (op.tag) {
      case T::Jump: case T::JumpIfFalse: case T::JumpIfTrue:
        if (auto it = a.pos.find(op.index()); it != a.pos.end()) starts.insert(it->second);
        [[fallthrough]];
      case T::Break: case T::Continue: case T::LoopBack: case T::Exit: case T::GuardTrue: case T::GuardFalse:
      case T::TailCallSelf:
        if (next < n) starts.insert(next);
        break;
      default:
        break;
    }
  }
  a.starts.assign(starts.begin(), starts.end());
  a.block_of.resize(n);
  for (std::size_t k = 0; k < a.starts.size(); ++k)
    for (std::size_t i = a.starts[k]; i < a.end(k, n); ++i) a.block_of[i] = k;
  a.entry.assign(a.starts.size(), std::nullopt);
  a.entry[0] = 0;

  std::deque<std::size_t> work{0};
  auto flow = [&](std::size_t b, std::size_t h, const char* msg) -> std::expected<void, std::string> {
    if (!a.entry[b]) {
      a.entry[b] = h;
      work.push_back(b);
    } else if (*a.entry[b] != h) {
      return fail(msg);
    }
    return {};
  };
  auto leave = [&](std::size_t h) -> std::expected<void, std::string> {
    // A loop leaves only by its side exit, which drops the stack.
    if (!t.is_function_trace) return {};
    if (!a.exit_height) a.exit_height = h;
    else if (*a.exit_height != h) return fail("Stack height mismatch at exit");
    return {};
  };

  while (!work.empty()) {
    const std::size_t k = work.front();
    work.pop_front();
    std::size_t h = *a.entry[k];
    bool ended = false;
    for (std::size_t i = a.starts[k]; i < a.end(k, n) && !ended; ++i) {
      const auto& op = t.ops[i];
      auto need = [&](std::uint64_t m, const char* msg) -> std::expected<void, std::string> {
        if (h < m) return fail(msg);
        return {};
      };
      std::expected<void, std::string> r;
      switch (op.tag) {
        case T::LoadConstInt: case T::LoadConstFloat: case T::LoadLocal: ++h; break;
        case T::StoreLocal: case T::StoreScope: case T::PopTop:
          if (r = need(1, "Stack underflow during analysis"); r) --h;
          break;
        case T::DupTop:
          if (r = need(1, "Stack underflow on DupTop during analysis"); r) ++h;
          break;
        case T::MinInt: case T::MaxInt:
          if (r = need(2, "Stack underflow during MinInt/MaxInt analysis"); r) --h;
          break;
        case T::AbsInt: case T::RoundInt: case T::IntCastInt: case T::BoolInt:
          r = need(1, "Stack underflow during unary builtin analysis");
          break;
        case T::GuardInt: case T::GuardFloat: case T::GuardNameValue: break;
        case T::CallPure: case T::CallBuiltinPure: case T::CallSelf: {
          const char* msg = op.tag == T::CallPure        ? "Stack underflow during CallPure analysis"
                            : op.tag == T::CallSelf      ? "Stack underflow during CallSelf analysis"
                                                         : "Stack underflow during CallBuiltinPure analysis";
          if (r = need(arg_count(op), msg); r) h = h - arg_count(op) + 1;
          break;
        }
        case T::TailCallSelf:
          if (r = need(arg_count(op), "Stack underflow during TailCallSelf analysis"); r) h -= arg_count(op);
          ended = true;
          break;
        case T::Fallback: return fail("Trace contains fallback operations");
        case T::Jump:
          if (auto b = a.target(op.index())) r = flow(*b, h, "Stack height mismatch at jump target");
          else r = leave(h);
          ended = true;
          break;
        case T::JumpIfFalse: case T::JumpIfTrue:
          if (r = need(1, "Stack underflow during conditional branch analysis"); !r) break;
          --h;
          r = i + 1 < n ? flow(a.block_of[i + 1], h, "Stack height mismatch at block entry") : leave(h);
          if (!r) break;
          if (auto b = a.target(op.index())) r = flow(*b, h, "Stack height mismatch at block entry");
          else r = leave(h);
          ended = true;
          break;
        case T::GuardTrue: case T::GuardFalse:
          if (r = need(1, "Stack underflow during guard analysis"); !r) break;
          if (i + 1 < n) r = flow(a.block_of[i + 1], h, "Stack height mismatch at block entry");
          if (r) r = leave(h);
          ended = true;
          break;
        case T::Continue: case T::LoopBack:
          if (h != *a.entry[0]) r = fail("Stack height mismatch at loop header");
          ended = true;
          break;
        case T::Break: case T::Exit:
          r = leave(h);
          ended = true;
          break;
        default:
          if (is_binary(op.tag)) {
            if (r = need(2, "Stack underflow during binary op analysis"); r) --h;
          }
          break;
      }
      if (!r) return std::unexpected(r.error());
    }
    if (!ended) {
      auto r = k + 1 < a.starts.size() ? flow(k + 1, h, "Stack height mismatch at fallthrough") : leave(h);
      if (!r) return std::unexpected(r.error());
    }
  }
  return a;
}

// The most self calls one activation of a function trace can make, along
// any path through its blocks (a function's jumps all go forward; a tail
// call ends its path). One at most makes the recursion a chain, in which no
// argument comes back while the chain runs: a memo there only costs.
std::size_t most_self_calls(const Trace& t, const Analysis& a) {
  const std::size_t n = t.ops.size(), blocks = a.starts.size();
  std::vector<std::size_t> best(blocks, 0);
  for (std::size_t k = blocks; k-- > 0;) {
    std::size_t calls = 0, after = 0;
    bool falls = true;
    auto reach = [&](std::optional<std::size_t> b) {
      if (b && *b > k) after = std::max(after, best[*b]);
    };
    for (std::size_t i = a.starts[k]; i < a.end(k, n); ++i) {
      const auto& op = t.ops[i];
      calls += op.tag == T::CallSelf;
      if (op.tag == T::Jump || op.tag == T::JumpIfFalse || op.tag == T::JumpIfTrue) reach(a.target(op.index()));
      if (op.tag == T::Jump || op.tag == T::Exit || op.tag == T::Break || op.tag == T::TailCallSelf ||
          op.tag == T::LoopBack || op.tag == T::Continue)
        falls = false;
    }
    if (falls && k + 1 < blocks) reach(k + 1);
    best[k] = calls + after;
  }
  return blocks ? best[0] : 0;
}

// Memo keys are handed out once per compiled function for the life of the
// process: two functions, or two versions of one function, never share
// results however alike their names or bodies are.
std::atomic<std::uint64_t> next_memo_key{0x6f6d6272656c0001};

class Translator {
 public:
  Translator(llvm::LLVMContext& ctx, llvm::Module& m, const Trace& t, const Analysis& a,
             std::map<std::uint64_t, Kind>& kinds, const std::set<std::uint64_t>& inferred, std::uint64_t memo_key)
      : ctx_(ctx), m_(m), b_(ctx), t_(t), a_(a), kind_(kinds), inferred_(inferred), memo_key_(memo_key),
        memoise_(t.is_function_trace && most_self_calls(t, a) > 1) {}

  // A slot whose kind only a store can tell is learned here: the caller sets
  // it and translates again.
  std::optional<std::pair<std::uint64_t, Kind>> learned;

  std::expected<void, std::string> run(const std::string& name) {
    i64_ = b_.getInt64Ty();
    f64_ = b_.getDoubleTy();
    for (std::size_t i = 0; i < t_.used_slots.size(); ++i) {
      const auto s = t_.used_slots[i];
      if (!index_.emplace(s, i).second) return fail(fmt::format("Slot {} is used twice", s));
      if (!kind_.contains(s)) tentative_.insert(s);
    }
    for (const auto& op : t_.ops) {
      if ((op.tag == T::LoadLocal || op.tag == T::StoreLocal) && !index_.contains(op.index()))
        return fail(fmt::format("Unknown local slot: {}", op.index()));
      if (op.tag == T::StoreLocal) stored_.insert(op.index());
      if (op.tag == T::StoreScope) return fail("StoreScope is not compiled: its store would be lost");
      if (op.tag == T::CallSelf) area_words_ = std::max<std::uint64_t>(area_words_, op.num_args());
      if (op.tag == T::TailCallSelf) tail_calls_ = true;
    }
    if (area_words_ > 0) {
      area_words_ = std::max<std::uint64_t>(area_words_, t_.max_used_slot() + 1);
      if (area_words_ > 4096) return fail("Self call needs too large an argument area");
    }

    auto* fty = llvm::FunctionType::get(i64_, {b_.getPtrTy(), b_.getInt32Ty()}, false);
    fn_ = llvm::Function::Create(fty, llvm::Function::ExternalLinkage, name, m_);
    auto* entry = block("entry");
    auto* too_deep = block("too_deep");
    auto* init = block("init");
    side_ = block("side_exit");
    if (!t_.is_function_trace) hand_back_ = block("hand_back");
    blocks_.resize(a_.starts.size());
    for (auto& bs : blocks_) bs.bb = block("block");
    buf_ = fn_->getArg(0);

    b_.SetInsertPoint(too_deep);
    b_.CreateRet(b_.getInt64(TRACE_TOO_DEEP));
    b_.SetInsertPoint(entry);
    if (area_words_ > 0) {
      area_ = b_.CreateAlloca(i64_, b_.getInt64(area_words_));
      calls_ = new llvm::GlobalVariable(m_, i64_, false, llvm::GlobalValue::InternalLinkage, b_.getInt64(0),
                                        name + "_calls");
      entries_ = new llvm::GlobalVariable(m_, i64_, false, llvm::GlobalValue::InternalLinkage, b_.getInt64(0),
                                          name + "_entries");
    }
    if (!t_.is_function_trace || tail_calls_) {
      laps_ = b_.CreateAlloca(i64_);
      b_.CreateStore(b_.getInt64(0), laps_);
    }
    bool inner_loop = false;
    for (std::size_t i = 0; i < t_.ops.size(); ++i) {
      const auto tag = t_.ops[i].tag;
      inner_loop |= (tag == T::Jump || tag == T::JumpIfFalse || tag == T::JumpIfTrue) && backward(t_.ops[i], i);
    }
    if (!t_.is_function_trace && inner_loop) {
      inner_laps_ = b_.CreateAlloca(i64_);
      b_.CreateStore(b_.getInt64(0), inner_laps_);
    }
    // With branches a lap need not store every slot typed by its stores:
    // each such slot is written back only once a lap that stored it has
    // ended (`committed_`), else its word stays as it came in.
    const bool branches = std::any_of(t_.ops.begin(), t_.ops.end(), [](const TraceOp& op) {
      return op.tag == T::JumpIfFalse || op.tag == T::JumpIfTrue;
    });
    if (!t_.is_function_trace && branches)
      for (auto s : t_.used_slots) {
        if (!stored_.contains(s) || (!inferred_.contains(s) && !tentative_.contains(s))) continue;
        pending_[s] = b_.CreateAlloca(b_.getInt1Ty());
        committed_[s] = b_.CreateAlloca(b_.getInt1Ty());
        b_.CreateStore(b_.getFalse(), pending_[s]);
        b_.CreateStore(b_.getFalse(), committed_[s]);
      }
    b_.CreateCondBr(b_.CreateICmpSGT(fn_->getArg(1), b_.getInt32(MAX_TRACE_DEPTH)), too_deep, init);

    b_.SetInsertPoint(init);
    if (calls_) {
      // Counted from the VM's call, which enters at depth 0.
      auto* from_vm = b_.CreateICmpEQ(fn_->getArg(1), b_.getInt32(0));
      b_.CreateStore(b_.CreateSelect(from_vm, b_.getInt64(0), b_.CreateLoad(i64_, calls_)), calls_);
      auto* entries = b_.CreateLoad(i64_, entries_);
      b_.CreateStore(b_.CreateAdd(entries, b_.CreateZExt(from_vm, i64_)), entries_);
    }
    cur_.clear();
    for (auto s : t_.used_slots) {
      const Kind k = kind_of(s);
      // A slot typed only by what the trace stores into it is written
      // before it is read: its incoming word means nothing.
      if (inferred_.contains(s) || tentative_.contains(s))
        cur_.push_back(k == Kind::Float ? llvm::ConstantFP::get(f64_, 0.0) : static_cast<llvm::Value*>(b_.getInt64(0)));
      else
        cur_.push_back(unbox(b_.CreateLoad(i64_, slot_ptr(s)), k));
    }
    if (auto r = edge(0, {}); !r) return r;
    start_.assign(blocks_[0].slots.begin(), blocks_[0].slots.end());

    // In trace order: a block's edges from blocks before it are all known
    // when it is translated (every edge, in a trace without back jumps).
    while (!work_.empty()) {
      const std::size_t k = *work_.begin();
      work_.erase(work_.begin());
      if (auto r = translate_block(k); !r) return r;
    }

    // The iteration's starting values: what a side exit writes back, so the
    // interpreter reruns that iteration from the header with nothing done twice.
    auto exit_with = [&](llvm::BasicBlock* bb, std::int64_t result) {
      b_.SetInsertPoint(bb);
      write_back(start_, laps_ ? b_.CreateICmpUGT(b_.CreateLoad(i64_, laps_), b_.getInt64(t_.is_function_trace ? 0 : 1))
                               : static_cast<llvm::Value*>(b_.getFalse()));
      b_.CreateRet(b_.getInt64(result));
    };
    exit_with(side_, -1);
    // The same words, at a lap's start: nothing was undone.
    if (hand_back_) exit_with(hand_back_, TRACE_RESUME);
    for (auto& bs : blocks_)
      if (!bs.reached) bs.bb->eraseFromParent();

    std::string msg;
    llvm::raw_string_ostream os(msg);
    if (llvm::verifyFunction(*fn_, &os)) return fail(fmt::format("Failed to compile function: {}", os.str()));
    return {};
  }

 private:
  struct BlockState {
    llvm::BasicBlock* bb = nullptr;
    bool reached = false;
    std::vector<llvm::PHINode*> slots;
    std::vector<StackValue> stack;
    std::set<std::uint64_t> defined;  // slots stored on every path from the lap's start
    bool translated = false;
  };

  llvm::BasicBlock* block(const char* name) { return llvm::BasicBlock::Create(ctx_, name, fn_); }
  llvm::Type* type_of(Kind k) { return k == Kind::Float ? f64_ : i64_; }
  llvm::Value* slot_ptr(std::uint64_t s) { return b_.CreateConstGEP1_64(i64_, buf_, s); }
  Kind kind_of(std::uint64_t s) const {
    auto it = kind_.find(s);
    return it == kind_.end() ? Kind::Int : it->second;
  }

  llvm::Value* unbox(llvm::Value* w, Kind k) {
    if (k == Kind::Float) return b_.CreateBitCast(w, f64_);
    // Sign-extend the 47-bit payload; a boolean word gives 0 or 1.
    return b_.CreateAShr(b_.CreateShl(w, 17), 17);
  }

  llvm::Value* box(llvm::Value* v, Kind k) {
    if (k == Kind::Float) {
      auto* bits = b_.CreateBitCast(v, i64_);
      auto* boxed = b_.CreateICmpEQ(b_.CreateAnd(bits, b_.getInt64(word::BOX_MASK)), b_.getInt64(word::BOX_MASK));
      return b_.CreateSelect(boxed, b_.getInt64(CANONICAL_NAN), bits);
    }
    auto* prefix = b_.getInt64(k == Kind::Bool ? word::prefix(1) : word::prefix(0));
    return b_.CreateOr(prefix, b_.CreateAnd(v, b_.getInt64(word::PAYLOAD_MASK)));
  }

  // Only slots the trace stores to: a slot it just reads keeps its word.
  // A slot typed only by its stores holds a real value at the header only
  // once a lap has run (`lapped`); before that its word stays as it came in,
  // whatever it held (an exit at the very first test changes nothing).
  void write_back(const std::vector<llvm::Value*>& values, llvm::Value* lapped = nullptr) {
    for (std::size_t i = 0; i < t_.used_slots.size(); ++i) {
      const auto s = t_.used_slots[i];
      if (!stored_.contains(s)) continue;
      llvm::Value* w = box(values[i], kind_of(s));
      if (auto c = committed_.find(s); c != committed_.end())
        w = b_.CreateSelect(b_.CreateLoad(b_.getInt1Ty(), c->second), w, b_.CreateLoad(i64_, slot_ptr(s)));
      else if (lapped && (inferred_.contains(s) || tentative_.contains(s)))
        w = b_.CreateSelect(lapped, w, b_.CreateLoad(i64_, slot_ptr(s)));
      b_.CreateStore(w, slot_ptr(s));
    }
  }

  std::optional<StackValue> pop() {
    if (stack_.empty()) return std::nullopt;
    auto v = stack_.back();
    stack_.pop_back();
    return v;
  }

  // Carries the slots and `stack` into trace block k; the first edge fixes
  // the kinds its parameters have, and every later edge must agree.
  std::expected<void, std::string> edge(std::size_t k, const std::vector<StackValue>& stack) {
    auto& bs = blocks_[k];
    if (!bs.reached) {
      bs.reached = true;
      llvm::IRBuilder<> pb(bs.bb);
      for (auto s : t_.used_slots) bs.slots.push_back(pb.CreatePHI(type_of(kind_of(s)), 2));
      for (const auto& v : stack) bs.stack.push_back({pb.CreatePHI(type_of(v.kind), 2), v.kind});
      work_.insert(k);
      bs.defined = defined_;
    } else {
      if (bs.stack.size() != stack.size()) return fail("Stack height mismatch at block entry");
      // A path that reaches the block without a store another path made
      // before it: a slot typed by its stores may not be read there.
      for (auto it = bs.defined.begin(); it != bs.defined.end();) {
        if (defined_.contains(*it)) {
          ++it;
          continue;
        }
        if (bs.translated && (tentative_.contains(*it) || inferred_.contains(*it)))
          return fail(fmt::format("Slot {} may be read before it is stored", *it));
        it = bs.defined.erase(it);
      }
      for (std::size_t j = 0; j < stack.size(); ++j)
        if (bs.stack[j].kind != stack[j].kind) return fail("Stack value changes kind at block entry");
    }
    auto* from = b_.GetInsertBlock();
    for (std::size_t i = 0; i < cur_.size(); ++i) bs.slots[i]->addIncoming(cur_[i], from);
    for (std::size_t j = 0; j < stack.size(); ++j)
      llvm::cast<llvm::PHINode>(bs.stack[j].v)->addIncoming(stack[j].v, from);
    b_.CreateBr(bs.bb);
    return {};
  }

  // A function returns its top value boxed by kind. A loop has no exit of its
  // own: where it goes on (after the loop, a return, a break) is the
  // interpreter's to decide, from the header, with the iteration undone.
  void leave() {
    if (!t_.is_function_trace) {
      b_.CreateBr(side_);
      return;
    }
    write_back(cur_);
    b_.CreateRet(stack_.empty() ? b_.getInt64(word::box_small_int(0)) : box(stack_.back().v, stack_.back().kind));
  }

  // Goes on in a fresh block when `bad` is false, else leaves by the side exit.
  void side_exit_if(llvm::Value* bad) {
    auto* next = block("ok");
    b_.CreateCondBr(bad, side_, next);
    b_.SetInsertPoint(next);
  }

  llvm::Value* truthy(const StackValue& v) {
    return v.kind == Kind::Float ? b_.CreateFCmpUNE(v.v, llvm::ConstantFP::get(f64_, 0.0))
                                 : b_.CreateICmpNE(v.v, b_.getInt64(0));
  }

  llvm::Value* as_float(const StackValue& v) { return v.kind == Kind::Float ? v.v : b_.CreateSIToFP(v.v, f64_); }

  llvm::Value* small_int_checked(llvm::Intrinsic::ID id, llvm::Value* a, llvm::Value* b) {
    auto* f = llvm::Intrinsic::getDeclaration(&m_, id, {i64_});
    auto* pair = b_.CreateCall(f, {a, b});
    auto* r = b_.CreateExtractValue(pair, 0);
    auto* out_of_range = b_.CreateOr(b_.CreateICmpSGT(r, b_.getInt64(SMALL_INT_MAX)),
                                     b_.CreateICmpSLT(r, b_.getInt64(SMALL_INT_MIN)));
    side_exit_if(b_.CreateOr(b_.CreateExtractValue(pair, 1), out_of_range));
    return r;
  }

  // The VM's float %: the C remainder moved to the divisor's sign, and a
  // zero result signed like the divisor (1.0 % 0.1 is 0.09999999999999995).
  llvm::Value* float_mod(llvm::Value* x, llvm::Value* y) {
    auto* zero = llvm::ConstantFP::get(f64_, 0.0);
    auto* m = b_.CreateFRem(x, y);
    auto* flip = b_.CreateICmpNE(b_.CreateFCmpOLT(y, zero), b_.CreateFCmpOLT(m, zero));
    auto* moved = b_.CreateSelect(flip, b_.CreateFAdd(m, y), m);
    auto* signed_zero = b_.CreateCall(llvm::Intrinsic::getDeclaration(&m_, llvm::Intrinsic::copysign, {f64_}),
                                      {zero, y});
    return b_.CreateSelect(b_.CreateFCmpUNE(m, zero), moved, signed_zero);
  }

  // The integer in a returned word; any other word (the -1 of a side exit
  // included) leaves by the side exit, so the interpreter makes the call.
  llvm::Value* checked_int(llvm::Value* w) {
    side_exit_if(b_.CreateICmpNE(b_.CreateAnd(w, b_.getInt64(word::TAG_MASK)), b_.getInt64(word::prefix(0))));
    return unbox(w, Kind::Int);
  }

  llvm::FunctionCallee callback(const char* name, llvm::Type* result, std::vector<llvm::Type*> params) {
    return m_.getOrInsertFunction(name, llvm::FunctionType::get(result, params, false));
  }

  // The VM's operators, whatever the recorded tag said about the operand type:
  // integers meet floats as doubles, `/` is true division, `%` floors, and a
  // zero divisor leaves to the interpreter, which raises.
  std::expected<void, std::string> arith(T tag, StackValue a, StackValue b) {
    if (a.kind == Kind::Bool || b.kind == Kind::Bool) return fail("Arithmetic on a boolean");
    const bool is_div = tag == T::DivInt || tag == T::DivFloat;
    const bool is_mod = tag == T::ModInt;
    if (arith_kind(tag, a.kind, b.kind) == Kind::Float) {
      auto* x = as_float(a);
      auto* y = as_float(b);
      llvm::Value* r = nullptr;
      if (is_div || is_mod) side_exit_if(b_.CreateFCmpOEQ(y, llvm::ConstantFP::get(f64_, 0.0)));
      switch (tag) {
        case T::AddInt: case T::AddFloat: r = b_.CreateFAdd(x, y); break;
        case T::SubInt: case T::SubFloat: r = b_.CreateFSub(x, y); break;
        case T::MulInt: case T::MulFloat: r = b_.CreateFMul(x, y); break;
        case T::DivInt: case T::DivFloat: r = b_.CreateFDiv(x, y); break;
        case T::ModInt: r = float_mod(x, y); break;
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
    const int which = (int(tag) - int(tag >= T::LtFloat ? T::LtFloat : T::LtInt));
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

  // Into trace block `k` when the position is in the trace; anything else
  // leaves by the side exit, since compiled code cannot tell what lies there.
  std::expected<void, std::string> jump(std::optional<std::size_t> k, bool back = false) {
    if (k && back && inner_laps_) {
      // Back into a loop inside the traced one: counted, so that control
      // goes back to the interpreter at the start of a later lap, or at
      // once (undoing the lap) when an inner loop goes on and on.
      auto* n = b_.CreateAdd(b_.CreateLoad(i64_, inner_laps_), b_.getInt64(1));
      b_.CreateStore(n, inner_laps_);
      side_exit_if(b_.CreateICmpUGT(n, b_.getInt64(INNER_LAPS_PER_ENTRY)));
    }
    if (k) return edge(*k, stack_);
    b_.CreateBr(side_);
    return {};
  }

  // A jump to an instruction at or before its own: a loop's back edge.
  bool backward(const TraceOp& op, std::size_t i) const { return i < t_.op_pcs.size() && op.index() <= t_.op_pcs[i]; }

  std::expected<void, std::string> fall_through(std::size_t i) {
    if (i + 1 < t_.ops.size()) return edge(a_.block_of[i + 1], stack_);
    leave();
    return {};
  }

  std::expected<void, std::string> translate_block(std::size_t k) {
    auto& bs = blocks_[k];
    b_.SetInsertPoint(bs.bb);
    cur_.assign(bs.slots.begin(), bs.slots.end());
    stack_ = bs.stack;
    defined_ = bs.defined;
    bs.translated = true;
    ended_ = false;
    if (k == 0)
      for (auto& [slot, pending] : pending_)
        b_.CreateStore(b_.CreateLoad(b_.getInt1Ty(), pending), committed_.at(slot));
    if (k == 0 && laps_ && !t_.is_function_trace) {
      // Back to the interpreter every so often, with nothing to undo, so
      // that it can take an interrupt or hand over the interpreter lock.
      auto* n = b_.CreateAdd(b_.CreateLoad(i64_, laps_), b_.getInt64(1));
      b_.CreateStore(n, laps_);
      llvm::Value* done = b_.CreateICmpUGT(n, b_.getInt64(LOOP_LAPS_PER_ENTRY));
      if (inner_laps_)
        done = b_.CreateOr(done, b_.CreateICmpUGT(b_.CreateLoad(i64_, inner_laps_), b_.getInt64(LOOP_LAPS_PER_ENTRY)));
      auto* next = block("ok");
      b_.CreateCondBr(done, hand_back_, next);
      b_.SetInsertPoint(next);
    }
    const std::size_t n = t_.ops.size();
    for (std::size_t i = a_.starts[k]; i < a_.end(k, n) && !ended_; ++i)
      if (auto r = translate(t_.ops[i], i); !r) return r;
    if (ended_) return {};
    if (k + 1 < blocks_.size()) return edge(k + 1, stack_);
    leave();
    return {};
  }

  std::expected<void, std::string> call_self(const TraceOp& op) {
    if (!t_.is_function_trace) return fail("CallSelf in non-function trace (loop traces don't support recursion)");
    const std::uint64_t n = op.num_args();
    if (stack_.size() < n) return fail("Stack underflow in CallSelf");
    // The callee reads its arguments by its parameters' kinds: a float
    // passed where it was entered with an integer would be read as one.
    // Another count of arguments is the interpreter's to refuse or to fill.
    if (n != t_.num_params) return fail(fmt::format("CallSelf with {} arguments for {} parameters", n, t_.num_params));
    for (std::uint64_t p = 0; p < n; ++p)
      if (stack_[stack_.size() - n + p].kind != kind_of(p)) return fail(fmt::format("Self call argument {} changes kind", p));
    const bool memo = t_.num_params == 1 && n == 1 && stack_.back().kind == Kind::Int && memoise_;
    auto* depth = b_.CreateAdd(fn_->getArg(1), b_.getInt32(1));
    auto call = [&]() -> llvm::Value* {
      auto* made = b_.CreateAdd(b_.CreateLoad(i64_, calls_), b_.getInt64(1));
      b_.CreateStore(made, calls_);
      side_exit_if(b_.CreateICmpUGT(made, b_.getInt64(SELF_CALLS_PER_ENTRY)));
      for (std::uint64_t i = 0; i < n; ++i) {
        const auto& v = stack_[stack_.size() - n + i];
        b_.CreateStore(box(v.v, v.kind), b_.CreateConstGEP1_64(i64_, area_, i));
      }
      llvm::Value* r = b_.CreateCall(fn_, {area_, depth});
      // A callee past the depth compiled code may reach: every level up to
      // the VM's call says so at once, as the VM then knows this call's
      // recursion is deeper than its compiled code goes.
      if (!deep_) {
        auto* here = b_.GetInsertBlock();
        deep_ = block("deep");
        b_.SetInsertPoint(deep_);
        b_.CreateRet(b_.getInt64(TRACE_TOO_DEEP));
        b_.SetInsertPoint(here);
      }
      auto* next = block("ok");
      b_.CreateCondBr(b_.CreateICmpEQ(r, b_.getInt64(TRACE_TOO_DEEP)), deep_, next);
      b_.SetInsertPoint(next);
      return r;
    };
    llvm::Value* result = nullptr;
    if (memo) {
      auto lookup = callback("memo_lookup", i64_, {i64_, i64_});
      auto store = callback("memo_store", b_.getVoidTy(), {i64_, i64_, i64_});
      // Results are kept for one call from the VM: one kept across calls
      // could finish a recursion deeper than the VM allows, which the
      // interpreter would refuse.
      auto* key = b_.CreateAdd(b_.getInt64(memo_key_), b_.CreateShl(b_.CreateLoad(i64_, entries_), 32));
      auto* x = stack_.back().v;
      auto* w = b_.CreateCall(lookup, {key, x});
      auto* hit = block("memo_hit");
      auto* miss = block("memo_miss");
      auto* join = block("memo_join");
      b_.CreateCondBr(b_.CreateICmpNE(w, b_.getInt64(-1)), hit, miss);
      b_.SetInsertPoint(hit);
      auto* v1 = checked_int(w);
      auto* hit_end = b_.GetInsertBlock();
      b_.CreateBr(join);
      b_.SetInsertPoint(miss);
      auto* r = call();
      b_.CreateCall(store, {key, x, r});
      auto* v2 = checked_int(r);
      auto* miss_end = b_.GetInsertBlock();
      b_.CreateBr(join);
      b_.SetInsertPoint(join);
      auto* phi = b_.CreatePHI(i64_, 2);
      phi->addIncoming(v1, hit_end);
      phi->addIncoming(v2, miss_end);
      result = phi;
    } else {
      result = checked_int(call());
    }
    stack_.resize(stack_.size() - n);
    stack_.push_back({result, Kind::Int});
    return {};
  }

  std::expected<void, std::string> tail_call_self(const TraceOp& op) {
    if (!t_.is_function_trace) return fail("TailCallSelf in non-function trace");
    const std::uint64_t n = op.num_args();
    if (stack_.size() < n) return fail("Stack underflow in TailCallSelf");
    // Another count of arguments is the interpreter's to refuse or to fill
    // with defaults.
    if (n != t_.num_params) return fail(fmt::format("TailCallSelf with {} arguments for {} parameters", n, t_.num_params));
    std::vector<StackValue> args(stack_.end() - std::ptrdiff_t(n), stack_.end());
    for (std::size_t i = 0; i < t_.used_slots.size(); ++i) {
      const auto s = t_.used_slots[i];
      if (s < t_.num_params && s < n) {
        if (args[s].kind != kind_of(s)) return fail(fmt::format("Slot {} changes kind", s));
        cur_[i] = args[s].v;
      }
    }
    // A tail recursion is a loop: every so often it gives the next call's
    // arguments to the VM, which can then take an interrupt.
    auto* laps = b_.CreateAdd(b_.CreateLoad(i64_, laps_), b_.getInt64(1));
    b_.CreateStore(laps, laps_);
    auto* pause = block("pause");
    auto* resume = block("resume");
    auto* go_on = block("tail");
    b_.CreateCondBr(b_.CreateICmpUGT(laps, b_.getInt64(LOOP_LAPS_PER_ENTRY)), pause, go_on);
    b_.SetInsertPoint(pause);
    b_.CreateCondBr(b_.CreateICmpEQ(fn_->getArg(1), b_.getInt32(0)), resume, side_);
    b_.SetInsertPoint(resume);
    for (std::uint64_t p = 0; p < n; ++p) b_.CreateStore(box(args[p].v, args[p].kind), slot_ptr(p));
    b_.CreateRet(b_.getInt64(TRACE_RESUME));
    b_.SetInsertPoint(go_on);
    stack_.clear();
    ended_ = true;
    return edge(0, {});
  }

  std::expected<void, std::string> call_builtin(const TraceOp& op) {
    const std::uint64_t n = op.num_args();
    if (stack_.size() < n) return fail("Stack underflow in CallBuiltinPure");
    if (op.code != 0) return fail(fmt::format("Builtin {} is not compiled", op.code));
    if (n > 1) return fail(fmt::format("float() with {} arguments is not compiled", n));
    if (n == 0) {
      stack_.push_back({llvm::ConstantFP::get(f64_, 0.0), Kind::Float});
      return {};
    }
    auto a = *pop();
    if (a.kind == Kind::Float) {
      stack_.push_back(a);
      return {};
    }
    auto f = callback("ombrel_call_builtin", i64_, {i64_, i64_, i64_, i64_});
    auto* r = b_.CreateCall(f, {b_.getInt64(0), box(a.v, Kind::Int), b_.getInt64(0), b_.getInt64(1)});
    side_exit_if(b_.CreateICmpEQ(r, b_.getInt64(-1)));
    stack_.push_back({b_.CreateBitCast(r, f64_), Kind::Float});
    return {};
  }

  std::expected<void, std::string> translate(const TraceOp& op, std::size_t i) {
    switch (op.tag) {
      case T::LoadConstInt:
        stack_.push_back({b_.getInt64(std::uint64_t(op.int_value())), Kind::Int});
        return {};
      case T::LoadConstFloat:
        stack_.push_back({llvm::ConstantFP::get(f64_, op.float_value()), Kind::Float});
        return {};
      case T::LoadLocal: {
        const auto s = op.index();
        if ((tentative_.contains(s) || inferred_.contains(s)) && !defined_.contains(s))
          return fail(fmt::format("Slot {} has no type guard", s));
        stack_.push_back({cur_[index_.at(s)], kind_of(s)});
        return {};
      }
      case T::StoreLocal: {
        auto v = pop();
        if (!v) return fail("Stack underflow on StoreLocal");
        const auto s = op.index();
        if (tentative_.contains(s) && !stored_here_.contains(s) && v->kind != kind_of(s)) {
          learned = std::pair{s, v->kind};
          return fail("kind learned");
        }
        stored_here_.insert(s);
        defined_.insert(s);
        if (auto p = pending_.find(s); p != pending_.end()) b_.CreateStore(b_.getTrue(), p->second);
        // A boolean keeps its kind only in a slot that holds booleans.
        if (v->kind != kind_of(s)) return fail(fmt::format("Slot {} changes kind", s));
        cur_[index_.at(s)] = v->v;
        return {};
      }
      case T::StoreScope:
        return fail("StoreScope is not compiled: its store would be lost");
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
      case T::GuardInt: case T::GuardFloat: case T::GuardNameValue: return {};
      case T::GuardTrue: case T::GuardFalse: {
        if (stack_.empty()) return fail("Stack underflow on guard");
        ended_ = true;
        if (i + 1 == t_.ops.size()) {
          // Nothing follows to continue with: either way is a side exit.
          b_.CreateBr(side_);
          return {};
        }
        auto* t = truthy(stack_.back());
        side_exit_if(op.tag == T::GuardTrue ? b_.CreateNot(t) : t);
        return edge(a_.block_of[i + 1], stack_);
      }
      case T::JumpIfTrue: case T::JumpIfFalse: {
        auto v = pop();
        if (!v) return fail("Stack underflow on conditional jump");
        ended_ = true;
        auto* taken = block("taken");
        auto* not_taken = block("not_taken");
        auto* c = truthy(*v);
        if (op.tag == T::JumpIfTrue) b_.CreateCondBr(c, taken, not_taken);
        else b_.CreateCondBr(c, not_taken, taken);
        b_.SetInsertPoint(taken);
        if (auto r = jump(a_.target(op.index()), backward(op, i)); !r) return r;
        b_.SetInsertPoint(not_taken);
        return fall_through(i);
      }
      case T::Jump:
        ended_ = true;
        return jump(a_.target(op.index()), backward(op, i));
      case T::LoopBack: case T::Continue:
        // A function's own loops are not its trace's to close.
        if (t_.is_function_trace) return fail("Loop back in a function trace");
        ended_ = true;
        return edge(0, stack_);
      case T::Exit: case T::Break:
        ended_ = true;
        leave();
        return {};
      case T::AbsInt: case T::BoolInt: case T::RoundInt: case T::IntCastInt: {
        if (stack_.empty())
          return fail(op.tag == T::RoundInt || op.tag == T::IntCastInt ? "Stack underflow on RoundInt/IntCastInt"
                                                                       : "Stack underflow");
        auto a = *pop();
        if (a.kind == Kind::Float) return fail(fmt::format("{} of a float", tag_name(op.tag)));
        llvm::Value* r = a.v;
        Kind k = Kind::Int;
        if (op.tag == T::AbsInt) {
          // abs(-2^46) leaves the small-integer range.
          r = b_.CreateSelect(b_.CreateICmpSLT(a.v, b_.getInt64(0)), b_.CreateNeg(a.v), a.v);
          side_exit_if(b_.CreateICmpSGT(r, b_.getInt64(SMALL_INT_MAX)));
        } else if (op.tag == T::BoolInt) {
          r = b_.CreateZExt(b_.CreateICmpNE(a.v, b_.getInt64(0)), i64_);
          k = Kind::Bool;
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
      case T::CallSelf: return call_self(op);
      case T::TailCallSelf: return tail_call_self(op);
      case T::CallBuiltinPure: return call_builtin(op);
      case T::Fallback: return fail("Trace contains fallback operations");
      case T::CallPure: return fail("CallPure not inlined before codegen");
    }
    return fail("Unknown trace operation");
  }

  llvm::LLVMContext& ctx_;
  llvm::Module& m_;
  llvm::IRBuilder<> b_;
  const Trace& t_;
  const Analysis& a_;
  std::map<std::uint64_t, Kind>& kind_;
  const std::set<std::uint64_t>& inferred_;
  std::uint64_t memo_key_;
  bool memoise_;
  llvm::Type* i64_ = nullptr;
  llvm::Type* f64_ = nullptr;
  llvm::Function* fn_ = nullptr;
  llvm::Value* buf_ = nullptr;
  llvm::Value* area_ = nullptr;
  llvm::GlobalVariable* calls_ = nullptr;    // self calls made since the VM's call
  llvm::GlobalVariable* entries_ = nullptr;  // calls from the VM so far
  llvm::Value* laps_ = nullptr;
  llvm::Value* inner_laps_ = nullptr;  // back edges of loops inside a loop trace
  std::map<std::uint64_t, llvm::Value*> pending_;    // slot stored since entry
  std::map<std::uint64_t, llvm::Value*> committed_;  // ... before this lap began
  bool tail_calls_ = false;
  std::uint64_t area_words_ = 0;
  llvm::BasicBlock* side_ = nullptr;
  llvm::BasicBlock* hand_back_ = nullptr;  // a loop giving control back at a lap's start
  llvm::BasicBlock* deep_ = nullptr;       // a self call found the recursion too deep
  std::vector<BlockState> blocks_;
  std::set<std::size_t> work_;
  std::unordered_map<std::uint64_t, std::size_t> index_;
  std::set<std::uint64_t> stored_;
  std::set<std::uint64_t> tentative_;
  std::set<std::uint64_t> stored_here_;
  std::set<std::uint64_t> defined_;  // slots stored on this path since the lap's start
  std::vector<llvm::Value*> start_;
  std::vector<llvm::Value*> cur_;
  std::vector<StackValue> stack_;
  bool ended_ = false;
};

// A trace is one function that calls nothing worth inlining, its values
// already in registers (PHIs) but for the lap counter. Folding, common
// subexpressions and branch cleanup give the machine code the function
// simplification pipeline gave, at a fifth of its cost in a fresh process,
// where the optimiser's first run pays for every pass it touches.
void optimise(llvm::Module& m) {
  // The analyses these four passes ask for, registered by hand: the pass
  // builder would register them all, and linking it brings every pass of
  // LLVM into the library, whose relocations and static constructors the
  // first compile of each process pays for.
  llvm::FunctionAnalysisManager fam;
  llvm::ModuleAnalysisManager mam;
  fam.registerPass([] { return llvm::PassInstrumentationAnalysis(); });
  fam.registerPass([] { return llvm::DominatorTreeAnalysis(); });
  fam.registerPass([] { return llvm::AssumptionAnalysis(); });
  fam.registerPass([] { return llvm::TargetLibraryAnalysis(); });
  fam.registerPass([] { return llvm::TargetIRAnalysis(); });
  fam.registerPass([] { return llvm::OptimizationRemarkEmitterAnalysis(); });
  fam.registerPass([] {
    llvm::AAManager aa;
    aa.registerFunctionAnalysis<llvm::BasicAA>();
    aa.registerFunctionAnalysis<llvm::ScopedNoAliasAA>();
    aa.registerFunctionAnalysis<llvm::TypeBasedAA>();
    return aa;
  });
  fam.registerPass([] { return llvm::BasicAA(); });
  fam.registerPass([] { return llvm::ScopedNoAliasAA(); });
  fam.registerPass([] { return llvm::TypeBasedAA(); });
  fam.registerPass([] { return llvm::LoopAnalysis(); });
  fam.registerPass([&] { return llvm::ModuleAnalysisManagerFunctionProxy(mam); });
  mam.registerPass([] { return llvm::PassInstrumentationAnalysis(); });
  mam.registerPass([] { return llvm::ProfileSummaryAnalysis(); });
  mam.registerPass([&] { return llvm::FunctionAnalysisManagerModuleProxy(fam); });
  llvm::FunctionPassManager fpm;
  fpm.addPass(llvm::PromotePass());
  fpm.addPass(llvm::EarlyCSEPass());
  fpm.addPass(llvm::InstCombinePass());
  fpm.addPass(llvm::SimplifyCFGPass());
  // Branch cleanup turns an `and`/`or` into one block: the operands its
  // test computed and the body computes again are only then one.
  fpm.addPass(llvm::EarlyCSEPass());
  llvm::ModulePassManager mpm;
  mpm.addPass(llvm::createModuleToFunctionPassAdaptor(std::move(fpm)));
  mpm.run(m, mam);
}

// The machine-code pipeline, built once for the process: building it costs
// a tenth of a trace's compile. It runs over one module after another,
// each emitted into the same buffer, handed over whole.
class ObjectEmitter {
 public:
  explicit ObjectEmitter(llvm::TargetMachine& tm) : os_(buf_) {
    llvm::MCContext* ctx = nullptr;
    unsupported_ = tm.addPassesToEmitMC(pm_, ctx, os_);
  }

  llvm::Expected<std::unique_ptr<llvm::MemoryBuffer>> operator()(llvm::Module& m) {
    if (unsupported_)
      return llvm::make_error<llvm::StringError>("Target does not support MC emission.", llvm::inconvertibleErrorCode());
    buf_.clear();
    pm_.run(m);
    return std::make_unique<llvm::SmallVectorMemoryBuffer>(std::move(buf_), m.getModuleIdentifier() + "-object",
                                                           /*RequiresNullTerminator=*/false);
  }

 private:
  llvm::legacy::PassManager pm_;
  llvm::SmallVector<char, 0> buf_;
  llvm::raw_svector_ostream os_;
  bool unsupported_ = false;
};

// The kinds the translator would learn one attempt at a time for slots
// typed only by their stores (the kind of each one's first store), read off
// the trace in one pass: every attempt builds the whole module again. The
// pass follows the operations in order while their stack is plain, and
// stops at the first it does not follow; what it finds is only a guess the
// translator checks.
std::map<std::uint64_t, Kind> store_kinds(const Trace& t, const std::map<std::uint64_t, Kind>& known) {
  std::map<std::uint64_t, Kind> found;
  std::set<std::uint64_t> stored;
  std::vector<Kind> stack;
  auto kind_of = [&](std::uint64_t s) {
    if (auto it = known.find(s); it != known.end()) return it->second;
    if (auto it = found.find(s); it != found.end()) return it->second;
    return Kind::Int;
  };
  for (std::size_t i = 0; i < t.ops.size(); ++i) {
    const auto& op = t.ops[i];
    switch (op.tag) {
      case T::LoadConstInt: stack.push_back(Kind::Int); continue;
      case T::LoadConstFloat: stack.push_back(Kind::Float); continue;
      case T::LoadLocal: stack.push_back(kind_of(op.index())); continue;
      case T::GuardInt: case T::GuardFloat: case T::GuardTrue: case T::GuardFalse: continue;
      case T::DupTop:
        if (stack.empty()) return found;
        stack.push_back(stack.back());
        continue;
      case T::PopTop: case T::JumpIfFalse: case T::JumpIfTrue:
        if (stack.empty()) return found;
        stack.pop_back();
        continue;
      case T::Jump:
        // Only a jump to the next operation keeps the stack in order.
        if (i + 1 >= t.op_pcs.size() || op.index() != t.op_pcs[i + 1]) return found;
        continue;
      case T::StoreLocal: {
        if (stack.empty()) return found;
        const Kind k = stack.back();
        stack.pop_back();
        if (!known.contains(op.index()) && stored.insert(op.index()).second && k != Kind::Int) found[op.index()] = k;
        continue;
      }
      case T::AddInt: case T::SubInt: case T::MulInt: case T::DivInt: case T::ModInt:
      case T::AddFloat: case T::SubFloat: case T::MulFloat: case T::DivFloat: {
        if (stack.size() < 2) return found;
        const Kind b = stack.back();
        stack.pop_back();
        const Kind a = stack.back();
        stack.pop_back();
        if (a == Kind::Bool || b == Kind::Bool) return found;
        stack.push_back(arith_kind(op.tag, a, b));
        continue;
      }
      case T::LtInt: case T::LeInt: case T::GtInt: case T::GeInt: case T::EqInt: case T::NeInt:
      case T::LtFloat: case T::LeFloat: case T::GtFloat: case T::GeFloat: case T::EqFloat: case T::NeFloat:
        if (stack.size() < 2) return found;
        stack.resize(stack.size() - 2);
        stack.push_back(Kind::Bool);
        continue;
      default:
        return found;
    }
  }
  return found;
}

// Object files kept in the machine-code store: the key covers everything that
// shapes the object (LLVM, target, processor, optimisation, the module's
// bitcode before optimisation, so a hit also skips the optimiser); the value
// opens with a header whose length and checksum must match before the object
// is linked, so a truncated or altered file is a miss.
constexpr std::uint32_t OBJECT_MAGIC = 0x4a424d4f;  // "OMBJ"
constexpr std::size_t OBJECT_HEADER = 4 + 8 + 8;

// What the one compiler serves at the moment: the generator compiling, with
// its machine-code store (none without a cache directory) and hit count.
struct CompileTarget {
  const CodeCacheStore* store = nullptr;
  std::atomic<std::uint64_t>* hits = nullptr;
  const NativeKey* image_key = nullptr;
};

// The target machine and its pipeline are built on the first module that
// misses the store: a process whose every trace is stored (a warm start
// that links objects) never pays for them. The builder names the same
// triple, processor and features the machine would.
class CachingCompiler : public llvm::orc::IRCompileLayer::IRCompiler {
 public:
  CachingCompiler(llvm::orc::JITTargetMachineBuilder jtmb, const CompileTarget& target)
      : IRCompiler(llvm::orc::irManglingOptionsFromTargetOptions(jtmb.getOptions())),
        jtmb_(std::move(jtmb)),
        target_(target) {
    fingerprint_ = fmt::format("{}|{}|{}|{}|cse-combine-cfg-cse|fast-isel", LLVM_VERSION_STRING,
                               jtmb_.getTargetTriple().str(), jtmb_.getCPU(), jtmb_.getFeatures().getString());
  }

  llvm::Expected<std::unique_ptr<llvm::MemoryBuffer>> operator()(llvm::Module& m) override {
    const CodeCacheStore* store = target_.store;
    std::vector<std::uint8_t> key;
    if (store) {
      key = key_of(m);
      if (auto bytes = store->get(key))
        if (auto obj = unwrap(*bytes)) {
          if (target_.hits) ++*target_.hits;
          store_image(m, *obj);
          return obj;
        }
    }
    if (!compiler_) {
      auto tm = jtmb_.createTargetMachine();
      if (!tm) return tm.takeError();
      tm_ = std::move(*tm);
      compiler_ = std::make_unique<ObjectEmitter>(*tm_);
    }
    optimise(m);
    auto obj = (*compiler_)(m);
    if (!obj || !store) return obj;
    store_image(m, **obj);
    const auto body = (*obj)->getBuffer();
    std::vector<std::uint8_t> value(OBJECT_HEADER + body.size());
    const std::uint64_t len = body.size();
    const std::uint64_t sum = XXH3_64bits(body.data(), body.size());
    std::memcpy(value.data(), &OBJECT_MAGIC, 4);
    std::memcpy(value.data() + 4, &len, 8);
    std::memcpy(value.data() + 12, &sum, 8);
    std::memcpy(value.data() + OBJECT_HEADER, body.data(), body.size());
    store->insert(key, std::move(value));
    return obj;
  }

 private:
  // The module's one function is named as the module is.
  // Memo keys are the process's own: code using them is never stored.
  void store_image(const llvm::Module& m, const llvm::MemoryBuffer& obj) const {
    if (!target_.image_key || m.getFunction("memo_lookup") || m.getFunction("memo_store")) return;
    if (auto image = native_image_of(obj.getMemBufferRef(), m.getName()))
      target_.store->insert(*target_.image_key, native_image_bytes(*image));
  }

  std::vector<std::uint8_t> key_of(const llvm::Module& m) const {
    std::string bits = fingerprint_;
    bits.push_back('\0');
    llvm::raw_string_ostream os(bits);
    llvm::WriteBitcodeToFile(m, os);
    os.flush();
    const XXH128_hash_t h = XXH3_128bits(bits.data(), bits.size());
    std::vector<std::uint8_t> key(16);
    std::memcpy(key.data(), &h.high64, 8);
    std::memcpy(key.data() + 8, &h.low64, 8);
    return key;
  }

  static std::unique_ptr<llvm::MemoryBuffer> unwrap(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < OBJECT_HEADER) return nullptr;
    std::uint32_t magic = 0;
    std::uint64_t len = 0, sum = 0;
    std::memcpy(&magic, bytes.data(), 4);
    std::memcpy(&len, bytes.data() + 4, 8);
    std::memcpy(&sum, bytes.data() + 12, 8);
    const auto* body = bytes.data() + OBJECT_HEADER;
    if (magic != OBJECT_MAGIC || len != bytes.size() - OBJECT_HEADER || XXH3_64bits(body, len) != sum) return nullptr;
    return llvm::MemoryBuffer::getMemBufferCopy(llvm::StringRef(reinterpret_cast<const char*>(body), len));
  }

  llvm::orc::JITTargetMachineBuilder jtmb_;
  std::unique_ptr<llvm::TargetMachine> tm_;
  std::unique_ptr<ObjectEmitter> compiler_;
  const CompileTarget& target_;
  std::string fingerprint_;
};

// One LLJIT for the process: its target machine, and the subtarget LLVM
// builds for it on first use, serve every generator, which would otherwise
// pay for them again with each new VM. Each generator's code lives in a
// JITDylib of its own, removed with the generator. Compiling is one at a
// time: a target machine is not for two threads at once. Never destroyed:
// the library holding LLVM is never closed either.
struct SharedJit {
  std::mutex mu;
  std::unique_ptr<llvm::orc::LLJIT> jit;
  CompileTarget target;
  std::uint64_t dylibs = 0;
};

SharedJit& shared_jit() {
  static SharedJit* s = new SharedJit;
  return *s;
}

// Under the shared mutex.
std::expected<llvm::orc::LLJIT*, std::string> ensure_jit(SharedJit& s) {
  if (s.jit) return s.jit.get();
  // Loop strength reduction rewrites a trace's lap counter and slot offsets
  // into forms that take more instructions per lap, not fewer, and costs an
  // eighth of each compile. The options are this library's own copy of LLVM.
  // The fast instruction selector takes a fifth off each compile and gives
  // a trace's short blocks of arithmetic about the same code (a compile is
  // paid on the program's own time, where a trace's loop is bound by the
  // latency of its arithmetic rather than its instruction count). Machine
  // scheduling and the cmov converter cost a tenth more and change nothing
  // an out-of-order core would notice in it. Machine CSE, copy propagation
  // and branch folding find little left after the optimiser's own CSE and
  // CFG cleanup: without them a compile costs some 7% less and the compiled
  // loops run as fast (a few instructions fewer in the integer ones).
  static const char* const options[] = {"ombrel",
                                        "-disable-lsr",
                                        "-fast-isel",
                                        "-enable-misched=false",
                                        "-x86-cmov-converter=false",
                                        "-disable-machine-cse",
                                        "-disable-copyprop",
                                        "-disable-branch-fold"};
  llvm::cl::ParseCommandLineOptions(int(std::size(options)), options, "", &llvm::nulls());
  auto jit = llvm::orc::LLJITBuilder()
                 .setCompileFunctionCreator(
                     [&s](llvm::orc::JITTargetMachineBuilder jtmb)
                         -> llvm::Expected<std::unique_ptr<llvm::orc::IRCompileLayer::IRCompiler>> {
                       jtmb.setCodeGenOptLevel(llvm::CodeGenOpt::Less);
                       return std::make_unique<CachingCompiler>(std::move(jtmb), s.target);
                     })
                 .create();
  if (!jit) return std::unexpected(fmt::format("Failed to build ISA: {}", take_error(jit.takeError())));
  auto& main = (*jit)->getMainJITDylib();
  // The call-backs are bound by address: CPython opens extension modules
  // privately, so a search by name in the process would not find them.
  const auto flags = llvm::JITSymbolFlags::Exported | llvm::JITSymbolFlags::Callable;
  llvm::orc::SymbolMap symbols;
  auto add = [&](const char* name, auto* fn) {
    symbols[(*jit)->mangleAndIntern(name)] = llvm::JITEvaluatedSymbol(llvm::pointerToJITTargetAddress(fn), flags);
  };
  add("ombrel_unbox_int", &ombrel_unbox_int);
  add("ombrel_unbox_float", &ombrel_unbox_float);
  add("ombrel_call_builtin", &ombrel_call_builtin);
  add("memo_lookup", &memo_lookup);
  add("memo_store", &memo_store);
  if (auto err = main.define(llvm::orc::absoluteSymbols(std::move(symbols))))
    return std::unexpected(take_error(std::move(err)));
  // libm, for what the optimiser turns into library calls.
  auto gen = llvm::orc::DynamicLibrarySearchGenerator::GetForCurrentProcess(
      (*jit)->getDataLayout().getGlobalPrefix());
  if (!gen) return std::unexpected(take_error(gen.takeError()));
  main.addGenerator(std::move(*gen));
  s.jit = std::move(*jit);
  return s.jit.get();
}

}  // namespace

struct Codegen::Impl {
  llvm::orc::LLJIT* jit = nullptr;
  llvm::orc::JITDylib* dylib = nullptr;
  std::optional<CodeCacheStore> store;
  std::set<std::string> names;
  std::uint64_t compiled = 0;
  std::atomic<std::uint64_t> hits{0};
};

Codegen::Codegen(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Codegen::~Codegen() {
  if (!impl_ || !impl_->dylib) return;
  SharedJit& s = shared_jit();
  std::lock_guard lock(s.mu);
  // Its code goes with it; a failure only keeps the memory.
  llvm::consumeError(impl_->jit->getExecutionSession().removeJITDylib(*impl_->dylib));
}

std::expected<std::unique_ptr<Codegen>, std::string> Codegen::create(std::optional<std::filesystem::path> cache_dir,
                                                                   CacheWriter* writer) {
  static std::once_flag once;
  std::call_once(once, [] {
    llvm::InitializeNativeTarget();
    llvm::InitializeNativeTargetAsmPrinter();
  });
  auto impl = std::make_unique<Impl>();
  if (cache_dir) {
    impl->store = CodeCacheStore{*cache_dir};
    impl->store->writer = writer;
    remove_stale_cache_files(*impl->store);
  }
  SharedJit& s = shared_jit();
  std::lock_guard lock(s.mu);
  auto jit = ensure_jit(s);
  if (!jit) return std::unexpected(jit.error());
  auto dylib = (*jit)->createJITDylib(fmt::format("generator_{}", ++s.dylibs));
  if (!dylib) return std::unexpected(take_error(dylib.takeError()));
  dylib->addToLinkOrder((*jit)->getMainJITDylib());
  impl->jit = *jit;
  impl->dylib = &*dylib;
  return std::unique_ptr<Codegen>(new Codegen(std::move(impl)));
}

CodegenStats Codegen::stats() const { return {impl_->compiled, impl_->hits.load()}; }

std::expected<TraceEntry, std::string> Codegen::compile(const Trace& trace, const NativeKey* image_key) {
  SharedJit& shared = shared_jit();
  std::lock_guard lock(shared.mu);
  shared.target = {impl_->store ? &*impl_->store : nullptr, &impl_->hits, image_key};
  struct Done {
    SharedJit& s;
    ~Done() { s.target = {}; }
  } done{shared};
  if (trace.iterations == 0 || trace.fallback_count() != 0) return fail("Trace is not compilable");
  if (trace.is_function_trace && !trace.func_id) return fail("Function trace missing func_id");
  auto analysis = analyse(trace);
  if (!analysis) return std::unexpected(analysis.error());

  // Names follow the trace so that the same trace gives the same module, and
  // with it the same machine-code cache key, in every process.
  std::string base = trace.is_function_trace ? fmt::format("trace_{}", *trace.func_id)
                                              : fmt::format("trace_{}", trace.loop_start);
  std::string name = base;
  for (int k = 1; impl_->names.contains(name); ++k) name = fmt::format("{}_{}", base, k);

  std::map<std::uint64_t, Kind> kinds;
  for (const auto& op : trace.ops)
    if (op.tag == T::GuardInt || op.tag == T::GuardFloat)
      kinds[op.index()] = op.tag == T::GuardFloat ? Kind::Float : Kind::Int;
  for (const auto& v : trace.scope_vars) kinds.emplace(v.slot, Kind::Int);
  std::set<std::uint64_t> inferred;
  const std::uint64_t memo_key = next_memo_key.fetch_add(1);
  // Guessed kinds first; should the guess be wrong, the attempts start again
  // without it, learning each kind as they did.
  const auto unguessed = kinds;
  const auto guessed = store_kinds(trace, kinds);
  for (const auto& [s, k] : guessed) {
    kinds[s] = k;
    inferred.insert(s);
  }
  bool guessing = !guessed.empty();

  for (std::size_t attempt = 0; attempt <= trace.used_slots.size() + 1; ++attempt) {
    auto ctx = std::make_unique<llvm::LLVMContext>();
    auto module = std::make_unique<llvm::Module>(name, *ctx);
    module->setSourceFileName(name);
    module->setDataLayout(impl_->jit->getDataLayout());
    module->setTargetTriple(impl_->jit->getTargetTriple().str());
    Translator tr(*ctx, *module, trace, *analysis, kinds, inferred, memo_key);
    if (auto r = tr.run(name); !r) {
      if (!tr.learned && guessing) {
        guessing = false;
        kinds = unguessed;
        inferred.clear();
        continue;
      }
      if (!tr.learned) return std::unexpected(r.error());
      kinds[tr.learned->first] = tr.learned->second;
      inferred.insert(tr.learned->first);
      continue;
    }
    if (auto err = impl_->jit->addIRModule(*impl_->dylib, llvm::orc::ThreadSafeModule(std::move(module), std::move(ctx))))
      return fail(fmt::format("Failed to compile function: {}", take_error(std::move(err))));
    impl_->names.insert(name);
    auto sym = impl_->jit->lookup(*impl_->dylib, name);
    if (!sym) return fail(fmt::format("Failed to finalize: {}", take_error(sym.takeError())));
    ++impl_->compiled;
    return sym->toPtr<TraceEntry>();
  }
  return fail("Slot kinds do not settle");
}

}  // namespace ombrel::jit
