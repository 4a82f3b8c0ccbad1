#include "vm/src/jit/callbacks/callbacks.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "vm/src/value/word.hpp"

namespace {

struct KeyPair {
  uint64_t a, b;
  bool operator==(const KeyPair&) const = default;
};
struct KeyPairHash {
  size_t operator()(const KeyPair& k) const {
    // Function keys are addresses and arguments small integers: mix both
    // halves so neither alone decides the bucket.
    uint64_t h = k.a * 0x9e3779b97f4a7c15 ^ (k.b + 0x632be59bd9b4e019 + (k.a << 6) + (k.a >> 2));
    return size_t(h ^ (h >> 29));
  }
};

// One table per thread and per library. The guard catches re-entry and use
// while the thread's storage is torn down, which generated code never does.
struct MemoCache {
  std::unordered_map<KeyPair, int64_t, KeyPairHash> table;
  bool busy = false;
  bool alive = true;
  ~MemoCache() { alive = false; }
};
thread_local MemoCache t_memo;
constexpr std::size_t MEMO_LIMIT = std::size_t{1} << 18;

class MemoUse {
 public:
  MemoUse() {
    if (t_memo.busy || !t_memo.alive) {
      std::fputs("ombrel: fatal: memo table re-entered or used after its thread ended\n", stderr);
      std::abort();
    }
    t_memo.busy = true;
  }
  ~MemoUse() { t_memo.busy = false; }
};

}  // namespace

int64_t ombrel_unbox_int(uint64_t word) {
  if (word == ~uint64_t{0}) return -1;
  if (ombrel::word::has_tag(word, 0)) return ombrel::word::unbox_small_int(word);
  return 0;
}

double ombrel_unbox_float(uint64_t word) {
  if (!ombrel::word::is_double(word)) return 0.0;
  return std::bit_cast<double>(word);
}

int64_t ombrel_call_builtin(uint64_t id, uint64_t arg0, uint64_t, uint64_t) {
  if ((id & 0xff) != 0) return -1;
  return std::bit_cast<int64_t>(double(ombrel::word::unbox_small_int(arg0)));
}

int64_t memo_lookup(uint64_t key1, uint64_t key2) {
  MemoUse use;
  auto it = t_memo.table.find({key1, key2});
  return it == t_memo.table.end() ? -1 : it->second;
}

void memo_store(uint64_t key1, uint64_t key2, int64_t value) {
  MemoUse use;
  // Compiled code asks only for keys of the call running now: past a bound,
  // the table starts over, which costs only recomputation.
  if (t_memo.table.size() >= MEMO_LIMIT) t_memo.table.clear();
  t_memo.table.insert_or_assign(KeyPair{key1, key2}, value);
}
