/*
 * Walks an IR tree depth first and appends its bytes to a vector. The kind index goes out first,
 * then the payload overload for that kind writes the fields and calls back into node for children,
 * so a deep tree means deep C++ recursion. Lists carry a count and optional fields a flag, but no
 * field names or subtree lengths are written: a reader depends on the exact order of the writes
 * here.
 */
#include "core/src/ir/ir_binary.hpp"

#include <string_view>

#include "core/src/support/compact_encoding.hpp"

namespace ombrel {
namespace {

class Encoder {
 public:
  explicit Encoder(std::vector<std::uint8_t>& out) : w_(out) {}

  void node(const IR& n) {
    // None is alternative 5, so a bare None is the single byte 5; Int 1 is kind 0 followed by the
    // zigzag value 2.
    varint(n.node.index());
    std::visit([this](const auto& p) { payload(p); }, n.node);
  }

 private:
  void byte(std::uint8_t b) { w_.byte(b); }
  void varint(std::uint64_t v) { w_.varint(v); }
  void zigzag(std::int64_t v) { w_.zigzag(v); }
  void flag(bool b) { w_.boolean(b); }
  void text(std::string_view s) { w_.text(s); }
  void nodes(const std::vector<IR>& items) {
    varint(items.size());
    for (const IR& item : items) node(item);
  }
  // Entries go out in insertion order, so two trees that compare equal can still give different
  // bytes.
  void kwargs(const KwArgs& kw) {
    varint(kw.size());
    for (const auto& [key, value] : kw) {
      text(key);
      node(value);
    }
  }
  void optional(const std::optional<Box>& child) {
    flag(child.has_value());
    if (child) node(**child);
  }

  void payload(const ir::Int& p) { zigzag(p.value); }
  void payload(const ir::Float& p) { w_.f64(p.value); }
  void payload(const ir::String& p) { text(p.value); }
  void payload(const ir::Bytes& p) { w_.bytes(p.value.data(), p.value.size()); }
  void payload(const ir::Bool& p) { flag(p.value); }
  void payload(const ir::None&) {}
  void payload(const ir::Decimal& p) { text(p.text); }
  void payload(const ir::Imaginary& p) { text(p.text); }
  void payload(const ir::Op& p) {
    // Opcodes count from 1 and are stored from 0. A default opcode of 0 would wrap to the largest
    // 64-bit value, so the opcode must be set before encoding.
    varint(static_cast<std::uint64_t>(p.opcode) - 1);
    nodes(p.args);
    kwargs(p.kwargs);
    flag(p.tail);  // before the positions in an Op, after them in a Call
    varint(p.start_byte);
    varint(p.end_byte);
  }
  void payload(const ir::Identifier& p) { text(p.name); }
  void payload(const ir::Ref& p) {
    text(p.name);
    // Zigzag turns the no-position value -1 into 1, a single byte; as a plain varint it would take
    // ten.
    zigzag(p.start);
    zigzag(p.end);
  }
  void payload(const ir::List& p) { nodes(p.items); }
  void payload(const ir::Program& p) { nodes(p.items); }
  void payload(const ir::Tuple& p) { nodes(p.items); }
  void payload(const ir::Dict& p) {
    varint(p.pairs.size());
    for (const auto& [key, value] : p.pairs) {
      byte(2);  // each entry is a two-element sequence
      node(key);
      node(value);
    }
  }
  void payload(const ir::Set& p) { nodes(p.items); }
  void payload(const ir::Call& p) {
    node(*p.func);
    nodes(p.args);
    kwargs(p.kwargs);
    varint(p.start_byte);
    varint(p.end_byte);
    flag(p.tail);
  }
  void payload(const ir::PatternLiteral& p) { node(*p.value); }
  void payload(const ir::PatternVar& p) { text(p.name); }
  void payload(const ir::PatternWildcard&) {}
  void payload(const ir::PatternOr& p) { nodes(p.items); }
  void payload(const ir::PatternTuple& p) { nodes(p.items); }
  void payload(const ir::PatternStruct& p) {
    text(p.name);
    flag(p.variant.has_value());
    if (p.variant) text(*p.variant);
    varint(p.fields.size());
    for (const std::string& f : p.fields) text(f);
  }
  void payload(const ir::PatternEnum& p) {
    text(p.enum_name);
    text(p.variant_name);
  }
  void payload(const ir::Slice& p) {
    node(*p.start);
    node(*p.stop);
    node(*p.step);
  }
  void payload(const ir::Broadcast& p) {
    optional(p.target);
    node(*p.op);
    optional(p.operand);
    // This enumeration already starts at 0, so it needs no shift as the opcode does.
    varint(static_cast<std::uint64_t>(p.broadcast_type));
  }

  compact::Writer w_;
};

}  // namespace

void encode_ir_binary(const IR& tree, std::vector<std::uint8_t>& out) { Encoder(out).node(tree); }

std::vector<std::uint8_t> encode_ir_binary(const IR& tree) {
  std::vector<std::uint8_t> out;
  encode_ir_binary(tree, out);
  return out;
}

std::vector<std::uint8_t> encode_function_body(const IR& body) {
  // The appending overload keeps this first byte, so a body of None becomes the bytes 1, 5.
  std::vector<std::uint8_t> out{1};
  encode_ir_binary(body, out);
  return out;
}

}  // namespace ombrel
