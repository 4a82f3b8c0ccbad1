/*
 * Implements the IR tree's support code: names for its kinds, deep-copying boxes, keyword
 * arguments, structural equality, node builders and a one-line debug text. Equality and debug text
 * both visit the node variant and recurse through the children, so a new node type needs a case in
 * EqualVisitor and in DebugWriter as well as a name in the table. Equality includes the source
 * positions that Op, Call and Ref carry. The debug text passes strings through quote_text and
 * floats through format_double, which work on plain values and know nothing of the tree.
 */
#include "core/src/ir/ir.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace ombrel {

namespace {

// Indexed by the numeric value of BroadcastType, so the order here must follow the enum; the
// lookups below cast in both directions.
constexpr std::array<std::string_view, kBroadcastTypeCount> kBroadcastNames = {
    "Binary", "Unary", "If", "Lambda", "NDMap", "NDRecursion",
};

// Indexed by the numeric value of IRKind: "Int" is 0 and "Op" is 8. Reordering either side alone
// would give kinds the wrong names.
constexpr std::array<std::string_view, kIRKindCount> kKindNames = {
    "Int", "Float", "String", "Bytes", "Bool", "None", "Decimal", "Imaginary", "Op",
    "Identifier", "Ref", "List", "Program", "Tuple", "Dict", "Set", "Call",
    "PatternLiteral", "PatternVar", "PatternWildcard", "PatternOr", "PatternTuple",
    "PatternStruct", "PatternEnum", "Slice", "Broadcast",
};

// Catches a node type added without raising the kind count. It compares counts only, so a wrong
// order still compiles.
static_assert(std::variant_size_v<IR::Node> == kIRKindCount);

// The match is exact, letter case included, and the position found is what callers cast to their
// enum.
template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names,
                                    std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

}  // namespace

// A value outside the enum gives an empty view instead of reading past the table.
std::string_view broadcast_type_name(BroadcastType t) {
  auto n = static_cast<unsigned>(t);
  return n < kBroadcastTypeCount ? kBroadcastNames[n] : std::string_view{};
}

std::optional<BroadcastType> broadcast_type_from_name(std::string_view name) {
  auto i = index_of(kBroadcastNames, name);
  if (!i) return std::nullopt;
  return static_cast<BroadcastType>(*i);
}

std::string_view kind_name(IRKind kind) {
  auto n = static_cast<unsigned>(kind);
  return n < kIRKindCount ? kKindNames[n] : std::string_view{};
}

// The reverse of kind_name: "Op" gives the kind numbered 8, while "op" gives none.
std::optional<IRKind> kind_from_name(std::string_view name) {
  auto i = index_of(kKindNames, name);
  if (!i) return std::nullopt;
  return static_cast<IRKind>(*i);
}

// --- Box and KwArgs ----------------------------------------------------------

Box::Box(IR value) : ptr_(std::make_unique<IR>(std::move(value))) {}
// Copies the whole subtree, so the two boxes share nothing. The source is dereferenced without a
// test and must hold a node.
Box::Box(const Box& other) : ptr_(std::make_unique<IR>(*other.ptr_)) {}
Box& Box::operator=(const Box& other) {
  // The copy is complete before the old node is released, so assigning from a box inside this
  // box's own tree works. The self test merely saves a needless deep copy.
  if (this != &other) ptr_ = std::make_unique<IR>(*other.ptr_);
  return *this;
}
// Destroying the unique_ptr needs the complete IR type, which is known at this point.
Box::~Box() = default;

// Keeps keys unique, which the equality below depends on. Replacing a value leaves its entry in
// place: after a, b and then a again, the order is still a, b.
void KwArgs::put(std::string key, IR value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// The result points at the stored value, not at a copy, so a later put with the same key changes
// what the caller sees. Null means the key is absent.
const IR* KwArgs::find(std::string_view key) const {
  for (const auto& [k, v] : entries_)
    if (k == key) return &v;
  return nullptr;
}

// --- equality ----------------------------------------------------------------

bool operator==(const Box& a, const Box& b) { return *a == *b; }

// Order does not matter: {a: 1, b: 2} equals {b: 2, a: 1}. With equal sizes and unique keys,
// finding each key of a in b is enough, and no second pass from b is needed.
bool operator==(const KwArgs& a, const KwArgs& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const IR* other = b.find(key);
    if (!other || !(value == *other)) return false;
  }
  return true;
}

