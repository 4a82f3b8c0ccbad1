#pragma once
// The binary form of an IR tree: kind index, then the fields in order, with
// LEB128 varints, zigzag signed integers and little-endian doubles.
#include <cstdint>
#include <vector>

#include "core/src/ir/ir.hpp"

namespace ombrel {

// Appends the encoding of `tree` to `out`.
void encode_ir_binary(const IR& tree, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> encode_ir_binary(const IR& tree);

// A stored function body: the byte 1, then the encoding of the body.
std::vector<std::uint8_t> encode_function_body(const IR& body);

}  // namespace ombrel
