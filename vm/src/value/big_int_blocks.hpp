#pragma once
// Blocks of big integers kept by the thread that dropped their last word,
// with their limbs, for the next result it makes: arithmetic kept under a
// modulus, or summed into a growing total, makes one integer and drops
// another at every step, and so reuses one block instead of two mallocs
// and two frees. A block is kept only while nothing else can reach it (no
// weak reference) and its limbs are few; the rest go as heap::release
// lets them go.
#include "vm/src/value/big_int.hpp"

namespace ombrel {

// A kept block (strong and weak counts 1), its integer holding whatever it
// held (the caller overwrites it); null when the thread keeps none.
BigInt* take_kept_big_int();

// heap::release for a big integer's block: the last reference keeps the
// block for take_kept_big_int when it may, else destroys and frees it.
void release_big_int(BigInt* big);

}  // namespace ombrel
