// The out-of-line arithmetic, comparison, bitwise and type instructions:
// big integers through GMP, complex numbers, Python's semantics through the
// host for everything else. The loop has already ruled out the inline cases
// (two small integers that stay small, floats mixed with small integers).
#include <Python.h>

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/src/vm/objects/hash_lookup.hpp"
#include "engine/src/value/object_table.hpp"
#include "engine/src/vm/code/counting.hpp"
#include "engine/src/vm/code/detach.hpp"
#include "engine/src/vm/state/ops.hpp"
#include "engine/src/vm/py_interop/convert.hpp"
#include "core/src/arith/arith.hpp"
#include "vm/src/value/big_int.hpp"
#include "vm/src/value/big_int_blocks.hpp"

namespace ombrel {

namespace {

using Op = bytecode::VmOpcode;
using Kind = VmError::Kind;

// A GMP integer on the native stack, cleared on scope exit.
struct Mpz {
  mpz_t z;
  Mpz() { mpz_init(z); }
  ~Mpz() { mpz_clear(z); }
  Mpz(const Mpz&) = delete;
};

bool is_int(Value v) { return v.is(ValueTag::Int) || v.is(ValueTag::BigInt); }

// An integer value as GMP reads it, copying nothing: a big integer's own
// record, or a small one over a limb of its own. Read-only.
class IntView {
 public:
  explicit IntView(Value v) {
    if (v.is(ValueTag::BigInt)) {
      z_ = v.big_int()->z;
      return;
    }
    int64_t i = v.as_int();
    limb_ = i < 0 ? mp_limb_t(0 - uint64_t(i)) : mp_limb_t(i);
    mpz_roinit_n(local_, &limb_, i < 0 ? -1 : 1);
    z_ = local_;
  }
  IntView(const IntView&) = delete;
  operator mpz_srcptr() const { return z_; }
  double bits() const { return double(mpz_sizeinbase(z_, 2)); }
  // Bits of its limbs: at least bits(), without counting them.
  double limb_bits() const { return double(GMP_NUMB_BITS) * double(mpz_size(z_)); }
  int sign() const { return mpz_sgn(z_); }

