// Byte-exact texts of the IR's writers: binary, standard JSON, compact JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/src/ir/ir_binary.hpp"
#include "core/src/ir/ir_compact_json.hpp"
#include "core/src/ir/ir_json.hpp"
#include "core/src/ir/json_text.hpp"

namespace ombrel {
namespace {

// Builds small IR trees by hand and compares the exact output that the binary, standard JSON and
// compact JSON writers give for them. The tables pair an input with its expected output, and a
// loop encodes row after row; for IR rows the node's debug text labels a mismatch. Binary output
// is turned into a hex dump first so that the expected bytes stay readable. The tests share only
// the node builders, the hex dump and one row type, so they do not depend on the order they run
// in.
IR int_(std::int64_t v) { return ir::Int{v}; }
IR float_(double v) { return ir::Float{v}; }

// Both offsets default to 0, which the compact writer treats as no position: add12() has no `pos`
// there, while add12(0, 5) gives `pos` as [0,5].
IR add12(std::uint64_t start = 0, std::uint64_t end = 0) {
  return make_op(IROpCode::Add, {int_(1), int_(2)}, start, end);
}

// Gives two lowercase digits per byte with one space between bytes, so {0, 10} becomes "00 0a".
// The empty check puts the space before every byte but the first, and an empty vector gives an
// empty string.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// A node starts with a one-byte tag, from 00 for Int to 19 for Broadcast. Signed integers are
// zigzag-mapped, then cut into 7-bit groups, low group first, with the high bit set while more
// follow: 64 maps to 128, hence 80 01, and the smallest int64 maps to 2^64-1 and takes ten bytes.
// Floats are eight little-endian bytes.
TEST(IrBinary, Encodings) {
  ir::Dict one_pair;
  one_pair.pairs.emplace_back(int_(1), int_(2));
  // An absent target or operand is a single 00 byte; a present one, as in `full`, is 01 followed
  // by the node.
  ir::Broadcast bare{std::nullopt, Box(ir::Identifier{"f"}), std::nullopt, BroadcastType::NDMap};
  ir::Broadcast full{Box(make_ref("a")), Box(ir::Identifier{"f"}), Box(int_(1)), BroadcastType::Binary};
  // Offsets are unsigned and skip the zigzag step: 300 becomes ac 02, and the 5 of add12(0, 5)
  // stays 05 instead of 0a. The writer does not insist that start lies before end.
  ir::Op kw = ir::Op{IROpCode::UnionDef, {}, {}, true, 300, 1};
  kw.kwargs.put("k", ir::Bool{true});
  // Call writes its two offsets before the tail flag (02 03 01), whereas Op writes the flag first
  // (01 ac 02 01 for `kw`).
  ir::Call call{Box(ir::Identifier{"f"}), {int_(0)}, {}, 2, 3, true};
  struct Case {
    IR node;
    const char* bytes;
  };
  // String lengths count bytes, not characters, so the two-character string has length 03.
  // Containers start with an element count, and a Dict also writes 02, the length of the pair,
  // ahead of its key and value. make_ref without numbers stores -1 twice, seen as 01 01.
  const Case cases[] = {
      {int_(5), "00 0a"},
      {int_(-1), "00 01"},
      {int_(64), "00 80 01"},
      {int_(std::numeric_limits<std::int64_t>::min()), "00 ff ff ff ff ff ff ff ff ff 01"},
      {float_(1.0), "01 00 00 00 00 00 00 f0 3f"},
      {make_string("h\xc3\xa9"), "02 03 68 c3 a9"},
      {ir::Bytes{{0, 255}}, "03 02 00 ff"},
      {ir::Bool{true}, "04 01"},
      {ir::None{}, "05"},
      {ir::Decimal{"1.5"}, "06 03 31 2e 35"},
      {ir::Imaginary{"2"}, "07 01 32"},
      {add12(0, 5), "08 00 02 00 02 00 04 00 00 00 05"},
      {kw, "08 47 00 01 01 6b 04 01 01 ac 02 01"},
      {ir::Identifier{"x"}, "09 01 78"},
      {make_ref("x"), "0a 01 78 01 01"},
      {make_ref("x", 3, 64), "0a 01 78 06 80 01"},
      {ir::List{{int_(1)}}, "0b 01 00 02"},
      {ir::Program{}, "0c 00"},
      {make_tuple({ir::None{}}), "0d 01 05"},
      {ir::Dict{}, "0e 00"},
      {one_pair, "0e 01 02 00 02 00 04"},
      {ir::Set{{int_(0)}}, "0f 01 00 00"},
      {call, "10 09 01 66 01 00 00 00 02 03 01"},
      {ir::PatternLiteral{Box(int_(1))}, "11 00 02"},
      {ir::PatternVar{"v"}, "12 01 76"},
      {ir::PatternWildcard{}, "13"},
      {ir::PatternOr{{ir::PatternWildcard{}}}, "14 01 13"},
      {ir::PatternTuple{}, "15 00"},
      {ir::PatternStruct{"S", std::nullopt, {"a"}}, "16 01 53 00 01 01 61"},
      {ir::PatternStruct{"S", "V", {}}, "16 01 53 01 01 56 00"},
      {ir::PatternEnum{"E", "V"}, "17 01 45 01 56"},
      {ir::Slice{Box(int_(1)), Box(ir::None{}), Box(int_(2))}, "18 00 02 05 00 04"},
      {bare, "19 00 09 01 66 00 04"},
      {full, "19 01 0a 01 61 01 01 09 01 66 01 00 02 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(encode_ir_binary(c.node)), c.bytes) << c.node.debug();
  // A function body is the node's own encoding behind one extra byte, here 01 before 00 0a.
  EXPECT_EQ(hex(encode_function_body(int_(5))), "01 00 0a");
}

// Whole numbers keep a trailing .0 so that they still read as floats. Fixed notation holds at 1e-5
// and 1e15, while 1e-6 and 1e16 switch to an exponent with one digit before the point.
TEST(JsonText, FloatText) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.5, "0.5"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {2.5e20, "2.5e+20"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1.5e-7, "1.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.00012, "0.00012"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {1234.5e10, "12345000000000.0"},
  };
  // Comparing text rather than values is what tells -0.0 from 0.0, since the two doubles are
  // equal.
  for (const auto& c : cases) EXPECT_EQ(json_double_text(c.value), c.text) << c.text;
  // With false as the second argument a positive exponent loses its plus sign.
  EXPECT_EQ(json_double_text(1e16, false), "1e16");
}

// Row shared by the standard and the compact table. The text is compared whole, so a change in key
// order or spacing fails the row.
struct JsonCase {
  IR node;
  const char* text;
};

// None and PatternWildcard carry no data and are bare strings; the other kinds are one-key
// objects. An absent optional is null and so stays distinct from a None node, which is "None".
// Infinity and NaN become strings because JSON has no number for them.
TEST(IrJson, OneLineTexts) {
  ir::Op kw{IROpCode::Call, {}, {}, false, 0, 0};
  // Inserted as b, then a: the standard text keeps insertion order, so a writer that sorted keys
  // would fail this row.
  kw.kwargs.put("b", int_(1));
  kw.kwargs.put("a", int_(2));
  ir::Dict dict;
  dict.pairs.emplace_back(int_(1), make_string("a"));
  const JsonCase cases[] = {
      {add12(0, 5),
       R"({"Op":{"opcode":"Add","args":[{"Int":1},{"Int":2}],"kwargs":{},"tail":false,"start_byte":0,"end_byte":5}})"},
      {kw,
       R"({"Op":{"opcode":"Call","args":[],"kwargs":{"b":{"Int":1},"a":{"Int":2}},"tail":false,"start_byte":0,"end_byte":0}})"},
      {ir::Call{Box(ir::Identifier{"f"}), {}, {}, 1, 2, true},
       R"({"Call":{"func":{"Identifier":"f"},"args":[],"kwargs":{},"start_byte":1,"end_byte":2,"tail":true}})"},
      {ir::None{}, R"("None")"},
      {ir::PatternWildcard{}, R"("PatternWildcard")"},
      {float_(1e16), R"({"Float":1e+16})"},
      {float_(std::nan("")), R"({"Float":"NaN"})"},
      {float_(-INFINITY), R"({"Float":"-inf"})"},
      {make_string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9"), R"({"String":"q\"b\\s/\b\t\n\f\r\u0001\u001f)"
                                                              "\x7f\xc3\xa9"
                                                              R"("})"},
      {ir::Bytes{{0, 10, 255}}, R"({"Bytes":[0,10,255]})"},
      {make_ref("x", -1, -1), R"({"Ref":["x",-1,-1]})"},
      {dict, R"({"Dict":[[{"Int":1},{"String":"a"}]]})"},
      {ir::PatternStruct{"S", std::nullopt, {"a", "b"}},
       R"({"PatternStruct":{"name":"S","variant":null,"fields":["a","b"]}})"},
      {ir::PatternEnum{"E", "V"}, R"({"PatternEnum":{"enum_name":"E","variant_name":"V"}})"},
      {ir::PatternLiteral{Box(ir::Bool{false})}, R"({"PatternLiteral":{"Bool":false}})"},
      {ir::Slice{Box(int_(1)), Box(ir::None{}), Box(int_(-2))},
       R"({"Slice":{"start":{"Int":1},"stop":"None","step":{"Int":-2}}})"},
      {ir::Broadcast{std::nullopt, Box(ir::Identifier{"f"}), std::nullopt, BroadcastType::NDRecursion},
       R"({"Broadcast":{"target":null,"operator":{"Identifier":"f"},"operand":null,"broadcast_type":"NDRecursion"}})"},
      {ir::Op{IROpCode::Nop, {}, {}, false, UINT64_MAX, 0},
       R"({"Op":{"opcode":"Nop","args":[],"kwargs":{},"tail":false,"start_byte":18446744073709551615,"end_byte":0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_ir_json(c.node), c.text) << c.node.debug();
}

// Nesting indents by two spaces per level, but empty arrays and objects stay on one line.
TEST(IrJson, PrettyLayout) {
  EXPECT_EQ(encode_ir_json_pretty(int_(5)), "{\n  \"Int\": 5\n}");
  EXPECT_EQ(encode_ir_json_pretty(ir::None{}), "\"None\"");
  EXPECT_EQ(encode_ir_json_pretty(ir::Program{}), "{\n  \"Program\": []\n}");
  EXPECT_EQ(encode_ir_json_pretty(ir::List{{make_ref("x", 1, 2), ir::None{}}}),
            "{\n"
            "  \"List\": [\n"
            "    {\n"
            "      \"Ref\": [\n"
            "        \"x\",\n"
            "        1,\n"
            "        2\n"
            "      ]\n"
            "    },\n"
            "    \"None\"\n"
            "  ]\n"
            "}");
  EXPECT_EQ(encode_ir_json_pretty(make_op(IROpCode::Neg, {})),
            "{\n"
            "  \"Op\": {\n"
            "    \"opcode\": \"Neg\",\n"
            "    \"args\": [],\n"
            "    \"kwargs\": {},\n"
            "    \"tail\": false,\n"
            "    \"start_byte\": 0,\n"
            "    \"end_byte\": 0\n"
            "  }\n"
            "}");
}

// Object keys are sorted by name, and `tail` is written only when true. The form loses
// information: a Ref keeps just its name, and NaN, infinity and None all become null.
TEST(IrCompactJson, OneLineTexts) {
  ir::Op tail_op = std::get<ir::Op>(add12(3, 9).node);
  // add12 has no tail parameter, so the Op is taken out of the IR's variant and changed here.
  tail_op.tail = true;
  ir::Op kw{IROpCode::Call, {}, {}, false, 0, 0};
  // Inserted as c, then b, but expected as b, then c: keyword arguments are sorted too, unlike in
  // the standard form.
  kw.kwargs.put("c", int_(1));
  kw.kwargs.put("b", int_(2));
  ir::Dict dict;
  dict.pairs.emplace_back(int_(1), make_string("a"));
  // A Tuple is a plain array and a List is wrapped under "list", which keeps the two apart. Absent
  // parts differ by kind: a Broadcast leaves out its target and operand, but a PatternStruct
  // writes `variant` as null.
  const JsonCase cases[] = {
      {add12(), R"({"args":[1,2],"kwargs":{},"op":"Add"})"},
      {tail_op, R"({"args":[1,2],"kwargs":{},"op":"Add","pos":[3,9],"tail":true})"},
      {add12(0, 5), R"({"args":[1,2],"kwargs":{},"op":"Add","pos":[0,5]})"},
      {kw, R"({"args":[],"kwargs":{"b":2,"c":1},"op":"Call"})"},
      {ir::Call{Box(ir::Identifier{"f"}), {}, {}, 0, 0, false},
       R"({"args":[],"call":{"id":"f"},"kwargs":{}})"},
      {make_ref("r", 4, 5), R"({"ref":"r"})"},
      {float_(std::nan("")), "null"},
      {float_(INFINITY), "null"},
      {float_(2.5), "2.5"},
      {float_(1e16), "1e+16"},
      {ir::Bytes{{0, 255}}, R"({"bytes":"00ff"})"},
      {ir::Bytes{}, R"({"bytes":""})"},
      {make_tuple({int_(1), make_string("x")}), R"([1,"x"])"},
      {ir::List{{int_(1), make_string("x")}}, R"({"list":[1,"x"]})"},
      {dict, R"({"dict":[[1,"a"]]})"},
      {ir::Set{{ir::Bool{true}}}, R"({"set":[true]})"},
      {ir::None{}, "null"},
      {ir::Decimal{"1.10"}, R"({"decimal":"1.10"})"},
      {ir::Imaginary{"2"}, R"({"imaginary":"2"})"},
      {ir::PatternWildcard{}, R"("_")"},
      {ir::PatternVar{"v"}, R"({"pat_var":"v"})"},
      {ir::PatternLiteral{Box(int_(1))}, R"({"pat_lit":1})"},
      {ir::PatternOr{{ir::PatternWildcard{}}}, R"({"pat_or":["_"]})"},
      {ir::PatternTuple{}, R"({"pat_tuple":[]})"},
      {ir::PatternStruct{"S", std::nullopt, {"a"}},
       R"({"pat_struct":{"fields":["a"],"name":"S","variant":null}})"},
      {ir::PatternEnum{"E", "V"}, R"({"pat_enum":{"enum":"E","variant":"V"}})"},
      {ir::Slice{Box(int_(1)), Box(ir::None{}), Box(int_(2))}, R"({"slice":[1,null,2]})"},
      {ir::Broadcast{std::nullopt, Box(ir::Identifier{"f"}), std::nullopt, BroadcastType::Unary},
       R"({"broadcast":"Unary","operator":{"id":"f"}})"},
      {ir::Broadcast{Box(int_(1)), Box(ir::Identifier{"f"}), Box(int_(2)), BroadcastType::If},
       R"({"broadcast":"If","operand":2,"operator":{"id":"f"},"target":1})"},
      {make_string("a\"\n\x01"), R"("a\"\n\u0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(ir_to_compact_json(c.node), c.text) << c.node.debug();
}

// Keys are sorted as in the one-line form, and a bare scalar stays a single token.
TEST(IrCompactJson, PrettyLayout) {
  EXPECT_EQ(ir_to_compact_json_pretty(ir::Program{}), "{\n  \"program\": []\n}");
  EXPECT_EQ(ir_to_compact_json_pretty(add12()),
            "{\n  \"args\": [\n    1,\n    2\n  ],\n  \"kwargs\": {},\n  \"op\": \"Add\"\n}");
  EXPECT_EQ(ir_to_compact_json_pretty(int_(7)), "7");
}

}  // namespace
}  // namespace ombrel
