// The standard IR JSON reader: accepted alternatives, every message with its
// position, and round trips through the writers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/src/ir/ir_json.hpp"

namespace ombrel {
namespace {

// Feeds JSON text to the standard IR reader and checks the tree or the exact error that comes
// back. Two tables go through a helper that folds either result into one string, so accepted texts
// are compared by the tree's debug text and refused ones by message, line and column. The other
// tests build trees, write them with the standard writers and read them back, some of them
// thousands of containers deep. They also check that a text nested past the reader's budget ends
// in an error.
IR int_(std::int64_t v) { return ir::Int{v}; }

// Folds both outcomes into one string so that a table needs a single expected column. Despite its
// name it also reports success, as "ok: " and the tree's debug text; the prefix keeps a wrongly
// accepted text from matching an expected message. `max_open` limits how many arrays and objects
// may be open at once.
std::string error_of(std::string_view text, std::size_t max_open = kIrJsonMaxOpen) {
  auto r = decode_ir_json(text, max_open);
  return r ? "ok: " + r->debug() : r.error();
}

// `depth` Op nodes, each the only argument of the one above; an Int innermost.
IR nested_ops(int depth) {
  // Depth 0 returns this bare Int. In JSON it is an object of its own, so it adds one open
  // container to those of the Ops around it.
  IR tree = int_(7);
  // The call finishes before the assignment, so `tree` can be moved from and given its new value
  // in the same statement.
  for (int k = 0; k < depth; ++k) tree = make_op(IROpCode::Neg, {std::move(tree)});
  return tree;
}

// Both members own their text because several message rows are put together at run time from a
// shared head or a shared list of names.
struct ReadCase {
  std::string text;
  std::string expected;  // "ok: " + debug text, or the error text
};

// These texts differ from what the writer produces but must still be read. A record may be an
// object with its keys in any order or an array in field order, and a unit variant may be a bare
// string or an object holding null. Unknown record fields such as "comment" are skipped, however
// deeply their value is nested.
TEST(IrJsonReader, Alternatives) {
  const ReadCase cases[] = {
      {R"("None")", "ok: None"},
      {R"({"None":null})", "ok: None"},
      {" \t\r\n{ \"PatternWildcard\" : null }\n ", "ok: PatternWildcard"},
      {R"({"Op":{"kwargs":{},"comment":[{"x":[1,{"y":null}]}],"tail":false,"opcode":{"Add":null},)"
       R"("end_byte":5,"start_byte":0,"args":[{"Int":1},{"Int":2}]}})",
       "ok: Op { opcode: Add, args: [Int(1), Int(2)], kwargs: {}, tail: false, start_byte: 0, end_byte: 5 }"},
      {R"({"Op":["Add",[{"Int":1},{"Int":2}],{},false,0,5]})",
       "ok: Op { opcode: Add, args: [Int(1), Int(2)], kwargs: {}, tail: false, start_byte: 0, end_byte: 5 }"},
      {R"({"Op":{"opcode":"Nop","args":[],"kwargs":{"a":{"Int":1},"b":"None","a":{"Int":2}},"tail":true,"start_byte":1,"end_byte":2}})",
       R"(ok: Op { opcode: Nop, args: [], kwargs: {"a": Int(2), "b": None}, tail: true, start_byte: 1, end_byte: 2 })"},
      {R"({"PatternStruct":{"name":"S","fields":["a"]}})",
       R"(ok: PatternStruct { name: "S", variant: None, fields: ["a"] })"},
      {R"({"PatternStruct":["S","V",[]]})",
       R"(ok: PatternStruct { name: "S", variant: Some("V"), fields: [] })"},
      {R"({"Broadcast":{"operator":{"Identifier":"f"},"broadcast_type":"NDMap"}})",
       R"(ok: Broadcast { target: None, operator: Identifier("f"), operand: None, broadcast_type: NDMap })"},
      {R"({"Broadcast":[{"Int":1},"None",null,{"If":null}]})",
       "ok: Broadcast { target: Some(Int(1)), operator: None, operand: None, broadcast_type: If }"},
      {R"({"Float":1e16})", "ok: Float(1e16)"},
      {R"({"Float":1E+16})", "ok: Float(1e16)"},
      {R"({"Float":3})", "ok: Float(3.0)"},
      {R"({"Float":-0.0})", "ok: Float(-0.0)"},
      {R"({"Float":1e-400})", "ok: Float(0.0)"},
      {R"({"Float":"inf"})", "ok: Float(inf)"},
      {R"({"Float":"-inf"})", "ok: Float(-inf)"},
      {R"({"Float":"NaN"})", "ok: Float(NaN)"},
      {R"({"Int":-9223372036854775808})", "ok: Int(-9223372036854775808)"},
      {R"({"Int":-0})", "ok: Int(0)"},
      {R"({"String":"\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t"})",
       "ok: String(\"\xc3\xa9\xf0\x9f\x98\x80/\\\"\\\\\\u{8}\\u{c}\\n\\r\\t\")"},
      {R"({"Bytes":[0,255,-0]})", "ok: Bytes([0, 255, 0])"},
      {R"({"Dict":[[{"Int":1},{"Int":2}]]})", "ok: Dict([(Int(1), Int(2))])"},
      {R"({"Ref":["x",-1,7]})", R"(ok: Ref("x", -1, 7))"},
      {R"({"Op":{"opcode":"Nop","args":[],"kwargs":{},"tail":false,"start_byte":18446744073709551615,"end_byte":0}})",
       "ok: Op { opcode: Nop, args: [], kwargs: {}, tail: false, start_byte: 18446744073709551615, end_byte: "
       "0 }"},
  };
  // The debug text shows what a plain number comparison would hide, such as the sign of -0.0.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.expected) << c.text;
}

TEST(IrJsonReader, Messages) {
  // Expected list of node kinds, in the order the reader prints them. A new or reordered kind has
  // to be changed here too. Names are matched with their case, so "int" is as unknown as "Foo".
  const std::string kinds =
      "`Int`, `Float`, `String`, `Bytes`, `Bool`, `None`, `Decimal`, `Imaginary`, `Op`, `Identifier`, "
      "`Ref`, `List`, `Program`, `Tuple`, `Dict`, `Set`, `Call`, `PatternLiteral`, `PatternVar`, "
      "`PatternWildcard`, `PatternOr`, `PatternTuple`, `PatternStruct`, `PatternEnum`, `Slice`, `Broadcast`";
  // This head is 44 characters long, and the columns of the rows built on it count from there:
  // after it, "tail": takes columns 45 to 51, so the wrong value 1 is reported at column 52.
  // Editing the head shifts those columns.
  const std::string op_head = R"({"Op":{"opcode":"Add","args":[],"kwargs":{},)";
  // A missing record field is reported when the object closes, but a repeated one as soon as its
  // key is read: column 38 is the closing quote of the second "args". In array form, too few
  // elements give an invalid length and too many give trailing characters. Number errors depend on
  // size: 2^63 still fits an unsigned 64-bit integer and is an invalid value for i64, while 2^64
  // no longer fits and is reported as floating point. A value under an unknown field is skipped
  // but must still be valid JSON, as the rows with "x" show.
  const ReadCase cases[] = {
      // The shape of a node.
      {R"("Int")", "invalid type: unit variant, expected newtype variant"},
      {R"("Ref")", "invalid type: unit variant, expected tuple variant"},
      {R"("Op")", "invalid type: unit variant, expected struct variant"},
      {R"({"PatternLiteral":"List"})", "invalid type: unit variant, expected newtype variant"},
      {R"({"List":["Int"]})", "invalid type: unit variant, expected newtype variant at line 1 column 15"},
      {R"({"List":["Int" , {"Int":1}]})",
       "invalid type: unit variant, expected newtype variant at line 1 column 17"},
      {R"("Foo")", "unknown variant `Foo`, expected one of " + kinds + " at line 1 column 5"},
      {R"({"int":1})", "unknown variant `int`, expected one of " + kinds + " at line 1 column 6"},
      {R"({"Int":1,"Float":2.0})", "expected value at line 1 column 8"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"(5)", "expected value at line 1 column 1"},
      {R"([])", "expected value at line 1 column 1"},
      {R"(null)", "expected value at line 1 column 1"},
      {R"({"None":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"Int" 1})", "expected `:` at line 1 column 8"},
      {R"({"Int":1)", "EOF while parsing an object at line 1 column 8"},
      // Records.
      {op_head + R"("start_byte":0,"end_byte":0}})", "missing field `tail` at line 1 column 72"},
      {R"({"Op":{"opcode":"Add","args":[],"args":[]}})", "duplicate field `args` at line 1 column 38"},
      {R"({"Op":["Add",[],{},false,0]})",
       "invalid length 5, expected struct variant IR::Op with 6 elements at line 1 column 27"},
      {R"({"Op":["Add",[],{},false,0,0,1]})", "trailing characters at line 1 column 30"},
      {R"({"Op":5})", "invalid type: integer `5`, expected struct variant IR::Op at line 1 column 7"},
      {R"({"Op":"x"})", "invalid type: string \"x\", expected struct variant IR::Op at line 1 column 9"},
      {R"({"Call":[]})",
       "invalid length 0, expected struct variant IR::Call with 6 elements at line 1 column 10"},
      {R"({"PatternEnum":{"enum_name":"E"}})", "missing field `variant_name` at line 1 column 32"},
      {R"({"Slice":{"start":"None","stop":"None"}})", "missing field `step` at line 1 column 39"},
      {R"({"Broadcast":{"operator":null,"broadcast_type":"If"}})", "expected value at line 1 column 26"},
      {R"({"Broadcast":{"operator":"None"}})", "missing field `broadcast_type` at line 1 column 32"},
      {R"({"Broadcast":{"operator":"None","broadcast_type":"Ternary"}})",
       "unknown variant `Ternary`, expected one of `Binary`, `Unary`, `If`, `Lambda`, `NDMap`, `NDRecursion` "
       "at line 1 column 58"},
      {R"({"PatternStruct":{"name":"S","variant":1,"fields":[]}})",
       "invalid type: integer `1`, expected a string at line 1 column 40"},
      {R"({"Op":{"opcode":"Mul","args":[],"kwargs":[],"tail":true,"start_byte":0,"end_byte":0}})",
       "invalid type: sequence, expected a map at line 1 column 41"},
      {R"({"Op":{"opcode":"Add","args":{}}})", "invalid type: map, expected a sequence at line 1 column 29"},
      {op_head + R"("tail":1})", "invalid type: integer `1`, expected a boolean at line 1 column 52"},
      {op_head + R"("tail":nul})", "expected ident at line 1 column 55"},
      {op_head + R"("tail":tru)", "EOF while parsing a value at line 1 column 54"},
      {op_head + R"("tail":false,"start_byte":-1})",
       "invalid value: integer `-1`, expected usize at line 1 column 72"},
      {op_head + R"("tail":false,"start_byte":1.5})",
       "invalid type: floating point `1.5`, expected usize at line 1 column 73"},
      {op_head + R"("tail":false,"start_byte":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 90"},
      {R"({"Op":{"opcode":"Adder"}})",
       "unknown variant `Adder`, expected one of `Add`, `Sub`, `Mul`, `FloorDiv`, `Mod`, `Pow`, `Neg`, "
       "`Pos`, "
       "`Eq`, `Ne`, `Lt`, `Le`, `Gt`, `Ge`, `Not`, `BAnd`, `BOr`, `BXor`, `BNot`, `LShift`, `RShift`, "
       "`GetAttr`, "
       "`SetAttr`, `GetItem`, `SetItem`, `Broadcast`, `NdRecursion`, `NdMap`, `NdEmptyTopos`, `Nop`, "
       "`Breakpoint`, "
       "`Div`, `TrueDiv`, `And`, `Or`, `In`, `NotIn`, `Is`, `IsNot`, `NullCoalesce`, `Slice`, `ListLiteral`, "
       "`TupleLiteral`, `SetLiteral`, `DictLiteral`, `Fstring`, `Push`, `Pop`, `PushPeek`, `OpIf`, "
       "`OpWhile`, "
       "`OpFor`, `OpMatch`, `OpBlock`, `OpReturn`, `OpBreak`, `OpContinue`, `OpTry`, `OpRaise`, `ExcInfo`, "
       "`Call`, "
       "`OpLambda`, `FnDef`, `SetLocals`, `OpStruct`, `TraitDef`, `EnumDef`, `Pragma`, `TypeOf`, `Globals`, "
       "`Locals`, `UnionDef` at line 1 column 23"},
      {R"({"Op":{"opcode":1}})", "expected value at line 1 column 17"},
      {R"({"Op":{"opcode":{"Add":1}}})", "invalid type: integer `1`, expected unit at line 1 column 24"},
      // Refs, Dicts, numbers.
      {R"({"Ref":["x",1]})",
       "invalid length 2, expected tuple variant IR::Ref with 3 elements at line 1 column 14"},
      {R"({"Ref":["x",1,2,3]})", "trailing characters at line 1 column 17"},
      {R"({"Ref":{"name":"x"}})", "invalid type: map, expected tuple variant IR::Ref at line 1 column 7"},
      {R"({"Ref":["x",1.0,2]})", "invalid type: floating point `1.0`, expected isize at line 1 column 15"},
      {R"({"Dict":[[{"Int":1}]]})", "Dict entry must be [key, value]"},
      {R"({"List":[{"Dict":[[{"Int":1}]]}]})", "Dict entry must be [key, value] at line 1 column 30"},
      {R"({"Dict":[{"Int":1}]})", "invalid type: map, expected a sequence at line 1 column 9"},
      {R"({"Float":null})", "invalid type: null, expected f64 at line 1 column 13"},
      {R"({"Float":"nan"})", "invalid type: string \"nan\", expected f64 at line 1 column 14"},
      {R"({"Float":true})", "invalid type: boolean `true`, expected f64 at line 1 column 13"},
      {R"({"Int":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"Int":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 10"},
      {R"({"Int":1e2})", "invalid type: floating point `100.0`, expected i64 at line 1 column 10"},
      {R"({"Int":"1"})", "invalid type: string \"1\", expected i64 at line 1 column 10"},
      {R"({"Bytes":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 13"},
      {R"({"Bytes":[-1]})", "invalid value: integer `-1`, expected u8 at line 1 column 12"},
      {R"({"Bytes":"ab"})", "invalid type: string \"ab\", expected a sequence at line 1 column 13"},
      {R"({"Bool":0})", "invalid type: integer `0`, expected a boolean at line 1 column 9"},
      {R"({"String":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"Float":01})", "invalid number at line 1 column 11"},
      {R"({"Float":-x})", "invalid number at line 1 column 11"},
      {R"({"Float":1.x})", "invalid number at line 1 column 12"},
      {R"({"Float":1.)", "EOF while parsing a value at line 1 column 11"},
      {R"({"Float":1e+})", "invalid number at line 1 column 13"},
      {R"({"Float":1e)", "EOF while parsing a value at line 1 column 11"},
      {R"({"Float":1e400})", "number out of range at line 1 column 14"},
      // Syntax.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"List":[{"Int":1})", "EOF while parsing a list at line 1 column 18"},
      {R"({"List":[{"Int":1},)", "EOF while parsing a value at line 1 column 19"},
      {R"({"List":[{"Int":1},])", "trailing comma at line 1 column 20"},
      {R"({"List":[{"Int":1} {"Int":2}]})", "expected `,` or `]` at line 1 column 20"},
      {R"({"Op":{"opcode":"Add" "args":[]}})", "expected `,` or `}` at line 1 column 23"},
      {R"({"Op":{"opcode":"Add",}})", "trailing comma at line 1 column 23"},
      {R"({"Op":{"opcode":"Add",)", "EOF while parsing a value at line 1 column 22"},
      {R"({"Op":{"opcode":"Add")", "EOF while parsing an object at line 1 column 21"},
      {R"({"Op":{"opcode":"Add",7:1}})", "key must be a string at line 1 column 23"},
      {R"({"Op":{"kwargs":{"a" "None"}}})", "expected `:` at line 1 column 22"},
      {R"({"Op":{"kwargs":{"a":"None",}}})", "trailing comma at line 1 column 29"},
      {R"({"String":"abc)", "EOF while parsing a string at line 1 column 14"},
      {R"({"String":"a\)", "EOF while parsing a string at line 1 column 13"},
      {R"({"String":"a\x"})", "invalid escape at line 1 column 14"},
      {R"({"String":"\u12G4"})", "invalid escape at line 1 column 17"},
      {R"({"String":"\u12")", "EOF while parsing a string at line 1 column 16"},
      {R"({"String":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 17"},
      {R"({"String":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 23"},
      {R"({"String":"\ud800x"})", "unexpected end of hex escape at line 1 column 18"},
      {"{\"String\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"Int":1} x)", "trailing characters at line 1 column 11"},
      {"{\"Int\":1}\n\n  }", "trailing characters at line 3 column 3"},
      {R"({"Op":{"x":[1,2}}})", "expected `,` or `]` at line 1 column 16"},
      {R"({"Op":{"x":{"a" 1}}})", "expected `:` at line 1 column 17"},
      {R"({"Op":{"x":[1,]}})", "trailing comma at line 1 column 15"},
      {R"({"Op":{"x":+1}})", "expected value at line 1 column 12"},
  };
  // If a bad text is accepted, the failure prints "ok: " and the tree that was read from it.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.expected) << c.text;
}

// The budget counts containers open at the same time, not nodes. An Op costs three, namely its
// outer object, its record and its `args` array, and the innermost Int costs one.
TEST(IrJsonReader, NestingBudget) {
  // With the old budget of 127 open containers, 42 nested Ops read and 43
  // fail, although the writer produced both.
  EXPECT_TRUE(decode_ir_json(encode_ir_json(nested_ops(42)), 127).has_value());
  // 42 Ops need 42 * 3 + 1 = 127 open containers and just fit; 43 need 130 and do not.
  const std::string deep = encode_ir_json(nested_ops(43));
  // The first 24 characters are exactly the words "recursion limit exceeded". Cutting there leaves
  // out the position, which would change with the layout of the writer's text.
  EXPECT_EQ(error_of(deep, 127).substr(0, 24), "recursion limit exceeded");
  // The default budget takes whatever the lowering can build, and more.
  for (int depth : {43, 200, 1000, 2000}) {
    // At depth 2000 the text holds 2000 * 3 + 1 = 6001 open containers, so kIrJsonMaxOpen cannot
    // go below that without failing here.
    const IR tree = nested_ops(depth);
    auto back = decode_ir_json(encode_ir_json(tree));
    // This has to stop the test, because the next line dereferences the result. The streamed
    // error() is evaluated only when the assertion fails, that is, when there is an error to read.
    ASSERT_TRUE(back.has_value()) << depth << ": " << back.error();
    EXPECT_TRUE(*back == tree) << depth;
    // Indentation adds whitespace but no containers, so the pretty text must fit the same budget
    // as the one-line text.
    auto pretty = decode_ir_json(encode_ir_json_pretty(tree));
    ASSERT_TRUE(pretty.has_value()) << depth;
    EXPECT_TRUE(*pretty == tree) << depth;
  }
  // Past the budget the reader refuses, instead of exhausting the stack.
  std::string lists;
  // Every repetition opens two containers, an object and its array, so the text goes to twice the
  // budget.
  for (std::size_t k = 0; k < kIrJsonMaxOpen; ++k) lists += R"({"List":[)";
  // Nothing in the text is ever closed. The reader must therefore give up while descending; if it
  // got to the end of the text, the message would be about EOF instead.
  EXPECT_EQ(error_of(lists).substr(0, 24), "recursion limit exceeded");
}

// One tree gathers values that are easy to lose on the way through text: extreme integers,
// escapes, the sign of zero, absent optionals and keyword order. NaN is left to a test of its own
// because it does not compare equal to itself.
TEST(IrJsonReader, RoundTrips) {
  ir::Op op{IROpCode::OpLambda, {make_ref("x", 3, 4), ir::Bytes{{0, 1, 255}}}, {}, true, 10, 20};
  // The keywords go in as z, then a, so a reader or writer that sorted them would change the
  // order.
  op.kwargs.put("z", ir::Decimal{"1.5"});
  op.kwargs.put("a", ir::Imaginary{"2"});
  ir::Dict dict;
  // The key mixes a newline, a quote, a backslash, a control character and a UTF-8 letter, so both
  // the escaped and the unescaped paths through a string are used.
  dict.pairs.emplace_back(make_string("k\n\"\\\x01\xc3\xa9"), ir::Float{0.1});
  // 5e-324 is the smallest positive double; any rounding down in the text would turn it into 0.
  dict.pairs.emplace_back(ir::Float{-0.0}, ir::Float{5e-324});
  const IR tree = ir::Program{{
      op,
      ir::Call{Box(ir::Identifier{"f"}), {int_(std::numeric_limits<std::int64_t>::min())}, {}, 0, 1, true},
      dict,
      ir::Set{{ir::Float{1e300}, ir::Float{-1.5e-7}, ir::Float{123456789.125}}},
      make_tuple({ir::Bool{true}, ir::None{}}),
      ir::PatternOr{{ir::PatternWildcard{}, ir::PatternVar{"v"}, ir::PatternLiteral{Box(int_(3))},
                     ir::PatternTuple{{ir::PatternStruct{"S", "V", {"a", "b"}}, ir::PatternEnum{"E", "W"}}}}},
      ir::Slice{Box(ir::None{}), Box(int_(1)), Box(ir::None{})},
      ir::Broadcast{Box(ir::List{}), Box(ir::Identifier{"g"}), std::nullopt, BroadcastType::Lambda},
      ir::Op{IROpCode::Nop, {}, {}, false, UINT64_MAX, UINT64_MAX},
  }};
  // The one-line and the indented text must read back to the same tree, so the loop body does not
  // know which of them it has.
  for (const std::string& text : {encode_ir_json(tree), encode_ir_json_pretty(tree)}) {
    auto back = decode_ir_json(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    // Structural comparison comes first; the two checks after it compare text, which also shows
    // order and the sign of zero.
    EXPECT_TRUE(*back == tree);
    EXPECT_EQ(back->debug(), tree.debug());  // keyword order too
    // Writing the tree that was read must give the one-line text of the original, even when the
    // input was the indented text.
    EXPECT_EQ(encode_ir_json(*back), encode_ir_json(tree));
  }
}

// The writer turns these three values into the strings "inf", "-inf" and "NaN", and the reader
// must map them back to doubles. Only those spellings are shown to work; "nan" is refused in the
// message table.
TEST(IrJsonReader, NonFiniteFloatsReadBack) {
  for (double v : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    auto back = decode_ir_json(encode_ir_json(ir::Float{v}));
    // Stops before the result is dereferenced, since a failed read has no Float to take a value
    // from.
    ASSERT_TRUE(back.has_value()) << back.error();
    const double got = back->as<ir::Float>().value;
    // NaN is unequal to everything, itself included, so EXPECT_EQ would fail even on a correct
    // read. The infinities compare normally, and that comparison also checks their sign.
    if (std::isnan(v))
      EXPECT_TRUE(std::isnan(got));
    else
      EXPECT_EQ(got, v);
  }
}

}  // namespace
}  // namespace ombrel