 private:
  mp_limb_t limb_ = 0;
  mpz_t local_;
  mpz_srcptr z_;
};

// Python's MemoryError, as any other allocation the program makes fails.
VmError memory_error(std::string message) {
  return VmError::user(ExceptionInfo::builtin(ExceptionKind::MemoryError, std::move(message)));
}
VmError out_of_memory() { return memory_error("out of memory"); }

// Results past this many limbs take a while: Ctrl-C is looked for after
// each, since a few such steps may never reach the loop's own poll.
constexpr size_t POLL_AFTER_LIMBS = 1 << 14;

// The canonical value of what `compute` writes into a fresh integer. An
// allocation GMP cannot make is the VM's MemoryError: the integer it was
// writing is given up, the operands were only read.
// The integer is written straight into the block of the result's word, one
// the thread kept (big_int_blocks.hpp) when it has one, which a result that
// turns out small gives back at once.
template <class F>
std::expected<Value, VmError> gmp_result(VMState& vm, F&& compute) {
  BigInt* big = take_kept_big_int();
  if (!big) big = heap::make<BigInt>();
  try {
    BigIntAllocationScope scope;
    compute(big->z);
  } catch (const std::bad_alloc&) {
    abandon_mpz(big->z);
    release_big_int(big);
    return std::unexpected(out_of_memory());
  }
  const size_t limbs = mpz_size(big->z);
  if (limbs <= 1 && mpz_fits_slong_p(big->z)) {
    const long v = mpz_get_si(big->z);
    if (word::fits_small_int(v)) {
      release_big_int(big);
      return Value::small_int(v);
    }
  }
  Value out = Value::from_bits(word::box_pointer(unsigned(ValueTag::BigInt), big));
  if (limbs >= POLL_AFTER_LIMBS && !poll_interrupt(vm)) {
    release(out);
    VmError e = std::move(*vm.error);
    vm.error.reset();
    return std::unexpected(std::move(e));
  }
  return out;
}

bool to_double(Value v, double& out) {
  if (v.is_double()) out = v.as_double();
  else if (v.is(ValueTag::Int)) out = double(v.as_int());
  else if (v.is(ValueTag::BigInt)) out = bigint_to_double(v.big_int()->z);
  else return false;
  return true;
}

bool to_complex(Value v, double& re, double& im) {
  if (v.is(ValueTag::Complex)) {
    re = v.complex_data()->re;
    im = v.complex_data()->im;
    return true;
  }
  im = 0.0;
  return to_double(v, re);
}

VmError zero_division(const char* text) { return VmError::with_message(Kind::ZeroDivisionError, text); }

// Bytes the process may still map under its address-space and data
// limits; the largest count when it has none.
uint64_t memory_left() {
  uint64_t left = UINT64_MAX;
  rlimit space{}, data{};
  const bool space_limited = getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY;
  const bool data_limited = getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY;
  if (!space_limited && !data_limited) return left;
  unsigned long long mapped = 0, resident, shared, text, lib, written = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%llu %llu %llu %llu %llu %llu", &mapped, &resident, &shared, &text, &lib, &written) != 6)
      mapped = written = 0;
    std::fclose(f);
  }
  const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  auto room = [](uint64_t limit, uint64_t used) { return limit > used ? limit - used : 0; };
  if (space_limited) left = std::min<uint64_t>(left, room(space.rlim_cur, mapped * page));
  if (data_limited) left = std::min<uint64_t>(left, room(data.rlim_cur, written * page));
  return left;
}

// Asked of the system only for work this large.
constexpr double LARGE_WORK_BYTES = double(16 << 20);

// Integer results GMP would not be able to make are refused before GMP is
// asked, since it cannot give up an allocation it has begun: larger than
// the memory limit or than GMP's records hold, or needing (result and
// scratch, `work` times the result) more memory than the process can get.
std::optional<VmError> check_int_size(const VMState& vm, double bits, double work = 1.0) {
  double bytes = bits / 8.0;
  uint64_t limit = vm.memory_limit ? vm.memory_limit : uint64_t{1} << 40;
  if (bytes > double(limit) || bits > MAX_BIG_INT_BITS)
    return VmError::with_message(Kind::MemoryLimitExceeded,
                                 fmt::format("integer result of about {:.0f} bytes exceeds the memory limit", bytes));
  if (bytes * work >= LARGE_WORK_BYTES && bytes * work > double(memory_left()))
    return memory_error(
        fmt::format("integer result of about {:.0f} bytes needs more memory than the process can get", bytes));
  return std::nullopt;
}

// Whether check_int_size passes every result of at most `bits` bits with
// `work` times as much scratch: a bound cheaper than the exact size serves
// the common small operands, the exact size the rest.
bool surely_allowed(const VMState& vm, double bits, double work) {
  double bytes = bits / 8.0;
  uint64_t limit = vm.memory_limit ? vm.memory_limit : uint64_t{1} << 40;
  return bytes <= double(limit) && bits <= MAX_BIG_INT_BITS && bytes * work < LARGE_WORK_BYTES;
}

// The scratch GMP takes beside a product's or power's result, as a multiple
// of the result (about 3.6 measured for the largest products).
constexpr double PRODUCT_WORK = 4.0;

// An integer result of an instruction: refused first when one of about
// `bits` bits, with `work` times as much scratch, could not be made (0 bits
// for a result known to be small), else the one `compute` writes.
template <class F>
std::expected<std::optional<Value>, VmError> int_result(VMState& vm, double bits, double work, F&& compute) {
  if (bits > 0.0)
    if (auto err = check_int_size(vm, bits, work)) return std::unexpected(std::move(*err));
  auto r = gmp_result(vm, std::forward<F>(compute));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<Value>{*r};
}

using MpzBinary = void (*)(mpz_ptr, mpz_srcptr, mpz_srcptr);

}  // namespace

EqOutcome eq_native(Value a, Value b) {
  using Eq = EqOutcome;
  if (!a.is_double() && a == b && !a.is(ValueTag::Object)) return Eq::Equal;
  if (a.is(ValueTag::Nil) || b.is(ValueTag::Nil)) return a.is(ValueTag::Nil) && b.is(ValueTag::Nil) ? Eq::Equal : Eq::NotEqual;
  if (a.is(ValueTag::Int) && b.is(ValueTag::Int)) return a.as_int() == b.as_int() ? Eq::Equal : Eq::NotEqual;
  if (a.is(ValueTag::Bool) && b.is(ValueTag::Bool)) return a.as_bool() == b.as_bool() ? Eq::Equal : Eq::NotEqual;
  if (a.is(ValueTag::Complex) || b.is(ValueTag::Complex)) {
    double ar, ai, br, bi;
    if (to_complex(a, ar, ai) && to_complex(b, br, bi)) return ar == br && ai == bi ? Eq::Equal : Eq::NotEqual;
  }
  if (a.is(ValueTag::BigInt) || b.is(ValueTag::BigInt)) {
    if (!is_int(a) || !is_int(b)) return Eq::Undecided;
    return mpz_cmp(IntView(a), IntView(b)) == 0 ? Eq::Equal : Eq::NotEqual;
  }
  bool an = a.is_double() || a.is(ValueTag::Int), bn = b.is_double() || b.is(ValueTag::Int);
  if (an && bn) {
    double x, y;
    to_double(a, x);
    to_double(b, y);
    return x == y ? Eq::Equal : Eq::NotEqual;
  }
  return Eq::Undecided;
}