namespace {

// Compares two payloads of the same type. The caller must have matched the variant indexes first,
// since std::get in peer throws on a different type.
struct EqualVisitor {
  const IR::Node& other;

  template <class T> const T& peer() const { return std::get<T>(other); }

  bool operator()(const ir::Int& a) const { return a.value == peer<ir::Int>().value; }
  // Floating-point rules apply: 0.0 equals -0.0, and a NaN is unequal even to its own copy, which
  // makes any tree holding one unequal to its copy too.
  bool operator()(const ir::Float& a) const { return a.value == peer<ir::Float>().value; }
  bool operator()(const ir::String& a) const { return a.value == peer<ir::String>().value; }
  bool operator()(const ir::Bytes& a) const { return a.value == peer<ir::Bytes>().value; }
  bool operator()(const ir::Bool& a) const { return a.value == peer<ir::Bool>().value; }
  bool operator()(const ir::None&) const { return true; }
  // Compared as text, not as a number, so "1.0" and "1.00" are different nodes.
  bool operator()(const ir::Decimal& a) const { return a.text == peer<ir::Decimal>().text; }
  bool operator()(const ir::Imaginary& a) const { return a.text == peer<ir::Imaginary>().text; }
  // The tail flag and byte range count as well, so the same operation taken from two places in the
  // source is not equal. The cheap fields are tested before the recursive ones.
  bool operator()(const ir::Op& a) const {
    const auto& b = peer<ir::Op>();
    return a.tail == b.tail && a.opcode == b.opcode && a.args == b.args && a.kwargs == b.kwargs &&
           a.start_byte == b.start_byte && a.end_byte == b.end_byte;
  }
  bool operator()(const ir::Identifier& a) const { return a.name == peer<ir::Identifier>().name; }
  // Two references to one name differ when their positions differ.
  bool operator()(const ir::Ref& a) const {
    const auto& b = peer<ir::Ref>();
    return a.name == b.name && a.start == b.start && a.end == b.end;
  }
  bool operator()(const ir::List& a) const { return a.items == peer<ir::List>().items; }
  bool operator()(const ir::Program& a) const { return a.items == peer<ir::Program>().items; }
  bool operator()(const ir::Tuple& a) const { return a.items == peer<ir::Tuple>().items; }
  // Pairs are compared in stored order, unlike keyword arguments, so the same entries written in
  // another order make a different node.
  bool operator()(const ir::Dict& a) const { return a.pairs == peer<ir::Dict>().pairs; }
  // Items are compared as a sequence: a set node listing 1, 2 is unequal to one listing 2, 1.
  bool operator()(const ir::Set& a) const { return a.items == peer<ir::Set>().items; }
  bool operator()(const ir::Call& a) const {
    const auto& b = peer<ir::Call>();
    return a.tail == b.tail && a.func == b.func && a.args == b.args && a.kwargs == b.kwargs &&
           a.start_byte == b.start_byte && a.end_byte == b.end_byte;
  }
  bool operator()(const ir::PatternLiteral& a) const {
    return a.value == peer<ir::PatternLiteral>().value;
  }
  bool operator()(const ir::PatternVar& a) const { return a.name == peer<ir::PatternVar>().name; }
  bool operator()(const ir::PatternWildcard&) const { return true; }
  bool operator()(const ir::PatternOr& a) const { return a.items == peer<ir::PatternOr>().items; }
  bool operator()(const ir::PatternTuple& a) const {
    return a.items == peer<ir::PatternTuple>().items;
  }
  bool operator()(const ir::PatternStruct& a) const {
    const auto& b = peer<ir::PatternStruct>();
    return a.name == b.name && a.variant == b.variant && a.fields == b.fields;
  }
  bool operator()(const ir::PatternEnum& a) const {
    const auto& b = peer<ir::PatternEnum>();
    return a.enum_name == b.enum_name && a.variant_name == b.variant_name;
  }
  bool operator()(const ir::Slice& a) const {
    const auto& b = peer<ir::Slice>();
    return a.start == b.start && a.stop == b.stop && a.step == b.step;
  }
  // Two absent targets or operands are equal, an absent and a present one are not, and two present
  // ones are compared by content through Box.
  bool operator()(const ir::Broadcast& a) const {
    const auto& b = peer<ir::Broadcast>();
    return a.target == b.target && a.op == b.op && a.operand == b.operand &&
           a.broadcast_type == b.broadcast_type;
  }
};

}  // namespace

