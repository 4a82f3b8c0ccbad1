#pragma once

namespace ombrel {

// Address space held back for letting a program go after it used memory up.
// Taking its values apart can itself need a little memory (the collection
// of its functions' cycles): without any left, the group would stay, with
// everything it holds, often the very values that used the memory up. The
// reserve is address space only: it costs no memory until given back.

// Takes the reserve when it is not held (a run starting). A failure leaves
// it missing: nothing depends on it but the next teardown's retry.
void hold_memory_reserve() noexcept;

// Gives the reserve back; true when there was one to give.
bool give_back_memory_reserve() noexcept;

}  // namespace ombrel
