// The IR tree: the plain-value program representation that travels from the
// lowering through the analyzer to the compilers.
//
// A node is a tagged union (`IR::node`) whose alternative index is the node's
// kind; the order of the alternatives, and of the fields inside each record,
// is part of every serialized form. Children are owned: copying a node copies
// its whole subtree, and no node is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/ir/opcodes.hpp"

namespace ombrel {

enum class BroadcastType : std::uint8_t { Binary, Unary, If, Lambda, NDMap, NDRecursion };
inline constexpr int kBroadcastTypeCount = 6;

std::string_view broadcast_type_name(BroadcastType t);
std::optional<BroadcastType> broadcast_type_from_name(std::string_view name);

// The 26 kinds, in the order of `IR::Node`'s alternatives.
enum class IRKind : std::uint8_t {
  Int, Float, String, Bytes, Bool, None, Decimal, Imaginary, Op, Identifier,
  Ref, List, Program, Tuple, Dict, Set, Call, PatternLiteral, PatternVar,
  PatternWildcard, PatternOr, PatternTuple, PatternStruct, PatternEnum, Slice,
  Broadcast,
};
inline constexpr int kIRKindCount = 26;

std::string_view kind_name(IRKind kind);
std::optional<IRKind> kind_from_name(std::string_view name);

struct IR;

// An always-present owned child with value semantics: copying copies the
// pointee, comparing compares the pointees.
class Box {
 public:
  explicit Box(IR value);
  Box(const Box& other);
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other);
  Box& operator=(Box&&) noexcept = default;
  ~Box();

  IR& operator*() { return *ptr_; }
  const IR& operator*() const { return *ptr_; }
  IR* operator->() { return ptr_.get(); }
  const IR* operator->() const { return ptr_.get(); }

 private:
  std::unique_ptr<IR> ptr_;
};

// Keyword arguments: unique text keys in insertion order. Putting a present
// key replaces its value in place; equality ignores the order.
class KwArgs {
 public:
  using Entry = std::pair<std::string, IR>;

  void put(std::string key, IR value);
  const IR* find(std::string_view key) const;
  // Defined below IR: counting entries needs the complete type (clang).
  std::size_t size() const;
  bool empty() const;
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// Payloads, one per kind, named after the kind.
namespace ir {
struct Int { std::int64_t value = 0; };
struct Float { double value = 0.0; };
struct String { std::string value; };
struct Bytes { std::vector<std::uint8_t> value; };
struct Bool { bool value = false; };
struct None {};
struct Decimal { std::string text; };    // as written, without the final d/D
struct Imaginary { std::string text; };  // as written, without the final j/J
struct Op {
  IROpCode opcode{};
  std::vector<IR> args;
  KwArgs kwargs;
  bool tail = false;
  std::uint64_t start_byte = 0;  // 0 and 0: no position
  std::uint64_t end_byte = 0;
};
struct Identifier { std::string name; };
struct Ref {
  std::string name;
  std::int64_t start = -1;  // -1 and -1: no position
  std::int64_t end = -1;
};
struct List { std::vector<IR> items; };
struct Program { std::vector<IR> items; };
struct Tuple { std::vector<IR> items; };
struct Dict { std::vector<std::pair<IR, IR>> pairs; };
struct Set { std::vector<IR> items; };
struct Call {
  Box func;
  std::vector<IR> args;
  KwArgs kwargs;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  bool tail = false;
};
struct PatternLiteral { Box value; };
struct PatternVar { std::string name; };
struct PatternWildcard {};
struct PatternOr { std::vector<IR> items; };
struct PatternTuple { std::vector<IR> items; };
struct PatternStruct {
  std::string name;
  std::optional<std::string> variant;
  std::vector<std::string> fields;
};
struct PatternEnum { std::string enum_name; std::string variant_name; };
struct Slice { Box start; Box stop; Box step; };
struct Broadcast {
  std::optional<Box> target;
  Box op;  // the "operator" field
  std::optional<Box> operand;
  BroadcastType broadcast_type = BroadcastType::Binary;
};
}  // namespace ir

template <class T, class V> inline constexpr bool is_ir_payload = false;
template <class T, class... Ts>
inline constexpr bool is_ir_payload<T, std::variant<Ts...>> = (std::is_same_v<T, Ts> || ...);

struct IR {
  using Node = std::variant<ir::Int, ir::Float, ir::String, ir::Bytes, ir::Bool, ir::None,
                            ir::Decimal, ir::Imaginary, ir::Op, ir::Identifier, ir::Ref,
                            ir::List, ir::Program, ir::Tuple, ir::Dict, ir::Set, ir::Call,
                            ir::PatternLiteral, ir::PatternVar, ir::PatternWildcard,
                            ir::PatternOr, ir::PatternTuple, ir::PatternStruct,
                            ir::PatternEnum, ir::Slice, ir::Broadcast>;
  Node node;


  IR() : node(ir::None{}) {}
  // Implicit from any payload: `IR x = ir::Int{1};`.
  template <class T>
    requires is_ir_payload<std::remove_cvref_t<T>, Node>
  IR(T&& payload) : node(std::forward<T>(payload)) {}

  IRKind kind() const { return static_cast<IRKind>(node.index()); }
  template <class T> bool is() const { return std::holds_alternative<T>(node); }
  template <class T> T& as() { return std::get<T>(node); }
  template <class T> const T& as() const { return std::get<T>(node); }
  template <class T> T* get_if() { return std::get_if<T>(&node); }
  template <class T> const T* get_if() const { return std::get_if<T>(&node); }

  // An `Op` of this opcode?
  bool is_op(IROpCode op) const {
    const auto* o = get_if<ir::Op>();
    return o && o->opcode == op;
  }

  // The one-line debug text, e.g. `Op { opcode: Add, args: [Int(1), Int(2)], ... }`.
  std::string debug() const;
};

inline std::size_t KwArgs::size() const { return entries_.size(); }
inline bool KwArgs::empty() const { return entries_.empty(); }

// Structural equality: positions and tail flags count, keyword order does
// not, and floats compare as doubles (a NaN equals nothing).
bool operator==(const IR& a, const IR& b);
bool operator==(const KwArgs& a, const KwArgs& b);
bool operator==(const Box& a, const Box& b);

// Builders for the shapes the front end makes most.
IR make_op(IROpCode op, std::vector<IR> args, std::uint64_t start = 0, std::uint64_t end = 0);
IR make_call(IR func, std::vector<IR> args, std::uint64_t start = 0, std::uint64_t end = 0);
IR make_ref(std::string name, std::int64_t start = -1, std::int64_t end = -1);
IR make_string(std::string text);
IR make_tuple(std::vector<IR> items);

// An integer literal too wide for `Int` is a call of the builtin `int` on
// its decimal digits, whose callee carries no position: no variable of the
// program named `int` stands in for it, and a pattern matches its value.
IR make_wide_int_literal(std::string digits, std::uint64_t start, std::uint64_t end);
// The digits of such a literal, when `n` is one.
std::optional<std::string_view> wide_int_literal_digits(const IR& n);

// The debug text of a double: shortest round-trip digits, positional from
// 1e-4 up to 1e16, exponent form outside ("1e16", "1.5e-7"), "inf", "NaN".
std::string format_double(double v);
// A text in double quotes with the debug escapes.
std::string quote_text(std::string_view text);

}  // namespace ombrel
