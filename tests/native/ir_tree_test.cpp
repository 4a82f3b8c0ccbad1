// The IR tree model: kinds and opcodes, equality, copies and debug text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/src/ir/ir.hpp"

namespace ombrel {
namespace {

// Exercises the IR value type from construction to printed form. Nodes come from ir:: structs
// wrapped in IR or from the make_ helpers, are altered in place through as<T>(), and are then
// compared with == or through debug(), so equality and text check each other. Names and numbers of
// opcodes, kinds and broadcast types are pinned as literals. No state is shared between the tests,
// so their order does not matter. The helper here builds a two-argument op whose positions default
// to 0.
IR op2(IROpCode op, IR a, IR b, std::uint64_t s = 0, std::uint64_t e = 0) {
  std::vector<IR> args;
  args.push_back(std::move(a));
  args.push_back(std::move(b));
  return make_op(op, std::move(args), s, e);
}

TEST(IRTree, NumberingOfKindsOpcodesAndBroadcastTypes) {
  // Literal numbers pin the enum: an opcode inserted in the middle shifts the later ones and fails
  // here.
  EXPECT_EQ(static_cast<int>(IROpCode::Add), 1);
  EXPECT_EQ(static_cast<int>(IROpCode::Div), 32);
  EXPECT_EQ(static_cast<int>(IROpCode::Slice), 41);
  EXPECT_EQ(static_cast<int>(IROpCode::UnionDef), 72);
  // The bound is inclusive because numbering starts at 1. Each number up to the count must have a
  // name that maps back to it, so a gap or two opcodes sharing a name breaks the round trip.
  for (int n = 1; n <= kIROpCodeCount; ++n) {
    auto op = static_cast<IROpCode>(n);
    EXPECT_EQ(opcode_from_name(opcode_name(op)), op) << n;
  }
  EXPECT_EQ(opcode_name(static_cast<IROpCode>(0)), "");
  EXPECT_EQ(opcode_name(IROpCode::NdMap), "NdMap");
  EXPECT_EQ(broadcast_type_name(BroadcastType::NDMap), "NDMap");
  EXPECT_EQ(broadcast_type_from_name("NDRecursion"), BroadcastType::NDRecursion);
  // Lookup is case-sensitive: the opcode is spelled NdMap and the broadcast type NDMap, and
  // neither spelling may stand in for the other.
  EXPECT_FALSE(broadcast_type_from_name("NdMap"));
  EXPECT_EQ(kind_name(IRKind::PatternLiteral), "PatternLiteral");
  EXPECT_EQ(static_cast<int>(IRKind::Broadcast), 25);
  EXPECT_EQ(IR(ir::Slice{Box(IR()), Box(IR()), Box(IR())}).kind(), IRKind::Slice);
}

TEST(IRTree, Equality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  IR with_nan = make_tuple({});
  // The NaN sits inside a tuple, so the comparison has to descend into the items; a shortcut that
  // compares raw bytes would wrongly call the two equal.
  with_nan.as<ir::Tuple>().items.push_back(IR(ir::Float{nan}));
  EXPECT_FALSE(with_nan == IR(with_nan));  // a NaN equals nothing, its copy included
  // Floats compare by value, so the two zeros are equal even though their debug texts are "0.0"
  // and "-0.0".
  EXPECT_EQ(IR(ir::Float{0.0}), IR(ir::Float{-0.0}));
  // The kind counts before the payload: there is no numeric conversion between 1 and 1.0, and
  // equal text does not make a string an identifier.
  EXPECT_FALSE(IR(ir::Int{1}) == IR(ir::Float{1.0}));
  EXPECT_FALSE(IR(ir::String{"a"}) == IR(ir::Identifier{"a"}));

  // Keyword order does not count for equality, but it shows in the text.
  ir::Op a{IROpCode::Call, {}, {}, false, 0, 0};
  // Copied while the keywords are still empty, so the two ops differ only in insertion order: x, y
  // in one and y, x in the other.
  ir::Op b = a;
  a.kwargs.put("x", IR(ir::Int{1}));
  a.kwargs.put("y", IR(ir::Int{2}));
  b.kwargs.put("y", IR(ir::Int{2}));
  b.kwargs.put("x", IR(ir::Int{1}));
  EXPECT_EQ(IR(a), IR(b));
  EXPECT_NE(IR(a).debug(), IR(b).debug());

  // Positions and tail flags count.
  EXPECT_FALSE(make_call(make_ref("f"), {}, 0, 5) == make_call(make_ref("f"), {}, 0, 6));
  // A reference made without positions gets -1 and -1, which differs from the explicit 0 and 1.
  EXPECT_FALSE(make_ref("f", 0, 1) == make_ref("f"));
  IR tail = make_op(IROpCode::Nop, {});
  tail.as<ir::Op>().tail = true;
  EXPECT_FALSE(tail == make_op(IROpCode::Nop, {}));

  // Name and fields match, so only the absent variant can make these unequal.
  IR no_variant = ir::PatternStruct{"P", std::nullopt, {"a"}};
  IR variant = ir::PatternStruct{"P", std::string("V"), {"a"}};
  EXPECT_FALSE(no_variant == variant);
  EXPECT_EQ(variant, IR(ir::PatternStruct{"P", std::string("V"), {"a"}}));

  // Only the target differs, absent here and a reference in bc2.
  IR bc1 = ir::Broadcast{std::nullopt, Box(make_string("*")), Box(IR(ir::Int{2})),
                         BroadcastType::Binary};
  IR bc2 = ir::Broadcast{Box(make_ref("xs")), Box(make_string("*")), Box(IR(ir::Int{2})),
                         BroadcastType::Binary};
  EXPECT_FALSE(bc1 == bc2);
  EXPECT_EQ(bc2, IR(bc2));
}

TEST(IRTree, KeywordMapReplacesInPlace) {
  KwArgs kw;
  kw.put("a", IR(ir::Int{1}));
  kw.put("b", IR(ir::Int{2}));
  // Putting an existing key overwrites the 1 with 3 and keeps its place, so the size stays 2 and
  // "a" is still first.
  kw.put("a", IR(ir::Int{3}));
  ASSERT_EQ(kw.size(), 2u);
  EXPECT_EQ(kw.begin()->first, "a");
  EXPECT_EQ(*kw.find("a"), IR(ir::Int{3}));
  EXPECT_EQ(kw.find("c"), nullptr);
}

TEST(IRTree, CopiesAreIndependent) {
  IR original = make_call(make_ref("f"), {}, 1, 2);
  IR copy = original;
  // Both the argument vector and the boxed callee are changed, because a Box that shared its node
  // would leak the new name into the original.
  copy.as<ir::Call>().args.push_back(IR(ir::Int{1}));
  (*copy.as<ir::Call>().func).as<ir::Ref>().name = "g";
  EXPECT_TRUE(original.as<ir::Call>().args.empty());
  EXPECT_EQ((*original.as<ir::Call>().func).as<ir::Ref>().name, "f");
}

TEST(IRTree, DebugTextOfEveryKind) {
  ir::Op add{IROpCode::Add, {}, {}, false, 0, 5};
  add.args.push_back(IR(ir::Int{1}));
  add.args.push_back(IR(ir::Int{2}));
  EXPECT_EQ(IR(add).debug(),
            "Op { opcode: Add, args: [Int(1), Int(2)], kwargs: {}, tail: false, start_byte: 0, "
            "end_byte: 5 }");

  ir::Call call{Box(make_ref("f", 0, 1)), {}, {}, 0, 4, true};
  call.kwargs.put("k", IR(ir::Bool{false}));
  EXPECT_EQ(IR(call).debug(),
            "Call { func: Ref(\"f\", 0, 1), args: [], kwargs: {\"k\": Bool(false)}, start_byte: 0, "
            "end_byte: 4, tail: true }");

  struct Case {
    IR node;
    const char* text;
  };
  std::vector<IR> two;
  two.push_back(IR(ir::Int{-3}));
  two.push_back(IR(ir::None{}));
  std::vector<std::pair<IR, IR>> pairs;
  pairs.emplace_back(make_string("k"), IR(ir::Float{0.5}));
  // The control-character row passes an explicit length of 5, since its text starts with a zero
  // byte and would otherwise be empty. Its last two bytes are UTF-8 for the single character
  // U+0085, hence one escape, while printable non-ASCII text stays as it is.
  const Case cases[] = {
      {ir::Int{-7}, "Int(-7)"},
      {ir::Float{1.0}, "Float(1.0)"},
      {ir::String{"a\"b\\c\n\r\t"}, "String(\"a\\\"b\\\\c\\n\\r\\t\")"},
      {ir::String{std::string("\0\x01\x7f\xc2\x85", 5)}, "String(\"\\0\\u{1}\\u{7f}\\u{85}\")"},
      {ir::String{"é€😀'"}, "String(\"é€😀'\")"},
      {ir::Bytes{{0, 104, 255}}, "Bytes([0, 104, 255])"},
      {ir::Bool{true}, "Bool(true)"},
      {ir::None{}, "None"},
      {ir::Decimal{"1.50"}, "Decimal(\"1.50\")"},
      {ir::Imaginary{"3"}, "Imaginary(\"3\")"},
      {ir::Identifier{"math"}, "Identifier(\"math\")"},
      {make_ref("x"), "Ref(\"x\", -1, -1)"},
      {ir::List{two}, "List([Int(-3), None])"},
      {ir::Program{}, "Program([])"},
      {ir::Tuple{two}, "Tuple([Int(-3), None])"},
      {ir::Dict{pairs}, "Dict([(String(\"k\"), Float(0.5))])"},
      {ir::Set{two}, "Set([Int(-3), None])"},
      {ir::PatternLiteral{Box(IR(ir::Int{1}))}, "PatternLiteral(Int(1))"},
      {ir::PatternVar{"v"}, "PatternVar(\"v\")"},
      {ir::PatternWildcard{}, "PatternWildcard"},
      {ir::PatternOr{two}, "PatternOr([Int(-3), None])"},
      {ir::PatternTuple{}, "PatternTuple([])"},
      {ir::PatternStruct{"P", std::nullopt, {"a", "b"}},
       "PatternStruct { name: \"P\", variant: None, fields: [\"a\", \"b\"] }"},
      {ir::PatternStruct{"P", std::string("V"), {}},
       "PatternStruct { name: \"P\", variant: Some(\"V\"), fields: [] }"},
      {ir::PatternEnum{"E", "A"}, "PatternEnum { enum_name: \"E\", variant_name: \"A\" }"},
      {ir::Slice{Box(IR(ir::Int{1})), Box(IR()), Box(IR(ir::Int{-1}))},
       "Slice { start: Int(1), stop: None, step: Int(-1) }"},
      {ir::Broadcast{Box(make_ref("xs")), Box(make_string("*")), Box(IR(ir::Int{2})),
                     BroadcastType::Binary},
       "Broadcast { target: Some(Ref(\"xs\", -1, -1)), operator: String(\"*\"), operand: "
       "Some(Int(2)), broadcast_type: Binary }"},
      {ir::Broadcast{std::nullopt, Box(make_string("-")), std::nullopt, BroadcastType::Unary},
       "Broadcast { target: None, operator: String(\"-\"), operand: None, broadcast_type: Unary }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.node.debug(), c.text);
}

TEST(IRTree, DebugTextOfDoubles) {
  // Rows sit on both sides of the switch to exponent form: 1e-4 prints plainly but 9.9e-5 does
  // not, and 1e15 prints plainly but 1e16 does not. Whole values in plain form keep a ".0", so
  // they cannot be read as integers.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},       {-0.0, "-0.0"},      {1.0, "1.0"},          {0.5, "0.5"},
      {-2.25, "-2.25"},   {0.1, "0.1"},        {1e-4, "0.0001"},      {1.5e-7, "1.5e-7"},
      {9.9e-5, "9.9e-5"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.25e20, "1.25e20"},
      {123456.789, "123456.789"}, {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {5e-324, "5e-324"},  {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
}

TEST(IRTree, OpcodeKindsDifferFromNodeKinds) {
  // Slice is both an opcode and a node kind; an op carrying that opcode is still of kind Op.
  IR slice_op = make_op(IROpCode::Slice, {});
  EXPECT_EQ(slice_op.kind(), IRKind::Op);
  EXPECT_TRUE(slice_op.is_op(IROpCode::Slice));
  EXPECT_FALSE(slice_op == IR(ir::Slice{Box(IR()), Box(IR()), Box(IR())}));
  // Arguments and positions are identical, leaving the opcode as the sole difference.
  EXPECT_FALSE(op2(IROpCode::Add, IR(ir::Int{1}), IR(ir::Int{2})) ==
               op2(IROpCode::Sub, IR(ir::Int{1}), IR(ir::Int{2})));
}

}  // namespace
}  // namespace ombrel
