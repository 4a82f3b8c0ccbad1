// Statements, declarations and patterns parse into the node kinds and fields
// the lowering reads.

#include "tests/native/grammar_support.hpp"

namespace ombrel::test {
namespace {

#define INT "(literal (number (integer)))"
#define BLOCK_INT "(block (statement " INT "))"
// A plain name is wrapped in lvalue and unpack_target even when nothing is unpacked. Attribute and
// index targets hold a setattr instead, and for loops use unpack_target without the lvalue, so
// this macro does not fit there.
#define NAME_TARGET "(lvalue (unpack_target (identifier)))"

class Statement : public testing::TestWithParam<ParseCase> {};

TEST_P(Statement, ParsesTo) {
  // Expected strings start at the statement's own node, such as (return_stmt ...), with no
  // source_file or statement around it. Statements inside a block keep their wrapper, which is why
  // BLOCK_INT contains one.
  EXPECT_EQ(statement_sexp(GetParam().source), GetParam().expected);
}

// Chains are flat: a = b = c = 1 gives three lvalue siblings and then the value, so the value is
// the last child. A setattr holds its base first and then one node for each step, so a[0][1] is an
// identifier and two index nodes. Bare commas make an unpack_sequence, parentheses an unpack_tuple
// with its own unpack_items. Decorators come before the target in source order. The raise operand
// has a value label, while the return operand has none and must be found by position.
INSTANTIATE_TEST_SUITE_P(Simple, Statement, testing::Values(
    ParseCase{"Return", "return x", "(return_stmt (identifier))"},
    ParseCase{"BareRaise", "raise", "(raise_stmt)"},
    ParseCase{"Raise", "raise E(1)", "(raise_stmt value: (call (identifier) (arguments (args " INT "))))"},
    ParseCase{"Break", "break", "(break_stmt)"},
    ParseCase{"Continue", "continue", "(continue_stmt)"},
    ParseCase{"Pragma", "pragma(\"a\", True, 3, ns.name)",
              "(pragma_stmt (pragma_arg (string)) (pragma_arg (true)) (pragma_arg (integer)) (pragma_arg (pragma_qualified namespace: (identifier) attr: (identifier))))"},
    ParseCase{"ChainedAssignment", "a = b = c = 1",
              "(assignment " NAME_TARGET " " NAME_TARGET " " NAME_TARGET " " INT ")"},
    ParseCase{"AssignIfExpr", "y = if c { 1 } else { 2 }",
              "(assignment " NAME_TARGET " (if_expr condition: (identifier) consequence: " BLOCK_INT " (else_clause body: " BLOCK_INT ")))"},
    ParseCase{"AssignAttribute", "a.b = 1",
              "(assignment (lvalue (setattr (identifier) (getattr attribute: (identifier)))) " INT ")"},
    ParseCase{"AssignAttributeOfGroup", "(a).b = 1",
              "(assignment (lvalue (setattr (group (identifier)) (getattr attribute: (identifier)))) " INT ")"},
    ParseCase{"AssignIndexChain", "a[0][1] = 2",
              "(assignment (lvalue (setattr (identifier) (index " INT ") (index " INT "))) " INT ")"},
    ParseCase{"UnpackTuple", "(x, y) = p",
              "(assignment (lvalue (unpack_target (unpack_tuple (unpack_items (identifier) (identifier))))) (identifier))"},
    ParseCase{"UnpackSequence", "a, *b, (c, d) = xs",
              "(assignment (lvalue (unpack_target (unpack_sequence (identifier) (variadic_param name: (identifier)) (unpack_tuple (unpack_items (identifier) (identifier)))))) (identifier))"},
    ParseCase{"UnderscoreIsName", "_ = 1", "(assignment " NAME_TARGET " " INT ")"},
    ParseCase{"Decorators", "@d\n@e\nf = (x) => { x }",
              "(assignment (decorator (identifier)) (decorator (identifier)) " NAME_TARGET " (lambda_expr (lambda_params (lambda_param name: (identifier))) (block (statement (identifier)))))"}),
    case_name);

// The extends and implements nodes keep their source order, so code reading them must go by node
// kind, not position. Absent parts leave no node: a method without a body has no block, m() has no
// lambda_params, Nothing has no union_field, and a trailing comma does not show. An operator
// method carries op_symbol where a named one carries method_name, and "not in" is a single
// operator_symbol. Outside a member list op is an ordinary name. Type arguments nest, so map[K,
// list[T]] holds a type_expr inside a type_args inside another.
INSTANTIATE_TEST_SUITE_P(Declarations, Statement, testing::Values(
    ParseCase{"ExtendsThenImplements", "struct P extends(A) implements(T, U) { a }",
              "(struct_stmt name: (identifier) (struct_extends (identifier)) (struct_implements (identifier) (identifier)) (struct_field name: (identifier)))"},
    ParseCase{"ImplementsThenExtends", "struct P implements(T) extends(A) { a }",
              "(struct_stmt name: (identifier) (struct_implements (identifier)) (struct_extends (identifier)) (struct_field name: (identifier)))"},
    ParseCase{"StructMembers", "struct P { a\n b = 1; c;\n op + (o) => { 1 }\n op not in (o)\n g(self) }",
              "(struct_stmt name: (identifier) (struct_field name: (identifier)) (struct_field name: (identifier) default: " INT ") (struct_field name: (identifier)) (struct_method op_symbol: (operator_symbol) (lambda_params (lambda_param name: (identifier))) " BLOCK_INT ") (struct_method op_symbol: (operator_symbol) (lambda_params (lambda_param name: (identifier)))) (struct_method method_name: (identifier) (lambda_params (lambda_param name: (identifier)))))"},
    ParseCase{"DecoratedMethod", "struct P {\n  @staticmethod\n  m() => { 1 }\n}",
              "(struct_stmt name: (identifier) (struct_method (decorator (identifier)) method_name: (identifier) " BLOCK_INT "))"},
    ParseCase{"OpIsNameOutsideMembers", "op(1)", "(call (identifier) (arguments (args " INT ")))"},
    ParseCase{"Trait", "trait T extends(U) { n; m(self) }",
              "(trait_stmt name: (identifier) (trait_extends (identifier)) (struct_field name: (identifier)) (struct_method method_name: (identifier) (lambda_params (lambda_param name: (identifier)))))"},
    ParseCase{"Enum", "enum E { A; B\n C }",
              "(enum_stmt name: (identifier) (enum_variant name: (identifier)) (enum_variant name: (identifier)) (enum_variant name: (identifier)))"},
    ParseCase{"Union", "union U[T] { Some(value: T); Nothing; Pair(a: map[K, list[T]], b,) }",
              "(union_stmt name: (identifier) type_params: (type_params (identifier)) (union_variant name: (identifier) (union_field name: (identifier) type: (type_expr (identifier)))) (union_variant name: (identifier)) (union_variant name: (identifier) (union_field name: (identifier) type: (type_expr (identifier) (type_args (type_expr (identifier)) (type_expr (identifier) (type_args (type_expr (identifier))))))) (union_field name: (identifier))))"}),
    case_name);

// A line end before an opening brace is whitespace in these forms. The elif and else clauses are
// siblings directly under the if_expr, not nested in one another. In the sum of two ifs, the else
// on the next line belongs to the right operand, so the left one has no else_clause. An except
// clause has a binding label when a name and colon come first, and E | F puts both types in one
// except_types, which is there for a single type too. The comma after the last with binding adds
// no node.
INSTANTIATE_TEST_SUITE_P(ControlFlow, Statement, testing::Values(
    ParseCase{"IfElifElseBracesOnNextLines", "if x\n{ 1 }\nelif y\n{ 2 }\nelse\n{ 3 }",
              "(if_expr condition: (identifier) consequence: " BLOCK_INT " (elif_clause condition: (identifier) consequence: " BLOCK_INT ") (else_clause body: " BLOCK_INT "))"},
    ParseCase{"ElseAttachesToNearestIf", "if a { 1 } + if b { 2 }\nelse { 3 }",
              "(additive (if_expr condition: (identifier) consequence: " BLOCK_INT ") (add_sub_op) (if_expr condition: (identifier) consequence: " BLOCK_INT " (else_clause body: " BLOCK_INT ")))"},
    ParseCase{"ForTupleBraceOnNextLine", "for (a, b) in xs\n{ a }",
              "(for_stmt (unpack_target (unpack_tuple (unpack_items (identifier) (identifier)))) (identifier) (block (statement (identifier))))"},
    ParseCase{"ForSequence", "for a, b in xs { a }",
              "(for_stmt (unpack_target (unpack_sequence (identifier) (identifier))) (identifier) (block (statement (identifier))))"},
    ParseCase{"While", "while x\n{ x }", "(while_stmt (identifier) (block (statement (identifier))))"},
    ParseCase{"TryExceptFinally", "try { f() } except { e: E | F => { 1 } _ => { 2 } } finally { 3 }",
              "(try_stmt body: (block (statement (call (identifier) (arguments)))) (except_block (except_clause binding: (identifier) (except_pattern (except_types (identifier) (identifier))) handler: " BLOCK_INT ") (except_clause (except_pattern (pattern_wildcard)) handler: " BLOCK_INT ")) (finally_clause body: " BLOCK_INT "))"},
    ParseCase{"TryOnSeparateLines", "try\n{ 1 }\nexcept\n{ E =>\n { 2 } }\nfinally\n{ 3 }",
              "(try_stmt body: " BLOCK_INT " (except_block (except_clause (except_pattern (except_types (identifier))) handler: " BLOCK_INT ")) (finally_clause body: " BLOCK_INT "))"},
    ParseCase{"WithTrailingComma", "with a = f(), b = g(),\n{ a }",
              "(with_stmt (with_binding name: (identifier) value: (call (identifier) (arguments))) (with_binding name: (identifier) value: (call (identifier) (arguments))) body: (block (statement (identifier))))"}),
    case_name);

// A case pattern is wrapped in pattern_or even without a |, while patterns inside a tuple are not.
// In EveryKind a bare name is a pattern_var, E.A a pattern_enum, and a name followed by braces a
// pattern_struct, whose variant_name appears for S.V but not for S. The fields label repeats for
// each listed field, so S.V { a, b, } has two. The last case shows alternatives as siblings: the
// tuple and then the string. A guard is a labelled child between the pattern and the block, not an
// if_expr.
INSTANTIATE_TEST_SUITE_P(Patterns, Statement, testing::Values(
    ParseCase{"Wildcard", "match x\n{ _ => { 1 } }",
              "(match_expr value: (identifier) (match_case (pattern (pattern_or (pattern_wildcard))) " BLOCK_INT "))"},
    ParseCase{"EveryKind", "match x { a => { 1 } E.A => { 2 } S.V { a, b, } => { 3 } S { a } => { 4 } (1, *r, (a, b)) | \"s\" => { 5 } }",
              "(match_expr value: (identifier)"
              " (match_case (pattern (pattern_or (pattern_var (identifier)))) " BLOCK_INT ")"
              " (match_case (pattern (pattern_or (pattern_enum enum_name: (identifier) variant_name: (identifier)))) " BLOCK_INT ")"
              " (match_case (pattern (pattern_or (pattern_struct struct_name: (identifier) variant_name: (identifier) fields: (identifier) fields: (identifier)))) " BLOCK_INT ")"
              " (match_case (pattern (pattern_or (pattern_struct struct_name: (identifier) fields: (identifier)))) " BLOCK_INT ")"
              " (match_case (pattern (pattern_or (pattern_tuple (pattern_items (pattern_literal " INT ") (pattern_star (identifier)) (pattern_tuple (pattern_items (pattern_var (identifier)) (pattern_var (identifier)))))) (pattern_literal (literal (string))))) " BLOCK_INT "))"},
    ParseCase{"Guard", "match x { a if a > 1 => { 1 } }",
              "(match_expr value: (identifier) (match_case (pattern (pattern_or (pattern_var (identifier)))) guard: (comparison (identifier) (comp_op) " INT ") " BLOCK_INT "))"}),
    case_name);

#undef NAME_TARGET
#undef BLOCK_INT
#undef INT

TEST(StatementErrors, AreSyntaxErrors) {
  // The sources without a note break rules too: a struct takes one extends clause, a trait takes
  // no implements clause, and except must come before finally. Several are one slip away from a
  // form accepted above, such as enum variants split by a comma instead of a semicolon.
  for (std::string_view source : {
           ";x",                                  // a program cannot begin with ";"
           "x y",                                 // two statements need a separator
           "struct P { f() => { 1 } a }",         // fields come before methods
           "struct P extends(A) extends(B) { }",
           "trait T implements(U) { }",
           "enum E { A, B }",                     // variants take no commas
           "with a { a }",                        // a binding needs "=" and a value
           "match x { *r => { 1 } }",             // star only inside a tuple pattern
           "match x { () => { 1 } }",             // a tuple pattern holds an item
           "match x { S { a: 1 } => { 1 } }",     // struct patterns take field names only
           "try { 1 } finally { 2 } except { _ => { 3 } }",
       }) {
    // EXPECT lets the loop go on after a failure, and the streamed source names the text that
    // parsed without an error.
    EXPECT_TRUE(has_error(source)) << source;
  }
}

}  // namespace
}  // namespace ombrel::test
