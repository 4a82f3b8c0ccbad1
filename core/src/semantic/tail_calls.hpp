// Marking of calls in tail position.
#pragma once

#include "core/src/ir/ir.hpp"

namespace ombrel {

// Sets the `tail` flag of every `Call` node of the tree: true exactly for a
// call to a plain name (an Identifier or Ref callee) in tail position of the
// nearest enclosing function or lambda body, false for every other call.
// `tail` says whether `node` itself stands in tail position. `Op` nodes keep
// their own flags. Works in place on a tree the caller owns.
void mark_tail_calls(IR& node, bool tail);

}  // namespace ombrel
