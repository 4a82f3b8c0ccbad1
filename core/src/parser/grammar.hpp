#pragma once
// The language's parse tables and its grammar description.

#include <tree_sitter/api.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

extern "C" const TSLanguage* tree_sitter_ombrel(void);

// Writes the first `capacity` of a node's visible children (named and
// anonymous, in source order, as a tree cursor visits them) to `out` and
// returns how many there are: one pass through the hidden nodes between,
// without a cursor's bookkeeping of its path (cmake/tree_sitter_runtime.c).
extern "C" std::uint32_t ombrel_visible_children(TSNode node, TSNode* out, std::uint32_t capacity);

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

// What a caller wants of a broken text.
enum class ParseScope : std::uint8_t {
  // Its first error, named as exactly as the parse allows: the token at
  // which every way of parsing the text fails is located.
  FirstError,
  // Its whole tree, errors and all.
  Whole,
  // Whether it parses without error, found as cheaply as may be: a broken
  // text's parse stops a little past its first error, which is refused
  // without being located.
  Clean,
};

// The token at which every way of parsing a text fails: where its first
// syntax error lies.
struct ErrorSpot {
  std::size_t offset = 0;  // the token's first byte
  std::size_t length = 0;  // its bytes; 0 at the end of the text
  TSPoint point{0, 0};
};

// A parse tree. It is `partial` when the text holds a syntax error whose
// recovery ran away (the parser re-wraps everything it skipped at every
// step, so some broken texts cost it time quadratic in their length): the
// tree then covers the text from the start to a little past the first error
// only, enough to name that error but not to work on the whole text.
struct Parsed {
  TreePtr tree;
  bool partial = false;
  // With ParseScope::FirstError, when the tree holds an error.
  std::optional<ErrorSpot> error_spot;
};

// Why a text has no tree: a syntax refusal, "Nesting too deep at line {},
// column {}" (more brackets open at once than the front end takes, see
// nesting.hpp) or "Syntax error at line {}, column {}" (a recovery that
// could not be bounded); or, with `failed`, "Parse failed" (the parser gave
// no tree at all: a text past 4 GiB).
struct ParseRefusal {
  std::string message;
  bool failed = false;
  std::optional<std::size_t> offset = std::nullopt;  // the byte a syntax refusal names
};

// Parses UTF-8 source text within the parser's included ranges. Syntax
// errors are ERROR and MISSING nodes inside the tree. When memory runs out
// inside the parser, the parser is reset (it stays usable) and std::bad_alloc
// is thrown: the binding layer raises MemoryError.
std::expected<Parsed, ParseRefusal> parse_text(TSParser* parser, std::string_view source,
                                               ParseScope scope = ParseScope::FirstError);

// The point of byte `to` of `text`, counted on from byte `from` at `at`
// (columns count bytes, as the runtime's points do).
TSPoint point_after(std::string_view text, std::size_t from, std::size_t to, TSPoint at);

// The first ERROR or MISSING node at or below `node` in pre-order, if any.
std::optional<TSNode> first_error_node(TSNode node);

// The tree of the whole text, or null when the text is refused or its tree
// would be partial.
TreePtr parse(TSParser* parser, std::string_view source);
TreePtr parse(std::string_view source);

}  // namespace ombrel
