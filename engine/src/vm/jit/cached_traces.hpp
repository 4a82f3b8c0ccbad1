#pragma once
// Traces read back from the cache files are outside input: a file whose sum
// holds may still have been written for other code under the same key, or
// by someone else. Before the VM enters the machine code stored beside a
// trace, the trace must fit the code about to run: its loop, its slots, and
// each operation made by the instruction at its position.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "vm/src/jit/state/jit_state.hpp"

namespace ombrel {

struct CodeObject;

// A module-level loop's copy of a variable into the module (its slot loaded
// and stored under its own name, at each lap's end and at the loop's exit):
// the slot already holds the value, so the recording leaves the pair out and
// the VM makes the store once the compiled loop gives back. The slot copied,
// when the instruction at `pc` begins such a pair.
std::optional<std::uint32_t> module_copy_at(const CodeObject& code, std::uint64_t pc);

// Whether `t` could have been recorded from the loop at `pc` of `code` in a
// frame of `nlocals` locals.
bool trace_fits(const jit::Trace& t, const CodeObject& code, std::size_t nlocals, std::uint64_t pc);

// The loop at `key` compiled from the cache files, when they hold a trace
// that fits; null otherwise. The caller holds the JIT mutex.
const jit::CompiledLoop* warm_start(jit::JitState& state, jit::LoopKey key, const CodeObject& code,
                                    std::size_t nlocals);

}  // namespace ombrel
