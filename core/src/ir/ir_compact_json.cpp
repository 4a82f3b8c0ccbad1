/*
 * Turns an IR tree into a JSON value tree and then prints that tree through JsonOut. The visitor
 * chooses a shape for each kind and recurses through ir_to_json_value for children; a second
 * recursion writes the finished values. The detour through nlohmann's object type, an ordered map,
 * is what sorts the members by key. The form loses information: Ref positions are dropped, and
 * some different nodes end up as the same JSON.
 */
#include "core/src/ir/ir_compact_json.hpp"

#include <cmath>

#include "core/src/ir/json_text.hpp"

namespace ombrel {
namespace {

using Json = nlohmann::json;

// Wraps a value in an object whose one key tells the kind, as in {"id":"x"}, where the bare value
// would look like another kind.
Json one(const char* key, Json value) {
  Json obj = Json::object();
  obj[key] = std::move(value);
  return obj;
}

Json array_of(const std::vector<IR>& items) {
  Json arr = Json::array();
  for (const IR& item : items) arr.push_back(ir_to_json_value(item));
  return arr;
}

// The keys are unique in KwArgs, so no assignment overwrites another. Insertion order is lost to
// the sorted object, which agrees with equality ignoring that order.
Json kwargs_of(const KwArgs& kwargs) {
  Json obj = Json::object();
  for (const auto& [key, value] : kwargs) obj[key] = ir_to_json_value(value);
  return obj;
}

// The members an Op and a Call share: positions and the tail flag only where
// they say something.
void add_call_members(Json& obj, const std::vector<IR>& args, const KwArgs& kwargs, bool tail,
                      std::uint64_t start, std::uint64_t end) {
  obj["args"] = array_of(args);
  obj["kwargs"] = kwargs_of(kwargs);
  if (tail) obj["tail"] = true;
  // One non-zero end is enough: a node covering bytes 0 to 7 still gets "pos":[0,7].
  if (start != 0 || end != 0) obj["pos"] = Json::array({start, end});
}

// One overload per alternative of IR::Node; std::visit does not compile if a kind is left without
// one.
struct ValueOf {
  Json operator()(const ir::Int& p) const { return p.value; }
  // JSON has no spelling for NaN or the infinities, so they become null and look the same as None.
  Json operator()(const ir::Float& p) const { return std::isfinite(p.value) ? Json(p.value) : Json(); }
  Json operator()(const ir::String& p) const { return p.value; }
  Json operator()(const ir::Bytes& p) const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * p.value.size());
    // High half first: the byte 47 is 2 * 16 + 15 and gives "2f".
    for (std::uint8_t b : p.value) hex += kHex[b >> 4], hex += kHex[b & 15];
    return one("bytes", std::move(hex));
  }
  Json operator()(const ir::Bool& p) const { return p.value; }
  Json operator()(const ir::None&) const { return nullptr; }
  Json operator()(const ir::Decimal& p) const { return one("decimal", p.text); }
  Json operator()(const ir::Imaginary& p) const { return one("imaginary", p.text); }
  Json operator()(const ir::Op& p) const {
    Json obj = Json::object();
    obj["op"] = std::string(opcode_name(p.opcode));
    add_call_members(obj, p.args, p.kwargs, p.tail, p.start_byte, p.end_byte);
    return obj;
  }
  Json operator()(const ir::Identifier& p) const { return one("id", p.name); }
  Json operator()(const ir::Ref& p) const { return one("ref", p.name); }
  Json operator()(const ir::List& p) const { return one("list", array_of(p.items)); }
  Json operator()(const ir::Program& p) const { return one("program", array_of(p.items)); }
  // A Tuple takes the bare array, which is why List needs its "list" wrapper to be told apart.
  Json operator()(const ir::Tuple& p) const { return array_of(p.items); }
  Json operator()(const ir::Dict& p) const {
    Json entries = Json::array();
    // Json::array is spelled out because a plain braced list whose elements are all two-element
    // arrays starting with a string would be built as an object, which two such tuples as key and
    // value would trigger.
    for (const auto& [key, value] : p.pairs)
      entries.push_back(Json::array({ir_to_json_value(key), ir_to_json_value(value)}));
    return one("dict", std::move(entries));
  }
  Json operator()(const ir::Set& p) const { return one("set", array_of(p.items)); }
  Json operator()(const ir::Call& p) const {
    Json obj = Json::object();
    obj["call"] = ir_to_json_value(*p.func);
    add_call_members(obj, p.args, p.kwargs, p.tail, p.start_byte, p.end_byte);
    return obj;
  }
  Json operator()(const ir::PatternLiteral& p) const { return one("pat_lit", ir_to_json_value(*p.value)); }
  Json operator()(const ir::PatternVar& p) const { return one("pat_var", p.name); }
  // The text is the same as that of a String node holding an underscore.
  Json operator()(const ir::PatternWildcard&) const { return "_"; }
  Json operator()(const ir::PatternOr& p) const { return one("pat_or", array_of(p.items)); }
  Json operator()(const ir::PatternTuple& p) const { return one("pat_tuple", array_of(p.items)); }
  Json operator()(const ir::PatternStruct& p) const {
    Json obj = Json::object();
    obj["name"] = p.name;
    // An absent variant is written as null, while an absent target or operand of a Broadcast is
    // left out altogether.
    obj["variant"] = p.variant ? Json(*p.variant) : Json();
    obj["fields"] = p.fields;
    return one("pat_struct", std::move(obj));
  }
  Json operator()(const ir::PatternEnum& p) const {
    // Here the braced pairs do start with strings, so this list builds an object with two members.
    return one("pat_enum", Json{{"enum", p.enum_name}, {"variant", p.variant_name}});
  }
  Json operator()(const ir::Slice& p) const {
    return one("slice", Json::array({ir_to_json_value(*p.start), ir_to_json_value(*p.stop),
                                     ir_to_json_value(*p.step)}));
  }
  Json operator()(const ir::Broadcast& p) const {
    Json obj = Json::object();
    obj["broadcast"] = std::string(broadcast_type_name(p.broadcast_type));
    if (p.target) obj["target"] = ir_to_json_value(**p.target);
    obj["operator"] = ir_to_json_value(*p.op);
    if (p.operand) obj["operand"] = ir_to_json_value(**p.operand);
    return obj;
  }
};

