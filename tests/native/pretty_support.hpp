/*
 * Formats a text, compares the IR and the comments of input and output, formats the output once
 * more, and reports the first difference as a string, so that a test can expect "". The IR
 * comparison works on JSON text from which positions and run-dependent temporary numbers have been
 * taken out. The programs to check come from fixed corpora, from folders of the source tree and
 * from a seeded random generator, and the settings from a small grid of formatter options. The
 * generator carries its random engine, comment counter and size budget through a recursive descent
 * over statements, blocks and expressions, so a new one is needed for each program.
 */
#pragma once
// The formatter's contract, checked on one source text under one setting:
// the output parses cleanly, lowers to the same IR (positions and
// process-wide temporary numbers aside), keeps every comment, and formats to
// itself.

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/ir/ir_compact_json.hpp"
#include "core/src/lower/lower.hpp"
#include "core/src/parser/grammar.hpp"
#include "core/src/support/unicode_space.hpp"
#include "tools/src/pretty/format.hpp"

namespace ombrel::test {

// Positions dropped; `__cmp_N` and `__with_*_N` renumbered in order of
// first appearance.
inline void normalize_ir(nlohmann::json& j, std::map<std::string, std::string>& names) {
  // Static, because the function runs once per JSON node and a regex is costly to build. Group 1
  // is the kind that the new name keeps, such as `cmp`.
  static const std::regex temp(R"(__(cmp|with_[a-z]+)_(\d+))");
  if (j.is_object()) {
    // The position goes before the walk into the members, so no time is spent on it and it cannot
    // reach the dump.
    j.erase("pos");
    // One map serves the whole tree, so a temporary gets the same new name wherever it is used,
    // and two uses of different temporaries stay different. Members are visited in key order,
    // which is the same for two equal trees, so their numbering agrees. Values are rewritten in
    // place; keys are left alone.
    for (auto& [key, value] : j.items()) normalize_ir(value, names);
  } else if (j.is_array()) {
    for (auto& v : j) normalize_ir(v, names);
  } else if (j.is_string()) {
    std::string s = j.get<std::string>();
    std::string out;
    // The pattern is searched for inside the string, not matched against the whole of it, so a
    // temporary within a longer text is renamed too and the text around it is copied through.
    auto begin = std::sregex_iterator(s.begin(), s.end(), temp);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      out += s.substr(last, it->position() - last);
      auto [slot, fresh] = names.try_emplace(it->str(), "");
      // The size already includes the new entry, so numbering starts at 1, and the kinds share one
      // count: `__cmp_41` then `__with_x_7` become `__cmp_#1` and `__with_x_#2`. The `#` keeps a
      // new name from matching the pattern again.
      if (fresh) slot->second = "__" + (*it)[1].str() + "_#" + std::to_string(names.size());
      out += slot->second;
      last = it->position() + it->length();
    }
    out += s.substr(last);
    j = out;
  }
}

// A text that cannot be lowered yields its error message in place of the IR. Two such texts
// therefore still compare, and are equal when they fail for the same reason.
inline std::string ir_of(std::string_view source) {
  auto ir = lower_source(source);
  // Formatting moves the place an error names, as it moves every position.
  if (!ir) return "lowering error: " + std::regex_replace(ir.error(), std::regex(" at line \\d+, column \\d+$"), "");
  nlohmann::json j = ir_to_json_value(*ir);
  // A new map for each text restarts the numbering, so the IR of the source and of the output can
  // be compared although they were lowered one after the other with different temporary numbers.
  std::map<std::string, std::string> names;
  normalize_ir(j, names);
  return j.dump();
}

