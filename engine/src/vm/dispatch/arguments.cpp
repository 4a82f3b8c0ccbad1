// Argument binding: positional, keyword, variadic and default parameters
// of a VM function, and the arity errors of a call that does not fit.
#include <Python.h>

#include <span>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "engine/src/vm/objects/hash_lookup.hpp"
#include "engine/src/value/object_table.hpp"
#include "engine/src/value/py_int.hpp"
#include "engine/src/value/py_list.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/jit/vm_jit.hpp"
#include "engine/src/vm/state/py_classes.hpp"
#include "engine/src/vm/code/native_scope.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "engine/src/vm/objects/methods.hpp"
#include "engine/src/vm/objects/struct_objects.hpp"
#include "engine/src/vm/objects/trait_objects.hpp"
#include "tools/src/suggest/suggest.hpp"
#include "vm/src/value/argument_text.hpp"
#include "engine/src/vm/dispatch/call_support.hpp"

namespace ombrel {

namespace {

// The parameters of a code object: `count` names, the first `fixed` of them
// positional; with varargs the one at `fixed` collects the surplus and those
// after it are keyword-only. Defaults belong to the last parameters other
// than the vararg one. The compilers count the vararg parameter in `nargs`;
// a code object built by hand may count only the fixed ones and put the
// vararg right after them, which names a parameter all the same.
struct Params {
  const CodeObject& c;
  bool has_vararg = c.vararg_idx >= 0 && uint64_t(c.vararg_idx) < std::max(c.nargs, c.nlocals);
  size_t count = has_vararg ? std::max<size_t>(c.nargs, size_t(c.vararg_idx) + 1) : c.nargs;
  size_t fixed = has_vararg ? size_t(c.vararg_idx) : count;
  size_t with_defaults = std::min(c.defaults.size(), count - has_vararg);

  bool is_vararg(size_t i) const { return has_vararg && i == fixed; }
  // The default of parameter `i`, or none.
  const Value* default_of(size_t i) const {
    if (is_vararg(i)) return nullptr;
    size_t k = i - (has_vararg && i > fixed);  // index among the non-vararg parameters
    size_t first = count - has_vararg - with_defaults;
    return k >= first ? &c.defaults[k - first] : nullptr;
  }
  // Whether parameter `i` needs an argument: it has no default, or the
  // compilers' required marker (the unset-slot word) for one.
  bool required(size_t i) const {
    if (is_vararg(i)) return false;
    const Value* d = default_of(i);
    return !d || d->is_canary();
  }
  std::optional<size_t> index_of(std::string_view name) const {
    for (size_t i = 0; i < count && i < c.varnames.size(); ++i)
      if (!is_vararg(i) && c.varnames[i] == name) return i;
    return std::nullopt;
  }
};

// Which of the first `n` parameters got a value: one word for the usual
// handful, so that a call allocates nothing for it.
class BoundSet {
 public:
  explicit BoundSet(size_t n) : n_(n) {
    if (n > 64) more_.resize(n);
  }
  size_t size() const { return n_; }
  void set(size_t i) {
    if (i >= n_) return;
    if (n_ <= 64) bits_ |= uint64_t(1) << i;
    else more_[i] = true;
  }
  bool test(size_t i) const { return n_ <= 64 ? (bits_ >> i) & 1 : more_[i]; }