std::expected<Value, VmError> python_compare(Value a, Value b, int op) {
  py::Owned x = py::Owned::steal(a.to_py());
  if (!x) return std::unexpected(vm_error_from_pyerr());
  py::Owned y = py::Owned::steal(b.to_py());
  if (!y) return std::unexpected(vm_error_from_pyerr());
  int r = PyObject_RichCompareBool(x.get(), y.get(), op);
  if (r < 0) return std::unexpected(vm_error_from_pyerr());
  return Value::boolean(r != 0);
}

namespace {

// The result of a binary instruction on numbers, or none to go on to the
// host (or the instruction's own error).
std::expected<std::optional<Value>, VmError> numeric(VMState& vm, uint8_t op, Value a, Value b) {
  using R = std::optional<Value>;
  switch (Op(op)) {
    case Op::Add:
    case Op::Sub:
    case Op::Mul: {
      if (a.is(ValueTag::Complex) || b.is(ValueTag::Complex)) {
        double ar, ai, br, bi;
        if (!to_complex(a, ar, ai) || !to_complex(b, br, bi)) return R{};
        if (Op(op) == Op::Add) return R{Value::complex(ar + br, ai + bi)};
        if (Op(op) == Op::Sub) return R{Value::complex(ar - br, ai - bi)};
        return R{Value::complex(ar * br - ai * bi, ar * bi + ai * br)};
      }
      if (is_int(a) && is_int(b)) {
        IntView x(a), y(b);
        const bool mul = Op(op) == Op::Mul;
        const double work = mul ? PRODUCT_WORK : 1.0;
        double bits = mul ? x.limb_bits() + y.limb_bits() : std::max(x.limb_bits(), y.limb_bits()) + 1;
        if (surely_allowed(vm, bits, work)) bits = 0.0;  // known small: nothing to check
        else bits = mul ? x.bits() + y.bits() : std::max(x.bits(), y.bits()) + 1;
        MpzBinary f = Op(op) == Op::Add ? mpz_add : Op(op) == Op::Sub ? mpz_sub : mpz_mul;
        return int_result(vm, bits, work, [&](mpz_ptr out) { f(out, x, y); });
      }
      double x, y;
      if (!to_double(a, x) || !to_double(b, y)) return R{};
      double r = Op(op) == Op::Add ? x + y : Op(op) == Op::Sub ? x - y : x * y;
      return R{Value::from_double(r)};
    }
    case Op::Div: {
      if (a.is(ValueTag::Complex) || b.is(ValueTag::Complex)) {
        double ar, ai, br, bi;
        if (!to_complex(a, ar, ai) || !to_complex(b, br, bi)) return R{};
        double d = br * br + bi * bi;
        if (d == 0.0) return std::unexpected(zero_division("division by zero"));
        return R{Value::complex((ar * br + ai * bi) / d, (ai * br - ar * bi) / d)};
      }
      // Two integers that a double cannot hold exactly divide in Python,
      // which rounds their exact quotient once.
      auto inexact = [](Value v) { return v.is(ValueTag::BigInt) && IntView(v).bits() > 53; };
      if (is_int(a) && is_int(b) && (inexact(a) || inexact(b))) return R{};
      double x, y;
      if (!to_double(a, x) || !to_double(b, y)) return R{};
      if (y == 0.0) return std::unexpected(zero_division("division by zero"));
      return R{Value::from_double(x / y)};
    }
    case Op::FloorDiv:
    case Op::Mod: {
      bool floor = Op(op) == Op::FloorDiv;
      if (is_int(a) && is_int(b)) {
        IntView x(a), y(b);
        if (y.sign() == 0) return std::unexpected(zero_division("integer division or modulo by zero"));
        // Scratch about twice the dividend.
        MpzBinary f = floor ? mpz_fdiv_q : mpz_fdiv_r;
        return int_result(vm, surely_allowed(vm, x.limb_bits(), 2.0) ? 0.0 : x.bits(), 2.0,
                          [&](mpz_ptr out) { f(out, x, y); });
      }
      if (a.is(ValueTag::BigInt) || b.is(ValueTag::BigInt)) return R{};
      double x, y;
      if (!to_double(a, x) || !to_double(b, y) || a.is(ValueTag::Complex) || b.is(ValueTag::Complex)) return R{};
      if (y == 0.0) return std::unexpected(zero_division(floor ? "float floor division by zero" : "float modulo by zero"));
      return R{Value::from_double(floor ? *arith::float_floordiv(x, y) : *arith::float_mod(x, y))};
    }
    case Op::Pow: {
      if (a.is(ValueTag::Complex) || b.is(ValueTag::Complex)) {
        double x, y, c, d;
        if (!to_complex(a, x, y) || !to_complex(b, c, d)) return R{};
        if (c == 0.0 && d == 0.0) return R{Value::complex(1.0, 0.0)};
        if (x == 0.0 && y == 0.0) {
          if (c > 0 && d == 0.0) return R{Value::complex(0.0, 0.0)};
          return std::unexpected(zero_division("0.0 to a negative or complex power"));
        }
        double theta = std::atan2(y, x), l = std::log(std::sqrt(x * x + y * y));
        double m = std::exp(l * c - d * theta), phi = c * theta + d * l;
        return R{Value::complex(m * std::cos(phi), m * std::sin(phi))};
      }
      if (is_int(a) && b.is(ValueTag::Int)) {
        int64_t e = b.as_int();
        if (e >= 0 && e <= arith::MAX_COUNT) {
          if (a.is(ValueTag::Int)) {
            if (auto r = arith::pow(a.as_int(), e)) return R{Value::from_i64(*r)};
          }
          IntView x(a);
          const double bits = mpz_cmpabs_ui(x, 1) > 0 ? x.bits() * double(e) : 0.0;
          return int_result(vm, bits, PRODUCT_WORK, [&](mpz_ptr out) { mpz_pow_ui(out, x, (unsigned long)e); });
        }
      }
      if (is_int(a) && b.is(ValueTag::BigInt)) {
        // An exponent past 64 bits makes a result no memory holds, unless
        // the base is -1, 0 or 1: refused at once, not after trying.
        IntView x(a), y(b);
        if (y.sign() > 0 && mpz_cmpabs_ui(x, 1) > 0)
          if (auto err = check_int_size(vm, x.bits() * mpz_get_d(y))) return std::unexpected(std::move(*err));
      }
      double x, y;
      if (!to_double(a, x) || !to_double(b, y)) return R{};
      // Zero to a negative power, an overflow and a complex result are
      // Python's to raise or build. An integer power beyond MAX_COUNT stays
      // the float it always was here (Python would build the integer).
      if (double r; arith::float_pow(x, y, r)) return R{Value::from_double(r)};
      if (is_int(a) && b.is(ValueTag::Int) && b.as_int() > arith::MAX_COUNT) return R{Value::from_double(std::pow(x, y))};
      return R{};
    }
    case Op::Lt:
    case Op::Le:
    case Op::Gt:
    case Op::Ge: {
      int c;
      if (is_int(a) && is_int(b)) {
        c = mpz_cmp(IntView(a), IntView(b));
      } else {
        if (a.is(ValueTag::BigInt) || b.is(ValueTag::BigInt)) return R{};
        double x, y;
        if (!to_double(a, x) || !to_double(b, y)) return R{};
        bool r = Op(op) == Op::Lt ? x < y : Op(op) == Op::Le ? x <= y : Op(op) == Op::Gt ? x > y : x >= y;
        return R{Value::boolean(r)};
      }
      bool r = Op(op) == Op::Lt ? c < 0 : Op(op) == Op::Le ? c <= 0 : Op(op) == Op::Gt ? c > 0 : c >= 0;
      return R{Value::boolean(r)};
    }
    case Op::BAnd:
    case Op::BOr:
    case Op::BXor: {
      if (!is_int(a) || !is_int(b)) return R{};
      IntView x(a), y(b);
      // Negative operands take two's-complement copies.
      MpzBinary f = Op(op) == Op::BAnd ? mpz_and : Op(op) == Op::BOr ? mpz_ior : mpz_xor;
      return int_result(vm, std::max(x.bits(), y.bits()) + 1, 3.0, [&](mpz_ptr out) { f(out, x, y); });
    }
    case Op::LShift:
    case Op::RShift: {
      if (!is_int(a) || !is_int(b)) return R{};
      IntView x(a), y(b);
      if (y.sign() < 0) return std::unexpected(VmError::with_message(Kind::ValueError, "negative shift count"));
      const bool left = Op(op) == Op::LShift;
      // A count past 64 bits shifts every bit out to the right, and to the
      // left makes a result no memory holds (zero aside).
      if (b.is(ValueTag::BigInt)) {
        if (!left || x.sign() == 0) return R{Value::small_int(!left && x.sign() < 0 ? -1 : 0)};
        if (auto err = check_int_size(vm, x.bits() + mpz_get_d(y))) return std::unexpected(std::move(*err));
        return R{};
      }
      const int64_t n = b.as_int();
      const double bits = left && x.sign() != 0 ? x.bits() + double(n) : 0.0;
      return int_result(vm, bits, 1.0, [&](mpz_ptr out) {
        (left ? mpz_mul_2exp : mpz_fdiv_q_2exp)(out, x, (mp_bitcnt_t)n);
      });
    }
    default: return R{};
  }
}

int host_index(uint8_t op) {
  switch (Op(op)) {
    case Op::Add: return OperatorTable::Add;
    case Op::Sub: return OperatorTable::Sub;
    case Op::Mul: return OperatorTable::Mul;
    case Op::Div: return OperatorTable::TrueDiv;
    case Op::FloorDiv: return OperatorTable::FloorDiv;
    case Op::Mod: return OperatorTable::Mod;
    case Op::Pow: return OperatorTable::Pow;
    case Op::Lt: return OperatorTable::Lt;
    case Op::Le: return OperatorTable::Le;
    case Op::Gt: return OperatorTable::Gt;
    case Op::Ge: return OperatorTable::Ge;
    default: return -1;
  }
}

const char* symbol_of(uint8_t op) {
  switch (Op(op)) {
    case Op::BAnd: return "&";
    case Op::BOr: return "|";
    case Op::BXor: return "^";
    case Op::LShift: return "<<";
    default: return ">>";
  }
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string type_name_of(VMState& vm, Value v) {
  if (v.is_double()) return "float";
  switch (ValueTag(word::tag_of(v.bits()))) {
    case ValueTag::Int:
    case ValueTag::BigInt: return "int";
    case ValueTag::Bool: return "bool";
    case ValueTag::Nil: return "nil";
    case ValueTag::Function: return "function";
    case ValueTag::Symbol: {
      auto name = vm.symbols.name_of(v.handle());
      if (!name) return "symbol";
      auto dot = name->find('.');
      return std::string(dot == std::string_view::npos ? *name : name->substr(0, dot));
    }
    case ValueTag::Struct: {
      const StructInstance* inst = vm.structs->instance(v.handle());
      const StructType* t = inst ? vm.structs->type(inst->type_id) : nullptr;
      return t ? t->name : "object";
    }
    case ValueTag::Object: break;
    default: return "object";
  }
  py::Owned o = py::Owned::steal(v.to_py());
  if (!o) {
    PyErr_Clear();
    return "object";
  }
  PyObject* x = o.get();
  if (PyBool_Check(x)) return "bool";
  if (PyLong_Check(x)) return "int";
  if (PyFloat_Check(x)) return "float";
  if (PyUnicode_Check(x)) return "string";
  if (PyList_Check(x)) return "list";
  if (PyTuple_Check(x)) return "tuple";
  if (PyDict_Check(x)) return "dict";
  if (PyAnySet_Check(x)) return "set";
  if (x == Py_None) return "nil";
  if (PyCallable_Check(x)) return "function";
  py::Owned qual = py::Owned::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(x)), "__qualname__"));
  if (!qual || !PyUnicode_Check(qual.get())) {
    PyErr_Clear();
    return "object";
  }
  const char* s = PyUnicode_AsUTF8(qual.get());
  if (!s) {
    PyErr_Clear();
    return "object";
  }
  return lower_ascii(s);
}