// Covers every value type of the library, not just those the visitor makes, because
// write_json_value accepts value trees from other callers. Types without a JSON spelling are
// written as null.
void write_value(JsonOut& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out.null();
      break;
    case Json::value_t::boolean:
      out.boolean(v.get<bool>());
      break;
    // Signed and unsigned integers are kept apart so that values above the signed 64-bit maximum
    // print correctly; Int nodes arrive here, and positions in the unsigned case.
    case Json::value_t::number_integer:
      out.integer(v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out.unsigned_integer(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isfinite(d))
        out.number(d);
      else
        out.null();
      break;
    }
    case Json::value_t::string:
      out.string(v.get_ref<const std::string&>());
      break;
    case Json::value_t::binary:
      out.null();
      break;
    case Json::value_t::array:
      out.begin_array();
      for (const Json& item : v) write_value(out, item);
      out.end_array();
      break;
    case Json::value_t::object:
      out.begin_object();
      for (const auto& [key, item] : v.items()) {
        out.key(key);
        write_value(out, item);
      }
      out.end_object();
      break;
  }
}

}  // namespace

Json ir_to_json_value(const IR& tree) { return std::visit(ValueOf{}, tree.node); }

std::string write_json_value(const Json& value, bool pretty) {
  JsonOut out(pretty);
  write_value(out, value);
  return out.take();
}

std::string ir_to_compact_json(const IR& tree) { return write_json_value(ir_to_json_value(tree), false); }
std::string ir_to_compact_json_pretty(const IR& tree) {
  return write_json_value(ir_to_json_value(tree), true);
}

}  // namespace ombrel
