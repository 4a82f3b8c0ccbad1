// Boxing and unboxing of value words: these sit on every instruction of
// the VM, so they must stay a few instructions each.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/src/value/value.hpp"
#include "vm/src/value/pure_value.hpp"

namespace {

using ombrel::PureValue;
using ombrel::Value;

// Every value fits a word inline: the largest, at i = 1023, is 2715487782480, far below 2^46. The
// sum of any two fits as well, so AddSmallIntsBoxed stays in the small range.
std::vector<int64_t> small_ints() {
  std::vector<int64_t> v(1024);
  for (size_t i = 0; i < v.size(); ++i) v[i] = int64_t(i * 2654435761u) % ombrel::SMALL_INT_MAX - int64_t(i);
  return v;
}

std::vector<double> doubles() {
  std::vector<double> v(1024);
  // Runs from -300.0 to 978.75 in exact steps of 1.25, so it holds both signs, fractions and, at i
  // = 240, zero.
  for (size_t i = 0; i < v.size(); ++i) v[i] = double(i) * 1.25 - 300.0;
  return v;
}

void BoxSmallInt(benchmark::State& state) {
  auto in = small_ints();
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index because the vector has 1024 elements, a power of two; another size
    // needs another mask in each loop.
    Value v = Value::from_i64(in[i++ & 1023]);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BoxSmallInt);

void UnboxSmallInt(benchmark::State& state) {
  std::vector<Value> in;
  for (int64_t x : small_ints()) in.push_back(Value::from_i64(x));
  size_t i = 0;
  for (auto _ : state) {
    Value v = in[i++ & 1023];
    // The tag test is timed together with the unboxing.
    int64_t x = v.is(ombrel::ValueTag::Int) ? v.as_int() : 0;
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(UnboxSmallInt);

void BoxDouble(benchmark::State& state) {
  auto in = doubles();
  size_t i = 0;
  for (auto _ : state) {
    Value v = Value::from_double(in[i++ & 1023]);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BoxDouble);

void UnboxDouble(benchmark::State& state) {
  std::vector<Value> in;
  for (double d : doubles()) in.push_back(Value::from_double(d));
  size_t i = 0;
  for (auto _ : state) {
    Value v = in[i++ & 1023];
    double d = v.is_double() ? v.as_double() : 0.0;
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(UnboxDouble);

void AddSmallIntsBoxed(benchmark::State& state) {
  std::vector<Value> in;
  for (int64_t x : small_ints()) in.push_back(Value::from_i64(x));
  size_t i = 0;
  for (auto _ : state) {
    Value a = in[i & 1023], b = in[(i + 1) & 1023];
    ++i;
    Value sum = Value::from_i64(a.as_int() + b.as_int());
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(AddSmallIntsBoxed);

void BigIntBoxAndRelease(benchmark::State& state) {
  // Far beyond SMALL_INT_MAX, so it cannot be held inline. The drop in the loop makes each
  // iteration pay for the release too.
  int64_t x = INT64_MAX - 5;
  for (auto _ : state) {
    PureValue v = PureValue::from_i64(x);
    benchmark::DoNotOptimize(v);
    v.drop();
  }
}
BENCHMARK(BigIntBoxAndRelease);

void CountedCloneDrop(benchmark::State& state) {
  // Held over the whole loop and dropped once after it, so making and releasing the text stay
  // outside the timing.
  PureValue s = PureValue::string("shared text");
  for (auto _ : state) {
    PureValue c = s.clone();
    benchmark::DoNotOptimize(c);
    c.drop();
  }
  s.drop();
}
BENCHMARK(CountedCloneDrop);

}  // namespace
