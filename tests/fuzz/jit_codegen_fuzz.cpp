// libFuzzer target: the code generator on trace cache files and on random
// well-formed traces, and the reader of machine-code images. No input may
// crash it; a generated trace that compiles must, run on random slot words of
// its types, give exactly what a small evaluator with the VM's arithmetic
// gives: result, side exit and every written-back slot, floats bit for bit.
//
//   cmake --build build/fuzz --target jit_codegen_fuzz && build/fuzz/tests/jit_codegen_fuzz

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <cstring>
#include <vector>

#include <xxhash.h>

#include "core/src/arith/arith.hpp"
#include "vm/src/jit/codegen/codegen.hpp"
#include "vm/src/jit/trace/native_image.hpp"
#include "vm/src/jit/trace/trace_file.hpp"
#include "vm/src/value/word.hpp"

namespace {

using namespace ombrel;
using namespace ombrel::jit;
using T = TraceOpTag;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

struct Bytes {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t next() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint64_t wide() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | next();
    return v;
  }
};

constexpr int SLOTS = 4;

// A value as the VM holds it: a small integer, a float or a boolean.
struct V {
  int kind;  // 0 int, 1 float, 2 bool
  std::int64_t i = 0;
  double d = 0;
  std::uint64_t word() const {
    if (kind == 1) return word::box_double(d);
    if (kind == 2) return word::box_bool(i != 0);
    return word::box_small_int(i);
  }
};

// The VM's result of one operation, or none for what it would raise or
// widen (a side exit of compiled code).
std::optional<V> eval(T tag, V a, V b) {
  if ((tag >= T::LtInt && tag <= T::NeInt) || (tag >= T::LtFloat && tag <= T::NeFloat)) {
    const int w = int(tag) - int(tag >= T::LtFloat ? T::LtFloat : T::LtInt);
    bool r;
    if (a.kind == 1 || b.kind == 1) {
      double x = a.kind == 1 ? a.d : double(a.i), y = b.kind == 1 ? b.d : double(b.i);
      const bool res[] = {x < y, x <= y, x > y, x >= y, x == y, x != y};
      r = res[w];
    } else {
      const bool res[] = {a.i < b.i, a.i <= b.i, a.i > b.i, a.i >= b.i, a.i == b.i, a.i != b.i};
      r = res[w];
    }
    return V{2, r};
  }
  const bool div = tag == T::DivInt || tag == T::DivFloat;
  if (a.kind == 1 || b.kind == 1 || div) {
    double x = a.kind == 1 ? a.d : double(a.i), y = b.kind == 1 ? b.d : double(b.i);
    std::optional<double> r;
    switch (tag) {
      case T::AddInt: case T::AddFloat: r = x + y; break;
      case T::SubInt: case T::SubFloat: r = x - y; break;
      case T::MulInt: case T::MulFloat: r = x * y; break;
      case T::DivInt: case T::DivFloat: if (y != 0.0) r = x / y; break;
      case T::ModInt: r = arith::float_mod(x, y); break;
      default: break;
    }
    if (!r) return std::nullopt;
    return V{1, 0, *r};
  }
  std::optional<std::int64_t> r;
  switch (tag) {
    case T::AddInt: case T::AddFloat: r = arith::add(a.i, b.i); break;
    case T::SubInt: case T::SubFloat: r = arith::sub(a.i, b.i); break;
    case T::MulInt: case T::MulFloat: r = arith::mul(a.i, b.i); break;
    case T::ModInt: r = arith::mod(a.i, b.i); break;
    default: break;
  }
  if (!r || !word::fits_small_int(*r)) return std::nullopt;
  return V{0, *r};
}

Codegen& gen() {
  static auto g = Codegen::create();
  require(g.has_value());
  return **g;
}

