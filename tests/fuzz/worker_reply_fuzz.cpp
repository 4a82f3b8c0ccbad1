// libFuzzer target: the reader of worker replies on arbitrary bytes, fed in
// pieces as a pipe gives them. It must never read past its input, allocate
// for a length it has not received, or give different answers for the same
// stream cut differently.
//
//   cmake --build build/fuzz --target worker_reply_fuzz && build/fuzz/tests/worker_reply_fuzz

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vm/src/nd/worker_protocol.hpp"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

std::vector<std::string> replies(const std::uint8_t* data, std::size_t size, std::size_t piece) {
  ombrel::ReplyFrameReader reader;
  std::vector<std::string> out;
  for (std::size_t at = 0; at < size; at += piece) {
    std::size_t n = size - at < piece ? size - at : piece;
    reader.feed(data + at, n);
    while (auto r = reader.next()) {
      out.push_back(*r ? ombrel::worker_response_debug(**r) : "error: " + r->error());
      if (!*r) return out;
    }
  }
  if (auto end = reader.at_end()) out.push_back("end: " + *end);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto whole = replies(data, size, size ? size : 1);
  require(whole == replies(data, size, 1));
  require(whole == replies(data, size, 7));
  return 0;
}
