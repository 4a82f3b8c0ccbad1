/*
 * Tells the shared emitter how to read pure IR: how to take nodes apart, turn literals into owned
 * constants and package a finished unit. The view keeps no state of its own; slots, code and pools
 * live in the emitter passed in, and nested units collect in a record shared by the compilation. A
 * node enters through the dispatcher, which picks an emitter method by kind, and the emitter reads
 * the children through the view. Readers mostly answer an empty optional for a node of another
 * shape, while real failures travel in std::expected.
 */
#pragma once
// The pure node view: how the emitter core reads pure IR nodes and builds
// `PureValue` constants. The unified compiler reads the pure IR items it is
// given through the same functions.
#include <array>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>

#include "core/src/ir/ir_binary.hpp"
#include "vm/src/value/pure_collections.hpp"
#include "vm/src/compiler/emitter.hpp"
#include "vm/src/compiler/ir_dispatch.hpp"
#include "vm/src/compiler/pure_compiler.hpp"
#include "vm/src/value/big_int.hpp"
#include "vm/src/value/extended_object.hpp"
#include "vm/src/value/heap_block.hpp"
#include "vm/src/value/parameter_words.hpp"

namespace ombrel {

// Units are only ever appended here, since a function constant holds the index its unit had when
// it was added; removing or reordering entries would redirect those constants.
struct PureShared {
  std::vector<PureCodeObject> nested_code;
};

// Node and Args are borrowed pointers and spans into the IR tree, so the tree has to outlive every
// use of them. Constants, by contrast, are owned through HeldPure.
struct PureView {
  using Node = const IR*;
  using Args = std::span<const IR>;
  using Kw = KwArgs;
  using Constant = HeldPure;
  using Error = CompileError;
  using Code = PureCodeObject;
  using Shared = PureShared;
  using Pattern = PurePattern;
  using Pool = PureConstantPool;
  using E = Emitter<PureView>;

  static constexpr bool kSliceGetItem = true;
  // The pure compiler reads an entry of the wrong shape as no entry (or
  // refuses it as a whole); it never takes an entry's items one by one.
  static constexpr bool kIndexedEntries = false;

  static std::unexpected<CompileError> fail(CompileErrorKind k, std::string msg) {
    return std::unexpected(CompileError{k, std::move(msg)});
  }
  static std::unexpected<CompileError> refuse_opcode(IROpCode code) {
    return fail(CompileErrorKind::NotImplemented,
                fmt::format("PureCompiler: cannot compile IR opcode: {}", opcode_name(code)));
  }
  static std::string operand_message(std::string_view) { return "requires 2 operands"; }