void generated(Bytes in) {
  // Slots typed by the first bytes, then a straight line of operations
  // that the evaluator follows as it is built; the function returns the top.
  Trace t;
  t.is_function_trace = true;
  t.func_id = "fuzz";
  t.iterations = 1;
  V slot[SLOTS];
  std::uint64_t words[SLOTS];
  for (int s = 0; s < SLOTS; ++s) {
    const bool fl = in.next() & 1;
    t.used_slots.push_back(s);
    t.push(TraceOp::with_index(fl ? T::GuardFloat : T::GuardInt, s), 0);
    const std::uint64_t raw = in.wide();
    slot[s] = fl ? V{1, 0, std::bit_cast<double>(raw)} : V{0, std::int64_t(raw << 17) >> 17};
    if (fl && !word::is_double(raw)) slot[s].d = double(std::int64_t(raw >> 20));
    words[s] = slot[s].word();
  }
  const V start[SLOTS] = {slot[0], slot[1], slot[2], slot[3]};
  std::vector<V> stack;
  bool exits = false;
  const int count = 1 + in.next() % 24;
  for (int k = 0; k < count && !exits; ++k) {
    const std::uint8_t c = in.next();
    switch (c % 5) {
      case 0:
        t.push(TraceOp::const_int(std::int64_t(in.wide() << 17) >> 17 >> (in.next() % 47)), 0);
        stack.push_back({0, t.ops.back().int_value()});
        break;
      case 1: {
        double d = std::bit_cast<double>(in.wide());
        if (!word::is_double(word::box_double(d)) || std::isnan(d)) d = double(in.next()) / 8.0 - 16.0;
        t.push(TraceOp::const_float(d), 0);
        stack.push_back({1, 0, d});
        break;
      }
      case 2:
        t.push(TraceOp::with_index(T::LoadLocal, c / 5 % SLOTS), 0);
        stack.push_back(slot[c / 5 % SLOTS]);
        break;
      case 3: {
        if (stack.empty()) break;
        const int s = c / 5 % SLOTS;
        if (stack.back().kind != start[s].kind) break;  // no form in compiled code: not generated
        t.push(TraceOp::with_index(T::StoreLocal, s), 0);
        slot[s] = stack.back();
        stack.pop_back();
        break;
      }
      default: {
        if (stack.size() < 2) break;
        static constexpr T tags[] = {T::AddInt, T::SubInt, T::MulInt, T::DivInt, T::ModInt, T::AddFloat,
                                     T::LtInt,  T::LeInt,  T::GtInt,  T::GeInt,  T::EqInt,  T::NeFloat};
        const T tag = tags[c / 5 % 12];
        V b = stack.back();
        stack.pop_back();
        V a = stack.back();
        stack.pop_back();
        if (a.kind == 2 || b.kind == 2) return;  // booleans in arithmetic are refused: nothing to compare
        t.push(TraceOp::plain(tag), 0);
        auto r = eval(tag, a, b);
        if (!r) exits = true;
        else stack.push_back(*r);
      }
    }
  }
  t.push(TraceOp::plain(T::Exit), 0);
  auto entry = gen().compile(t);
  if (!entry) return;
  std::uint64_t buf[SLOTS];
  for (int s = 0; s < SLOTS; ++s) buf[s] = words[s];
  const std::int64_t r = (*entry)(buf, 0);
  if (exits) {
    require(r == -1);
    return;
  }
  require(r == std::int64_t(stack.empty() ? word::box_small_int(0) : stack.back().word()));
  for (int s = 0; s < SLOTS; ++s) {
    bool stored = false;
    for (const auto& op : t.ops) stored |= op.tag == T::StoreLocal && op.index() == std::uint64_t(s);
    require(buf[s] == (stored ? slot[s].word() : words[s]));
  }
}

}  // namespace

// A machine-code image with a valid header over arbitrary bytes, so that the
// checks behind the checksum are reached: refused, or read back exactly.
void image(const std::uint8_t* body, std::size_t n) {
  std::vector<std::uint8_t> bytes(20);
  const std::uint32_t magic = 0x4e424d4f;
  const std::uint64_t len = n, sum = XXH3_64bits(body, n);
  std::memcpy(bytes.data(), &magic, 4);
  std::memcpy(bytes.data() + 4, &len, 8);
  std::memcpy(bytes.data() + 12, &sum, 8);
  bytes.insert(bytes.end(), body, body + n);
  if (auto im = read_native_image(bytes)) require(native_image_bytes(*im) == bytes);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 3) == 3) {
    image(data + 1, size - 1);
    return 0;
  }
  if (data[0] & 1) {
    // A cache file's trace: decoded strictly, then compiled (never run: its
    // slot types are whatever the file claims). Past the file's sum, which
    // random bytes would almost never match.
    compact::Reader r(data + 1, size - 1);
    auto trace = decode_trace(r);
    if (trace) (void)gen().compile(*trace);
    return 0;
  }
  generated({data + 1, size - 1});
  return 0;
}
