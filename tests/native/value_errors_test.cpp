// Exception kinds, error display texts and the other diagnostic texts.
#include <gtest/gtest.h>

#include "vm/src/freeze/frozen_value.hpp"
#include "vm/src/value/diagnostic_text.hpp"
#include "vm/src/value/error_text.hpp"
#include "vm/src/value/exception_kind.hpp"
#include "vm/src/value/pure_vm_error.hpp"

namespace ombrel {
namespace {

using Names = std::vector<std::string>;

// Ids run from 0 to 11 in table order, so a kind slipped into the middle would shift the ids after
// it and fail here. An mro begins with the kind itself and ends with Exception. IndexError and
// KeyError pass through LookupError on the way, and ZeroDivisionError passes through
// ArithmeticError.
TEST(ExceptionKinds, NamesAndMro) {
  struct Case {
    const char* name;
    int id;
    Names mro;
  };
  const Case cases[] = {
      {"Exception", 0, {"Exception"}},
      {"TypeError", 1, {"TypeError", "Exception"}},
      {"ValueError", 2, {"ValueError", "Exception"}},
      {"NameError", 3, {"NameError", "Exception"}},
      {"IndexError", 4, {"IndexError", "LookupError", "Exception"}},
      {"KeyError", 5, {"KeyError", "LookupError", "Exception"}},
      {"AttributeError", 6, {"AttributeError", "Exception"}},
      {"ZeroDivisionError", 7, {"ZeroDivisionError", "ArithmeticError", "Exception"}},
      {"RuntimeError", 8, {"RuntimeError", "Exception"}},
      {"MemoryError", 9, {"MemoryError", "Exception"}},
      {"ArithmeticError", 10, {"ArithmeticError", "Exception"}},
      {"LookupError", 11, {"LookupError", "Exception"}},
  };
  for (const auto& c : cases) {
    auto kind = ExceptionKind::from_name(c.name);
    // Stops the test on a failed lookup, because the lines below dereference the result.
    ASSERT_TRUE(kind) << c.name;
    EXPECT_EQ(kind->id(), c.id);
    EXPECT_EQ(kind->name(), c.name);
    EXPECT_EQ(exception_mro(*kind), c.mro);
    // Building the info from a kind must give the same result as spelling out name, message and
    // chain by hand.
    EXPECT_EQ(ExceptionInfo::builtin(*kind, "m"), (ExceptionInfo{c.name, "m", c.mro}));
  }
  // The lookup is exact: another case, a trailing blank and the empty string find nothing.
  // BaseException is no kind here either, since the chains end at Exception.
  for (const char* unknown : {"keyerror", "KeyError ", "BaseException", ""})
    EXPECT_FALSE(ExceptionKind::from_name(unknown)) << unknown;
}

// A name that is not builtin becomes a direct child of Exception, so its mro has two entries. A
// builtin name gets its full chain, which is why IndexError yields three.
TEST(ExceptionKinds, InfoFromTypeName) {
  EXPECT_EQ(ExceptionInfo::from_type_name("MyError", "boom").mro, (Names{"MyError", "Exception"}));
  EXPECT_EQ(ExceptionInfo::from_type_name("IndexError", "").mro, (Names{"IndexError", "LookupError", "Exception"}));
  // The expected text is a raw string, so the backslash sequences in it are two characters each.
  // The quote and the newline must come out escaped, in the mro list as well as in the name and
  // message.
  EXPECT_EQ(ExceptionInfo::from_type_name("My\"Err", "a\nb").debug(),
            R"(ExceptionInfo { type_name: "My\"Err", message: "a\nb", mro: ["My\"Err", "Exception"] })");
}

// The "Kind: text" form does not hold throughout. NameError takes a bare variable name and builds
// the sentence around it, RuntimeError shows its text without a prefix, and Interrupted reads as
// KeyboardInterrupt. A user exception takes its prefix from the type name in its info.
TEST(PureVmErrors, DisplayTexts) {
  using K = PureVmError::Kind;
  struct Case {
    PureVmError error;
    const char* text;
  };
  const Case cases[] = {
      {PureVmError::simple(K::StackUnderflow), "WeirdError: VM stack underflow"},
      {PureVmError::simple(K::FrameOverflow), "WeirdError: VM frame stack overflow"},
      {PureVmError::with_text(K::NameError, "x"), "name 'x' is not defined"},
      {PureVmError::with_text(K::AttributeError, "no a"), "AttributeError: no a"},
      {PureVmError::with_text(K::TypeError, "bad"), "TypeError: bad"},
      {PureVmError::with_text(K::RuntimeError, "plugin failed"), "plugin failed"},
      {PureVmError::with_text(K::ValueError, "v"), "ValueError: v"},
      {PureVmError::with_text(K::IndexError, "i"), "IndexError: i"},
      {PureVmError::with_text(K::KeyError, "k"), "KeyError: k"},
      {PureVmError::user(ExceptionInfo::from_type_name("MyError", "boom")), "MyError: boom"},
      {PureVmError::simple(K::Interrupted), "KeyboardInterrupt"},
      {PureVmError::exit(2), "exit(2)"},
      {PureVmError::simple(K::Return), "return signal"},
      {PureVmError::simple(K::Break), "break signal"},
      {PureVmError::simple(K::Continue), "continue signal"},
      {PureVmError::simple(K::HofBuiltinSignal), "HOF builtin signal"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

// The message has to start with the words before the opening quote, so a "NameError: " prefix is
// already a mismatch. The name ends at the first closing phrase: the row with two of them yields
// x, not the longer text up to the second. An empty name is still a match and differs from
// nullopt.
TEST(ErrorTexts, ExtractName) {
  struct Case {
    const char* message;
    std::optional<std::string_view> name;
  };
  const Case cases[] = {
      {"name 'foo' is not defined", "foo"},
      {"NameError: name 'foo' is not defined", std::nullopt},
      {"name '' is not defined", ""},
      {"name 'a b' is not defined", "a b"},
      {"name 'x' is not defined, and more ' is not defined", "x"},
      {"name 'x' is undefined", std::nullopt},
      {"name '", std::nullopt},
      {"name", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_name_from_error(c.message), c.name) << c.message;
}

TEST(ErrorTexts, BoolWords) {
  for (const char* t : {"1", "on", "yes", "true"}) EXPECT_EQ(parse_bool_word(t), true) << t;
  // The result is an optional, and an empty one does not equal false, so an unrecognised word
  // could not pass as a negative answer.
  for (const char* f : {"0", "off", "no", "false"}) EXPECT_EQ(parse_bool_word(f), false) << f;
  // Words are matched as they stand, without folding case, trimming blanks or accepting
  // abbreviations.
  for (const char* bad : {"TRUE", "y", "", " yes", "2", "False"}) EXPECT_EQ(parse_bool_word(bad), std::nullopt) << bad;
}

TEST(DiagnosticTexts, FrozenValues) {
  // One pair, "k" to [1, 2.5], so that the text has to recurse through a dict, a key, a list and
  // two kinds of number.
  FrozenValue dict{FrozenDict{{{FrozenValue{std::string("k")}, FrozenValue{FrozenList{{FrozenValue{int64_t{1}},
                                                                                      FrozenValue{2.5}}}}}}}};
  struct Case {
    FrozenValue v;
    const char* text;
  };
  // A whole float keeps its ".0", which tells it from an int, strings are quoted and escaped, and
  // bytes print as decimal numbers. Empty containers still show their brackets.
  const Case cases[] = {
      {FrozenValue{int64_t{-5}}, "Int(-5)"},
      {FrozenValue{1.0}, "Float(1.0)"},
      {FrozenValue{0.25}, "Float(0.25)"},
      {FrozenValue{std::string("a\"b")}, "String(\"a\\\"b\")"},
      {FrozenValue{true}, "Bool(true)"},
      {FrozenValue{FrozenNone{}}, "None"},
      {dict, "Dict([(String(\"k\"), List([Int(1), Float(2.5)]))])"},
      {FrozenValue{FrozenTuple{}}, "Tuple([])"},
      {FrozenValue{FrozenSet{{FrozenValue{false}}}}, "Set([Bool(false)])"},
      {FrozenValue{FrozenBytes{{0, 255}}}, "Bytes([0, 255])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.debug(), c.text);
}

TEST(DiagnosticTexts, QuotingAndBlocks) {
  // The input ends in a tab and the byte 0x01. The tab has a short escape, while the control byte
  // is written as its code point in hex, and the backslash is doubled.
  EXPECT_EQ(quoted("a\\b\t\x01"), R"("a\\b\t\u{1}")");
  std::vector<std::string> ops{"LOAD x", "RETURN"};
  EXPECT_EQ(block_text("entry", ops), "entry:\n  0: LOAD x\n  1: RETURN\n");
  // A block without instructions still prints its header line.
  EXPECT_EQ(block_text("empty", {}), "empty:\n");
}

}  // namespace
}  // namespace ombrel
