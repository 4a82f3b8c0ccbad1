// Expressions parse into the node kinds, groupings and conflict outcomes the
// lowering dispatches on.

#include "tests/native/grammar_support.hpp"

namespace ombrel::test {
namespace {

// Stands for the subtree of one integer literal. It has to be a macro that expands to a string
// literal, because the expected trees are built by joining adjacent literals at compile time,
// which a constant variable could not do. It carries no spaces of its own, so the pieces around it
// supply them: "(index " INT ")" becomes (index (literal (number (integer)))). The digits do not
// appear in the tree, so 1 and 2 look the same. A negative number is a unary node around this
// text, as the ReverseSlice case shows.
#define INT "(literal (number (integer)))"

// An empty fixture that ties the parameter type to the tests. The four groups below, Operators,
// Chains, Broadcasts and Atoms, all instantiate it, so every row in them runs through the one test
// body that follows. It holds no state, and GoogleTest builds a new object for each row, so rows
// cannot affect one another and may be added or reordered freely. The last argument of each group,
// case_name, supplies the test's name suffix; GoogleTest needs those suffixes to be unique within
// a group and made of letters, digits or underscores.
class Expression : public testing::TestWithParam<ParseCase> {};

// Nesting in the expected text is what shows the grouping. For -x ** 2 the unary node encloses the
// exponent node, so the power is taken first; for (-x) ** 2 the exponent encloses a group that
// holds the unary. Some operators have a node of their own, such as add_sub_op, but it does not
// say which sign was written, so + and - give the same text. Others, such as exponent and bit_or,
// show no operator node at all. These rows therefore settle the shape of the tree and not the
// operator's spelling.
TEST_P(Expression, ParsesTo) {
  // The whole text is compared, including spaces and field labels such as condition: and key:, so
  // renaming a node or labelling a child in the grammar means updating the rows that contain it.
  // Different sources may share one text: xs[:] and xs[::] both give an empty slice_range. The
  // start and step of xs[1::2] give the same two children as the start and stop of xs.[1:2], so
  // this text alone does not tell which bound a child is. A mismatch fails its own row and the
  // other rows still run.
  EXPECT_EQ(statement_sexp(GetParam().source), GetParam().expected);
}

// Precedence levels and associativity.
INSTANTIATE_TEST_SUITE_P(Operators, Expression, testing::Values(
    ParseCase{"NegationAppliesToPower", "-x ** 2",
              "(unary (unary_op) (exponent (identifier) " INT "))"},
    ParseCase{"ParenthesisedNegationIsRaised", "(-x) ** 2",
              "(exponent (group (unary (unary_op) (identifier))) " INT ")"},
    ParseCase{"PowerIsRightAssociative", "x ** y ** z",
              "(exponent (identifier) (exponent (identifier) (identifier)))"},
    ParseCase{"PowerTakesPrefixedRightOperand", "x ** -y",
              "(exponent (identifier) (unary (unary_op) (identifier)))"},
    ParseCase{"SubtractionIsLeftAssociative", "x - y - z",
              "(additive (additive (identifier) (add_sub_op) (identifier)) (add_sub_op) (identifier))"},
    ParseCase{"DivisionIsLeftAssociative", "x / y // z",
              "(multiplicative (multiplicative (identifier) (mul_div_op) (identifier)) (mul_div_op) (identifier))"},
    ParseCase{"ProductBindsTighterThanSum", "x + y * z % w",
              "(additive (identifier) (add_sub_op) (multiplicative (multiplicative (identifier) (mul_div_op) (identifier)) (mul_div_op) (identifier)))"},
    ParseCase{"ShiftBindsLooserThanSum", "x << 1 + 2",
              "(shift (identifier) (shift_op) (additive " INT " (add_sub_op) " INT "))"},
    ParseCase{"ComparisonChainIsOneNode", "x < y <= z",
              "(comparison (identifier) (comp_op) (identifier) (comp_op) (identifier))"},
    ParseCase{"NotInIsOneOperator", "x not in y", "(comparison (identifier) (comp_op) (identifier))"},
    ParseCase{"IsNotIsOneOperator", "x is not y != z",
              "(comparison (identifier) (comp_op) (identifier) (comp_op) (identifier))"},
    ParseCase{"BitwiseBindsTighterThanComparison", "x & y == z",
              "(comparison (bit_and (identifier) (identifier)) (comp_op) (identifier))"},
    ParseCase{"BitwiseLevels", "x | y ^ z & w",
              "(bit_or (identifier) (bit_xor (identifier) (bit_and (identifier) (identifier))))"},
    ParseCase{"NotNegatesSum", "not x + y",
              "(bool_not (additive (identifier) (add_sub_op) (identifier)))"},
    ParseCase{"NotNegatesComparison", "not x == y",
              "(bool_not (comparison (identifier) (comp_op) (identifier)))"},
    ParseCase{"NotNests", "not not x", "(bool_not (bool_not (identifier)))"},
    ParseCase{"AndBindsTighterThanOr", "a or b and not c",
              "(bool_or (identifier) (bool_and (identifier) (bool_not (identifier))))"},
    ParseCase{"NullCoalesceIsLoosest", "x ?? y or z ?? w",
              "(null_coalesce (null_coalesce (identifier) (bool_or (identifier) (identifier))) (identifier))"},
    ParseCase{"PrefixOperators", "~-+x",
              "(unary (unary_op) (unary (unary_op) (unary (unary_op) (identifier))))"},
    ParseCase{"IfExprAsOperand", "1 + if a { 1 } else { 2 } + 3",
              "(additive (additive " INT " (add_sub_op) (if_expr condition: (identifier) consequence: (block (statement " INT ")) (else_clause body: (block (statement " INT "))))) (add_sub_op) " INT ")"}),
    case_name);

// Calls, member chains, indexing and slicing.
INSTANTIATE_TEST_SUITE_P(Chains, Expression, testing::Values(
    ParseCase{"Call", "f(x)", "(call (identifier) (arguments (args (identifier))))"},
    ParseCase{"CallIsBaseOfChain", "f(x).y",
              "(chained (call (identifier) (arguments (args (identifier)))) (getattr attribute: (identifier)))"},
    ParseCase{"CallOfCallResult", "f(x)(y)",
              "(chained (call (identifier) (arguments (args (identifier)))) (call_member (arguments (args (identifier)))))"},
    ParseCase{"MembersAreSiblings", "a.b[1].c(2)(3).d",
              "(chained (identifier) (getattr attribute: (identifier)) (index " INT ") (callattr method: (identifier) (arguments (args " INT "))) (call_member (arguments (args " INT "))) (getattr attribute: (identifier)))"},
    ParseCase{"LiteralIsChainBase", "\"s\".upper()",
              "(chained (literal (string)) (callattr method: (identifier) (arguments)))"},
    ParseCase{"LiteralWithArgumentsIsNotCall", "1(2)",
              "(chained " INT " (call_member (arguments (args " INT "))))"},
    ParseCase{"GroupCall", "(f)(x)", "(call (group (identifier)) (arguments (args (identifier))))"},
    ParseCase{"CollectionWordsAreAttributes", "x.set.list(1).dict",
              "(chained (identifier) (getattr attribute: (identifier)) (callattr method: (identifier) (arguments (args " INT "))) (getattr attribute: (identifier)))"},
    ParseCase{"AbsOutsideBroadcastIsName", "abs(x)", "(call (identifier) (arguments (args (identifier))))"},
    ParseCase{"ArgsThenKwargsTrailingComma", "f(a, b = 1,)",
              "(call (identifier) (arguments (args_kwargs (identifier) (kwarg key: (identifier) value: " INT "))))"},
    ParseCase{"KwargsOnly", "f(a = 1)",
              "(call (identifier) (arguments (kwargs (kwarg key: (identifier) value: " INT "))))"},
    ParseCase{"TrailingComma", "f(1, 2,)", "(call (identifier) (arguments (args " INT " " INT ")))"},
    ParseCase{"FullSlice", "xs[:]", "(chained (identifier) (index (slice_range)))"},
    ParseCase{"EmptyStepSlice", "xs[::]", "(chained (identifier) (index (slice_range)))"},
    ParseCase{"StartAndStep", "xs[1::2]", "(chained (identifier) (index (slice_range " INT " " INT ")))"},
    ParseCase{"ReverseSlice", "xs[::-1]",
              "(chained (identifier) (index (slice_range (unary (unary_op) " INT "))))"},
    ParseCase{"DotBracketSliceWins", "xs.[1:2]",
              "(chained (identifier) (fullslice (slice_range " INT " " INT ")))"}),
    case_name);

// Broadcasts and ND forms, with the outcomes of their conflicts.
INSTANTIATE_TEST_SUITE_P(Broadcasts, Expression, testing::Values(
    // The runtime merges the prefix-minus and binary readings before it
    // compares symbols, so the binary reading is the one kept.
    ParseCase{"MinusOperand", "xs.[- 1]",
              "(chained (identifier) (broadcast (broadcast_op (broadcast_binary (bcast_op) " INT "))))"},
    ParseCase{"MinusSum", "xs.[- x + y]",
              "(chained (identifier) (broadcast (broadcast_op (broadcast_binary (bcast_op) (additive (identifier) (add_sub_op) (identifier))))))"},
    ParseCase{"MinusNot", "xs.[- not x]",
              "(chained (identifier) (broadcast (broadcast_op (broadcast_binary (bcast_op) (bool_not (identifier))))))"},
    ParseCase{"IfMinusOperand", "xs.[if - x]",
              "(chained (identifier) (broadcast (broadcast_op (broadcast_if (broadcast_binary (bcast_op) (identifier))))))"},
    ParseCase{"TildeHasNoBinaryReading", "xs.[~ x]",
              "(chained (identifier) (broadcast (broadcast_op (unary (unary_op) (identifier)))))"},
    ParseCase{"MinusAlone", "xs.[-]",
              "(chained (identifier) (broadcast (broadcast_op (broadcast_unary (bcast_unary_op)))))"},
    ParseCase{"TildeAlone", "xs.[~]",
              "(chained (identifier) (broadcast (broadcast_op (broadcast_unary (bcast_unary_op)))))"},
    ParseCase{"AbsAlone", "xs.[abs]",
              "(chained (identifier) (broadcast (broadcast_op (broadcast_unary (bcast_unary_op)))))"},
    ParseCase{"Times", "xs.[* 2]",
              "(chained (identifier) (broadcast (broadcast_op (broadcast_binary (bcast_op) " INT "))))"},
    ParseCase{"AndOperator", "xs.[and y]",
              "(chained (identifier) (broadcast (broadcast_op (broadcast_binary (bcast_op) (identifier)))))"},
    ParseCase{"Expression", "xs.[x + 1]",
              "(chained (identifier) (broadcast (broadcast_op (additive (identifier) (add_sub_op) " INT "))))"},
    ParseCase{"IfBinary", "xs.[if > 0]",
              "(chained (identifier) (broadcast (broadcast_op (broadcast_if (broadcast_binary (bcast_op) " INT ")))))"},
    ParseCase{"IfUnary", "xs.[if not]",
              "(chained (identifier) (broadcast (broadcast_op (broadcast_if (broadcast_unary (bcast_unary_op))))))"},
    ParseCase{"IfExpression", "xs.[if x]",
              "(chained (identifier) (broadcast (broadcast_op (broadcast_if (identifier)))))"},
    ParseCase{"Nested", "xs.[.[+ 1]]",
              "(chained (identifier) (broadcast (broadcast_op (broadcast (broadcast_op (broadcast_binary (bcast_op) " INT "))))))"},
    ParseCase{"MapOverPrimaryIsNdMap", "xs.[~> f]",
              "(chained (identifier) (broadcast (broadcast_op (nd_map (identifier)))))"},
    ParseCase{"MapOverLiteral", "xs.[~> 1]",
              "(chained (identifier) (broadcast (broadcast_op (broadcast_nd_map " INT "))))"},
    ParseCase{"RecursionOverName", "xs.[~~ f]",
              "(chained (identifier) (broadcast (broadcast_op (broadcast_nd_recursion (identifier)))))"},
    // As with "-" above, the runtime keeps the broadcast reading over the
    // nd_recursion call with one argument.
    ParseCase{"RecursionOverParenthesised", "xs.[~~ (x)]",
              "(chained (identifier) (broadcast (broadcast_op (broadcast_nd_recursion (group (identifier))))))"},
    ParseCase{"RecursionCallWithTwoArguments", "xs.[~~ (x, y)]",
              "(chained (identifier) (broadcast (broadcast_op (nd_recursion (arguments (args (identifier) (identifier)))))))"},
    ParseCase{"RecursionOverLambda", "xs.[~~ (n) => { n }]",
              "(chained (identifier) (broadcast (broadcast_op (broadcast_nd_recursion (lambda_expr (lambda_params (lambda_param name: (identifier))) (block (statement (identifier))))))))"},
    ParseCase{"NdMapOverGroup", "~> (x)", "(nd_map (group (identifier)))"},
    ParseCase{"NdMapWithArguments", "~> (x, y)", "(nd_map (arguments (args (identifier) (identifier))))"},
    ParseCase{"NdMapOverName", "~> f", "(nd_map (identifier))"},
    ParseCase{"NdRecursionCall", "~~ (x)", "(nd_recursion (arguments (args (identifier))))"},
    ParseCase{"NdRecursionDefinition", "~~ (n) => { n }",
              "(nd_recursion (lambda_expr (lambda_params (lambda_param name: (identifier))) (block (statement (identifier)))))"},
    ParseCase{"EmptyTopos", "~[]", "(literal (nd_empty_topos))"}),
    case_name);

// Lambdas, collections and literals.
INSTANTIATE_TEST_SUITE_P(Atoms, Expression, testing::Values(
    ParseCase{"Lambda", "(x, y = 1, *rest) => { x }",
              "(lambda_expr (lambda_params (lambda_param name: (identifier)) (lambda_param name: (identifier) default: " INT ") (variadic_param name: (identifier))) (block (statement (identifier))))"},
    ParseCase{"LambdaVariadicOnly", "(*a) => { a }",
              "(lambda_expr (lambda_params (variadic_param name: (identifier))) (block (statement (identifier))))"},
    ParseCase{"LambdaNoParams", "() => {}", "(lambda_expr (block))"},
    ParseCase{"Group", "(x)", "(group (identifier))"},
    ParseCase{"EmptyBraces", "{}", "(block)"},
    ParseCase{"BraceDictSpread", "{**d}", "(bracket_dict (bracket_dict_items (dict_spread value: (identifier))))"},
    ParseCase{"BraceDict", "{a: 1,\n b: 2,\n}",
              "(bracket_dict (bracket_dict_items (colon_pair key: (identifier) value: " INT ") (colon_pair key: (identifier) value: " INT ")))"},
    ParseCase{"BracketList", "[1, *xs]",
              "(bracket_list (collection_items (collection_item " INT ") (collection_item (collection_spread value: (identifier)))))"},
    ParseCase{"EmptyBracketList", "[]", "(bracket_list)"},
    ParseCase{"EmptyList", "list()", "(list_literal)"},
    ParseCase{"TupleOfOne", "tuple(1)", "(tuple_literal (collection_items (collection_item " INT ")))"},
    ParseCase{"SetWithSpread", "set(*xs, 2)",
              "(set_literal (collection_items (collection_item (collection_spread value: (identifier))) (collection_item " INT ")))"},
    ParseCase{"EmptyDict", "dict()", "(dict_literal)"},
    ParseCase{"DictFromIterable", "dict(x)", "(dict_literal (dict_from_iterable (identifier)))"},
    ParseCase{"DictKwarg", "dict(k = x)",
              "(dict_literal (dict_items (dict_kwarg key: (identifier) value: (identifier))))"},
    ParseCase{"DictIterableThenItems", "dict(x, k = 1)",
              "(dict_literal (dict_from_iterable (identifier)) (dict_items (dict_kwarg key: (identifier) value: " INT ")))"},
    ParseCase{"DictPairAndSpread", "dict((1, 2), **d)",
              "(dict_literal (dict_items (dict_pair key: " INT " value: " INT ") (dict_spread value: (identifier))))"},
    ParseCase{"Match", "match x { _ => { 1 } }",
              "(match_expr value: (identifier) (match_case (pattern (pattern_or (pattern_wildcard))) (block (statement " INT "))))"}),
    case_name);

#undef INT

// The counterpart of the groups above: sources that lie close to accepted ones but must be
// refused. f(a, b = 1,) parses while f(a = 1, b) does not, and (x, y = 1, *rest) => { x } parses
// while a parameter after the variadic one does not. A brace dict may spread over several lines if
// its first key follows the brace directly, as in the BraceDict row. When the grammar is loosened,
// these pairs show whether a rule has become wider than intended.
TEST(ExpressionErrors, AreSyntaxErrors) {
  // Each string is parsed by itself, so an entry must be a whole source and cannot lean on the one
  // before. Context decides several of them. The words set and list are fine as attributes in
  // x.set.list(1).dict, and list() builds a list, but neither word can stand alone as a name. In
  // the same way (x, y) is refused as a value, yet it is accepted after ~> because it is read
  // there as an argument list. The prefix not is refused to the right of +, although not x + y
  // parses with the sum inside it.
  for (std::string_view source : {
           "x + not y",           // "not" is not an arithmetic operand
           "(x, y)",              // no bare tuples
           "(*a, b) => { a }",    // variadic parameter must be last
           "f(a = 1, b)",         // positional after keyword argument
           "f(x).y = 1",          // cannot assign to a member of a call result
           "f(x)[0] = 1",
           "{\n  a: 1 }",         // first key must share the line of "{"
           "set = 1",             // collection words are keywords at expression start
           "x = list",
           "(a.b, c) = p",        // unpacking takes names only
       }) {
    // Checks that an error is present, not where it is or how it is worded; exact messages are
    // compared in the friendly syntax error tests. A new entry should therefore differ from valid
    // source in one point only, so that the error can come from nothing but the rule named beside
    // it. EXPECT is used instead of ASSERT so that one source that parses unexpectedly does not
    // hide the results of the rest, and the source is printed because the loop gives the entries
    // no names.
    EXPECT_TRUE(has_error(source)) << source;
  }
}

}  // namespace
}  // namespace ombrel::test
