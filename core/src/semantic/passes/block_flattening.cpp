// Splicing of nested blocks that assign nothing into their parent.
#include <iterator>

#include "core/src/semantic/passes/pass.hpp"

namespace ombrel {

namespace {

struct BlockFlattening {
  static constexpr std::string_view name = "block_flattening";

  static void apply(IR& node, bool& changed) {
    std::vector<IR>* children = nullptr;
    if (auto* p = node.get_if<ir::Program>()) children = &p->items;
    if (node.is_op(IROpCode::OpBlock)) children = &node.as<ir::Op>().args;
    if (!children) return;
    // A block that assigns keeps its scope. An empty block left last would
    // take the parent's value away (None becomes the statement before it);
    // dead-code elimination turns it into None instead.
    auto flat = [&](const IR& child, bool last) {
      const auto* op = child.get_if<ir::Op>();
      if (!op || op->opcode != IROpCode::OpBlock || (last && op->args.empty())) return false;
      for (const IR& arg : op->args)
        if (contains_assignment(arg)) return false;
      return true;
    };
    std::vector<char> spliced(children->size());
    bool any = false;
    for (std::size_t k = 0; k < children->size(); ++k)
      any |= spliced[k] = flat((*children)[k], k + 1 == children->size());
    if (!any) return;
    std::vector<IR> out;
    out.reserve(children->size());
    for (std::size_t k = 0; k < children->size(); ++k) {
      IR& child = (*children)[k];
      if (spliced[k]) {
        auto& inner = child.as<ir::Op>().args;
        out.insert(out.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
      } else {
        out.push_back(std::move(child));
      }
    }
    *children = std::move(out);
    changed = true;
  }
};

}  // namespace

std::unique_ptr<OptimizationPass> make_block_flattening() {
  return std::make_unique<RulePass<BlockFlattening>>();
}

}  // namespace ombrel
