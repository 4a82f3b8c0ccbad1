// Conditionals, match with its patterns, lambdas, try, with and pragma.
#include "tools/src/pretty/convert.hpp"

namespace ombrel::pretty {

namespace {

// A clause (elif, else, finally) or header whose keyword may be followed by
// comments moved there from before it (see `continue_clause`).
DocId convert_clause(Cx& cx, TSNode n, const std::vector<TSNode>& moved) {
  Seq seq(cx);
  Kids kids(cx, n);
  bool keyword_done = false;
  for (std::size_t i = 0; i < kids.size(); ++i) {
    TSNode c = kids[i].node;
    if (!ts_node_is_named(c) && !keyword_done) {
      seq.node(c);
      keyword_done = true;
      for (TSNode m : moved) seq.comment(m);
      continue;
    }
    if (sym(c) != cx.k.comment) seq.space();
    seq.node(c);
  }
  return seq.done();
}

// Appends a continuation clause (elif, else, except, finally) after the part
// that ended on row `r`: on the same line when the source had it there, at the
// start of the next line when the source put it on a later line. A clause
// that would start a line past the continuation column stays on the line
// before, and comments that stood before it move behind its keyword.
void continue_clause(Cx& cx, Seq& seq, std::vector<TSNode>& pending, std::uint64_t r, TSNode clause,
                     DocId (*build)(Cx&, TSNode, const std::vector<TSNode>&)) {
  bool can_break = cx.col <= kMaxContinuationColumn;
  if (!pending.empty() && can_break) {
    for (TSNode p : pending) seq.comment(p);
    seq.code(build(cx, clause, {}));
  } else {
    if (pending.empty() && row_start(clause) != r && can_break)
      seq.line_end();
    else
      seq.space();
    seq.code(build(cx, clause, pending));
  }
  pending.clear();
}

// The items of a braced list of cases or clauses: comments after a case on
// its last row trail it, other comments are items of their own.
std::vector<StatementItem> case_items(Cx& cx, const Kids& kids, std::size_t from, TSSymbol kind,
                                      DocId (*build)(Cx&, TSNode)) {
  std::vector<StatementItem> items;
  Deeper deeper(cx);
  for (std::size_t i = from; i < kids.size(); ++i) {
    TSNode c = kids[i].node;
    if (sym(c) == cx.k.comment) {
      add_comment_item(cx, items, c);
    } else if (ts_node_is_named(c)) {
      items.push_back({.start_row = row_start(c), .end_row = row_end(c),
                       .doc = sym(c) == kind ? build(cx, c) : convert_node(cx, c)});
    }
  }
  return items;
}

// "{" · cases · "}": one case per line, or one line when the whole construct
// stood on one row and fits.
DocId case_braces(Cx& cx, const std::vector<StatementItem>& items, bool one_row) {
  DocId body = join_statements(cx, items);
  if (one_row) {
    DocId open = items.empty() ? cx.doc.line() : cx.doc.line_mark(cx.doc.line(), items[0].start_row);
    DocId inner = cx.doc.nest(cx.indent, cx.doc.concat(open, body));
    return cx.doc.group(cat(cx, {cx.doc.text("{"), inner, cx.doc.line(), cx.doc.text("}")}));
  }
  DocId open = items.empty() ? cx.doc.hard_line() : cx.doc.line_mark(cx.doc.hard_line(), items[0].start_row);
  DocId inner = cx.doc.nest(cx.indent, cx.doc.concat(open, body));
  return cat(cx, {cx.doc.text("{"), inner, cx.doc.hard_line(), cx.doc.text("}")});
}

// The header of a braced construct (keyword, parts, then "{"): the index of
// its "{" and the header converted with the comments among its parts.
std::size_t header(Cx& cx, const Kids& kids, Seq& seq, const std::vector<TSNode>& moved = {}) {
  bool keyword_done = false;
  for (std::size_t i = 0; i < kids.size(); ++i) {
    TSNode c = kids[i].node;
    if (is_token(c, "{")) return i;
    if (sym(c) != cx.k.comment && keyword_done) seq.space();
    seq.node(c);
    if (!keyword_done && !ts_node_is_named(c)) {
      keyword_done = true;
      for (TSNode m : moved) seq.comment(m);
    }
  }
  return kids.size();
}

DocId match_case(Cx& cx, TSNode n) {
  const Kinds& k = cx.k;
  Seq seq(cx);
  Kids kids(cx, n);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    TSNode c = kids[i].node;
    if (sym(c) == k.pattern) {
      TSNode p = operand(cx, c);
      seq.code(ts_node_is_null(p) ? src_text(cx, c) : convert_pattern(cx, p));
    } else if (is_token(c, "if") || is_token(c, "=>")) {
      seq.space();
      seq.node(c);
      seq.space();
    } else {
      seq.node(c);
    }
  }
  return seq.done();
}

DocId except_clause(Cx& cx, TSNode n) {
  const Kinds& k = cx.k;
  Seq seq(cx);
  Kids kids(cx, n);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    TSNode c = kids[i].node;
    if (is_token(c, ":")) {
      seq.lit(":");
      seq.space();
    } else if (is_token(c, "=>")) {
      seq.space();
      seq.lit("=>");
      seq.space();
    } else if (sym(c) == k.except_pattern) {
      TSNode p = operand(cx, c);
      if (!ts_node_is_null(p) && sym(p) == k.pattern_wildcard) {
        seq.lit("_");
      } else if (!ts_node_is_null(p) && sym(p) == k.except_types) {
        Kids types(cx, p);
        for (std::size_t j = 0; j < types.size(); ++j) {
          TSNode t = types[j].node;
          if (is_token(t, "|")) {
            seq.space();
            seq.lit("|");
            seq.space();
          } else if (sym(t) == k.identifier || sym(t) == k.comment) {
            seq.node(t);
          }
        }
      } else {
        seq.code(src_text(cx, c));
      }
    } else {
      seq.node(c);
    }
  }
  return seq.done();
}

