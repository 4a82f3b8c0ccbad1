#pragma once
// The language's parse tables and its grammar description.

#include <tree_sitter/api.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

extern "C" const TSLanguage* tree_sitter_ombrel(void);

namespace ombrel {

// The grammar description (tree-sitter grammar JSON) the tables were generated
// from. The source tools read their keyword and operator vocabulary from it;
// parsing never does.
extern const std::string_view GRAMMAR_JSON;

// The constant language record; lives for the whole process.
inline const TSLanguage* language() { return tree_sitter_ombrel(); }

struct ParserDeleter {
  void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};
struct TreeDeleter {
  void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};
using ParserPtr = std::unique_ptr<TSParser, ParserDeleter>;
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

// The runtime's refusal of the tables' ABI version, if it refuses them:
// "Incompatible language version {}. Expected minimum {}, maximum {}".
std::optional<std::string> language_version_error();

// A parser set to the language.
ParserPtr make_parser();

// Parses UTF-8 source text. Returns null only if the parser gives up (it does
// not on a well-formed language record); syntax errors are ERROR and MISSING
// nodes inside the tree.
TreePtr parse(TSParser* parser, std::string_view source);
TreePtr parse(std::string_view source);

}  // namespace ombrel