  // ---- reading nodes
  static std::size_t size(Args a) { return a.size(); }
  static Node at(Args a, std::size_t i) { return &a[i]; }
  // Clamped because subspan past the end is undefined: asking for the items from 5 of a 3-item
  // list gives an empty span.
  static Args slice(Args a, std::size_t from) { return a.subspan(std::min(from, a.size())); }
  static bool is_op(Node n, IROpCode op) { return n->is_op(op); }
  static Args op_args(Node n) {
    if (auto* op = n->get_if<ir::Op>()) return op->args;
    return {};
  }
  // A String node counts as a name here as well as Identifier and Ref. Callers that must tell a
  // quoted string from a name have to check the node kind themselves, as is_range_name does.
  static std::optional<std::string_view> text(Node n) {
    if (auto* s = n->get_if<ir::String>()) return s->value;
    if (auto* s = n->get_if<ir::Identifier>()) return s->name;
    if (auto* s = n->get_if<ir::Ref>()) return s->name;
    return std::nullopt;
  }
  static std::optional<std::string_view> string_literal(Node n) {
    if (auto* s = n->get_if<ir::String>()) return s->value;
    return std::nullopt;
  }
  static bool is_none(Node n) { return n->is<ir::None>(); }
  static std::optional<bool> bool_literal(Node n) {
    if (auto* b = n->get_if<ir::Bool>()) return b->value;
    return std::nullopt;
  }
  static std::optional<std::int64_t> int_literal(Node n) {
    if (auto* i = n->get_if<ir::Int>()) return i->value;
    return std::nullopt;
  }
  static std::optional<Args> sequence(Node n) {
    if (auto* l = n->get_if<ir::List>()) return Args(l->items);
    if (auto* t = n->get_if<ir::Tuple>()) return Args(t->items);
    return std::nullopt;
  }
  // An operation's operands are taken as the sequence whatever its opcode is; other nodes fall
  // back to the list and tuple rule.
  static std::optional<Args> sequence_or_op(Node n) {
    if (auto* op = n->get_if<ir::Op>()) return Args(op->args);
    return sequence(n);
  }
  static std::optional<Args> tuple_items(Node n) {
    if (auto* t = n->get_if<ir::Tuple>()) return Args(t->items);
    return std::nullopt;
  }
  static bool is_tuple(Node n) { return n->is<ir::Tuple>(); }
  // A node read as a sequence: a list's or tuple's items, none for another
  // node.
  static std::expected<std::optional<Args>, CompileError> read_sequence(Node n) { return sequence(n); }
  // The text of a name the code must hold literally (an attribute's name).
  static std::expected<std::string_view, CompileError> node_text(Node n) {
    if (auto t = text(n)) return *t;
    return fail(CompileErrorKind::TypeError, "expected string");
  }
  // A name written as a name: an attribute's name taken for a method call.
  static std::optional<std::string_view> literal_name(Node n) { return text(n); }
  // An f-string's formatted part: (expression, conversion[, spec]).
  static std::optional<Args> formatted_part(Node n) { return tuple_items(n); }
  // A loop target that unpacks, and its starred items.
  static std::optional<Args> target_items(Node n) { return tuple_items(n); }
  static std::unexpected<CompileError> bad_for_target(Node) {
    return fail(CompileErrorKind::SyntaxError, "for requires a name or tuple target");
  }
  // Folds both misses into one: a node that is no starred pair and a starred pair without a name
  // each give an empty text.
  static std::expected<std::string_view, CompileError> star_target_name(Node n) {
    return star_name(n).value_or("");
  }
  static bool is_list(Node n) { return n->is<ir::List>(); }
  // A starred target `("*", name)`: the name (empty when not a name).
  static std::optional<std::string_view> star_name(Node n) {
    auto* t = n->get_if<ir::Tuple>();
    if (!t || t->items.size() != 2) return std::nullopt;
    auto* first = t->items[0].get_if<ir::String>();
    if (!first || first->value != "*") return std::nullopt;
    // An empty optional means "not starred", an empty text means "starred, but the second item is
    // no name". Keeping the two apart lets a caller still treat the second case as a star.
    return text(&t->items[1]).value_or("");
  }
  static bool is_nested_target_item(Node n) {
    return n->is<ir::Identifier>() || n->is<ir::Ref>() || n->is<ir::Tuple>();
  }
  static std::optional<std::array<Node, 3>> slice_parts(Node n) {
    if (auto* s = n->get_if<ir::Slice>()) return std::array<Node, 3>{&*s->start, &*s->stop, &*s->step};
    return std::nullopt;
  }
  static std::size_t kw_size(const Kw& kw) { return kw.size(); }
  static const Kw& kw_entries(const Kw& kw) { return kw; }
  static Node kw_value(const IR& v) { return &v; }
  static std::optional<Node> kw_find(const Kw& kw, std::string_view key) {
    if (auto* v = kw.find(key)) return v;
    return std::nullopt;
  }

  // The String test is needed because text also reads string literals, and calling the literal
  // "range" is not a call of the name.
  static bool is_range_name(const IR& n) {
    auto name = text(&n);
    return name && *name == "range" && !n.is<ir::String>();
  }
  // A call comes in two shapes. A Call node keeps its callee apart, while an Op with the Call
  // opcode has it as args[0], so range(2, 9) arrives there as three operands and subspan(1) leaves
  // 2 and 9. Keyword arguments rule out both shapes.
  static std::optional<Args> range_call_args(Node n) {
    if (auto* c = n->get_if<ir::Call>()) {
      if (!is_range_name(*c->func) || !c->kwargs.empty()) return std::nullopt;
      return Args(c->args);
    }
    if (auto* op = n->get_if<ir::Op>(); op && op->opcode == IROpCode::Call) {
      if (op->args.size() < 2 || !is_range_name(op->args[0]) || !op->kwargs.empty()) return std::nullopt;
      return Args(op->args).subspan(1);
    }
    return std::nullopt;
  }
  static std::optional<std::int64_t> literal_step(Node n) {
    if (auto v = int_literal(n)) return v;
    // A negative step is a Neg operation around an Int, so Neg(2) reads as -2. INT64_MIN is left
    // out because its negation does not fit in std::int64_t.
    if (auto* op = n->get_if<ir::Op>(); op && op->opcode == IROpCode::Neg && op->args.size() == 1)
      if (auto v = int_literal(&op->args[0]); v && *v != INT64_MIN) return -*v;
    return std::nullopt;
  }