// `+` of two exact strings is their concatenation, which `PyUnicode_Concat`
// makes without the call through `operator.add`. None for anything else: a
// str subclass may bring its own `__add__` or `__radd__`.
std::optional<std::expected<Value, VmError>> concat_exact_strings(Value a, Value b) {
  ObjectTable& table = ObjectTable::instance();
  PyObject* x = table.peek(a.handle());
  PyObject* y = table.peek(b.handle());
  if (!PyUnicode_CheckExact(x) || !PyUnicode_CheckExact(y)) return std::nullopt;
  PyObject* r = PyUnicode_Concat(x, y);
  if (!r) return std::unexpected(vm_error_from_pyerr());
  return Value::object(table.insert_attached(r));  // an exact str, as `Value::from_py` keeps it
}

// An instruction's result pushed, or its error.
Step push_outcome(VMState& vm, std::expected<Value, VmError> out) {
  if (!out) {
    vm.fail(std::move(out.error()));
    return Step::Fail;
  }
  vm.current().stack.push(*out);
  return Step::Next;
}

}  // namespace

bool truth_slow(Value v) {
  vm_reattach();
  // A str or builtin container of the exact type: its size, as its own
  // truth test reads it, with no reference taken (`if not name`).
  if (v.is(ValueTag::Object)) {
    PyObject* o = ObjectTable::instance().peek(v.handle());
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyUnicode_Type) return PyUnicode_GET_LENGTH(o) != 0;
    if (t == &PyList_Type || t == &PyTuple_Type) return Py_SIZE(o) != 0;
    if (t == &PyDict_Type) return PyDict_GET_SIZE(o) != 0;
  }
  auto t = v.is_truthy();
  if (t) return *t;
  return true;  // a failing truth test counts as true
}

