// Conditionals, match with its patterns, lambdas, try, with and pragma.
#include <utility>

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
  return walked(cx, n, false, [&](Seq& seq, const Child& c) {
    if (sym(c.node) == k.pattern) {
      TSNode p = operand(cx, c.node);
      seq.code(ts_node_is_null(p) ? src_text(cx, c.node) : convert_pattern(cx, p));
    } else if (is_token(c.node, "if") || is_token(c.node, "=>")) {
      seq.space();
      seq.node(c.node);
      seq.space();
    } else {
      return false;
    }
    return true;
  });
}

DocId except_clause(Cx& cx, TSNode n) {
  const Kinds& k = cx.k;
  // The types of `A | B`: the bars spaced, the names as they are, nothing else.
  auto type = [&](Seq& seq, const Child& t) {
    if (is_token(t.node, "|")) seq.spaced("|");
    return sym(t.node) != k.identifier && sym(t.node) != k.comment;
  };
  return walked(cx, n, false, [&](Seq& seq, const Child& c) {
    if (is_token(c.node, ":")) {
      seq.separator(":");
    } else if (is_token(c.node, "=>")) {
      seq.spaced("=>");
    } else if (sym(c.node) == k.except_pattern) {
      TSNode p = operand(cx, c.node);
      if (!ts_node_is_null(p) && sym(p) == k.pattern_wildcard)
        seq.lit("_");
      else if (!ts_node_is_null(p) && sym(p) == k.except_types)
        walk(cx, seq, p, false, type);
      else
        seq.code(src_text(cx, c.node));
    } else {
      return false;
    }
    return true;
  });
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
        seq.spaced("|");
      } else {
        seq.code(convert_pattern(cx, c));
      }
    } else if (s == k.pattern_star) {
      seq.code(ts_node_is_named(c) ? src_text(cx, c) : lit(cx, text_of(cx, c)));
    } else if (s == k.pattern_tuple) {
      if (cs == k.pattern_items) {
        walk_list(cx, seq, list, c, [&](Seq&, const Child& item) {
          if (ts_node_is_named(item.node)) list.item(convert_pattern(cx, item.node));
          return true;
        });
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
  return walked(cx, n, false, [&](Seq& seq, const Child& c) {
    if (sym(c.node) == cx.k.lambda_params)
      seq.code(convert_params(cx, c.node));
    else if (is_token(c.node, "=>"))
      seq.spaced("=>");
    else
      return false;
    return true;
  });
}

DocId convert_with(Cx& cx, TSNode n) {
  const Kinds& k = cx.k;
  Seq seq(cx);
  CommaList list(seq);
  bool keyword = true, first = true;
  walk_list(cx, seq, list, n, [&](Seq& seq, const Child& c) {
    if (sym(c.node) != k.with_binding) {
      // The keyword, and a space before the body.
      if (!std::exchange(keyword, false)) seq.space();
      return false;
    }
    if (first) seq.space();
    first = false;
    list.item(convert_binding(cx, c.node));
    return true;
  });
  return seq.done();
}

DocId convert_pragma(Cx& cx, TSNode n) {
  const Kinds& k = cx.k;
  Seq seq(cx);
  CommaList list(seq);
  walk_list(cx, seq, list, n, [&](Seq&, const Child& c) {
    if (sym(c.node) != k.pragma_arg) return false;
    Seq arg(cx);
    bool any = false;
    walk(cx, arg, c.node, false, [&](Seq& arg, const Child& p) {
      if (sym(p.node) == k.pragma_qualified) {
        walk(cx, arg, p.node, false, [&](Seq& arg, const Child& part) {
          if (sym(part.node) == k.comment) return false;
          arg.code(src_text(cx, part.node));
          return true;
        });
        any = true;
      } else if (ts_node_is_named(p.node)) {
        any = any || sym(p.node) != k.comment;
        return false;
      }
      return true;
    });
    list.item(any ? arg.done() : src_text(cx, c.node));
    return true;
  });
  return seq.done();
}

}  // namespace ombrel::pretty