  // Lambdas, definitions, broadcasts and ND operations make or spread code
  // that may read the scope a loop-local loop has not written back yet (a
  // plain call does not: the loop writes its copies as the call begins).
  static bool makes_code(Node n) {
    // The walk cannot be stopped early, so once something is found the callback just returns for
    // the remaining nodes. The root itself is tested too.
    bool found = false;
    visit_children(*n, [&](const IR& c) {
      if (found) return;
      if (c.is<ir::Broadcast>())
        found = true;
      else if (auto* op = c.get_if<ir::Op>()) {
        switch (op->opcode) {
          case IROpCode::OpLambda:
          case IROpCode::FnDef:
          case IROpCode::Broadcast:
          case IROpCode::NdRecursion:
          case IROpCode::NdMap:
            found = true;
            break;
          default:
            break;
        }
      }
    });
    return found;
  }
  // Visits `n` and every node below it (explicit work list: IR from Python
  // may be deeper than the native stack allows).
  template <class F>
  static void visit_children(const IR& root, F&& f) {
    // The list is last in, first out, so a parent is visited before its children but siblings come
    // in reverse order; callbacks must not depend on source order. A node kind without a branch
    // below, such as a match pattern, is passed to f but not descended into. A new IR kind with
    // children needs its own branch, or makes_code and collect_assigned_names would miss what lies
    // under it.
    std::vector<const IR*> work{&root};
    while (!work.empty()) {
      const IR* n = work.back();
      work.pop_back();
      f(*n);
      std::visit(
          [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, ir::Op>) {
              for (auto& a : p.args) work.push_back(&a);
              for (auto& [k, v] : p.kwargs) work.push_back(&v);
            } else if constexpr (std::is_same_v<T, ir::List> || std::is_same_v<T, ir::Program> ||
                                 std::is_same_v<T, ir::Tuple> || std::is_same_v<T, ir::Set>) {
              for (auto& a : p.items) work.push_back(&a);
            } else if constexpr (std::is_same_v<T, ir::Dict>) {
              for (auto& [k, v] : p.pairs) {
                work.push_back(&k);
                work.push_back(&v);
              }
            } else if constexpr (std::is_same_v<T, ir::Call>) {
              work.push_back(&*p.func);
              for (auto& a : p.args) work.push_back(&a);
              for (auto& [k, v] : p.kwargs) work.push_back(&v);
            } else if constexpr (std::is_same_v<T, ir::Slice>) {
              work.push_back(&*p.start);
              work.push_back(&*p.stop);
              work.push_back(&*p.step);
            } else if constexpr (std::is_same_v<T, ir::Broadcast>) {
              if (p.target) work.push_back(&**p.target);
              work.push_back(&*p.op);
              if (p.operand) work.push_back(&**p.operand);
            }
          },
          n->node);
    }
  }

  // The targets of every SetLocals below `n`, nested bodies included.
  static void collect_assigned_names(Node n, std::unordered_set<std::string>& out) {
    visit_children(*n, [&](const IR& c) {
      if (auto* op = c.get_if<ir::Op>(); op && op->opcode == IROpCode::SetLocals) set_locals_targets(*op, out);
    });
  }
  // The names one SetLocals binds.
  static void set_locals_targets(const ir::Op& op, std::unordered_set<std::string>& out) {
    // A std::function because the lambda calls itself for nested targets. For (a, (b, c)) it adds
    // a, b and c; a String such as the "*" marker of a starred target adds nothing.
    std::function<void(const IR&)> names = [&](const IR& t) {
      if (auto s = t.get_if<ir::Identifier>())
        out.insert(s->name);
      else if (auto r = t.get_if<ir::Ref>())
        out.insert(r->name);
      else if (auto* l = t.get_if<ir::List>())
        for (auto& i : l->items) names(i);
      else if (auto* tu = t.get_if<ir::Tuple>())
        for (auto& i : tu->items) names(i);
    };
    // The target may come as the "names" keyword or as the first operand; the keyword wins when
    // both are there.
    if (auto* target = op.kwargs.find("names"))
      names(*target);
    else if (!op.args.empty())
      names(op.args[0]);
  }

