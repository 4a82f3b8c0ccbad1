// libFuzzer target: the standard IR JSON reader on arbitrary bytes. Whatever
// it accepts must write back to a text that reads to the same tree, and every
// other writer must take the tree.
//
//   cmake --build build/fuzz --target ir_json_fuzz && \
//     build/fuzz/tests/ir_json_fuzz -dict=tests/fuzz/ir_json_fuzz.dict tests/fuzz/ir_json_seeds

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/src/ir/ir_binary.hpp"
#include "core/src/ir/ir_compact_json.hpp"
#include "core/src/ir/ir_json.hpp"

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto tree = ombrel::decode_ir_json(text);
    if (!tree) {
        require(!tree.error().empty());
        return 0;
    }
    const std::string once = ombrel::encode_ir_json(*tree);
    auto again = ombrel::decode_ir_json(once);
    require(again.has_value());
    require(ombrel::encode_ir_json(*again) == once);
    auto pretty = ombrel::decode_ir_json(ombrel::encode_ir_json_pretty(*tree));
    require(pretty.has_value() && ombrel::encode_ir_json(*pretty) == once);
    (void)ombrel::ir_to_compact_json_pretty(*tree);
    (void)ombrel::encode_ir_binary(*tree);
    return 0;
}
