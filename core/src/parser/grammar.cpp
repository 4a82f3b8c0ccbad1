/*
 * Checks the ABI version of the parse tables against the inclusive range 13 to 15, giving no value
 * when it fits and a message otherwise.
 */
#include "core/src/parser/grammar.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace ombrel {

std::optional<std::string> language_version_error() {
  constexpr std::uint32_t MIN_ABI = 13, MAX_ABI = 15;
  std::uint32_t version = ts_language_abi_version(language());
  if (version >= MIN_ABI && version <= MAX_ABI) return std::nullopt;
  return fmt::format("Incompatible language version {}. Expected minimum {}, maximum {}", version, MIN_ABI, MAX_ABI);
}

}  // namespace ombrel