 private:
  size_t n_;
  uint64_t bits_ = 0;
  std::vector<bool> more_;
};

std::string_view key_text(PyObject* key) {
  Py_ssize_t len = 0;
  const char* s = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
  if (!s) {
    PyErr_Clear();
    return {};
  }
  return {s, size_t(len)};
}

}  // namespace

std::optional<VmError> arity_error(const CodeObject& c, size_t npos, PyObject* kwargs) {
  Params p{c};
  // The usual call gives every parameter by position and nothing else.
  if (!kwargs && !p.has_vararg && npos == p.count) [[likely]]
    return std::nullopt;
  const std::string& fn = c.name;
  Py_ssize_t it = 0;
  PyObject *key, *value;
  while (kwargs && PyDict_Next(kwargs, &it, &key, &value)) {
    if (!PyUnicode_Check(key)) return type_error(fn + "() keywords must be strings");
    std::string_view name = key_text(key);
    auto i = p.index_of(name);
    if (!i) return type_error(unexpected_keyword_text(fn, name));
    if (*i < p.fixed && *i < npos) return type_error(multiple_values_text(fn, name));
  }
  if (!p.has_vararg && npos > p.fixed) {
    size_t required = 0;
    for (size_t i = 0; i < p.fixed; ++i) required += p.required(i);
    return type_error(too_many_positional_text(fn, required, p.fixed, npos));
  }
  // Parameters neither argument reached and that have no default; those
  // beyond the locals (malformed code) bind nothing and are not asked for.
  std::vector<std::string> missing, missing_keyword;
  for (size_t i = std::min(npos, p.fixed); i < p.count && i < c.varnames.size(); ++i) {
    if (!p.required(i) || (i < p.fixed && i < npos)) continue;
    bool given = false;
    it = 0;
    while (kwargs && !given && PyDict_Next(kwargs, &it, &key, &value)) given = key_text(key) == c.varnames[i];
    if (!given) (i < p.fixed ? missing : missing_keyword).push_back(c.varnames[i]);
  }
  if (!missing.empty()) return type_error(missing_arguments_text(fn, missing, false));
  if (!missing_keyword.empty()) return type_error(missing_arguments_text(fn, missing_keyword, true));
  return std::nullopt;
}

void bind_arguments(Frame& f, Value* args, size_t nargs, PyObject* kwargs) {
  if (!f.code) {
    release_all({args, nargs});
    return;
  }
  const CodeObject& c = *f.code;
  Params p{c};
  if (!kwargs && !p.has_vararg && nargs == p.count && nargs <= f.locals.size()) [[likely]] {
    for (size_t i = 0; i < nargs; ++i) store_local(f, i, args[i]);
    return;
  }
  // Parameters beyond the locals (malformed code) bind nothing.
  BoundSet bound(std::min<size_t>(p.count, f.locals.size()));
  auto bind = [&](size_t i, Value v) {
    store_local(f, i, v);
    bound.set(i);
  };
  for (size_t i = 0; i < std::min(nargs, p.fixed); ++i) bind(i, args[i]);
  if (p.has_vararg) {
    size_t rest = nargs > p.fixed ? nargs - p.fixed : 0;
    // The surplus arguments are a tuple, as in the tree-walker.
    py::Owned list = py::Owned::steal(PyTuple_New(Py_ssize_t(rest)));
    bool ok = bool(list);
    for (size_t i = 0; i < rest; ++i) {
      if (ok) {
        PyObject* o = args[p.fixed + i].to_py();
        if (o) PyTuple_SET_ITEM(list.get(), Py_ssize_t(i), o);
        else ok = false;
      }
      release(args[p.fixed + i]);
    }
    Value lv = Value::nil();
    if (ok) {
      if (auto v = Value::from_py(list.get())) lv = *v;
    }
    PyErr_Clear();
    store_local(f, p.fixed, lv);
  } else {
    for (size_t i = p.fixed; i < nargs; ++i) release(args[i]);
  }
  Py_ssize_t it = 0;
  PyObject *key, *value;
  while (kwargs && PyDict_Next(kwargs, &it, &key, &value)) {
    auto i = p.index_of(key_text(key));
    if (!i) continue;
    auto v = Value::from_py(value);
    if (!v) PyErr_Clear();
    bind(*i, v ? *v : Value::nil());
  }
  for (size_t i = 0; i < bound.size(); ++i) {
    const Value* d = bound.test(i) ? nullptr : p.default_of(i);
    if (!d || d->is_canary()) continue;
    retain(*d);
    store_local(f, i, *d);
  }
}

// Arguments are a handful of words: plain loops, not memcpy calls (whose
// `rep movs` start-up costs more than the copy).
[[gnu::optimize("no-tree-loop-distribute-patterns")]] Step call_function_handle(VMState& vm, VMHost& host, Frame& f, uint32_t argc) {
  if (vm.depth >= MAX_CALL_DEPTH) [[unlikely]]
    return recursion_too_deep(vm);
  uint32_t n = f.stack.size();
  const Value callee = f.stack[n - argc - 1];
  const FunctionEntry* found = vm.functions->find(callee);
  if (!found) return fail(vm, runtime_error(fmt::format("function #{} is no longer live", callee.handle())));
  // The callee's count keeps the entry until the call is under way.
  const FunctionEntry& entry = *found;
  const CodeRef& code = entry.code;
  uint32_t pos = position_of(f);
  if (code->binds_by_copy(argc)) [[likely]] {
    Value buf[8];
    const Value* src = f.stack.data() + (n - argc);
    for (uint32_t i = 0; i < argc; ++i) buf[i] = src[i];
    f.stack.set_size(n - argc - 1);
    // `f` may move when the frame array grows.
    Frame& nf = vm.push_frame(code);
    size_t p = std::min<size_t>(code->nargs, nf.locals.size());
    size_t bound = std::min<size_t>(argc, p);
    Value* dst = nf.locals.data();
    for (size_t i = 0; i < bound; ++i) dst[i] = buf[i];
    for (size_t i = bound; i < argc; ++i) release(buf[i]);
    if (argc < code->nargs && !code->defaults.empty()) fill_defaults(nf, argc, code->nargs);
    nf.closure = entry.closure;
  } else {
    std::vector<Value> args(f.stack.data() + (n - argc), f.stack.data() + n);
    f.stack.set_size(n - argc - 1);
    if (auto err = arity_error(*code, argc, nullptr)) {
      release_all(args);
      vm.functions->release(callee);
      return fail(vm, std::move(*err));
    }
    Frame& nf = vm.push_frame(code);
    bind_arguments(nf, args.data(), args.size(), nullptr);
    nf.closure = entry.closure;
  }
  if (vm.jit_enabled) [[unlikely]] {
    auto r = jit_enter_frame(vm, host, vm.current(), callee, argc);
    if (!r || *r) {
      vm.pop_frame();
      vm.functions->release(callee);
      if (!r) return fail(vm, std::move(r.error()));
      vm.current().stack.push(**r);
      return Step::Next;
    }
  }
  vm.sync_call_stack();
  vm.call_stack.push_back({vm.current().code.get(), pos});
  vm.functions->release(callee);
  return Step::Switch;
}

}  // namespace ombrel