namespace {

// Copies the characters of `from` into `to` at `at`: bytes as they are
// when both strings have one width, else through the checked conversion.
bool copy_chars(PyObject* to, Py_ssize_t at, PyObject* from) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(from);
  int kind = PyUnicode_KIND(to);
  if (PyUnicode_KIND(from) == kind) {
    std::memcpy(static_cast<char*>(PyUnicode_DATA(to)) + at * kind, PyUnicode_DATA(from), size_t(n) * kind);
    return true;
  }
  return PyUnicode_CopyCharacters(to, at, from, 0, n) >= 0;
}

}  // namespace

PyObject* join_three(PyObject* a, PyObject* b, Value constant) {
  if (!constant.is(ValueTag::Object)) return nullptr;
  PyObject* c = ObjectTable::instance().peek(constant.handle());
  if (!PyUnicode_CheckExact(c)) return nullptr;
  Py_ssize_t la = PyUnicode_GET_LENGTH(a), lb = PyUnicode_GET_LENGTH(b), lc = PyUnicode_GET_LENGTH(c);
  // An empty part makes the join hand back the other string itself.
  if (!la || !lb || !lc || la > PY_SSIZE_T_MAX - lb - lc) return nullptr;
  Py_UCS4 widest = std::max({PyUnicode_MAX_CHAR_VALUE(a), PyUnicode_MAX_CHAR_VALUE(b), PyUnicode_MAX_CHAR_VALUE(c)});
  PyObject* r = PyUnicode_New(la + lb + lc, widest);
  if (!r || !copy_chars(r, 0, a) || !copy_chars(r, la, b) || !copy_chars(r, la + lb, c)) {
    Py_XDECREF(r);
    PyErr_Clear();
    return nullptr;
  }
  return r;
}