DocId except_block(Cx& cx, TSNode n, const std::vector<TSNode>& moved) {
  Seq seq(cx);
  Kids kids(cx, n);
  std::size_t open = header(cx, kids, seq, moved);
  auto items = case_items(cx, kids, open + 1, cx.k.except_clause, except_clause);
  seq.space();
  seq.code(case_braces(cx, items, row_start(n) == row_end(n)));
  return seq.done();
}

}  // namespace

namespace {

using ClauseBuilder = DocId (*)(Cx&, TSNode, const std::vector<TSNode>&);

// A statement whose body is followed by continuation clauses (elif, else,
// except, finally): comments after the body wait for the next clause, and
// each clause continues the row its predecessor ended on.
DocId convert_with_clauses(Cx& cx, TSNode n, TSFieldId body, ClauseBuilder (*clause_of)(const Kinds&, TSSymbol)) {
  const Kinds& k = cx.k;
  Seq seq(cx);
  Kids kids(cx, n, true);
  std::vector<TSNode> pending;
  std::uint64_t r = 0;
  bool body_seen = false;
  for (std::size_t i = 0; i < kids.size(); ++i) {
    TSNode c = kids[i].node;
    TSSymbol s = sym(c);
    if (s == k.comment && body_seen) {
      pending.push_back(c);
    } else if (ClauseBuilder build = clause_of(k, s)) {
      continue_clause(cx, seq, pending, r, c, build);
      r = row_end(c);
    } else {
      if (s != k.comment && i > 0) seq.space();
      seq.node(c);
      if (kids[i].field == body) {
        body_seen = true;
        r = row_end(c);
      }
    }
  }
  for (TSNode p : pending) seq.comment(p);
  return seq.done();
}

ClauseBuilder if_clause(const Kinds& k, TSSymbol s) {
  return s == k.elif_clause || s == k.else_clause ? convert_clause : nullptr;
}

ClauseBuilder try_clause(const Kinds& k, TSSymbol s) {
  if (s == k.except_block) return except_block;
  return s == k.finally_clause ? convert_clause : nullptr;
}

}  // namespace

DocId convert_if(Cx& cx, TSNode n) { return convert_with_clauses(cx, n, cx.k.f_consequence, if_clause); }

DocId convert_try(Cx& cx, TSNode n) { return convert_with_clauses(cx, n, cx.k.f_body, try_clause); }

DocId convert_match(Cx& cx, TSNode n) {
  Seq seq(cx);
  Kids kids(cx, n);
  std::size_t open = header(cx, kids, seq);
  auto items = case_items(cx, kids, open + 1, cx.k.match_case, match_case);
  seq.space();
  seq.code(case_braces(cx, items, row_start(n) == row_end(n)));
  return seq.done();
}