bool operator==(const IR& a, const IR& b) {
  // Nodes of different types never match, even if their values look alike: Int 1 is neither Float
  // 1.0 nor Bool true. This test is also what makes peer valid.
  if (a.node.index() != b.node.index()) return false;
  return std::visit(EqualVisitor{b.node}, a.node);
}

// --- builders ----------------------------------------------------------------

IR make_op(IROpCode op, std::vector<IR> args, std::uint64_t start, std::uint64_t end) {
  // The kwargs and tail fields are not set here and keep the defaults of ir::Op.
  ir::Op node;
  node.opcode = op;
  node.args = std::move(args);
  node.start_byte = start;
  node.end_byte = end;
  return IR(std::move(node));
}

IR make_call(IR func, std::vector<IR> args, std::uint64_t start, std::uint64_t end) {
  // Positional initialisation: the values must follow the field order of ir::Call, with the tail
  // flag, here false, coming last.
  return IR(ir::Call{Box(std::move(func)), std::move(args), KwArgs{}, start, end, false});
}

IR make_ref(std::string name, std::int64_t start, std::int64_t end) {
  return IR(ir::Ref{std::move(name), start, end});
}

IR make_string(std::string text) { return IR(ir::String{std::move(text)}); }

// Carries the digits as text inside a call to int, so the length of the number is not bound by an
// integer type. wide_int_literal_digits recognises this shape and wants a negative start in the
// Ref, so the default positions of make_ref matter here.
IR make_wide_int_literal(std::string digits, std::uint64_t start, std::uint64_t end) {
  std::vector<IR> args;
  args.push_back(make_string(std::move(digits)));
  return make_call(make_ref("int"), std::move(args), start, end);
}

// Accepts just the exact shape: a call of int with one non-empty string and no keywords, where the
// Ref has a negative start. The returned view points into the node's own string, so n must outlive
// it and stay unchanged.
std::optional<std::string_view> wide_int_literal_digits(const IR& n) {
  const auto* c = n.get_if<ir::Call>();
  if (!c || c->args.size() != 1 || !c->kwargs.empty()) return std::nullopt;
  const auto* f = c->func->get_if<ir::Ref>();
  const auto* s = c->args[0].get_if<ir::String>();
  if (!f || f->name != "int" || f->start >= 0 || !s || s->value.empty()) return std::nullopt;
  // ASCII digits only: "007" passes, while "-5", "1_000" and " 5" give none.
  for (char ch : s->value)
    if (ch < '0' || ch > '9') return std::nullopt;
  return std::string_view(s->value);
}

IR make_tuple(std::vector<IR> items) { return IR(ir::Tuple{std::move(items)}); }

// --- debug text --------------------------------------------------------------

namespace {

bool is_unprintable(char32_t c) {
  // Covers the ASCII controls, 0x7f and the range 0x80 to 0x9f.
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return true;
  // Format, separator and non-character code points that would otherwise
  // vanish or break the one-line text.
  if (c == 0xad || c == 0x61c || c == 0x180e) return true;
  if ((c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
      (c >= 0x2060 && c <= 0x206f))
    return true;
  // The mask drops the plane number and the lowest bit, so it matches the last two code points of
  // each plane: 0x1ffff & 0xfffe is 0xfffe. U+FFFD does not match and stays printable.
  if (c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb) || (c & 0xfffe) == 0xfffe) return true;
  if (c >= 0xe0000 && c <= 0xe0fff) return true;
  return false;
}

// Decodes one UTF-8 sequence at s[i]; an invalid byte decodes as itself
// (0x80..0xff), which the caller then escapes.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
  // i must be inside s. It moves on by at least one byte on each path, which is what lets the loop
  // in quote_text end.
  auto b0 = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xe2 >> 4 is 14, hence 3 bytes. A continuation
  // byte or another impossible lead gives 0.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  // A sequence cut off by the end of the text is treated like an invalid lead, and one byte is
  // consumed.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return b0;
  }
  // Keeps the payload bits of the lead; each following byte adds six more. For e2 82 ac the value
  // goes 0x2, 0x82, 0x20ac.
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    // On a bad continuation just the lead is consumed, so c3 41 yields 0xc3 and the next call
    // reads the letter A normally.
    if ((b & 0xc0) != 0x80) {
      ++i;
      return b0;
    }
    c = (c << 6) | (b & 0x3f);
  }
  i += len;
  return c;
}