bool extend_sole_string(ObjectTable& objects, uint32_t handle, PyObject* a, PyObject* b, Value constant) {
  if (!constant.is(ValueTag::Object)) return false;
  PyObject* c = objects.peek(constant.handle());
  if (!PyUnicode_CheckExact(c)) return false;
  int kind = PyUnicode_KIND(a);
  if (PyUnicode_KIND(b) != kind || PyUnicode_KIND(c) != kind ||
      (PyUnicode_IS_ASCII(a) && !(PyUnicode_IS_ASCII(b) && PyUnicode_IS_ASCII(c))))
    return false;
  Py_ssize_t la = PyUnicode_GET_LENGTH(a), lb = PyUnicode_GET_LENGTH(b), lc = PyUnicode_GET_LENGTH(c);
  if (la > PY_SSIZE_T_MAX - lb - lc) return false;
  // The resize takes over the slot's reference; on failure it leaves the
  // string as it was.
  PyObject* grown = a;
  if (PyUnicode_Resize(&grown, la + lb + lc) < 0) {
    PyErr_Clear();
    return false;
  }
  char* at = static_cast<char*>(PyUnicode_DATA(grown)) + la * kind;
  std::memcpy(at, PyUnicode_DATA(b), size_t(lb) * kind);
  std::memcpy(at + lb * kind, PyUnicode_DATA(c), size_t(lc) * kind);
  objects.swap_if_sole(handle, grown);
  return true;
}

int64_t grow_stored_string(VMState& vm, VMHost& host, const Frame& f, uint64_t at, Value left, PyObject* right) {
  const CodeObject& code = *f.code;
  const std::vector<bytecode::Instruction>& written = code.bytecode;
  const uint64_t n = written.size();
  const uint64_t word = left.bits() & ~BORROWED_BIT;
  // The commonest misses first, read off the code alone: the sum, with any
  // later parts, stored into another local (`t = "<" + s + ">"`) or given
  // to something other than a store (`out.append(s + t)`).
  uint64_t end = at;
  while (end + 1 < n && written[end + 1].op == Op::Add) end += 2;
  if (end < n) {
    const Op op = written[end].op;
    if (op == Op::StoreLocal ? written[end].arg >= f.locals.size() || f.locals[written[end].arg].bits() != word
                             : op != Op::DupTop && op != Op::StoreScope)
      return -1;
  }
  const uint32_t handle = left.handle();
  ObjectTable& objects = ObjectTable::instance();
  PyObject* text = objects.peek(handle);
  // The later parts, each known now to be a string: joining them cannot
  // fail, so `s` is never left half grown.
  PyObject* parts[4] = {right};
  size_t nparts = 1;
  uint64_t i = at;
  while (i + 1 < n && written[i + 1].op == Op::Add) {
    if (nparts == std::size(parts)) return -1;
    uint32_t arg = written[i].arg;
    Value part;
    if (written[i].op == Op::LoadConst && arg < code.constants.size()) part = code.constants[arg];
    else if (written[i].op == Op::LoadLocal && arg < f.locals.size()) part = f.locals[arg];
    else return -1;
    // A later `s` reads the string as it was.
    if (!part.is(ValueTag::Object) || (part.bits() & ~BORROWED_BIT) == word) return -1;
    parts[nparts++] = objects.peek(part.handle());
    i += 2;
  }
  // The stores that follow: a function's local, a module variable's slot,
  // exports entry and global, or a variable a closure scope holds.
  uint32_t slot = GlobalCache::NO_SLOT;
  const std::string* global = nullptr;
  int replaced = 1;
  if (i < n && written[i].op == Op::StoreLocal) {
    slot = written[i].arg;
  } else if (i + 2 < n && written[i].op == Op::DupTop && written[i + 1].op == Op::StoreLocal &&
             written[i + 2].op == Op::StoreScope && written[i + 2].arg < code.names.size() && !f.closure &&
             code.is_module_code()) {
    slot = written[i + 1].arg;
    global = &code.names[written[i + 2].arg];
  } else if (f.closure && i < n && (written[i].op == Op::StoreScope || written[i].op == Op::DupTop)) {
    // The store, or (a lambda's last line) the store of a copy that stays
    // as the value: that copy holds the grown string, as it would the new one.
    uint64_t at_store = i + (written[i].op == Op::DupTop);
    if (at_store >= n || written[at_store].op != Op::StoreScope ||
        (replaced = scope_store_replaces(vm, host, f, written[at_store].arg, word)) < 0)
      return -1;
  } else {
    return -1;
  }
  if (slot != GlobalCache::NO_SLOT && (slot >= f.locals.size() || f.locals[slot].bits() != word)) return -1;
  // Every word of the slot is one of those stores' or the operand's.
  uint32_t overwritten = uint32_t(replaced) + !(left.bits() & BORROWED_BIT);
  if (global) {
    if (auto it = vm.exports.find(*global); it != vm.exports.end() && it->second.bits() == word) ++overwritten;
    auto held = host.get_global(*global);
    if (!held) {
      PyErr_Clear();
      return -1;
    }
    if (*held && (*held)->bits() == word) ++overwritten;
  }
  if (objects.count(handle) != overwritten) return -1;
  // One width for all, so that the parts copy as bytes (an ASCII string
  // keeps its flag only with ASCII parts).
  const int kind = PyUnicode_KIND(text);
  const bool ascii = PyUnicode_IS_ASCII(text);
  Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  for (size_t k = 0; k < nparts; ++k) {
    PyObject* p = parts[k];
    if (!PyUnicode_CheckExact(p) || p == text || PyUnicode_KIND(p) != kind || (ascii && !PyUnicode_IS_ASCII(p)) ||
        PyUnicode_GET_LENGTH(p) > PY_SSIZE_T_MAX - length)
      return -1;
    length += PyUnicode_GET_LENGTH(p);
  }
  // Resized where it is when nothing else holds it, else copied; on
  // failure the string is as it was.
  PyObject* grown = text;
  Py_ssize_t from = PyUnicode_GET_LENGTH(text);
  if (PyUnicode_Resize(&grown, length) < 0) {
    PyErr_Clear();
    return -1;
  }
  char* to = static_cast<char*>(PyUnicode_DATA(grown));
  for (size_t k = 0; k < nparts; ++k) {
    Py_ssize_t len = PyUnicode_GET_LENGTH(parts[k]);
    std::memcpy(to + from * kind, PyUnicode_DATA(parts[k]), size_t(len) * kind);
    from += len;
  }
  objects.replace(handle, grown);
  return int64_t(i - at);
}