  // ---- constants
  static HeldPure nil() { return HeldPure::adopt(PureValue::nil()); }
  // The default of a required parameter: the unset-slot word.
  static HeldPure required() { return HeldPure::adopt(PureValue::from_bits(CANARY)); }
  static HeldPure not_passed() { return HeldPure::adopt(PureValue::from_bits(NOT_PASSED)); }
  static HeldPure boolean(bool b) { return HeldPure::adopt(PureValue::boolean(b)); }
  static HeldPure integer(std::int64_t v) { return HeldPure::adopt(PureValue::from_i64(v)); }
  static HeldPure string(std::string_view s) { return HeldPure::adopt(PureValue::string(std::string(s))); }
  // Each item gets a fresh reference for the new container, because the HeldPure elements still
  // drop their own when the vector goes away. Passing get() instead would leave the container with
  // references already given up.
  static std::vector<PureValue> shares(std::vector<HeldPure>& items) {
    std::vector<PureValue> out;
    for (auto& i : items) out.push_back(i.share());
    return out;
  }
  static HeldPure tuple(std::vector<HeldPure> items) {
    return HeldPure::adopt(PureValue::tuple(shares(items)));
  }
  static HeldPure list(std::vector<HeldPure> items) {
    return HeldPure::adopt(PureValue::list(shares(items)));
  }

  static std::expected<double, CompileError> imaginary_part(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(begin, &end);
    // The whole text must be consumed: "2.5" ends at its last character and passes, "2x" stops at
    // the x and is refused. The empty test is separate because strtod on an empty text also ends
    // where it began.
    if (text.empty() || end != begin + text.size())
      return fail(CompileErrorKind::SyntaxError, fmt::format("invalid imaginary literal: {}j", text));
    return v;
  }