// Collects the comments in source order by a pre-order walk over the syntax tree. Going through
// the parser, not a search for `#`, keeps a `#` inside a string from being taken for a comment.
inline std::vector<std::string> comments_of(std::string_view source) {
  std::vector<std::string> out;
  // The cursor points into this tree, so the tree has to stay alive until the cursor is deleted.
  TreePtr tree = parse(source);
  TSTreeCursor c = ts_tree_cursor_new(ts_tree_root_node(tree.get()));
  for (;;) {
    TSNode n = ts_tree_cursor_current_node(&c);
    if (std::string_view(ts_node_type(n)) == "comment") {
      std::string_view t = source.substr(ts_node_start_byte(n), ts_node_end_byte(n) - ts_node_start_byte(n));
      // Blanks at the end of a comment are cut, so a formatter that drops them has not changed the
      // comment.
      out.emplace_back(t.substr(0, trimmed_end(t)));
    }
    // Children come first, then the next sibling. Without a sibling the walk climbs until an
    // ancestor has one; when it cannot climb further it is back at the root and the walk is done.
    if (ts_tree_cursor_goto_first_child(&c)) continue;
    while (!ts_tree_cursor_goto_next_sibling(&c))
      if (!ts_tree_cursor_goto_parent(&c)) {
        // This is the one way out of the loop, so the cursor is released exactly once.
        ts_tree_cursor_delete(&c);
        return out;
      }
  }
}

inline bool parses_cleanly(std::string_view source) {
  TreePtr tree = parse(source);
  // Tree-sitter recovers from syntax errors and still returns a tree, so having a tree proves
  // nothing. The flag on the root covers errors anywhere below it.
  return tree && !ts_node_has_error(ts_tree_root_node(tree.get()));
}

// Empty when the contract holds, else what broke.
inline std::string contract_failure(std::string_view source, const pretty::FormatConfig& config) {
  auto once = pretty::format_source(source, config);
  if (!once) return "error: " + once.error();
  // Checked ahead of the IR and the comments, because comparing those for a broken output would
  // give a far less telling message.
  if (!parses_cleanly(*once)) return "output does not parse:\n" + *once;
  std::string before = ir_of(source), after = ir_of(*once);
  // If the source does not lower, both strings are error messages, and the check passes when the
  // output fails with the same one.
  if (before != after) return "IR differs:\n" + *once + "\n--- source IR\n" + before + "\n--- output IR\n" + after;
  // The lists are compared in order, so a comment that was lost, doubled or swapped with another
  // fails here even though the IR does not show it.
  if (comments_of(source) != comments_of(*once)) return "comments differ:\n" + *once;
  auto twice = pretty::format_source(*once, config);
  // One repetition is enough: once a pass returns its own input, a further pass under the same
  // setting has the same work to do. An error in the second pass counts as a failure too, and its
  // message is shown.
  if (!twice || *twice != *once) return "not idempotent:\n" + *once + "--- again\n" + (twice ? *twice : twice.error());
  return {};
}

inline std::vector<pretty::FormatConfig> contract_settings() {
  // 4 indents, 3 line lengths and 2 alignments give 24 settings, the zeros being the edge cases.
  // Alignment changes fastest: index 0 is {0, 0, true}, index 1 is {0, 0, false}. The random test
  // picks by seed modulo the size, so a change of order or count moves seeds to other settings.
  std::vector<pretty::FormatConfig> out;
  for (std::uint64_t indent : {0, 2, 4, 8})
    for (std::uint64_t length : {0, 40, 120})
      for (bool align : {true, false}) out.push_back({indent, length, align});
  return out;
}