DocId convert_pattern(Cx& cx, TSNode n) {
  const Kinds& k = cx.k;
  TSSymbol s = sym(n);
  if (s == k.pattern_var || s == k.pattern_literal || s == k.pattern_wildcard) {
    TSNode op = operand(cx, n);
    return ts_node_is_null(op) ? src_text(cx, n) : convert_node(cx, op);
  }
  if (s == k.pattern_enum || (s != k.pattern_or && s != k.pattern_star && s != k.pattern_tuple &&
                              s != k.pattern_struct))
    return src_text(cx, n);
  Seq seq(cx);
  CommaList list(seq);
  Kids kids(cx, n, true);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    TSNode c = kids[i].node;
    TSSymbol cs = sym(c);
    if (cs == k.comment) {
      list.comment(c);
    } else if (s == k.pattern_or) {
      if (is_token(c, "|")) {
        seq.space();
        seq.lit("|");
        seq.space();
      } else {
        seq.code(convert_pattern(cx, c));
      }
    } else if (s == k.pattern_star) {
      seq.code(ts_node_is_named(c) ? src_text(cx, c) : lit(cx, text_of(cx, c)));
    } else if (s == k.pattern_tuple) {
      if (cs == k.pattern_items) {
        Kids items(cx, c);
        for (std::size_t j = 0; j < items.size(); ++j) {
          TSNode item = items[j].node;
          if (sym(item) == k.comment)
            list.comment(item);
          else if (is_token(item, ","))
            list.comma();
          else if (ts_node_is_named(item))
            list.item(convert_pattern(cx, item));
        }
      } else if (is_token(c, "(") || is_token(c, ")")) {
        seq.node(c);
      }
    } else {  // pattern_struct: Name{a, b} or Name.Variant{a, b}
      if (is_token(c, ","))
        list.comma();
      else if (kids[i].field == k.f_fields)
        list.item(src_text(cx, c));
      else
        seq.code(ts_node_is_named(c) ? src_text(cx, c) : lit(cx, text_of(cx, c)));
    }
  }
  return seq.done();
}

DocId convert_lambda(Cx& cx, TSNode n) {
  const Kinds& k = cx.k;
  Seq seq(cx);
  Kids kids(cx, n);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    TSNode c = kids[i].node;
    if (sym(c) == k.lambda_params) {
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

DocId convert_with(Cx& cx, TSNode n) {
  const Kinds& k = cx.k;
  Seq seq(cx);
  CommaList list(seq);
  Kids kids(cx, n);
  bool first = true;
  for (std::size_t i = 0; i < kids.size(); ++i) {
    TSNode c = kids[i].node;
    TSSymbol s = sym(c);
    if (s == k.comment) {
      list.comment(c);
    } else if (is_token(c, ",")) {
      list.comma();
    } else if (s == k.with_binding) {
      Seq binding(cx);
      Kids parts(cx, c, true);
      for (std::size_t j = 0; j < parts.size(); ++j) {
        TSNode p = parts[j].node;
        if (is_token(p, "=")) {
          binding.space();
          binding.lit("=");
          binding.space();
        } else if (parts[j].field == k.f_name) {
          binding.code(src_text(cx, p));
        } else {
          binding.node(p);
        }
      }
      if (first) seq.space();
      first = false;
      list.item(binding.done());
    } else {
      if (i > 0) seq.space();
      seq.node(c);
    }
  }
  return seq.done();
}

DocId convert_pragma(Cx& cx, TSNode n) {
  const Kinds& k = cx.k;
  Seq seq(cx);
  CommaList list(seq);
  Kids kids(cx, n);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    TSNode c = kids[i].node;
    TSSymbol s = sym(c);
    if (s == k.comment) {
      list.comment(c);
    } else if (is_token(c, ",")) {
      list.comma();
    } else if (s == k.pragma_arg) {
      Seq arg(cx);
      Kids parts(cx, c);
      bool any = false;
      for (std::size_t j = 0; j < parts.size(); ++j) {
        TSNode p = parts[j].node;
        if (sym(p) == k.pragma_qualified) {
          Kids q(cx, p);
          for (std::size_t m = 0; m < q.size(); ++m) {
            TSNode part = q[m].node;
            if (sym(part) == k.comment)
              arg.comment(part);
            else
              arg.code(src_text(cx, part));
          }
          any = true;
        } else if (ts_node_is_named(p)) {
          arg.node(p);
          any = any || sym(p) != k.comment;
        }
      }
      list.item(any ? arg.done() : src_text(cx, c));
    } else {
      seq.node(c);
    }
  }
  return seq.done();
}

}  // namespace ombrel::pretty