// Appends to one growing string while walking the tree depth first. node picks a payload overload
// by type, and payloads call node again for their children, so nesting depth becomes call depth.
class DebugWriter {
 public:
  std::string out;

  void node(const IR& n) { std::visit([this](const auto& p) { payload(p); }, n.node); }

 private:
  void text(std::string_view s) { out += quote_text(s); }
  void u64(std::uint64_t v) { out += std::to_string(v); }
  void i64(std::int64_t v) { out += std::to_string(v); }
  void boolean(bool v) { out += v ? "true" : "false"; }

  void list(const std::vector<IR>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      node(items[i]);
    }
    out += ']';
  }
  // Entries are written in stored order, so two equal KwArgs can have different debug texts.
  void kwargs(const KwArgs& kw) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : kw) {
      if (!first) out += ", ";
      first = false;
      text(k);
      out += ": ";
      node(v);
    }
    out += '}';
  }
  // In **b the first star opens the optional and the second the Box.
  void optional(const std::optional<Box>& b) {
    if (!b) {
      out += "None";
      return;
    }
    out += "Some(";
    node(**b);
    out += ')';
  }
  // Writes the separator before the name, so a record's first field must pass true to avoid a
  // leading comma.
  void field(std::string_view name, bool first = false) {
    out += first ? "" : ", ";
    out += name;
    out += ": ";
  }
  // Opens the bracket only; each payload adds its own closing one. The same holds for open_record.
  void open(std::string_view kind) {
    out += kind;
    out += '(';
  }
  void open_record(std::string_view kind) {
    out += kind;
    out += " { ";
  }

  // The comma operator runs the parts from left to right, so the text comes out in order: Int 5
  // gives Int(5).
  void payload(const ir::Int& p) { open("Int"), i64(p.value), out += ')'; }
  void payload(const ir::Float& p) { open("Float"), out += format_double(p.value), out += ')'; }
  void payload(const ir::String& p) { open("String"), text(p.value), out += ')'; }
  void payload(const ir::Bytes& p) {
    open("Bytes");
    out += '[';
    for (std::size_t i = 0; i < p.value.size(); ++i) {
      if (i) out += ", ";
      out += std::to_string(p.value[i]);
    }
    out += "])";
  }
  void payload(const ir::Bool& p) { open("Bool"), boolean(p.value), out += ')'; }
  void payload(const ir::None&) { out += "None"; }
  void payload(const ir::Decimal& p) { open("Decimal"), text(p.text), out += ')'; }
  void payload(const ir::Imaginary& p) { open("Imaginary"), text(p.text), out += ')'; }
  void payload(const ir::Op& p) {
    open_record("Op");
    field("opcode", true), out += opcode_name(p.opcode);
    field("args"), list(p.args);
    field("kwargs"), kwargs(p.kwargs);
    field("tail"), boolean(p.tail);
    field("start_byte"), u64(p.start_byte);
    field("end_byte"), u64(p.end_byte);
    out += " }";
  }
  void payload(const ir::Identifier& p) { open("Identifier"), text(p.name), out += ')'; }
  void payload(const ir::Ref& p) {
    open("Ref"), text(p.name), out += ", ", i64(p.start), out += ", ", i64(p.end), out += ')';
  }
  void payload(const ir::List& p) { open("List"), list(p.items), out += ')'; }
  void payload(const ir::Program& p) { open("Program"), list(p.items), out += ')'; }
  void payload(const ir::Tuple& p) { open("Tuple"), list(p.items), out += ')'; }
  // Pairs are written as tuples inside a list, for example Dict([(Int(1), Bool(true))]).
  void payload(const ir::Dict& p) {
    open("Dict");
    out += '[';
    for (std::size_t i = 0; i < p.pairs.size(); ++i) {
      if (i) out += ", ";
      out += '(';
      node(p.pairs[i].first);
      out += ", ";
      node(p.pairs[i].second);
      out += ')';
    }
    out += "])";
  }
  void payload(const ir::Set& p) { open("Set"), list(p.items), out += ')'; }
  // Here tail comes after the byte range, while Op writes it before; code that compares debug
  // texts depends on both orders.
  void payload(const ir::Call& p) {
    open_record("Call");
    field("func", true), node(*p.func);
    field("args"), list(p.args);
    field("kwargs"), kwargs(p.kwargs);
    field("start_byte"), u64(p.start_byte);
    field("end_byte"), u64(p.end_byte);
    field("tail"), boolean(p.tail);
    out += " }";
  }
  void payload(const ir::PatternLiteral& p) { open("PatternLiteral"), node(*p.value), out += ')'; }
  void payload(const ir::PatternVar& p) { open("PatternVar"), text(p.name), out += ')'; }
  void payload(const ir::PatternWildcard&) { out += "PatternWildcard"; }
  void payload(const ir::PatternOr& p) { open("PatternOr"), list(p.items), out += ')'; }
  void payload(const ir::PatternTuple& p) { open("PatternTuple"), list(p.items), out += ')'; }
  void payload(const ir::PatternStruct& p) {
    open_record("PatternStruct");
    field("name", true), text(p.name);
    field("variant");
    // The variant is plain text and not a boxed node, so optional cannot be used, but the Some and
    // None form is the same.
    if (p.variant) {
      out += "Some(", text(*p.variant), out += ')';
    } else {
      out += "None";
    }
    field("fields");
    out += '[';
    for (std::size_t i = 0; i < p.fields.size(); ++i) {
      if (i) out += ", ";
      text(p.fields[i]);
    }
    out += "] }";
  }
  void payload(const ir::PatternEnum& p) {
    open_record("PatternEnum");
    field("enum_name", true), text(p.enum_name);
    field("variant_name"), text(p.variant_name);
    out += " }";
  }
  void payload(const ir::Slice& p) {
    open_record("Slice");
    field("start", true), node(*p.start);
    field("stop"), node(*p.stop);
    field("step"), node(*p.step);
    out += " }";
  }
  void payload(const ir::Broadcast& p) {
    open_record("Broadcast");
    field("target", true), optional(p.target);
    // The label is "operator" although the field is called op.
    field("operator"), node(*p.op);
    field("operand"), optional(p.operand);
    field("broadcast_type"), out += broadcast_type_name(p.broadcast_type);
    out += " }";
  }
};

}  // namespace