// The .omb programs under the given folders of the sources, with their paths.
inline std::vector<std::pair<std::string, std::string>> shipped_programs(std::initializer_list<const char*> dirs) {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, std::string>> out;
  // A folder that does not exist makes the iterator throw, so a wrong name shows up at once and
  // does not pass for a folder without programs. The order of the files within a folder is not
  // specified.
  for (const char* dir : dirs)
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(OMBREL_SOURCE_DIR) / dir)) {
      if (entry.path().extension() != ".omb") continue;
      // Binary mode hands over the bytes as they are on disk, so CRLF line ends are not translated
      // before the formatter sees them.
      std::ifstream in(entry.path(), std::ios::binary);
      out.emplace_back(entry.path().string(),
                       std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
  return out;
}

// Texts split into runs of top-level statements at a tricky margin: a line
// at the margin that is not a statement of its own, a directive line, a
// syntax error (the whole text then decides).
inline constexpr const char* kRunMargins[] = {
    "if a {\n  x = 1\n}\nelse {\n  x = 2\n}\ntry {\n  f()\n}\nexcept {\n  e => { g() }\n}\nfinally {\n  h()\n}\n",
    "x = a\n.b()\ny = [\n1,\nz]\n",
    "s = \"\"\"\nfoo = 1\n\"\"\"\nbar = 2\n",
    "#!/usr/bin/env ombrel\nx = 1\ny = 2\n",
    "x = 1\ny = (\n",
};

// Programs covering every construct, with comments wherever a line may end.
inline constexpr const char* kCorpus[] = {
    // assignments, operators, comments after operators and "="
    "x=1\ny = a+b   # c\nz = a and b or not c\nw = a ?? b\n",
    "y = a + # c\n  b\nx = # c\n  1\nv = (a # c\n  + b)\nu = - # c\n  x\n",
    "a = b = c\nq = 2 ** 3 ** 4\nr = a << 2 >> 1 & 3 | 4 ^ 5\ns = a // b % c * d / e - f\n",
    "c = a<b\nd = a not  in b\ne = a is not b\nf = 1 < x <= 3\ng = not (x)\nh = not x\n",
    "t = -  x\nu = ~ ~y\nv = ~ ~(n)\nw = ~ []\nk = + - x\n",
    "s = \"abc\" +\n  \"def\"\nt = \"a\" + \"b\"\nlong_name = first_operand_value + second_operand_value + third_operand_value_here\n",
    // strings
    "s = \"\"\"line one   \n  line two\t\n\n\n   last\"\"\"\nt = f\"x{a + b}y\"\nu = b'\\x00'\nv = 'it\\'s'\n",
    "doc = '''\n    keep   \n'''  # after\nw = f\"\"\"{x}\n   {y}   \n\"\"\"\n",
    "n = 0xFF + 0b101 + 0o17 + 1e5 + 2j + 3.5d + .5\n",
    // calls, chains, collections
    "f( x )\nf()\nf(a,b ,c)\nf(a, b,)\nf(\n  a, b)\nf(a,  # first\n  b)\ng(x=1, y = 2)\nh(a, b=3)\n",
    "obj . attr\nxs[ 1 : 2 ]\nxs[::2]\nxs[1:]\nq.filter(a)\n  .map(b)\nq.filter(a).map(b)[0]\n",
    "r = obj # first\n  .method(a) # second\n  .other\n",
    "r = obj.method(aaaaaaaaaaaaaaaa, bbbbbbbbbbbbbbbbbbbbbb, cccccccccccccccccccccc, dddddddddddddddd).attr\n",
    "l = list( 1,2 )\nm = list()\nn = [ ]\nt = tuple(1, 2,)\ns = set(a)\nd = dict((k, v), x=1, **rest)\nb = {a:1}\n",
    "d = {a: 1, b: 2,}\ne = {a: b+c}\nf = [a+b, c]\ng = [\n  1,\n  # own line\n  2,  # trailing\n]\n",
    "h = f(a,\n  # lonely\n  b)\nk = f(  # after paren\n  a)\nm = [1, 2  # last\n]\nn = dict(src, a=1)\no = dict(src)\n",
    "p = [1,\n  2,\n  # before close\n]\nq = f(\n  # only comment\n)\nr = {**a, b: 2}\n",
    // broadcast and ND
    "x.[+1]\nx.[+ 1]\ny = ~>f\nz = ~> (xs, f)\nw = ~~ (n)\nv = x.[~~f]\nu = x.[if > 2]\nt = x.[abs]\ns = x.[1:3]\n",
    "r = ~~(n) => { n }\nq = ~>(xs, (x) => { x * 2 })\np = x.[~> g]\no = x.[* 2].[- 1]\ne = ~[]\n",
    // blocks and control flow
    "if c {a} else {b}\nif c {\n  a\n}\nelse {\n  b\n}\nif a { 1 } elif b { 2 } else { 3 }\n",
    "if a { 1 } # c1\nelif b { 2 } # c2\nelse { 3 }\nif # head\n  x { y }\n",
    "for  i  in  range(3){print(i)}\nfor (a,b) in xs { a }\nfor a,b in xs { b }\nwhile x<3 {}\nwhile x # c\n  { x = x - 1 }\n",
    "f = () => { return }\ng = () => { return  x }\nh = () => { raise }\nk = () => { raise  E(1) }\nwhile 1 { break; continue }\n",
    "x = 1; y = 2\n\n\n\nz = 3 # c\n# own\nw = 4\n{ a; b }\n{\n  a\n  b\n}\n",
    "a = 1;\n.5\nb = 2\n# c\n.25\n",
    // match and patterns
    "match x {\n  1 => { a }\n  22 => { b }\n}\nmatch x { 1 => { y } }\nmatch p { Color.Red => { r } _ => { o } }\n",
    "match v {\n  (a, *rest) if a > 1 => { a }  # tuple\n  Point{x, y} => { x }\n  Shape.Circle{r,} => { r }\n  1 | 2 | 3 => { s }\n  # own line\n  \"s\" => { t }\n  _ => {}\n}\n",
    "match v { # after brace\n  (a, # in tuple\n   b) => { a }\n  x if # guard\n    x > 1 => { x }\n}\n",
    "match x {\n  1   => { a }\n  22  => { b }\n  333 => { c }\n}\nmatch y {\n  1 => { a }\n  2 => { b }\n  333 => { c }\n}\n",
    // lambdas, decorators, with, try, pragma
    "add = ( a,b )=>{ a+b }\nf = (a, b = 2, * rest) => { rest }\n@memo\n@trace\nfib = (n) => { n }\n",
    "g = (a, # first\n  b) => { a }\n@dec # why\nh = () => {}\n",
    "with f = open(p) { read(f) }\nwith a=x, b=y, { a }\nwith # c\n  a = x { a }\n",
    "try {a} except {e:E=>{b}} finally {c}\ntry { a } # after\nexcept { ValueError|TypeError => { b }\n  _ => { c } }\n",
    "try {\n  a\n} except {\n  e: E => { b }  # one\n  # two\n  F => { c }\n} finally {\n  d\n}\n",
    "pragma(opt.tail_calls , \"x\", True, 3)\npragma( a . b )\n",
    // declarations
    "struct Point implements(Show,Eq){x;y=0}\nstruct E {}\nstruct F {\n}\nstruct P { x; y; }\n",
    "struct Q extends(Base) implements(A,B) {\n  x = 1;  # field\n\n\n  # own\n  y\n  @dec\n  op  + ( a,b )=>{ a }\n  m(self) => { self.x }\n  op not  in (a) => { a }\n}\n",
    "trait Show extends(Base) {\n  show(self)\n  name(self) => { \"n\" }\n}\ntrait T { f(self) }\ntrait U {}\n",
    "struct # head\n  S { x }\nenum Color { Red; Green\n  Blue }\nunion U[T] { A(x: T); B }\n",
    // blank lines, semicolons, alignment
    "a = 1  # one\nbb = 2 # two\nccc = 3   # three\n\nx = 1   # aligned\nyy = 2  # aligned\n",
    "x = 1 # a\nyy = 2 # b\nz = 333 # c\n",
    "\n\n\nx = 1   \t\n   \n\n",
    "#!/usr/bin/env ombrel\nx=1\n",
    "f = () => {\n  if a {\n    if b {\n      if c {\n        if d {\n          if e {\n            if f {\n              if g {\n                if h {\n                  if i {\n                    if j {\n                      if k {\n                        if l {\n                          if m {\n                            x\n                          }\n                          else { y }\n                        }\n                      }\n                    }\n                  }\n                }\n              }\n            }\n          }\n        }\n      }\n    }\n  }\n}\n",
    "f = () => {\n  if a {\n    if b {\n      if c {\n        if d {\n          if e {\n            if f {\n              if g {\n                if h {\n                  if i {\n                    if j {\n                      if k {\n                        q = obj\n                          .method(a)  # c\n                          .other(b)\n                        try { a } # t\n                        finally { b }\n                      }\n                    }\n                  }\n                }\n              }\n            }\n          }\n        }\n      }\n    }\n  }\n}\n",
};

// Random valid programs: every construct, nested deeply, with line breaks,
// blank lines and comments wherever the grammar lets a line end.
class ProgramGenerator {
 public:
  // The seed fixes the whole program, so a failing seed can be run again. The standard leaves the
  // results of `uniform_int_distribution` to the library, so a seed may give another program under
  // another toolchain.
  explicit ProgramGenerator(unsigned seed) : rng_(seed) {}

  // Call it once per generator: the budget is not refilled, so a second program would consist
  // mostly of plain assignments.
  std::string program() {
    std::string out = body();
    if (chance(10)) {
      std::string crlf;
      // The replacement knows nothing of tokens, so line breaks within triple-quoted strings
      // become CRLF as well.
      for (char c : out) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
      out = crlf;
    }
    return out;
  }

  std::string body() {
    std::string out;
    int n = pick(1, 6);
    for (int i = 0; i < n; ++i) {
      if (chance(15)) out += "\n";
      if (chance(15)) out += comment() + "\n";
      out += statement(0, 0);
      // Each statement ends its own line, which also keeps a trailing comment from swallowing the
      // statement that follows.
      out += chance(20) ? trailing_gap() + comment() + "\n" : "\n";
    }
    return out;
  }

 private:
  // Both ends are included, so a pick that indexes a table must stop at its size less one.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }
  // The running number makes the comments of a program distinct, which lets the comparison of
  // comment lists notice two that changed places.
  std::string comment() { return "# c" + std::to_string(counter_++); }
  // Now and then padded, as an author lining comments up would.
  std::string trailing_gap() { return std::string(chance(30) ? pick(1, 6) : 2, ' '); }
  // Three blanks a level is none of the indents in the settings, so nested code has to be indented
  // afresh. From level 16 on the pad stays at 48.
  std::string pad(int level) { return std::string(std::min(level * 3, 48), ' '); }

  // Where a line may end inside an expression: a space, or a line break
  // (after an optional comment) with some indentation.
  std::string gap(int level) {
    // Of 100 draws, 70 give a blank, 15 a line break and 15 a comment with a line break. The
    // comment needs the break, since it would otherwise run over the rest of the expression.
    int r = pick(1, 100);
    if (r <= 70) return " ";
    if (r <= 85) return "\n" + pad(level + 1);
    return "  " + comment() + "\n" + pad(level + 1);
  }

  std::string name() {
    static const char* const names[] = {"a", "b", "xs", "value", "total", "f", "g", "obj", "item"};
    return names[pick(0, 8)];
  }

  std::string atom(int level) {
    // Atoms call no other generating method but name, so they are what ends the recursion. Three
    // of the ten draws fall to a plain name.
    switch (pick(0, 9)) {
      case 0: return std::to_string(pick(0, 999));
      case 1: return "\"s" + std::to_string(pick(0, 9)) + "\"";
      // The blanks at the line ends inside the triple-quoted string belong to its value. Were the
      // formatter to trim or indent them, the IR would differ.
      case 2: return chance(50) ? "\"\"\"multi   \n  line" + std::to_string(pick(0, 9)) + "  \n\"\"\"" : "f\"v{" + name() + "}\"";
      case 3: return "True";
      case 4: return "None";
      case 5: return "0x1F";
      case 6: return "2.5";
      default: return name();
    }
    (void)level;
  }

  std::string args(int depth, int level) {
    std::string out = chance(10) ? "(" + gap(level) : "(";
    int n = pick(0, 3);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += "," + gap(level);
      out += chance(20) ? name() + "=" + expr(depth + 1, level) : expr(depth + 1, level);
    }
    // A trailing comma needs an argument before it, so an empty list gets none.
    if (n > 0 && chance(15)) out += ",";
    return out + ")";
  }

  std::string block(int depth, int level) {
    // The limit of 12 lies below the 14 of expr and statement: deep blocks become one-liners
    // first, and only further down do expressions shrink to atoms. A one-line block can still hold
    // line breaks through its expression.
    if (chance(40) || depth > 12) return "{ " + expr(depth + 1, level) + " }";
    std::string out = "{\n";
    int n = pick(1, 3);
    for (int i = 0; i < n; ++i) {
      if (chance(15)) out += "\n\n";
      if (chance(15)) out += pad(level + 1) + comment() + "\n";
      out += pad(level + 1) + statement(depth + 1, level + 1);
      out += chance(15) ? trailing_gap() + comment() + "\n" : "\n";
    }
    return out + pad(level) + "}";
  }

  std::string expr(int depth, int level) {
    // Depth bounds the nesting and the budget bounds the total size, which depth alone would not,
    // as many cases call expr twice. The budget is counted down only when the depth test has
    // passed: the first 60 calls of expr and statement leave 59 down to 0 and expand, the next
    // leaves -1 and falls back to an atom.
    if (depth > 14 || --budget_ < 0) return atom(level);
    static const char* const ops[] = {"+", "-", "*", "/", "//", "%", "**", "and", "or", "??", "&", "|", "^", "<<", ">>"};
    switch (pick(0, 21)) {
      // The gap comes after the operator and not before it: after an operator the expression goes
      // on to the next line even without parentheses. Two of the 22 draws lead here.
      case 0: case 1: return expr(depth + 1, level) + " " + ops[pick(0, 14)] + gap(level) + expr(depth + 1, level);
      case 2: return expr(depth + 1, level) + " < " + expr(depth + 1, level) + " == " + atom(level);
      case 3: return std::string(chance(50) ? "-" : "~ ") + atom(level);
      case 4: return "not " + expr(depth + 1, level);
      case 5: return name() + args(depth, level);
      case 6: {
        std::string out = name();
        int n = pick(1, 3);
        for (int i = 0; i < n; ++i) {
          std::string sep = chance(30) ? "\n" + pad(level + 1) : "";
          // A comment is added only where a line break follows it; without one it would swallow
          // the next link of the chain.
          if (chance(15) && !sep.empty()) sep = "  " + comment() + sep;
          // The separator was drawn before the kind of link. An index leaves it out, so only links
          // that begin with a dot open a line, and the number of a comment drawn for it is
          // skipped.
          switch (pick(0, 3)) {
            case 0: out += sep + "." + name(); break;
            case 1: out += sep + "." + name() + args(depth, level); break;
            case 2: out += "[" + expr(depth + 1, level) + "]"; break;
            default: out += sep + ".[+ 1]"; break;
          }
        }
        return out;
      }
      case 7: return "[" + expr(depth + 1, level) + "," + gap(level) + atom(level) + (chance(20) ? ",]" : "]");
      case 8: return "list(" + atom(level) + "," + gap(level) + atom(level) + ")";
      case 9: return "{" + name() + ": " + expr(depth + 1, level) + "," + gap(level) + "k: 1}";
      case 10: return "dict((" + atom(level) + ", " + atom(level) + "), x=" + atom(level) + ")";
      case 11: return "(" + expr(depth + 1, level) + ")";
      // The first gap follows the comma between parameters, the second the arrow, so a comment can
      // stand between a lambda's head and its block.
      case 12: return "(a," + gap(level) + "b = 1) =>" + gap(level) + block(depth, level);
      case 13: {
        std::string out = "if " + expr(depth + 1, level) + " " + block(depth, level);
        // An elif on its own line stands at the level of the if, not one deeper like a continued
        // expression.
        if (chance(40)) out += (chance(50) ? "\n" + pad(level) : " ") + "elif " + atom(level) + " " + block(depth, level);
        if (chance(50)) {
          std::string sep = chance(50) ? "\n" + pad(level) : " ";
          // A comment between the closing brace and the else needs the line break after it, so it
          // replaces whichever separator was drawn.
          if (chance(20)) sep = "  " + comment() + "\n" + pad(level);
          out += sep + "else " + block(depth, level);
        }
        return out;
      }
      case 14: {
        std::string out = "match " + name() + " {\n";
        int n = pick(1, 3);
        for (int i = 0; i < n; ++i) {
          static const char* const patterns[] = {"1", "(p, *rest)", "Point{x, y}", "Color.Red", "_", "1 | 2", "q if q > 1"};
          std::string pattern = chance(15) ? "(p," + gap(level + 1) + "q)" : patterns[pick(0, 6)];
          // Up to four blanks before the arrow imitate cases lined up by hand, which the alignment
          // setting has to keep, redo or remove without changing the program.
          out += pad(level + 1) + pattern + std::string(chance(30) ? pick(1, 4) : 1, ' ') + "=>" + gap(level + 1) +
                 block(depth + 1, level + 1);
          out += chance(15) ? trailing_gap() + comment() + "\n" : "\n";
        }
        return out + pad(level) + "}";
      }
      case 15: return "~>(xs, " + name() + ")";
      case 16: return "~~(" + atom(level) + ")";
      case 17: return name() + ".[* 2]";
      case 18: return "tuple(" + atom(level) + ", " + atom(level) + ")";
      default: return atom(level);
    }
  }

  std::string statement(int depth, int level) {
    // The fallback is a complete statement that does not recurse. Nothing here looks at the
    // surroundings, so a return may also land at the top level; the random test skips programs
    // that do not parse or lower.
    if (depth > 14 || --budget_ < 0) return name() + " = " + atom(level);
    // Now and then a tower of nested blocks, so that continuation lines
    // reach past the column where a line would end the statement.
    if (chance(5)) {
      // The depth grows by 3 for one level of indentation, so towers cannot go on for long:
      // started at depth 0 they pass 3, 6, 9 and 12, and at 15 the fallback applies.
      std::string out = "if " + name() + " {\n" + pad(level + 1) + statement(depth + 3, level + 1) + "\n" + pad(level) + "}";
      return out;
    }
    switch (pick(0, 15)) {
      case 0: case 1: case 2: return name() + " =" + gap(level) + expr(depth + 1, level);
      case 3: return "for " + name() + ", " + name() + " in " + expr(depth + 1, level) + " " + block(depth, level);
      case 4: return "while " + expr(depth + 1, level) + " " + block(depth, level);
      case 5: {
        std::string out = "try " + block(depth, level);
        // The separator before except is chosen as the one before else is: same line, next line,
        // or a comment and then the next line.
        std::string sep = chance(50) ? "\n" + pad(level) : " ";
        if (chance(20)) sep = "  " + comment() + "\n" + pad(level);
        out += sep + "except {\n" + pad(level + 1) + "e: ValueError | TypeError => " + block(depth + 1, level + 1) +
               "\n" + pad(level + 1) + "_ => { 0 }\n" + pad(level) + "}";
        if (chance(50)) out += (chance(50) ? "\n" + pad(level) : " ") + "finally " + block(depth, level);
        return out;
      }
      case 6: return "with h = open(" + atom(level) + ") " + block(depth, level);
      case 7: return "return " + expr(depth + 1, level);
      case 8: return "@memo\n" + pad(level) + name() + " = (n) => " + block(depth, level);
      // The decorator takes a line of its own, and the assignment below it is padded to the same
      // level.
      case 9: return "struct S" + std::to_string(pick(0, 9)) + " {\n" + pad(level + 1) + "x = 1;" +
                     (chance(30) ? " y" : "") + (chance(30) ? "  " + comment() : "") + "\n" + pad(level + 1) +
                     "m(self) => " + block(depth + 1, level + 1) + "\n" + pad(level) + "}";
      case 10: return "pragma(opt.x," + gap(level) + "\"y\")";
      case 12: return name() + " = 1; " + name() + " = 2";
      case 13: return "with h = open(" + atom(level) + ")," + gap(level) + "k = " + atom(level) + " " + block(depth, level);
      case 11: return "raise E(" + atom(level) + ")";
      default: return expr(depth + 1, level);
    }
  }

  std::mt19937 rng_;
  int counter_ = 0;
  // Shared by the whole program and not refilled per statement, so the later statements of a long
  // program tend to be plain ones.
  int budget_ = 60;
};

}  // namespace ombrel::test
