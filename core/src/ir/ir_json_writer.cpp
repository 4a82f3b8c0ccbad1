// Writer of the standard IR JSON form.
#include <cmath>

#include "core/src/ir/ir_json.hpp"
#include "core/src/ir/json_text.hpp"

namespace ombrel {
namespace {

// The tree is walked depth first: node() picks the payload() overload for the held alternative,
// and that overload calls node() again for children, directly or through nodes(), kwargs() or
// optional(). All text goes into the one out_, so the order of calls is the order of the output.
// The recursion goes as deep as the tree is nested.
class Writer {
 public:
  explicit Writer(bool pretty) : out_(pretty) {}

  std::string run(const IR& tree) {
    node(tree);
    return out_.take();
  }

 private:
  void node(const IR& n) {
    const IRKind kind = n.kind();
    // These two kinds carry no data, so the bare kind name stands for the whole node instead of a
    // one-key object.
    if (kind == IRKind::None || kind == IRKind::PatternWildcard) {
      out_.string(kind_name(kind));
      return;
    }
    out_.begin_object();
    out_.key(kind_name(kind));
    // The key has just been written, so the chosen payload() must write exactly one JSON value, be
    // it scalar, array or object.
    std::visit([this](const auto& p) { payload(p); }, n.node);
    out_.end_object();
  }

  void nodes(const std::vector<IR>& items) {
    out_.begin_array();
    for (const IR& item : items) node(item);
    out_.end_array();
  }

  void kwargs(const KwArgs& kw) {
    out_.begin_object();
    for (const auto& [key, value] : kw) {
      out_.key(key);
      node(value);
    }
    out_.end_object();
  }

  // An absent child becomes null, which stays distinct from a present None node, written as a
  // string. The double dereference goes through the optional first and then the Box.
  void optional(const std::optional<Box>& child) {
    if (child)
      node(**child);
    else
      out_.null();
  }

  void payload(const ir::Int& p) { out_.integer(p.value); }
  void payload(const ir::Float& p) {
    // JSON has no literal for these; a string keeps them readable back.
    if (std::isnan(p.value))
      out_.string("NaN");
    else if (std::isinf(p.value))
      out_.string(p.value > 0 ? "inf" : "-inf");
    else
      out_.number(p.value);
  }
  void payload(const ir::String& p) { out_.string(p.value); }
  // Each byte becomes a number from 0 to 255, so the bytes 0 and 255 give [0,255] and no text
  // encoding is involved.
  void payload(const ir::Bytes& p) {
    out_.begin_array();
    for (std::uint8_t b : p.value) out_.unsigned_integer(b);
    out_.end_array();
  }
  void payload(const ir::Bool& p) { out_.boolean(p.value); }
  // node() returns before visiting these two kinds, but std::visit needs a callable overload for
  // every alternative in order to compile.
  void payload(const ir::None&) {}
  void payload(const ir::PatternWildcard&) {}
  // The stored text goes out as a string, so no digits are lost by a conversion to double.
  void payload(const ir::Decimal& p) { out_.string(p.text); }
  void payload(const ir::Imaginary& p) { out_.string(p.text); }
  void payload(const ir::Op& p) {
    out_.begin_object();
    // The comma operator finishes its left side before starting the right, so the key always
    // precedes its value.
    out_.key("opcode"), out_.string(opcode_name(p.opcode));
    out_.key("args"), nodes(p.args);
    out_.key("kwargs"), kwargs(p.kwargs);
    out_.key("tail"), out_.boolean(p.tail);
    out_.key("start_byte"), out_.unsigned_integer(p.start_byte);
    out_.key("end_byte"), out_.unsigned_integer(p.end_byte);
    out_.end_object();
  }
  void payload(const ir::Identifier& p) { out_.string(p.name); }
  // The fields are told apart by position alone: name, start, end.
  void payload(const ir::Ref& p) {
    out_.begin_array();
    out_.string(p.name);
    out_.integer(p.start);
    out_.integer(p.end);
    out_.end_array();
  }
  void payload(const ir::List& p) { nodes(p.items); }
  void payload(const ir::Program& p) { nodes(p.items); }
  void payload(const ir::Tuple& p) { nodes(p.items); }
  void payload(const ir::Set& p) { nodes(p.items); }
  void payload(const ir::PatternOr& p) { nodes(p.items); }
  void payload(const ir::PatternTuple& p) { nodes(p.items); }
  // Keys are IR nodes and not plain strings, so a JSON object could not hold them. Each entry
  // becomes a [key, value] array, which also keeps the order of the pairs and any duplicate keys.
  void payload(const ir::Dict& p) {
    out_.begin_array();
    for (const auto& [key, value] : p.pairs) {
      out_.begin_array();
      node(key);
      node(value);
      out_.end_array();
    }
    out_.end_array();
  }
  void payload(const ir::Call& p) {
    out_.begin_object();
    // The callee is dereferenced without a test, so it must be set.
    out_.key("func"), node(*p.func);
    out_.key("args"), nodes(p.args);
    out_.key("kwargs"), kwargs(p.kwargs);
    out_.key("start_byte"), out_.unsigned_integer(p.start_byte);
    out_.key("end_byte"), out_.unsigned_integer(p.end_byte);
    out_.key("tail"), out_.boolean(p.tail);
    out_.end_object();
  }
  void payload(const ir::PatternLiteral& p) { node(*p.value); }
  void payload(const ir::PatternVar& p) { out_.string(p.name); }
  void payload(const ir::PatternStruct& p) {
    out_.begin_object();
    out_.key("name"), out_.string(p.name);
    // The key is written even without a variant, with null as its value, so the object has the
    // same three keys either way.
    out_.key("variant");
    if (p.variant)
      out_.string(*p.variant);
    else
      out_.null();
    out_.key("fields");
    out_.begin_array();
    for (const std::string& f : p.fields) out_.string(f);
    out_.end_array();
    out_.end_object();
  }
  void payload(const ir::PatternEnum& p) {
    out_.begin_object();
    out_.key("enum_name"), out_.string(p.enum_name);
    out_.key("variant_name"), out_.string(p.variant_name);
    out_.end_object();
  }
  void payload(const ir::Slice& p) {
    out_.begin_object();
    out_.key("start"), node(*p.start);
    out_.key("stop"), node(*p.stop);
    out_.key("step"), node(*p.step);
    out_.end_object();
  }
  void payload(const ir::Broadcast& p) {
    out_.begin_object();
    // Target and operand may be absent and then give null, while the operator is dereferenced
    // unconditionally and must exist.
    out_.key("target"), optional(p.target);
    out_.key("operator"), node(*p.op);
    out_.key("operand"), optional(p.operand);
    out_.key("broadcast_type"), out_.string(broadcast_type_name(p.broadcast_type));
    out_.end_object();
  }

  JsonOut out_;
};

}  // namespace

// Each call builds its own Writer, so no output or nesting state carries over between trees.
std::string encode_ir_json(const IR& tree) { return Writer(false).run(tree); }
std::string encode_ir_json_pretty(const IR& tree) { return Writer(true).run(tree); }

}  // namespace ombrel