std::string IR::debug() const {
  DebugWriter w;
  w.node(*this);
  // A member is not moved implicitly on return, so std::move avoids copying the whole text.
  return std::move(w.out);
}

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t c = decode_utf8(s, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    // A byte that does not start a valid sequence decodes to itself, and
    // 0x80..0x9f are escaped as control characters below.
    bool invalid_byte = (i - start == 1) && c >= 0x80;
    if (invalid_byte || is_unprintable(c)) {
      // Large enough: the decoder yields at most 21 bits, so the longest escape is 10 characters
      // plus the terminator.
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

// Gives the shortest text that reads back as the same double, with a decimal point or an exponent.
// Plain notation is used for magnitudes from 1e-4 up to, but not including, 1e16.
std::string format_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Zero equals -0.0, so signbit is needed to keep the sign. Left to the code below, zero would
  // fall under 1e-4 and print as 0e0.
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";

  // Shortest round-trip digits, read back from the scientific form.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto e_pos = sci.find('e');
  // Splits the number into bare digits and a power of ten: 1234.5 is read as 1.2345e+03 and gives
  // "12345" and 3.
  std::string digits;
  for (char ch : sci.substr(0, e_pos))
    if (ch != '.') digits += ch;
  int exp10 = std::stoi(std::string(sci.substr(e_pos + 1)));

  std::string out = negative ? "-" : "";
  double mag = std::fabs(v);
  if (mag >= 1e-4 && mag < 1e16) {
    int point = exp10 + 1;  // digits before the decimal point
    // For 0.00025 the digits are "25" and point is -3, so three zeros go between "0." and the
    // digits.
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      // For 1500 the digits are "15" and point is 4: two zeros are added, then ".0", giving
      // 1500.0, which still reads as a float.
      out += digits;
      out.append(point - digits.size(), '0');
      out += ".0";
    } else {
      // The point falls inside the digits: "12345" with point 4 gives 1234.5.
      out += digits.substr(0, point);
      out += '.';
      out += digits.substr(point);
    }
  } else {
    out += digits[0];
    // A single digit gets no decimal point, so 1e16 stays 1e16, while 1.5e300 keeps its fraction.
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // Writing the parsed integer drops the plus sign and padding of to_chars: e-07 becomes e-7 and
    // e+16 becomes e16.
    out += std::to_string(exp10);
  }
  return out;
}

}  // namespace ombrel
