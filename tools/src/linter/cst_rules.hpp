#pragma once
// The rules that read the shape of the parse tree alone: tail calls,
// redundant comparisons and assignments, dead branches, endless loops,
// nesting, function size and matches without a catch-all case.
#include <tree_sitter/api.h>

#include <memory>
#include <string_view>
#include <vector>

#include "tools/src/linter/diagnostic.hpp"
#include "tools/src/linter/noqa.hpp"

namespace ombrel {

// The checks that read the tree node by node share one walk: W300 after a
// return statement, the CST rules (findings in the order of their passes)
// and the noqa directives.
struct TreePasses {
  bool unreachable = false;  // W300
  bool rules = false;        // the CST rules
  bool noqa = false;         // the noqa directives
};

struct TreePassResults {
  std::vector<LintDiagnostic> unreachable;
  std::vector<LintDiagnostic> rules;
  NoqaMap noqa;
};

// The passes over one tree, or over the runs of top-level statements of
// one text parsed a run at a time, walked in order: the results are those
// of the whole text's tree.
class TreePassWalker {
 public:
  TreePassWalker(std::string_view source, const SourceLines& lines, const LintConfig& config,
                 const TreePasses& passes);
  ~TreePassWalker();
  TreePassWalker(const TreePassWalker&) = delete;
  TreePassWalker& operator=(const TreePassWalker&) = delete;

  void walk(TSNode root);
  TreePassResults finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

void run_tree_passes(TSNode root, std::string_view source, const SourceLines& lines,
                     const LintConfig& config, const TreePasses& passes, TreePassResults& results);

}  // namespace ombrel
