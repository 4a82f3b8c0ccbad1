// Struct and trait declarations, their members, and parameter lists.
#include "tools/src/pretty/convert.hpp"

namespace ombrel::pretty {

namespace {

// "implements(A, B)" or "extends(A, B)".
DocId convert_clause_list(Cx& cx, TSNode n) {
  // Only the comma needs a rule: `implements(A,B)` prints as `implements(A, B)`, while the
  // keyword, parentheses and names print as themselves.
  return walked(cx, n, false, [](Seq& seq, const Child& c) {
    if (!is_token(c.node, ",")) return false;
    seq.separator(",");
    return true;
  });
}

DocId convert_method(Cx& cx, TSNode n) {
  const Kinds& k = cx.k;
  return walked(cx, n, false, [&](Seq& seq, const Child& c) {
    TSSymbol s = sym(c.node);
    if (s == k.decorator) {
      seq.code(src_text(cx, c.node));
      seq.line_end();
    } else if (is_token(c.node, "op")) {
      seq.separator("op");
    } else if (s == k.operator_symbol || s == k.identifier) {
      seq.code(src_text(cx, c.node));
    } else if (s == k.lambda_params) {
      seq.code(convert_params(cx, c.node));
    } else if (is_token(c.node, "=>")) {
      seq.spaced("=>");
    } else {
      return false;
    }
    return true;
  });
}

}  // namespace

// One list of children is read in two stages: up to the `{` the header goes into `seq`, and after
// it the members are gathered as items for `braced_items`. Without a `{` the second loop reads
// nothing and the item list stays empty.
DocId convert_struct(Cx& cx, TSNode n) {
  const Kinds& k = cx.k;
  Seq seq(cx);
  Kids kids(cx, n, true);
  std::size_t i = 0;
  for (; i < kids.size(); ++i) {
    // Copied out, because converting a child pushes onto the `cx.kids` stack that the walks share,
    // and its growth would leave a reference dangling.
    TSNode c = kids[i].node;
    TSSymbol s = sym(c);
    if (is_token(c, "{")) break;
    if (s != k.comment && i > 0) seq.space();
    if (s == k.struct_implements || s == k.struct_extends || s == k.trait_extends)
      seq.code(convert_clause_list(cx, c));
    else if (kids[i].field == k.f_name)
      seq.code(src_text(cx, c));
    else
      seq.node(c);
  }
  std::vector<StatementItem> items;
  {
    // Raises `cx.col` to the column where the members will print, since a member chain inside them
    // reads it to decide whether it may break.
    Deeper deeper(cx);
    for (++i; i < kids.size(); ++i) {
      TSNode c = kids[i].node;
      TSSymbol s = sym(c);
      if (s == k.comment) {
        add_comment_item(cx, items, c);
      } else if (ts_node_is_named(c)) {
        DocId member = s == k.struct_field    ? convert_binding(cx, c)
                       : s == k.struct_method ? convert_method(cx, c)
                                              : convert_node(cx, c);
        // Members written on one row stay one item, joined by a space. Once the last item has a
        // trailing comment this must not happen, as the new code would land in front of that
        // comment. `end_row` moves along so that the next member or comment is compared with the
        // right row.
        if (!items.empty() && row_start(c) == items.back().end_row && items.back().tail == kNoDoc) {
          StatementItem& last = items.back();
          last.doc = cat(cx, {last.doc, cx.doc.text(" "), member});
          last.end_row = row_end(c);
        } else {
          items.push_back({.start_row = row_start(c), .end_row = row_end(c), .doc = member});
        }
      }
    }
  }
  seq.space();
  seq.code(braced_items(cx, items, row_start(n) == row_end(n)));
  return seq.done();
}

DocId convert_binding(Cx& cx, TSNode n) {
  return walked(cx, n, true, [&](Seq& seq, const Child& c) {
    if (!is_token(c.node, "=")) return as_written_in(cx, seq, c, cx.k.f_name);
    seq.spaced("=");
    return true;
  });
}

DocId convert_params(Cx& cx, TSNode n) {
  const Kinds& k = cx.k;
  // A parameter is walked into the list's own `seq`, so a comment inside it still forces the code
  // after it onto a new line.
  auto name = [&](Seq& seq, const Child& p) { return as_written_in(cx, seq, p, k.f_name); };
  return walked(cx, n, false, [&](Seq& seq, const Child& c) {
    TSSymbol s = sym(c.node);
    if (is_token(c.node, ","))
      seq.separator(",");
    else if (s == k.lambda_param || s == k.variadic_param)
      walk(cx, seq, c.node, true, name);
    else
      return false;
    return true;
  });
}

}  // namespace ombrel::pretty
