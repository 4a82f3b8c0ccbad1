// Pattern matching: `match` and the pattern classes against a value.
#include <fmt/format.h>

#include "core/src/support/stack.hpp"
#include "engine/src/treewalk/function.hpp"
#include "engine/src/ir/op.hpp"
#include "engine/src/vm/objects/methods.hpp"
#include "engine/src/vm/objects/trait_objects.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "engine/src/ir/ref.hpp"
#include "engine/src/semantics/patterns.hpp"
#include "engine/src/treewalk/registry.hpp"
#include "engine/src/treewalk/statement_support.hpp"
#include "engine/src/semantics/support.hpp"
#include "engine/src/treewalk/context.hpp"
#include "vm/src/value/exception_kind.hpp"


namespace ombrel {

using py::Owned;
using py::Result;
using namespace reg;

// --- pattern matching --------------------------------------------------------------------------

py::Result<std::optional<RegistryRecord::Bindings>> RegistryRecord::match_pattern(PyObject* pattern,
                                                                                   PyObject* subject) const {
  using Out = std::optional<Bindings>;
  // Or and Tuple patterns recurse through here once per nesting level, so a deeply nested pattern
  // must stop with a RecursionError while stack remains, before it can overflow the native stack.
  if (stack_nearly_exhausted(256 * 1024)) [[unlikely]]
    return py::raise(PyExc_RecursionError, "maximum recursion depth exceeded while matching a pattern");
  auto kind = pattern_kind(pattern);
  if (!kind) return py::raise(PyExc_RuntimeError, fmt::format("Unknown pattern type: {}", type_name(pattern)));
  // Copy a field out under the pattern's shared borrow, then let it go.
  auto field = [&]<class T>(auto get) -> Result<decltype(get(std::declval<const typename T::Record&>()))> {
    // A failed borrow already has its Python error set, so callers only pass py::err() on. The
    // result is returned by value, so it outlives the guard and later evaluation runs with the
    // borrow released.
    if (!T::acquire_shared(pattern)) return py::err();
    typename T::template Guard<false, false> g(pattern);
    return get(*g);
  };
  switch (*kind) {
    // There are three outcomes to keep apart: an error, an empty optional for "no match", and a
    // present list for "match". The list may itself be empty, as here, so callers must test the
    // optional and not the list's size.
    case PatternKind::Wildcard: return Out(Bindings{});
    case PatternKind::Literal: {
      auto value = field.template operator()<PatternLiteralType>([](const PatternLiteralRecord& r) { return r.value; });
      if (!value) return py::err();
      // The literal is stored as a node and evaluated on each attempt, so an error raised by it
      // ends the whole match instead of moving on to the next arm.
      auto v = exec(value->get());
      if (!v) return py::err();
      // Equality is Python's own ==, so 1 matches True and 1.0. The comparison may return a
      // non-bool object, hence the separate truth test, where -1 stands for an error from either
      // step.
      Owned eq = Owned::steal(PyObject_RichCompare(v->get(), subject, Py_EQ));
      int t = eq ? PyObject_IsTrue(eq.get()) : -1;
      if (t < 0) return py::err();
      return t ? Out(Bindings{}) : Out();
    }
    case PatternKind::Var: {
      auto name = field.template operator()<PatternVarType>([](const PatternVarRecord& r) { return r.name; });
      if (!name) return py::err();
      Bindings b;
      b.emplace_back(std::move(*name), Owned::borrow(subject));
      return Out(std::move(b));
    }
    case PatternKind::Or: {
      auto alts = field.template operator()<PatternOrType>([](const PatternListRecord& r) { return r.patterns; });
      if (!alts) return py::err();
      Owned it = Owned::steal(PyObject_GetIter(alts->get()));
      if (!it) return py::err();
      while (Owned alt = Owned::steal(PyIter_Next(it.get()))) {
        // The first alternative that matches wins and supplies the bindings; later ones are not
        // tried. An error in one alternative stops the search.
        auto m = match_pattern(alt.get(), subject);
        if (!m) return py::err();
        if (*m) return m;
      }
      // PyIter_Next returns null both at the end and on failure, so only the error indicator tells
      // "no alternative matched" from a broken iterator.
      if (PyErr_Occurred()) return py::err();
      return Out();
    }
    case PatternKind::Tuple: {
      auto ps = field.template operator()<PatternTupleType>([](const PatternListRecord& r) { return r.patterns; });
      if (!ps) return py::err();
      return match_tuple(ps->get(), subject);
    }
    case PatternKind::Struct: {
      auto rec = field.template operator()<PatternStructType>([](const PatternStructRecord& r) { return r; });
      if (!rec) return py::err();
      // A pattern with name "Shape" and variant "Circle" looks for "Shape.Circle"; without a
      // variant it looks for plain "Shape".
      std::string qualified = rec->name + (rec->variant ? "." + *rec->variant : std::string());
      std::string subject_name;
      if (OmbrelStructType::check(subject)) {
        if (!OmbrelStructType::acquire_shared(subject)) return py::err();
        // The borrow covers just the copying of the type name and ends with this block, before the
        // attribute reads below, which can run Python code.
        OmbrelStructType::Guard<false, false> g(subject);
        subject_name = g->type_name();
      } else {
        Owned tname = Owned::steal(PyType_GetName(Py_TYPE(subject)));
        if (!tname) return py::err();
        auto t = utf8(tname.get());
        if (!t) return py::err();
        subject_name = std::string(*t);
      }
      // The test is on exact name text and not on isinstance, so an instance of a subclass with
      // another name does not match.
      if (subject_name != qualified) return Out();
      Owned it = Owned::steal(PyObject_GetIter(rec->fields.get()));
      if (!it) return py::err();
      Bindings b;
      while (Owned f = Owned::steal(PyIter_Next(it.get()))) {
        auto fname = py::to_string(f.get());
        if (!fname) return py::err();
        Owned v = Owned::steal(PyObject_GetAttr(subject, f.get()));
        // A field the subject lacks means "no match", and the bindings gathered so far are dropped
        // with b. When discard() refuses to drop the pending error, that error is passed on.
        if (!v) {
          if (!discard()) return py::err();
          return Out();
        }
        b.emplace_back(std::move(*fname), std::move(v));
      }
      if (PyErr_Occurred()) return py::err();
      return Out(std::move(b));
    }
    case PatternKind::Enum: {
      auto rec = field.template operator()<PatternEnumType>([](const PatternEnumRecord& r) { return r; });
      if (!rec) return py::err();
      // Read as the name reads when the arm runs: an alias matches, an
      // unbound name is a NameError.
      auto e = resolve_name(rec->enum_name, nullptr, true);
      if (!e) return py::err();
      if (!*e) return Out();
      // Unlike a missing struct field, a variant name that the enum lacks is raised as an error
      // and does not fall through to the next arm.
      Owned variant = Owned::steal(PyObject_GetAttrString(e->get(), rec->variant_name.c_str()));
      if (!variant) return py::err();
      Owned eq = Owned::steal(PyObject_RichCompare(variant.get(), subject, Py_EQ));
      int t = eq ? PyObject_IsTrue(eq.get()) : -1;
      if (t < 0) return py::err();
      return t ? Out(Bindings{}) : Out();
    }
  }
  return Out();
}

// Matches a sequence pattern in which one element may be a ("*", name) pair that takes the items
// left over. Both sides are collected first because the lengths decide the outcome before any
// element is matched.
py::Result<std::optional<RegistryRecord::Bindings>> RegistryRecord::match_tuple(PyObject* patterns,
                                                                                 PyObject* subject) const {
  using Out = std::optional<Bindings>;
  // Anything iterable is accepted, so the string "ab" can match a two-element pattern; a subject
  // that cannot be iterated is simply no match.
  Owned it = Owned::steal(PyObject_GetIter(subject));
  if (!it) {
    if (!discard()) return py::err();
    return Out();
  }
  auto items = collect(it.get());
  if (!items) return py::err();
  auto ps = collect(patterns);
  if (!ps) return py::err();
  std::optional<std::size_t> star;
  Owned star_name;
  for (std::size_t i = 0; i < ps->size(); ++i) {
    PyObject* p = (*ps)[i].get();
    if (!PyTuple_Check(p) || PyTuple_GET_SIZE(p) != 2) continue;
    auto first = py::to_string(PyTuple_GET_ITEM(p, 0));
    // A pair whose first item does not convert to a string is no star marker; the conversion error
    // is cleared and the element is left for match_pattern to judge.
    if (!first) {
      if (!discard()) return py::err();
      continue;
    }
    if (*first != "*") continue;
    if (star) return Out();
    if (!PyUnicode_Check(PyTuple_GET_ITEM(p, 1))) return not_instance(PyTuple_GET_ITEM(p, 1), "str");
    star = i;
    star_name = Owned::borrow(PyTuple_GET_ITEM(p, 1));
  }
  std::size_t n = ps->size(), m = items->size();
  Bindings out;
  // Matches pattern pi against item ii and moves its bindings to the end of out. False means no
  // match, which is distinct from an error.
  auto element = [&](std::size_t pi, std::size_t ii) -> Result<bool> {
    auto r = match_pattern((*ps)[pi].get(), (*items)[ii].get());
    if (!r) return py::err();
    if (!*r) return false;
    for (auto& b : **r) out.push_back(std::move(b));
    return true;
  };
  if (!star) {
    if (m != n) return Out();
    for (std::size_t i = 0; i < n; ++i) {
      auto ok = element(i, i);
      if (!ok) return py::err();
      if (!*ok) return Out();
    }
    return Out(std::move(out));
  }
  std::size_t s = *star, after = n - 1 - s;
  // The star may take zero items, so only the n - 1 other patterns need one each.
  if (m < n - 1) return Out();
  for (std::size_t i = 0; i < s; ++i) {
    auto ok = element(i, i);
    if (!ok) return py::err();
    if (!*ok) return Out();
  }
  for (std::size_t k = 0; k < after; ++k) {
    // The patterns after the star are aligned to the end of the subject. For a, *rest, c against
    // 1, 2, 3, 4: n = 3, s = 1, after = 1, m = 4, so pattern 2 meets item 3, the value 4.
    auto ok = element(s + 1 + k, m - after + k);
    if (!ok) return py::err();
    if (!*ok) return Out();
  }
  // In the same example the bounds are 1 and 3, so rest becomes the list 2, 3.
  Owned rest = list_of(*items, s, m - after);
  if (!rest) return py::err();
  auto text = utf8(star_name.get());
  if (!text) return py::err();
  out.emplace_back(std::string(*text), std::move(rest));
  return Out(std::move(out));
}

// Evaluates the subject once, then tries the cases in order: match the pattern, test the guard,
// bind the names, run the body. Nothing is written to the scope while a pattern is still being
// tried, because match_pattern only returns its bindings.
Evaluated RegistryRecord::match(PyObject* a) const {
  if (PyTuple_GET_SIZE(a) < 2) return type_error("match requires 2 arguments: value_expr, cases");
  auto subject = exec(PyTuple_GET_ITEM(a, 0));
  if (!subject) return subject;
  Owned locals = ctx_locals();
  if (!locals) return py::err();
  Owned it = Owned::steal(PyObject_GetIter(PyTuple_GET_ITEM(a, 1)));
  if (!it) return py::err();
  // A guard sees the bindings in a frame of its own (declared there, so a
  // failed guard leaves every variable as it was); the chosen arm binds them
  // as the function's own.
  auto write = [&](const Bindings& b, bool declare) -> Result<void> {
    for (auto& [n, v] : b) {
      PyObject* key = name_str(n);
      if (!key || !scope_store(locals.get(), key, v.get(), declare ? Store::Declare : Store::Own)) return py::err();
    }
    return {};
  };
  while (Owned c = Owned::steal(PyIter_Next(it.get()))) {
    if (!PyTuple_Check(c.get())) return not_instance(c.get(), "tuple");
    if (PyTuple_GET_SIZE(c.get()) < 3) return type_error("Each case must be a (pattern, guard, body) tuple");
    auto m = match_pattern(PyTuple_GET_ITEM(c.get(), 0), subject->get());
    if (!m) return py::err();
    if (!*m) continue;
    PyObject* guard = PyTuple_GET_ITEM(c.get(), 1);
    if (guard != Py_None) {
      Owned empty = Owned::steal(PyDict_New());
      Owned pushed = empty ? Owned::steal(PyObject_CallMethodOneArg(ctx_.get(), names().push_capture, empty.get()))
                           : Owned();
      if (!pushed) return py::err();
      // Stays -1 if storing a binding, evaluating the guard or testing its truth fails, so that
      // the pushed frame is still popped below.
      int passed = -1;
      if (write(**m, true)) {
        auto g = exec(guard);
        if (g) passed = PyObject_IsTrue(g->get());
      }
      // Takes the pending exception aside so that the pop runs with a clear error indicator.
      Raised raised;  // empty when the guard was decided
      Owned popped = ctx_pop_scope();
      if (!popped) return py::err();
      // The guard's own error goes on only after the frame is gone; if the pop itself failed, that
      // error was returned instead.
      if (raised.exc) return raised.again();
      if (passed <= 0) continue;
    }
    if (!write(**m, false)) return py::err();
    auto v = exec(PyTuple_GET_ITEM(c.get(), 2));
    if (!v) return v;
    // The arm's value is both returned and stored on the context as its result.
    if (PyObject_SetAttr(ctx_.get(), names().result, v->get()) < 0) return py::err();
    return v;
  }
  // A failing case iterator must not be reported as "No matching pattern".
  if (PyErr_Occurred()) return py::err();
  Owned m = Owned::steal(import_module("ombrel.exc"));
  Owned cls = m ? Owned::steal(PyObject_GetAttrString(m.get(), "OmbrelRuntimeError")) : Owned();
  // If the exception class cannot be loaded, a plain RuntimeError with the same text takes its
  // place.
  if (!cls) {
    if (!discard()) return py::err();
    return py::raise(PyExc_RuntimeError, "No matching pattern");
  }
  Owned e = Owned::steal(PyObject_CallFunction(cls.get(), "s", "No matching pattern"));
  if (!e) return py::err();
  return raise_instance(e.get());
}

}  // namespace ombrel