  // The constant of a literal node, a negated number folded; none for any
  // other node.
  static std::expected<std::optional<HeldPure>, CompileError> literal_constant(Node n) {
    // The result has three outcomes that callers tell apart: a constant, an empty optional for a
    // node that is no literal, and an error for a literal that cannot be built.
    switch (n->kind()) {
      case IRKind::Int:
        return integer(n->as<ir::Int>().value);
      case IRKind::Float:
        return HeldPure::adopt(PureValue::from_double(n->as<ir::Float>().value));
      case IRKind::String:
        return string(n->as<ir::String>().value);
      case IRKind::Bytes:
        return HeldPure::adopt(PureValue::bytes(n->as<ir::Bytes>().value));
      case IRKind::Bool:
        return boolean(n->as<ir::Bool>().value);
      case IRKind::None:
        return nil();
      case IRKind::Imaginary: {
        auto im = imaginary_part(n->as<ir::Imaginary>().text);
        if (!im) return std::unexpected(std::move(im.error()));
        return HeldPure::adopt(PureValue::complex(0.0, *im));
      }
      case IRKind::Decimal:
        return fail(
            CompileErrorKind::UnsupportedLiteral,
            fmt::format("Decimal literals not supported in standalone mode: {}", n->as<ir::Decimal>().text));
      case IRKind::Op: {
        auto& op = n->as<ir::Op>();
        if (op.opcode != IROpCode::Neg || op.args.size() != 1) return std::nullopt;
        const IR& x = op.args[0];
        if (auto* i = x.get_if<ir::Int>()) {
          if (i->value != INT64_MIN) return integer(-i->value);
          // Negating INT64_MIN in std::int64_t would overflow, as 9223372036854775808 is one above
          // the largest value, so the negation is done on a BigInt.
          auto* big = heap::make<BigInt>(i->value);
          mpz_neg(big->z, big->z);
          return HeldPure::adopt(PureValue::from_block(PureTag::BigInt, big));
        }
        if (auto* f = x.get_if<ir::Float>()) return HeldPure::adopt(PureValue::from_double(-f->value));
        if (auto digits = wide_int_literal_digits(x)) return wide_integer(*digits, true);
        if (auto* im = x.get_if<ir::Imaginary>()) {
          auto v = imaginary_part(im->text);
          if (!v) return std::unexpected(std::move(v.error()));
          // Negation flips the sign of both parts, so the real part becomes -0.0. The pool
          // compares complex parts by bits, which keeps -2j apart from a constant whose real part
          // is +0.0.
          return HeldPure::adopt(PureValue::complex(-0.0, -*v));
        }
        return std::nullopt;
      }
      case IRKind::Call:
        // An integer literal too wide for an Int node is carried by a Call node that
        // wide_int_literal_digits recognises; any other call is not a constant.
        if (auto digits = wide_int_literal_digits(*n)) return wide_integer(*digits, false);
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }
  static HeldPure wide_integer(std::string_view digits, bool negated) {
    auto* big = heap::make<BigInt>();
    // The digits are copied into a std::string because mpz_set_str needs a terminated string and a
    // string_view does not promise one.
    mpz_set_str(big->z, std::string(digits).c_str(), 10);
    if (negated) mpz_neg(big->z, big->z);
    return HeldPure::adopt(PureValue::from_block(PureTag::BigInt, big));
  }
  // Whether a parameter default is an expression to evaluate at the call
  // rather than a literal (an error in a literal is literal_value's).
  static bool is_computed_default(Node n) {
    // An error counts as not computed, so a default that is an unsupported literal goes on to
    // literal_value, which reports it.
    auto c = literal_constant(n);
    return c && !*c;
  }
  static std::expected<HeldPure, CompileError> literal_value(Node n) {
    auto c = literal_constant(n);
    if (!c) return std::unexpected(std::move(c.error()));
    // A node that is no literal becomes nil without an error, so ask is_computed_default first
    // where the difference matters.
    return *c ? std::move(**c) : nil();
  }

  // ---- functions
  static SharedBytes encode_body(Node body) {
    auto bytes = encode_function_body(*body);
    return std::make_shared<const std::string>(bytes.begin(), bytes.end());
  }
  static HeldPure code_constant(Shared& shared, PureCodeObject code) {
    // The index is read before the push, so the first nested unit is 0 and the constant points at
    // the entry about to be added.
    auto k = std::uint32_t(shared.nested_code.size());
    shared.nested_code.push_back(std::move(code));
    return HeldPure::adopt(PureValue::function(k));
  }

  // ---- patterns
  static std::expected<std::optional<Args>, CompileError> match_cases(Node n) { return sequence(n); }

  template <class Em>
  static void predeclare(Em& em, Node pattern) {
    // Children are pushed in reverse so that they pop in source order: for (a, b) the list takes
    // b, then a, and a asks for its slot first.
    std::vector<const IR*> work{pattern};
    while (!work.empty()) {
      const IR* p = work.back();
      work.pop_back();
      if (auto* v = p->get_if<ir::PatternVar>()) {
        if (v->name != "_") em.local_slot(v->name);
      } else if (auto* s = p->get_if<ir::PatternStruct>()) {
        for (auto& f : s->fields)
          if (f != "_") em.local_slot(f);
      } else if (auto* o = p->get_if<ir::PatternOr>()) {
        for (auto it = o->items.rbegin(); it != o->items.rend(); ++it) work.push_back(&*it);
      } else if (auto* t = p->get_if<ir::PatternTuple>()) {
        for (auto it = t->items.rbegin(); it != t->items.rend(); ++it) work.push_back(&*it);
      }
    }
  }

  // The emitter's nesting one level deeper while it lives.
  template <class Em>
  struct Deeper {
    Em& em;
    explicit Deeper(Em& e) : em(e) { ++em.nesting_; }
    ~Deeper() { --em.nesting_; }
    // A copy would lower the nesting twice for a single raise, so copying is ruled out.
    Deeper(const Deeper&) = delete;
    Deeper& operator=(const Deeper&) = delete;
  };

  // Turns a pattern node into a record, asking the emitter for the slot of each name it binds.
  // Sub-patterns are built by recursion, which the emitter's nesting count bounds; the check comes
  // first so that a deep pattern ends in an error, not in an exhausted native stack.
  template <class Em>
  static std::expected<PurePattern, CompileError> match_pattern(Em& em, Node n) {
    if (em.nesting_ >= kMaxCompileDepth)
      return fail(CompileErrorKind::SyntaxError, "program nested too deeply to compile");
    PurePattern p;
    switch (n->kind()) {
      case IRKind::PatternWildcard:
        return p;
      case IRKind::PatternVar: {
        auto& name = n->as<ir::PatternVar>().name;
        // The name "_" leaves the record at its default kind, Wildcard, and takes no slot.
        if (name == "_") return p;
        p.kind = PurePattern::Kind::Var;
        p.slot = em.local_slot(name);
        return p;
      }
      case IRKind::PatternLiteral: {
        auto v = literal_value(&*n->as<ir::PatternLiteral>().value);
        if (!v) return std::unexpected(std::move(v.error()));
        p.kind = PurePattern::Kind::Literal;
        p.literal = std::move(*v);
        return p;
      }
      case IRKind::PatternOr:
      case IRKind::PatternTuple: {
        bool is_or = n->is<ir::PatternOr>();
        p.kind = is_or ? PurePattern::Kind::Or : PurePattern::Kind::Tuple;
        const auto& items = is_or ? n->as<ir::PatternOr>().items : n->as<ir::PatternTuple>().items;
        // Restores the nesting on every way out, including the early return when a sub-pattern
        // fails.
        Deeper deeper(em);
        for (auto& item : items) {
          if (!is_or) {
            // A starred element is a plain tuple of two strings, not a pattern node, so it has to
            // be caught before the recursive call, which would refuse it. ("*", "rest") gets the
            // slot of rest, while an empty name or "_" gets -1 and binds nothing.
            if (auto* t = item.get_if<ir::Tuple>();
                t && t->items.size() == 2 && t->items[0].is<ir::String>() && t->items[1].is<ir::String>() &&
                t->items[0].as<ir::String>().value == "*") {
              auto& name = t->items[1].as<ir::String>().value;
              p.items.push_back(PurePattern::star_element(
                  name.empty() || name == "_" ? -1 : std::int64_t(em.local_slot(name))));
              continue;
            }
          }
          auto sub = match_pattern(em, &item);
          if (!sub) return sub;
          p.items.push_back(std::move(*sub));
        }
        return p;
      }
      case IRKind::PatternStruct: {
        auto& s = n->as<ir::PatternStruct>();
        p.kind = PurePattern::Kind::Struct;
        p.name = s.name;
        p.variant = s.variant;
        for (auto& f : s.fields) p.fields.emplace_back(f, em.local_slot(f));
        return p;
      }
      case IRKind::PatternEnum: {
        auto& e = n->as<ir::PatternEnum>();
        p.kind = PurePattern::Kind::Enum;
        p.name = e.enum_name;
        p.variant = e.variant_name;
        return p;
      }
      default:
        return fail(CompileErrorKind::NotImplemented, "unsupported match pattern: " + n->debug());
    }
  }

  // Builds the record for an unpacking target, with the same depth bound as match_pattern. Unlike
  // there, "_" is an ordinary name here and gets a slot.
  template <class Em>
  static std::expected<PurePattern, CompileError> assignment_pattern(Em& em, Node n) {
    if (em.nesting_ >= kMaxCompileDepth)
      return fail(CompileErrorKind::SyntaxError, "program nested too deeply to compile");
    PurePattern p;
    if (auto name = text(n)) {
      p.kind = PurePattern::Kind::Var;
      p.slot = em.local_slot(*name);
      return p;
    }
    auto* t = n->get_if<ir::Tuple>();
    if (!t) return fail(CompileErrorKind::SyntaxError, "Unsupported complex assignment pattern");
    p.kind = PurePattern::Kind::Tuple;
    Deeper deeper(em);
    for (auto& item : t->items) {
      // Tested before the recursion because ("*", rest) is itself a tuple: read as a nested
      // target, it would bind a local called "*" and expect two values.
      if (auto star = star_name(&item)) {
        p.items.push_back(PurePattern::star_element(std::int64_t(em.local_slot(*star))));
        continue;
      }
      auto sub = assignment_pattern(em, &item);
      if (!sub) return sub;
      p.items.push_back(std::move(*sub));
    }
    return p;
  }

  // ---- try
  static std::optional<Args> try_clauses(Node n) {
    if (auto* l = n->get_if<ir::List>()) return Args(l->items);
    return std::nullopt;
  }
  static std::expected<std::optional<std::array<Node, 3>>, CompileError> try_clause(Node n) {
    auto* t = n->get_if<ir::Tuple>();
    // A clause needs at least three items; a shorter tuple reads as no clause, and items past the
    // third are ignored.
    if (!t || t->items.size() <= 2) return std::nullopt;
    return std::array<Node, 3>{&t->items[0], &t->items[1], &t->items[2]};
  }
  // An empty result stands for a catch-all. A list holding "KeyError" and a non-string gives just
  // "KeyError", an empty list gives nothing, and a list with only non-strings gives one empty
  // name.
  static std::expected<std::vector<std::string>, CompileError> clause_types(Node n) {
    std::vector<std::string> out;
    if (auto* l = n->get_if<ir::List>())
      for (auto& item : l->items)
        if (auto* s = item.get_if<ir::String>()) out.push_back(s->value);
    // A typed clause naming no type it can test never runs; it must not
    // turn into a catch-all.
    if (out.empty() && n->is<ir::List>() && !n->as<ir::List>().items.empty()) out.push_back("");
    return out;
  }
  static std::expected<std::optional<std::string>, CompileError> clause_name(Node n) {
    if (auto* s = n->get_if<ir::String>()) return std::optional<std::string>(s->value);
    return std::optional<std::string>();
  }

  // ---- the per-node dispatcher (dispatch_ir reads the nodes through these)
  static Node ir_node(const IR* n) { return n; }
  static Args ir_args(std::span<const IR> xs) { return xs; }
  template <class F>
  static E::Status with_ir_kwargs(const KwArgs& kw, F&& f) {
    return f(&kw);
  }
  // Needs a node that literal_constant can build, because the inner optional is read without a
  // test. An error such as a decimal literal is passed on before any code is emitted.
  static E::Status ir_literal(E& em, Node n) {
    auto c = literal_constant(n);
    if (!c) return std::unexpected(std::move(c.error()));
    em.emit(bytecode::VmOpcode::LoadConst, em.add_constant(std::move(**c)));
    return {};
  }
  static E::Status dispatch(E& em, Node n) { return dispatch_ir<PureView>(em, n); }
  // An error met below `n` stands at `n` when no node closer to it has a place.
  static void place_error(Error& e, Node n) {
    // The first place set is kept. As an error travels outwards, the innermost node with a
    // position claims it and the enclosing ones leave it alone.
    if (e.start_byte) return;
    std::uint64_t start = 0;
    if (const auto* op = n->get_if<ir::Op>()) start = op->start_byte;
    else if (const auto* call = n->get_if<ir::Call>()) start = call->start_byte;
    else if (const auto* ref = n->get_if<ir::Ref>(); ref && ref->start >= 0) start = std::uint64_t(ref->start);
    // A start of 0 means no known position, as it does for operations and calls in dispatch_ir, so
    // the error stays unplaced for an outer node to fill in.
    if (start != 0) e.start_byte = std::uint32_t(start);
  }

  // The emitter is const, so its tables are copied and it stays usable. Slot numbers are positions
  // in varnames_, and the slotmap records the same numbering by name.
  static PureCodeObject finish(const E& em) {
    PureCodeObject code;
    code.slotmap.reserve(em.varnames_.size());
    for (std::uint32_t i = 0; i < em.varnames_.size(); ++i) code.slotmap.emplace(em.varnames_[i], i);
    // Code and line table must both come from this result, since removing instructions shifts them
    // together. Indexes into constants, names and locals survive the pass, so those tables are
    // taken over as they are.
    auto optimized = peephole_optimize(em.code_, em.lines_);
    code.bytecode = std::move(optimized.code);
    code.line_table = std::move(optimized.lines);
    // Counts the instructions left after the peephole pass, not those first emitted.
    code.complexity = code.bytecode.size();
    code.constants = em.pool_.items();
    code.names = em.names_;
    code.varnames = em.varnames_;
    code.defaults = em.defaults_;
    code.name = em.name_;
    code.patterns = em.patterns_;
    code.nlocals = em.varnames_.size();
    code.nargs = em.nargs_;
    return code;
  }
};

}  // namespace ombrel
