// The formatter's contract over a corpus covering every construct, with
// comments wherever a line may end, and over random programs.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/native/grammar_support.hpp"
#include "tests/native/pretty_support.hpp"

namespace ombrel::test {
namespace {

const char* const kCorpus[] = {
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

TEST(PrettyContract, Corpus) {
  int index = 0;
  for (const char* source : kCorpus) {
    SCOPED_TRACE("corpus entry " + std::to_string(index++) + ":\n" + source);
    if (!parses_cleanly(source)) {
      ADD_FAILURE() << "corpus entry does not parse: " << source_sexp(source);
      continue;
    }
    for (const auto& config : contract_settings()) {
      std::string failure = contract_failure(source, config);
      EXPECT_EQ(failure, "") << "indent " << config.indent_size << ", line length " << config.line_length
                             << ", align " << config.align;
      if (!failure.empty()) break;
    }
  }
}


// Random valid programs: every construct, nested deeply, with line breaks,
// blank lines and comments wherever the grammar lets a line end.
class ProgramGenerator {
 public:
  explicit ProgramGenerator(unsigned seed) : rng_(seed) {}

  std::string program() {
    std::string out = body();
    if (chance(10)) {
      std::string crlf;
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
      out += chance(20) ? trailing_gap() + comment() + "\n" : "\n";
    }
    return out;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }
  std::string comment() { return "# c" + std::to_string(counter_++); }
  // Now and then padded, as an author lining comments up would.
  std::string trailing_gap() { return std::string(chance(30) ? pick(1, 6) : 2, ' '); }
  std::string pad(int level) { return std::string(std::min(level * 3, 48), ' '); }

  // Where a line may end inside an expression: a space, or a line break
  // (after an optional comment) with some indentation.
  std::string gap(int level) {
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
    switch (pick(0, 9)) {
      case 0: return std::to_string(pick(0, 999));
      case 1: return "\"s" + std::to_string(pick(0, 9)) + "\"";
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
    if (n > 0 && chance(15)) out += ",";
    return out + ")";
  }

  std::string block(int depth, int level) {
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
    if (depth > 14 || --budget_ < 0) return atom(level);
    static const char* const ops[] = {"+", "-", "*", "/", "//", "%", "**", "and", "or", "??", "&", "|", "^", "<<", ">>"};
    switch (pick(0, 21)) {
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
          if (chance(15) && !sep.empty()) sep = "  " + comment() + sep;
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
      case 12: return "(a," + gap(level) + "b = 1) =>" + gap(level) + block(depth, level);
      case 13: {
        std::string out = "if " + expr(depth + 1, level) + " " + block(depth, level);
        if (chance(40)) out += (chance(50) ? "\n" + pad(level) : " ") + "elif " + atom(level) + " " + block(depth, level);
        if (chance(50)) {
          std::string sep = chance(50) ? "\n" + pad(level) : " ";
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
    if (depth > 14 || --budget_ < 0) return name() + " = " + atom(level);
    // Now and then a tower of nested blocks, so that continuation lines
    // reach past the column where a line would end the statement.
    if (chance(5)) {
      std::string out = "if " + name() + " {\n" + pad(level + 1) + statement(depth + 3, level + 1) + "\n" + pad(level) + "}";
      return out;
    }
    switch (pick(0, 15)) {
      case 0: case 1: case 2: return name() + " =" + gap(level) + expr(depth + 1, level);
      case 3: return "for " + name() + ", " + name() + " in " + expr(depth + 1, level) + " " + block(depth, level);
      case 4: return "while " + expr(depth + 1, level) + " " + block(depth, level);
      case 5: {
        std::string out = "try " + block(depth, level);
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
  int budget_ = 60;
};

// A comment, or a bare line break, after every token where a line may end
// (the text with it still parses to the same program), in every corpus
// program.
TEST(PrettyContract, CommentAfterEveryToken) {
  const pretty::FormatConfig settings[] = {{4, 120, true}, {8, 30, false}};
  int variants = 0;
  for (const char* program : kCorpus) {
    std::string source = program;
    if (!parses_cleanly(source)) continue;
    std::string ir = ir_of(source);
    std::vector<std::uint32_t> ends;
    TreePtr tree = parse(source);
    TSTreeCursor c = ts_tree_cursor_new(ts_tree_root_node(tree.get()));
    for (bool done = false; !done;) {
      TSNode n = ts_tree_cursor_current_node(&c);
      if (ts_node_child_count(n) == 0 && std::string_view(ts_node_type(n)) != "comment")
        ends.push_back(ts_node_end_byte(n));
      if (ts_tree_cursor_goto_first_child(&c)) continue;
      while (!ts_tree_cursor_goto_next_sibling(&c))
        if (!ts_tree_cursor_goto_parent(&c)) {
          done = true;
          break;
        }
    }
    ts_tree_cursor_delete(&c);
    for (std::uint32_t at : ends) for (const char* insert : {"  # here\n", "\n"}) {
      std::string variant = source.substr(0, at) + insert + source.substr(at);
      if (!parses_cleanly(variant) || ir_of(variant) != ir) continue;
      ++variants;
      for (const auto& config : settings) {
        std::string failure = contract_failure(variant, config);
        EXPECT_EQ(failure, "") << "indent " << config.indent_size << ", line length " << config.line_length << "\n"
                               << variant;
        if (!failure.empty()) break;
      }
    }
  }
  EXPECT_GT(variants, 500) << variants;
  if (std::getenv("OMBREL_PRETTY_VERBOSE")) std::cerr << variants << " variants\n";
}

// Every program shipped with the sources: examples and fuzz seeds.
TEST(PrettyContract, ShippedPrograms) {
  namespace fs = std::filesystem;
  int checked = 0;
  for (const char* dir : {"examples", "tests/fuzz/seeds"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(OMBREL_SOURCE_DIR) / dir)) {
      if (entry.path().extension() != ".omb") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!parses_cleanly(source)) continue;
      ++checked;
      for (const auto& config : contract_settings())
        EXPECT_EQ(contract_failure(source, config), "") << entry.path();
    }
  }
  EXPECT_GE(checked, 2);
}

// A large text is parsed a run of statements at a time: with a run of one
// byte every statement start is tried as a split, and the text must come
// out as the whole-text parse gives it, also where a line at the margin is
// not a statement of its own.
TEST(PrettyContract, RunsGiveTheWholeTextsResult) {
  namespace fs = std::filesystem;
  std::vector<std::string> sources(std::begin(kCorpus), std::end(kCorpus));
  for (const char* text : {
           "if a {\n  x = 1\n}\nelse {\n  x = 2\n}\ntry {\n  f()\n}\nexcept {\n  e => { g() }\n}\nfinally {\n  h()\n}\n",
           "x = a\n.b()\ny = [\n1,\nz]\n",
           "s = \"\"\"\nfoo = 1\n\"\"\"\nbar = 2\n",
           "#!/usr/bin/env ombrel\nx = 1\ny = 2\n",
           "x = 1\ny = (\n",  // a syntax error: the whole text decides
       })
    sources.emplace_back(text);
  for (const char* dir : {"examples", "bench", "tests/python/jit_programs", "tests/fuzz/seeds"})
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(OMBREL_SOURCE_DIR) / dir)) {
      if (entry.path().extension() != ".omb") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      sources.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
  for (unsigned seed = 1; seed <= 200; ++seed) sources.push_back(ProgramGenerator(seed).program());
  int in_runs = 0;
  for (const std::string& source : sources)
    for (const pretty::FormatConfig& config : {pretty::FormatConfig{4, 120, true}, pretty::FormatConfig{2, 40, false}}) {
      auto whole = pretty::format_source(source, config, SIZE_MAX);
      auto runs = pretty::format_source(source, config, 1);
      ASSERT_TRUE(whole && runs);
      EXPECT_EQ(*runs, *whole) << source;
      if (parses_cleanly(source)) {
        EXPECT_TRUE(pretty::format_in_runs(source, config, 1)) << source;
        ++in_runs;
      }
    }
  EXPECT_GT(in_runs, 200);
}

TEST(PrettyContract, RandomPrograms) {
  const auto settings = contract_settings();
  int valid = 0;
  // OMBREL_PRETTY_SEEDS=N runs more programs, each under every setting.
  const char* more = std::getenv("OMBREL_PRETTY_SEEDS");
  unsigned seeds = more ? static_cast<unsigned>(std::atoi(more)) : 1000;
  for (unsigned seed = 1; seed <= seeds; ++seed) {
    std::string source = ProgramGenerator(seed).program();
    if (!parses_cleanly(source) || !lower_source(source)) {
      if (std::getenv("OMBREL_SHOW_INVALID")) std::cerr << "invalid " << seed << ":\n" << source << "\n" << source_sexp(source) << "\n";
      continue;
    }
    ++valid;
    for (std::size_t i = 0; i < settings.size(); ++i) {
      if (!more && i != seed % settings.size()) continue;
      const auto& config = settings[i];
      std::string failure = contract_failure(source, config);
      EXPECT_EQ(failure, "") << "seed " << seed << ", indent " << config.indent_size << ", line length "
                             << config.line_length << ", align " << config.align << "\n" << source;
      if (!failure.empty()) break;
    }
  }
  EXPECT_GT(valid, static_cast<int>(seeds / 2));
}

}  // namespace
}  // namespace ombrel::test
