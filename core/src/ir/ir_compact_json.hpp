#pragma once
// The compact JSON form of an IR tree: short lowercase keys, literals as bare
// values, members sorted by key. Written for people and tools, never read.
#include <nlohmann/json.hpp>
#include <string>

#include "core/src/ir/ir.hpp"

namespace ombrel {

// The value tree of the form; objects keep their members in byte order of keys.
nlohmann::json ir_to_json_value(const IR& tree);
// One line, no whitespace between tokens.
std::string ir_to_compact_json(const IR& tree);
// Two spaces per level, one member or element per line.
std::string ir_to_compact_json_pretty(const IR& tree);

// Writes any value tree with the float text and escapes of the IR forms.
std::string write_json_value(const nlohmann::json& value, bool pretty);

}  // namespace ombrel
