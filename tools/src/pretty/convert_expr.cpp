// Expressions: operators, calls and member chains, broadcast and ND forms,
// targets; and the one element layout of argument lists and collections.
#include <algorithm>

#include "tools/src/pretty/convert.hpp"

namespace ombrel::pretty {

namespace {

bool is_string_kind(const Kinds& k, TSSymbol s) { return s == k.string || s == k.fstring || s == k.bstring; }

// Looks through one `literal` wrapper, so a string counts whether or not the grammar wrapped it. A
// literal that holds only comments gives a null operand and is no string.
bool is_string_operand(Cx& cx, TSNode n) {
  const Kinds& k = cx.k;
  if (is_string_kind(k, sym(n))) return true;
  if (sym(n) != k.literal) return false;
  TSNode op = operand(cx, n);
  return !ts_node_is_null(op) && is_string_kind(k, sym(op));
}

bool is_tight_operand(Cx& cx, TSNode n) {
  if (sym(n) == cx.k.arguments || sym(n) == cx.k.group) return true;
  // Any form whose first child is the token `(` is tight as well; a node without children has a
  // null first child and is not.
  TSNode first = ts_node_child(n, 0);
  return !ts_node_is_null(first) && is_token(first, "(");
}

// left op right, the operands found by their place among the children that
// are not comments. Breaks after the operator, the right operand one level
// deeper; two string literals that the source put on two lines stay there.
DocId infix(Cx& cx, TSNode n) {
  Kids kids(cx, n);
  TSNode parts[3] = {};
  std::vector<TSNode> before_op, after_op, after;
  // Counts the children that are not comments: 0 or 1 means the operator is still to come, 2 that
  // it was just read, 3 that the right operand is done. Comments are sorted into their lists by
  // this count, so one that precedes the left operand also prints after it, before the operator.
  int seen = 0;
  for (std::size_t i = 0; i < kids.size(); ++i) {
    TSNode c = kids[i].node;
    if (sym(c) == cx.k.comment) {
      (seen <= 1 ? before_op : seen == 2 ? after_op : after).push_back(c);
    } else if (seen < 3) {
      parts[seen++] = c;
    } else {
      // A fourth operand or operator does not fit the three-part layout, so the whole node is
      // copied as written, comments included.
      return src_text(cx, n);
    }
  }
  if (seen < 3) return src_text(cx, n);
  Seq left(cx);
  left.code(convert_node(cx, parts[0]));
  // A comment ends its line, so after one the operator begins the next line and the space
  // requested below is dropped.
  for (TSNode c : before_op) left.comment(c);
  left.space();
  left.code(src_text(cx, parts[1]));
  DocId right;
  {
    // Matches the `nest` put around the right operand further down; `cx.col` must already include
    // that step while the operand is converted, or `chained` would test the wrong column.
    Deeper deeper(cx);
    right = convert_node(cx, parts[2]);
  }
  // Compares the end of the left string with the start of the right one, so a left string that
  // itself spans lines does not count as a break.
  bool strings = is_string_operand(cx, parts[0]) && is_string_operand(cx, parts[2]) &&
                 row_end(parts[0]) != row_start(parts[2]);
  DocId lead;
  if (!after_op.empty()) {
    std::vector<DocId> lines;
    // Two spaces go before the first comment only, and a hard line after each one. The last hard
    // line also puts the right operand on a line of its own, so no further break is needed.
    for (std::size_t i = 0; i < after_op.size(); ++i) {
      if (i == 0) lines.push_back(cx.doc.text("  "));
      lines.push_back(comment_text(cx, after_op[i]));
      lines.push_back(cx.doc.hard_line());
    }
    lead = cx.doc.concat_all(lines);
  } else if (!before_op.empty()) {
    lead = cx.doc.text(" ");  // the operator began a line; its operand follows it
  } else {
    lead = strings ? cx.doc.hard_line() : cx.doc.line();
  }
  // The nest encloses `lead` as well as the operand, because a line break takes the indentation of
  // the nest it stands in.
  DocId doc = cat(cx, {left.done(), cx.doc.nest(cx.indent, cx.doc.concat(lead, right))});
  if (!after.empty()) {
    Seq tail(cx);
    tail.code(doc);
    for (TSNode c : after) tail.comment(c);
    doc = tail.done();
  }
  return strings ? doc : cx.doc.group(doc);
}

bool is_member(const Kinds& k, TSSymbol s) {
  return s == k.getattr || s == k.callattr || s == k.call_member || s == k.index || s == k.broadcast ||
         s == k.fullslice;
}

// One member of a chain; `moved` are comments from before it, placed after
// its first token (a member that cannot begin a line).
DocId convert_member(Cx& cx, TSNode m, const std::vector<TSNode>& moved) {
  const Kinds& k = cx.k;
  TSSymbol s = sym(m);
  if (s == k.call_member) {
    // The argument list is normally the operand of the call_member; when it is not, the member
    // node itself is laid out as the collection. The moved comments become leading comments of the
    // first element, which rules out the compact layout.
    TSNode args = operand(cx, m);
    if (ts_node_is_null(args) || sym(args) != k.arguments) args = m;
    return convert_collection(cx, args, moved);
  }
  if (!is_member(k, s)) {
    Seq seq(cx);
    for (TSNode c : moved) seq.comment(c);
    seq.code(src_text(cx, m));
    return seq.done();
  }
  Seq seq(cx);
  Kids kids(cx, m, true);
  bool first = true;
  for (std::size_t i = 0; i < kids.size(); ++i) {
    TSNode c = kids[i].node;
    if (sym(c) == k.arguments) {
      seq.code(convert_collection(cx, c));
    } else if (kids[i].field == k.f_attribute || kids[i].field == k.f_method) {
      seq.code(src_text(cx, c));
    } else {
      seq.node(c);
    }
    // The moved comments go in after the first child, so that child stays on the line of the
    // member before it and only the rest of this member starts a new line.
    if (first) {
      first = false;
      for (TSNode mc : moved) seq.comment(mc);
    }
  }
  // A callattr whose call has no `arguments` child would otherwise print like a plain attribute,
  // so the empty parentheses are added here.
  if (s == k.callattr) {
    bool has_args = false;
    for (std::size_t i = 0; i < kids.size(); ++i) has_args = has_args || sym(kids[i].node) == k.arguments;
    if (!has_args) seq.lit("()");
  }
  return seq.done();
}

DocId chained(Cx& cx, TSNode n) {
  const Kinds& k = cx.k;
  Kids kids(cx, n);
  struct Part {
    TSNode node;
    bool member, comment, new_row;
  };
  std::vector<Part> parts;
  // Zero-initialised, which tree-sitter reads as a null node; it marks that no base has been found
  // yet.
  TSNode base{};
  std::uint64_t prev_end = 0;
  bool breaks = false, any_member = false;
  for (std::size_t i = 0; i < kids.size(); ++i) {
    TSNode c = kids[i].node;
    TSSymbol s = sym(c);
    if (s == k.comment) {
      parts.push_back({c, false, true, false});
      // Every branch records the row where its child ended, so a member after a call that spans
      // rows counts as broken only if it starts below the call's last row.
      prev_end = row_end(c);
    } else if (is_member(k, s) && !ts_node_is_null(base)) {
      bool new_row = row_start(c) != prev_end;
      breaks = breaks || new_row;
      any_member = true;
      parts.push_back({c, true, false, new_row});
      // The base test comes with the member test: a first named child that is itself of a member
      // kind, such as an index, is the base and not a member.
      prev_end = row_end(c);
    } else if (ts_node_is_null(base) && ts_node_is_named(c)) {
      base = c;
      parts.push_back({c, false, false, false});
      prev_end = row_end(c);
    } else {
      parts.push_back({c, false, false, false});
      prev_end = row_end(c);
    }
  }
  if (ts_node_is_null(base)) return src_text(cx, n);
  if (!any_member) {
    Seq seq(cx);
    for (const Part& p : parts) seq.node(p.node);
    return seq.done();
  }
  // A member line would print one step deeper than `cx.col`. With an indent of 4, column 46 still
  // gives 50 and may break, while 47 gives 51 and may not, because a line starting with `.` there
  // would end the statement.
  bool can_break = cx.col + static_cast<std::uint64_t>(cx.indent) <= kMaxContinuationColumn;
  if (breaks && can_break) {
    // The source's line breaks before members are kept, each continuation
    // line one level deeper.
    Seq head(cx);
    std::size_t i = 0;
    // `head` takes what comes before the first member or comment; everything from there on goes
    // into `rest`, inside the nest.
    for (; i < parts.size() && !parts[i].member; ++i) {
      if (parts[i].comment) break;
      head.node(parts[i].node);
    }
    Deeper deeper(cx);
    Seq rest(cx);
    for (; i < parts.size(); ++i) {
      const Part& p = parts[i];
      if (p.member) {
        // Only members that began a row in the source get a break, so `.b().c` on one row stays
        // together under its base.
        if (p.new_row) rest.line_end();
        rest.code(convert_member(cx, p.node, {}));
      } else {
        rest.node(p.node);
      }
    }
    return cx.doc.concat(head.done(), cx.doc.nest(cx.indent, rest.done()));
  }
  // On one line: members follow their predecessors; comments that stood
  // between them move behind the next member's first token.
  Seq seq(cx);
  std::vector<TSNode> pending;
  for (const Part& p : parts) {
    if (p.comment) {
      // Where breaking is not allowed, a comment cannot keep its place: it would end the line and
      // leave the next member's `.` at the start of a line beyond the limit. It is held until
      // `convert_member` can put it behind that member's first token.
      if (can_break)
        seq.comment(p.node);
      else
        pending.push_back(p.node);
    } else if (p.member) {
      seq.code(convert_member(cx, p.node, pending));
      pending.clear();
    } else {
      seq.node(p.node);
    }
  }
  // Comments held after the last member have no member to move into and end the chain.
  for (TSNode c : pending) seq.comment(c);
  return seq.done();
}

// Keyword or operator, then the operand, with a space unless the operand is
// tight (an argument list or a parenthesised form).
DocId prefix_form(Cx& cx, TSNode n, bool tight_rule, bool always_space) {
  Seq seq(cx);
  Kids kids(cx, n);
  bool first = true;
  for (std::size_t i = 0; i < kids.size(); ++i) {
    TSNode c = kids[i].node;
    if (sym(c) == cx.k.comment) {
      seq.comment(c);
      // Leaves `first` untouched, so a comment before the keyword is not taken for the keyword.
      continue;
    }
    if (!first) {
      // `always_space` wins over the tight rule; with `tight_rule` alone, the operand is joined
      // directly to the keyword when it is an argument list, a group or starts with `(`.
      if (always_space || (tight_rule && !is_tight_operand(cx, c))) seq.space();
    }
    if (first)
      seq.code(src_text(cx, c));
    else
      seq.node(c);
    first = false;
  }
  return seq.done();
}

DocId unary(Cx& cx, TSNode n) {
  Seq seq(cx);
  Kids kids(cx, n);
  std::string_view op;
  for (std::size_t i = 0; i < kids.size(); ++i) {
    TSNode c = kids[i].node;
    if (sym(c) == cx.k.comment) {
      seq.comment(c);
    } else if (op.empty()) {
      op = text_of(cx, c);
      seq.code(src_text(cx, c));
    } else {
      // "~" before "~" or "[" would make the tokens "~~" and "~[]".
      std::string_view t = text_of(cx, c);
      // The test looks at the operand's source text, so it also sees a nested unary: `~ ~x` keeps
      // its space. A `>` is held apart from `~` in the same way.
      if (op == "~" && !t.empty() && (t[0] == '~' || t[0] == '[' || t[0] == '>')) seq.space();
      // `space` only sets a flag, so both conditions may hold without printing two spaces.
      if (sym(n) == cx.k.bool_not && sym(c) != cx.k.group) seq.space();
      seq.node(c);
    }
  }
  return seq.done();
}

// Children joined by single spaces (comparison) or by nothing (slices,
// groups, keyword arguments).
DocId joined(Cx& cx, TSNode n, bool spaced) {
  return walked(cx, n, true, [&](Seq& seq, const Child& c) {
    if (spaced && sym(c.node) != cx.k.comment) seq.space();
    // A keyword argument's key prints as written, while a comp_op is copied whole, so an operator
    // made of several words keeps the spacing it had.
    if (sym(c.node) != cx.k.comp_op) return as_written_in(cx, seq, c, cx.k.f_key);
    seq.code(src_text(cx, c.node));
    return true;
  });
}

// Named children separated by ", " (a trailing comma dropped), inside the
// delimiters of `n` when it has them.
DocId comma_list(Cx& cx, TSNode n, TSSymbol items_kind) {
  Seq seq(cx);
  // One list serves both the outer node and its inner items node, so a comma seen in one is
  // printed before an item or comment found in the other. In `(a, b,)` the last comma is still
  // pending when `)` arrives, and since `)` goes straight to `seq`, the comma is dropped.
  CommaList list(seq);
  // Other tokens print nowhere.
  auto item = [&](Seq&, const Child& c) {
    if (ts_node_is_named(c.node)) list.item(convert_node(cx, c.node));
    return true;
  };
  walk_list(cx, seq, list, n, [&](Seq& seq, const Child& c) {
    // An `items_kind` of 0 means there is no inner items node; the second test keeps a child whose
    // symbol is 0 from matching it.
    if (sym(c.node) == items_kind && items_kind != 0)
      walk_list(cx, seq, list, c.node, item);
    else if (is_token(c.node, "(") || is_token(c.node, ")"))
      return false;
    else
      return item(seq, c);
    return true;
  });
  return seq.done();
}

}  // namespace

// Picks the layout by node kind alone. A kind without a rule here prints as its source text, so
// adding a kind to the grammar leaves its spacing as written until it gets a branch.
DocId convert_expression(Cx& cx, TSNode n) {
  const Kinds& k = cx.k;
  TSSymbol s = sym(n);
  if (s == k.additive || s == k.multiplicative || s == k.exponent || s == k.shift || s == k.bit_and ||
      s == k.bit_or || s == k.bit_xor || s == k.bool_and || s == k.bool_or || s == k.null_coalesce)
    return infix(cx, n);
  if (s == k.chained) return chained(cx, n);
  if (s == k.comparison) return joined(cx, n, true);
  if (s == k.unary || s == k.bool_not) return unary(cx, n);
  if (s == k.group || s == k.kwarg || s == k.slice_range) return joined(cx, n, false);
  if (s == k.nd_map || s == k.nd_recursion || s == k.broadcast_nd_map || s == k.broadcast_nd_recursion)
    return prefix_form(cx, n, true, false);
  if (s == k.broadcast_binary || s == k.broadcast_if) return prefix_form(cx, n, false, true);
  if (s == k.unpack_tuple) return comma_list(cx, n, k.unpack_items);
  if (s == k.unpack_sequence) return comma_list(cx, n, 0);
  if (s == k.broadcast_op) {
    TSNode op = operand(cx, n);
    return ts_node_is_null(op) ? src_text(cx, n) : convert_node(cx, op);
  }
  if (s == k.call) {
    Seq seq(cx);
    bool has_args = false;
    walk(cx, seq, n, false, [&](Seq& seq, const Child& c) {
      if (sym(c.node) != k.arguments) return false;
      has_args = true;
      seq.code(convert_collection(cx, c.node));
      return true;
    });
    // A call node without an `arguments` child still has to print as a call, so the parentheses
    // are supplied.
    if (!has_args) seq.lit("()");
    return seq.done();
  }
  return src_text(cx, n);
}

// --- argument lists and collections ---------------------------------------------------

namespace {

struct Element {
  DocId doc;
  // Rows in the source, not in the output. `end_row` moves to the end of the trailing comment once
  // one is attached.
  std::uint64_t start_row, end_row;
  DocId comment = kNoDoc;      // the trailing comment on its last row
  std::vector<DocId> leading;  // comments on lines of their own before it
};

DocId convert_entry(Cx& cx, TSNode n) {
  const Kinds& k = cx.k;
  TSSymbol s = sym(n);
  if (s == k.collection_item) return src_text(cx, n);
  if (s == k.dict_from_iterable) {
    TSNode op = operand(cx, n);
    return ts_node_is_null(op) ? src_text(cx, n) : convert_node(cx, op);
  }
  if (s != k.dict_pair && s != k.dict_kwarg && s != k.dict_spread && s != k.colon_pair) return convert_node(cx, n);
  // Puts one space after each `:` or `,` and none before it, so `k:v` prints as `k: v`. The key of
  // a dict_kwarg is copied as written, and everything else is converted.
  return walked(cx, n, true, [&](Seq& seq, const Child& c) {
    if (!is_token(c.node, ",") && !is_token(c.node, ":")) return s == k.dict_kwarg && as_written_in(cx, seq, c, k.f_key);
    seq.node(c.node);
    seq.space();
    return true;
  });
}

// These kinds only wrap a run of elements. `convert_collection` descends into them so that their
// elements join one flat list.
bool is_items_node(const Kinds& k, TSSymbol s) {
  return s == k.args || s == k.kwargs || s == k.args_kwargs || s == k.collection_items || s == k.dict_items ||
         s == k.bracket_dict_items;
}

}  // namespace

// First gathers elements, comments and delimiters from the source, then picks one of two layouts.
// The compact one fills lines and needs the first element on the row where `n` starts, no comma
// after the last element and no trailing comments; any other non-empty list is exploded. So `f(a,
// b)` stays compact, while `f(a, b,)` gets one element per line.
DocId convert_collection(Cx& cx, TSNode n, std::vector<TSNode> injected) {
  const Kinds& k = cx.k;
  Doc& doc = cx.doc;
  Seq prefix(cx);  // the keyword and comments before the opening delimiter
  std::string_view open, close;
  std::vector<Element> elems;
  // Comments that have no element yet; the next element takes them as its leading comments, and
  // those left at the end print before the closing delimiter.
  std::vector<DocId> pending;
  bool trailing_comma = false;
  bool opened = false;
  {
    Deeper deeper(cx);
    for (TSNode c : injected) pending.push_back(comment_text(cx, c));
    // Recursive through `self`, with the state captured outside it, so that elements, pending
    // comments and the last comma carry over from one items node to the next.
    auto walk = [&](auto& self, TSNode node) -> void {
      Kids kids(cx, node);
      for (std::size_t i = 0; i < kids.size(); ++i) {
        TSNode c = kids[i].node;
        TSSymbol s = sym(c);
        if (!ts_node_is_named(c)) {
          std::string_view t = text_of(cx, c);
          // Only the first opening token counts; the brackets of a nested collection belong to
          // that child's node and do not show up here.
          if (!opened && (t == "(" || t == "[" || t == "{")) {
            opened = true;
            open = t;
          } else if (opened && (t == ")" || t == "]" || t == "}")) {
            close = t;
          } else if (t == ",") {
            // Set by every comma and cleared by every element, so after the walk it is true only
            // when a comma follows the last element.
            trailing_comma = true;
          } else if (!opened) {
            prefix.code(doc.text(t));
          }
          continue;
        }
        if (s == k.comment) {
          if (!opened) {
            // A comment trails the last element only if it starts on the row where that element
            // ends and nothing else has claimed the place. In `a, # x` the comma between them does
            // not matter; a comment on a later row waits for the next element.
            prefix.comment(c);
          } else if (!elems.empty() && pending.empty() && elems.back().comment == kNoDoc &&
                     row_start(c) == elems.back().end_row) {
            elems.back().comment = comment_text(cx, c);
            elems.back().end_row = row_end(c);
          } else {
            pending.push_back(comment_text(cx, c));
          }
          continue;
        }
        if (is_items_node(k, s)) {
          self(self, c);
          continue;
        }
        elems.push_back({convert_entry(cx, c), row_start(c), row_end(c), kNoDoc, std::move(pending)});
        // A moved-from vector is valid but its contents are unspecified, so it is emptied
        // explicitly before more comments are collected.
        pending.clear();
        trailing_comma = false;
      }
    };
    walk(walk, n);
  }
  if (open.empty()) open = "(";
  if (close.empty()) close = open == "(" ? ")" : open == "[" ? "]" : "}";
  DocId head = prefix.done();
  if (elems.empty() && pending.empty()) return cat(cx, {head, doc.text(open), doc.text(close)});

  bool compact = !elems.empty() && pending.empty() && !trailing_comma && elems[0].leading.empty() &&
                 elems[0].start_row == row_start(n) &&
                 std::none_of(elems.begin(), elems.end(), [](const Element& e) { return e.comment != kNoDoc; });
  auto with_leading = [&](const Element& e) {
    std::vector<DocId> parts;
    for (DocId c : e.leading) {
      parts.push_back(c);
      parts.push_back(doc.hard_line());
    }
    parts.push_back(e.doc);
    return doc.concat_all(parts);
  };
  if (compact) {
    std::vector<DocId> contents;
    for (const Element& e : elems) contents.push_back(with_leading(e));
    // The closing delimiter is joined to the last element, so no line break can come between them.
    contents.back() = doc.concat(contents.back(), doc.text(close));
    DocId fill = doc.separated_choice(contents, doc.text(", "), doc.hard_line());
    return cat(cx, {head, doc.text(open), doc.nest(cx.indent, fill)});
  }
  // Exploded: one element per line, each followed by its comma and its
  // trailing comment. The first entry of a brace display stays on the "{"
  // line, since a line break there would open a block.
  bool brace = open == "{";
  std::vector<DocId> body;
  if (!brace) body.push_back(doc.hard_line());
  for (std::size_t i = 0; i < elems.size(); ++i) {
    const Element& e = elems[i];
    body.push_back(with_leading(e));
    bool last = i + 1 == elems.size();
    // The comma goes before the trailing comment, as a comma after it would become part of the
    // comment. The last element gets one only if the source had it.
    if (!last || trailing_comma) body.push_back(doc.text(","));
    if (e.comment != kNoDoc) {
      body.push_back(doc.text("  "));
      body.push_back(e.comment);
    }
    if (!last) body.push_back(doc.hard_line());
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    // For `(` and `[` without elements the body already starts with a hard line, so the first
    // comment needs none. A brace display has no such line, and after an element the comment must
    // leave that element's line.
    if (!elems.empty() || i > 0 || brace) body.push_back(doc.hard_line());
    body.push_back(pending[i]);
  }
  // The last hard line stands outside the nest, which returns the closing delimiter to the
  // enclosing indentation and also ends the line of a final comment.
  return cat(cx, {head, doc.text(open), doc.nest(cx.indent, doc.concat_all(body)), doc.hard_line(), doc.text(close)});
}

}  // namespace ombrel::pretty
