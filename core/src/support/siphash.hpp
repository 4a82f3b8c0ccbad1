// SipHash-1-3 with a zero key over a text followed by the byte 0xFF: the
// hash of the engine's name-like nodes. It does not depend on the process's
// hash seed, so the values are the same in every run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ombrel {

namespace detail {
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void block(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};
}  // namespace detail

inline std::uint64_t siphash13_zero_key(std::string_view bytes) {
  detail::SipState s;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = (m << 8) | p[i + k];
    s.block(m);
  }
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t k = 0; i + k < n; ++k) last |= static_cast<std::uint64_t>(p[i + k]) << (8 * k);
  s.block(last);
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The hash of a name: its bytes, then 0xFF, as a signed word; -1 becomes -2.
inline std::int64_t name_hash(std::string_view name) {
  std::string buf;
  buf.reserve(name.size() + 1);
  buf.append(name);
  buf.push_back('\xff');
  auto h = static_cast<std::int64_t>(siphash13_zero_key(buf));
  return h == -1 ? -2 : h;
}

}  // namespace ombrel
