#pragma once
// A large text parsed a run of top-level statements at a time, so that the
// syntax tree, far larger than the text, is never held whole.
#include <tree_sitter/api.h>

#include <cstddef>
#include <functional>
#include <string_view>

namespace ombrel {

// Parses `source` in runs of about `run_bytes` (at least one top-level
// statement each), in order, each run in place within the whole text so
// that rows and byte offsets are the whole text's; hands the root of each
// run's tree (a `source_file` node) to `each`, and frees the tree once
// `each` returns. A run is taken only when it parses without error, and a
// larger one is tried otherwise. Splits are tried only at lines starting
// with a word other than `else`, `elif`, `except` or `finally`.
//
// False when the text cannot be split so (a syntax error: the whole text
// decides) or when `each` returns false; runs already handed over stay so.
// The parser's included ranges are reset before returning.
bool parse_statement_runs(TSParser* parser, std::string_view source, std::size_t run_bytes,
                          const std::function<bool(TSNode root)>& each);

}  // namespace ombrel
