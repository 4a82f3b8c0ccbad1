#include "vm/src/compiler/peephole.hpp"

#include <cstdint>

namespace ombrel {

using bytecode::Flow;
using bytecode::Instruction;
using bytecode::VmOpcode;

namespace {

// Follows a chain of unconditional jumps from `t`; a cycle ends at the first
// index met twice, a chain leaving the list at that index. `seen` holds the
// stamp of the chain that last visited each index.
std::uint32_t thread_target(const std::vector<Instruction>& code, std::uint32_t t,
                            std::vector<std::uint32_t>& seen, std::uint32_t stamp) {
  while (t < code.size() && code[t].op == VmOpcode::Jump) {
    if (seen[t] == stamp) break;
    seen[t] = stamp;
    t = code[t].arg;
  }
  return t;
}

std::vector<std::uint8_t> reachable_from_start(const std::vector<Instruction>& code) {
  const std::uint32_t n = std::uint32_t(code.size());
  std::vector<std::uint8_t> reachable(n, 0);
  std::vector<std::uint32_t> work{0};
  while (!work.empty()) {
    std::uint32_t d = work.back();
    work.pop_back();
    if (d >= n || reachable[d]) continue;
    reachable[d] = 1;
    auto next = bytecode::successors(code[d], d);
    for (std::uint8_t k = 0; k < next.count; ++k)
      if (next.target[k] < n) work.push_back(next.target[k]);
  }
  return reachable;
}

}  // namespace

PeepholeResult peephole_optimize(std::vector<Instruction> code, const bytecode::LineTable& lines) {
  const std::uint32_t n = std::uint32_t(code.size());
  PeepholeResult out;
  if (n == 0) return out;

  // A value stored and then dropped (`x = e` as a statement of a block whose
  // value goes unread: DupTop, StoreLocal, then the PopTop, or the Jump of a
  // branch's last statement to the PopTop that drops the `if`'s value) is
  // stored alone: nothing reads the copy. Only where no jump lands after the
  // DupTop, which would find the stack the other way.
  {
    std::vector<std::uint8_t> landed(n + 1, 0);
    for (std::uint32_t i = 0; i < n; ++i) {
      auto next = bytecode::successors(code[i], i);
      for (std::uint8_t k = 0; k < next.count; ++k)
        if (next.target[k] != i + 1 && next.target[k] < n) landed[next.target[k]] = 1;
    }
    for (std::uint32_t p = 0; p + 2 < n; ++p) {
      if (code[p].op != VmOpcode::DupTop || code[p + 1].op != VmOpcode::StoreLocal || landed[p + 1] || landed[p + 2])
        continue;
      Instruction& after = code[p + 2];
      if (after.op == VmOpcode::PopTop) {
        code[p].op = after.op = VmOpcode::Nop;
      } else if (after.op == VmOpcode::Jump && after.arg + 1 < n && code[after.arg].op == VmOpcode::PopTop) {
        code[p].op = VmOpcode::Nop;
        after.arg += 1;
      }
    }
  }

  std::vector<std::uint32_t> seen(n, 0);
  for (std::uint32_t i = 0; i < n; ++i)
    if (code[i].op == VmOpcode::Jump) code[i].arg = thread_target(code, code[i].arg, seen, i + 1);
  for (std::uint32_t i = 0; i < n; ++i)
    if (code[i].op == VmOpcode::Jump && code[i].arg == i + 1) code[i].op = VmOpcode::Nop;

  std::vector<std::uint8_t> reachable = reachable_from_start(code);
  for (std::uint32_t p = 0; p + 1 < n;) {
    if (reachable[p] && code[p].op == VmOpcode::DupTop && code[p + 1].op == VmOpcode::PopTop) {
      code[p].op = code[p + 1].op = VmOpcode::Nop;
      p += 2;
    } else {
      p += 1;
    }
  }

  // A removed target maps to the next kept instruction, which is where
  // control went on from it (a removed Nop or pair did nothing); targets at
  // or past the end keep their distance from the new end.
  std::vector<std::uint32_t> new_index(n + 1);
  std::vector<std::uint8_t> kept(n);
  std::uint32_t j = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    kept[i] = reachable[i] && code[i].op != VmOpcode::Nop;
    if (!kept[i]) continue;
    new_index[i] = j++;
    out.code.push_back(code[i]);
    out.lines.push_back(i < lines.size() ? lines[i] : 0);
  }
  new_index[n] = j;
  for (std::uint32_t i = n; i-- > 0;)
    if (!kept[i]) new_index[i] = new_index[i + 1];
  auto map = [&](std::uint32_t t) { return t <= n ? new_index[t] : j + (t - n); };

  for (std::uint32_t i = 0, k = 0; i < n; ++i) {
    if (!kept[i]) continue;
    Instruction& ins = out.code[k];
    switch (bytecode::info(ins.op).flow) {
      case Flow::Jump:
      case Flow::Branch:
        ins.arg = map(ins.arg);
        break;
      case Flow::RangeBack:
        ins.arg = bytecode::with_range_start(ins.arg, map(ins.arg & 0xffff));
        break;
      case Flow::RangeExit:
        ins.arg = bytecode::with_range_exit(ins.arg, map(i + (ins.arg & bytecode::RANGE_EXIT_MASK)) - k);
        break;
      default:
        break;
    }
    ++k;
  }
  return out;
}

}  // namespace ombrel
