// libFuzzer target: the frozen-value reader on arbitrary bytes. A value it
// accepts must write back to bytes that read to the same value, and the
// allocation-free checking pass must agree with the reader on every input.
//
//   cmake --build build/fuzz --target frozen_fuzz && build/fuzz/tests/frozen_fuzz

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vm/src/freeze/frozen_codec.hpp"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ombrel::compact::Reader in(data, size);
  auto value = ombrel::read_frozen(in);
  ombrel::compact::Reader check(data, size);
  auto checked = ombrel::skip_frozen(check);
  require(value.has_value() == checked.has_value());
  if (!value) {
    require(value.error() == checked.error());
    return 0;
  }
  require(in.remaining() == check.remaining());
  std::vector<std::uint8_t> out;
  ombrel::write_frozen(*value, out);
  ombrel::compact::Reader again(out.data(), out.size());
  auto back = ombrel::read_frozen(again);
  require(back.has_value() && again.remaining() == 0);
  std::vector<std::uint8_t> out2;
  ombrel::write_frozen(*back, out2);
  require(out == out2);
  return 0;
}