bool int_arith_in(VMState& vm, uint8_t op, Value* sp) {
  const Value a = sp[-2], b = sp[-1];
  if (!is_int(a) || !is_int(b)) return false;
  // Results well under POLL_AFTER_LIMBS: computing one never polls, so
  // making it again out of line after a failure polls no second time.
  constexpr size_t MAX_LIMBS = 64;
  auto limbs = [](Value v) { return v.is(ValueTag::BigInt) ? mpz_size(v.big_int()->z) : size_t{1}; };
  if (limbs(a) > MAX_LIMBS || limbs(b) > MAX_LIMBS) return false;
  if (Op(op) == Op::Pow && (!b.is(ValueTag::Int) || b.as_int() > int64_t(MAX_LIMBS))) return false;
  auto r = numeric(vm, op, a, b);
  if (!r || !*r) return false;
  sp[-2] = **r;
  if (a.is(ValueTag::BigInt)) release_big_int(a.big_int());
  if (b.is(ValueTag::BigInt)) release_big_int(b.big_int());
  return true;
}

Step op_binary_slow(VMState& vm, VMHost& host, Op opcode) {
  const uint8_t op = uint8_t(opcode);
  Frame& f = vm.current();
  if (Op(op) == Op::TypeOf) {
    Value v = f.stack.pop();
    std::string name = type_name_of(vm, v);
    release(v);
    PyObject* text = PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size()));
    if (text) PyUnicode_InternInPlace(&text);
    py::Owned s = py::Owned::steal(text);
    auto r = s ? Value::from_py(s.get()) : std::expected<Value, PyError>(std::unexpected(PyError::fetch()));
    if (!r) {
      std::move(r.error()).restore();
      vm.fail(vm_error_from_pyerr());
      return Step::Fail;
    }
    f.stack.push(*r);
    return Step::Next;
  }
  Value b = f.stack.pop();
  Value a = f.stack.pop();
  // Building a string is the commonest `+` that lands here; neither operand
  // is a struct, so no operator method is asked.
  if (Op(op) == Op::Add && a.is(ValueTag::Object) && b.is(ValueTag::Object))
    if (auto r = concat_exact_strings(a, b)) {
      release(a);
      release(b);
      if (!*r) {
        vm.fail(std::move(r->error()));
        return Step::Fail;
      }
      f.stack.push(**r);
      return Step::Next;
    }
  // Arithmetic and order of two integers (a product kept under a modulus,
  // a power past the small ones): no struct operator or host is asked for
  // integers, and what the arithmetic gives is the instruction's result as
  // the fallback pushes it, an error included.
  if (is_int(a) && is_int(b)) {
    switch (Op(op)) {
      case Op::Add:
      case Op::Sub:
      case Op::Mul:
      case Op::FloorDiv:
      case Op::Mod:
      case Op::Pow:
      case Op::Lt:
      case Op::Le:
      case Op::Gt:
      case Op::Ge:
        if (auto r = numeric(vm, op, a, b); !r || *r) {
          std::expected<Value, VmError> out = r ? std::expected<Value, VmError>(**r) : std::unexpected(std::move(r.error()));
          release(a);
          release(b);
          return push_outcome(vm, std::move(out));
        }
        break;
      default: break;
    }
  }
  if (auto s = call_struct_operator(vm, op, a, b)) return *s;
  return push_binary_fallback(vm, host, op, a, b);
}

