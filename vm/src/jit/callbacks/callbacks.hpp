#pragma once
// The plain C functions that generated machine code calls by name. Each
// deliverable exports them, so the loader resolves them whichever of the two
// libraries the process loaded.
#include <cstdint>

#define OMBREL_JIT_EXPORT extern "C" [[gnu::visibility("default"), gnu::used]]

// The integer of a small-integer word (sign-extended from bit 46); -1 for the
// all-ones guard-failure sentinel; 0 for every other word.
OMBREL_JIT_EXPORT int64_t ombrel_unbox_int(uint64_t word);
// The double of a double word; 0.0 for a boxed word or a quiet-NaN pattern.
OMBREL_JIT_EXPORT double ombrel_unbox_float(uint64_t word);
// Builtin 0 (`float`): the argument's low 47 bits, sign-extended, as the bit
// pattern of a double. Any id whose low byte is not 0 gives -1.
OMBREL_JIT_EXPORT int64_t ombrel_call_builtin(uint64_t id, uint64_t arg0, uint64_t arg1, uint64_t nargs);
// The calling thread's memo table; -1 stands for a miss (a stored -1 reads as one).
OMBREL_JIT_EXPORT int64_t memo_lookup(uint64_t key1, uint64_t key2);
OMBREL_JIT_EXPORT void memo_store(uint64_t key1, uint64_t key2, int64_t value);
