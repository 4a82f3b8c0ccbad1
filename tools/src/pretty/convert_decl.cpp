// Struct and trait declarations, their members, and parameter lists.
#include "tools/src/pretty/convert.hpp"

namespace ombrel::pretty {

namespace {

// "implements(A, B)" or "extends(A, B)".
DocId convert_clause_list(Cx& cx, TSNode n) {
  Seq seq(cx);
  Kids kids(cx, n);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    TSNode c = kids[i].node;
    if (is_token(c, ",")) {
      seq.lit(",");
      seq.space();
    } else {
      seq.node(c);
    }
  }
  return seq.done();
}

DocId convert_field(Cx& cx, TSNode n) {
  Seq seq(cx);
  Kids kids(cx, n, true);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    TSNode c = kids[i].node;
    if (is_token(c, "=")) {
      seq.space();
      seq.lit("=");
      seq.space();
    } else if (kids[i].field == cx.k.f_name) {
      seq.code(src_text(cx, c));
    } else {
      seq.node(c);
    }
  }
  return seq.done();
}

DocId convert_method(Cx& cx, TSNode n) {
  const Kinds& k = cx.k;
  Seq seq(cx);
  Kids kids(cx, n);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    TSNode c = kids[i].node;
    TSSymbol s = sym(c);
    if (s == k.decorator) {
      seq.code(src_text(cx, c));
      seq.line_end();
    } else if (is_token(c, "op")) {
      seq.lit("op");
      seq.space();
    } else if (s == k.operator_symbol || s == k.identifier) {
      seq.code(src_text(cx, c));
    } else if (s == k.lambda_params) {
      seq.code(convert_params(cx, c));
    } else if (is_token(c, "=>")) {
      seq.space();
      seq.lit("=>");
      seq.space();
    } else {
      seq.node(c);
    }
  }
  return seq.done();
}

}  // namespace

DocId convert_struct(Cx& cx, TSNode n) {
  const Kinds& k = cx.k;
  Seq seq(cx);
  Kids kids(cx, n, true);
  std::size_t i = 0;
  for (; i < kids.size(); ++i) {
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
    Deeper deeper(cx);
    for (++i; i < kids.size(); ++i) {
      TSNode c = kids[i].node;
      TSSymbol s = sym(c);
      if (s == k.comment) {
        add_comment_item(cx, items, c);
      } else if (ts_node_is_named(c)) {
        DocId member = s == k.struct_field    ? convert_field(cx, c)
                       : s == k.struct_method ? convert_method(cx, c)
                                              : convert_node(cx, c);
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

DocId convert_params(Cx& cx, TSNode n) {
  const Kinds& k = cx.k;
  Seq seq(cx);
  Kids kids(cx, n);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    TSNode c = kids[i].node;
    TSSymbol s = sym(c);
    if (is_token(c, ",")) {
      seq.lit(",");
      seq.space();
    } else if (s == k.lambda_param || s == k.variadic_param) {
      Kids parts(cx, c, true);
      for (std::size_t j = 0; j < parts.size(); ++j) {
        TSNode p = parts[j].node;
        if (parts[j].field == k.f_name)
          seq.code(src_text(cx, p));
        else
          seq.node(p);
      }
    } else {
      seq.node(c);
    }
  }
  return seq.done();
}

}  // namespace ombrel::pretty