Step push_binary_fallback(VMState& vm, VMHost& host, uint8_t op, Value a, Value b) {
  std::expected<Value, VmError> out;
  switch (Op(op)) {
    case Op::In:
    case Op::NotIn: {
      // Top is the container, below it the item.
      std::optional<HashLookupScope> lookup;
      if (a.is(ValueTag::Struct)) lookup.emplace();
      auto r = host.contains(a, b);
      lookup.reset();
      if (r && Op(op) == Op::NotIn) {
        bool t = truth_slow(*r);
        release(*r);
        r = Value::boolean(!t);
      }
      out = std::move(r);
      break;
    }
    case Op::Eq:
    case Op::Ne: {
      if (a.is(ValueTag::Struct)) {
        // Structural: the same type and equal fields; nothing else equals a struct.
        auto eq = b.is(ValueTag::Struct) ? (a == b ? true : struct_fields_equal(vm, a, b)) : false;
        if (eq) out = Value::boolean(*eq == (Op(op) == Op::Eq));
        else out = std::unexpected(std::move(eq.error()));
        break;
      }
      EqOutcome e = eq_native(a, b);
      if (e == EqOutcome::Undecided) out = python_compare(a, b, Op(op) == Op::Eq ? Py_EQ : Py_NE);
      else out = Value::boolean((e == EqOutcome::Equal) == (Op(op) == Op::Eq));
      break;
    }
    default: {
      if (Op(op) == Op::Add && a.is(ValueTag::Object) && b.is(ValueTag::Object))
        if (auto r = concat_exact_strings(a, b)) {
          out = std::move(*r);
          break;
        }
      auto r = numeric(vm, op, a, b);
      if (!r) {
        out = std::unexpected(std::move(r.error()));
      } else if (*r) {
        out = **r;
      } else if (int idx = host_index(op); idx >= 0) {
        out = host.call_operator(uint8_t(idx), a, b);
      } else {
        out = std::unexpected(type_error(fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", symbol_of(op),
                                                     operand_type_name(vm, a), operand_type_name(vm, b))));
      }
    }
  }
  release(a);
  release(b);
  return push_outcome(vm, std::move(out));
}

Step op_unary_slow(VMState& vm, VMHost&, Op opcode) {
  const uint8_t op = uint8_t(opcode);
  Frame& f = vm.current();
  Value v = f.stack.pop();
  if (auto s = call_struct_unary(vm, op, v)) return *s;
  std::expected<Value, VmError> out;
  switch (Op(op)) {
    case Op::Neg:
      if (v.is(ValueTag::Int)) {
        out = Value::from_i64(-v.as_int());
      } else if (v.is(ValueTag::BigInt)) {
        out = gmp_result(vm, [&](mpz_ptr r) { mpz_neg(r, v.big_int()->z); });
      } else if (v.is_double()) {
        out = Value::from_double(-v.as_double());
      } else if (v.is(ValueTag::Complex)) {
        out = Value::complex(-v.complex_data()->re, -v.complex_data()->im);
      } else {
        py::Owned o = py::Owned::steal(v.to_py());
        py::Owned r = o ? py::Owned::steal(PyObject_CallMethod(o.get(), "__neg__", nullptr)) : py::Owned();
        if (!r) {
          out = std::unexpected(vm_error_from_pyerr());
        } else if (auto cv = Value::from_py(r.get())) {
          out = *cv;
        } else {
          std::move(cv.error()).restore();
          out = std::unexpected(vm_error_from_pyerr());
        }
      }
      break;
    case Op::Pos:
      // Struct instances without an op_pos method.
      out = std::unexpected(type_error("bad operand type for unary +: struct"));
      break;
    default:  // BNot
      if (v.is(ValueTag::Int)) {
        out = Value::small_int(~v.as_int());
      } else if (v.is(ValueTag::BigInt)) {
        out = gmp_result(vm, [&](mpz_ptr r) { mpz_com(r, v.big_int()->z); });
      } else {
        out = std::unexpected(type_error("bad operand type for unary ~"));
      }
  }
  release(v);
  return push_outcome(vm, std::move(out));
}

}  // namespace ombrel
