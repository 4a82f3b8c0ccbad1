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

ParserPtr make_parser() {
  ParserPtr parser(ts_parser_new());
  // Fails only when the runtime does not accept the tables' ABI version,
  // which is fixed at build time.
  ts_parser_set_language(parser.get(), language());
  return parser;
}

TreePtr parse(TSParser* parser, std::string_view source) {
  // Byte offsets are 32-bit throughout the runtime.
  if (source.size() > std::numeric_limits<uint32_t>::max()) return nullptr;
  return TreePtr(ts_parser_parse_string_encoding(parser, nullptr, source.data(),
                                                 static_cast<uint32_t>(source.size()),
                                                 TSInputEncodingUTF8));
}

TreePtr parse(std::string_view source) { return parse(make_parser().get(), source); }

}  // namespace ombrel
