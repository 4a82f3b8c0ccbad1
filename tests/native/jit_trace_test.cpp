// The trace model's text form and its cache files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cstring>
#include <limits>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include <xxhash.h>

#include "vm/src/jit/trace/native_image.hpp"
#include "vm/src/jit/trace/trace.hpp"
#include "vm/src/jit/trace/trace_file.hpp"

namespace ombrel::jit {
namespace {

namespace fs = std::filesystem;
using bytecode::VmOpcode;
using T = TraceOpTag;

// A tag's number is the first byte of its encoded operation, so moving one would change what
// cached files mean. CallBuiltinPure is 50 and the last tag, which makes 51 tags numbered from 0,
// and 51 itself is the first number the lookup must refuse.
TEST(JitTrace, TagsAreFixed) {
  EXPECT_EQ(tag_name(T::LoadConstInt), "LoadConstInt");
  EXPECT_EQ(int(T::GuardNameValue), 37);
  EXPECT_EQ(int(T::Fallback), 40);
  EXPECT_EQ(tag_name(T::CallBuiltinPure), "CallBuiltinPure");
  EXPECT_EQ(int(T::CallBuiltinPure), TRACE_OP_COUNT - 1);
  EXPECT_FALSE(tag_from_number(TRACE_OP_COUNT));
  for (int n = 0; n < TRACE_OP_COUNT; ++n) EXPECT_FALSE(tag_name(TraceOpTag(n)).empty()) << n;
}

TEST(JitTrace, TextForm) {
  const double inf = std::numeric_limits<double>::infinity();
  // The values are picked to catch lossy printing. -9007199254740993 is -(2^53 + 1), which no
  // double holds, so a detour through floating point would end in 992. A whole float keeps its
  // ".0" to stay distinct from an integer, and -0.0 keeps its sign. In names, the quote, backslash
  // and newline each print as two characters.
  const std::pair<TraceOp, std::string_view> cases[] = {
      {TraceOp::plain(T::AddInt), "AddInt"},
      {TraceOp::const_int(5), "LoadConstInt(5)"},
      {TraceOp::const_int(-9007199254740993), "LoadConstInt(-9007199254740993)"},
      {TraceOp::const_float(1.5), "LoadConstFloat(1.5)"},
      {TraceOp::const_float(1.0), "LoadConstFloat(1.0)"},
      {TraceOp::const_float(0.1), "LoadConstFloat(0.1)"},
      {TraceOp::const_float(1e300), "LoadConstFloat(1e300)"},
      {TraceOp::const_float(-2.5e-7), "LoadConstFloat(-2.5e-7)"},
      {TraceOp::const_float(-0.0), "LoadConstFloat(-0.0)"},
      {TraceOp::const_float(std::nan("")), "LoadConstFloat(NaN)"},
      {TraceOp::const_float(-inf), "LoadConstFloat(-inf)"},
      {TraceOp::const_float(inf), "LoadConstFloat(inf)"},
      {TraceOp::with_index(T::LoadLocal, 3), "LoadLocal(3)"},
      {TraceOp::with_index(T::Jump, 42), "Jump(42)"},
      {TraceOp::with_index(T::GuardInt, 0), "GuardInt(0)"},
      {TraceOp::name_value("a\"b\\\n", -1), "GuardNameValue(\"a\\\"b\\\\\\n\", -1)"},
      {TraceOp::fallback(VmOpcode(22)), "Fallback(GetAttr)"},
      {TraceOp::call_self(2), "CallSelf { num_args: 2 }"},
      {TraceOp::call_self(0, true), "TailCallSelf { num_args: 0 }"},
      {TraceOp::call_pure("f", 1), "CallPure { func_id: \"f\", num_args: 1 }"},
      {TraceOp::call_builtin(0, 1), "CallBuiltinPure { builtin_id: 0, num_args: 1 }"},
  };
  for (const auto& [op, text] : cases) EXPECT_EQ(to_string(op), text);
  // The shortest text reads back to the same double.
  for (double d : {0.1 + 0.2, 1.0 / 3, 5e-324, 1.7976931348623157e308, 123456789012.0})
    EXPECT_EQ(std::strtod(float_text(d).c_str(), nullptr), d) << float_text(d);
}

// The two figures come from different lists: fallbacks are counted over the operations, while the
// highest slot, 9, can only come from used_slots, which need not be sorted. With no used slots the
// answer is 0, so 0 alone does not tell an unused trace from one that uses slot 0.
TEST(JitTrace, FallbacksAndSlots) {
  Trace t;
  EXPECT_EQ(t.max_used_slot(), 0u);
  t.push(TraceOp::with_index(T::LoadLocal, 4), 0);
  t.push(TraceOp::fallback(VmOpcode::GetAttr), 1);
  t.push(TraceOp::fallback(VmOpcode::Call), 2);
  t.used_slots = {4, 9, 2};
  EXPECT_EQ(t.fallback_count(), 2u);
  EXPECT_EQ(t.max_used_slot(), 9u);
  // push takes the operation and its position together, which keeps the two vectors parallel.
  EXPECT_EQ(t.op_pcs.size(), t.ops.size());
  Trace copy = t;
  // This operation is a LoadLocal, whose printed form shows only its index. Equality still has to
  // see the changed text, so comparing traces is stricter than comparing what they print.
  copy.ops[0].text = "x";
  EXPECT_NE(copy, t);
}

// Gives the bytes of one operation alone, without the file's framing. The writer appends to `out`,
// so `out` has to outlive it.
std::vector<std::uint8_t> encoded(const TraceOp& op) {
  std::vector<std::uint8_t> out;
  compact::Writer w(out);
  encode_op(w, op);
  return out;
}

// One of every operand kind, with values at the edges of their widths.
Trace sample_trace() {
  Trace t;
  t.loop_start = 42;
  t.num_slots = 3;
  t.int_only = false;
  // The largest 32-bit value, to show that the count is neither truncated nor read back as
  // negative.
  t.iterations = 0xFFFFFFFFu;
  // The NaN carries a payload and still has to compare equal after a round trip, so equality of
  // traces cannot be the plain comparison of doubles, under which NaN differs from itself.
  const TraceOp ops[] = {
      TraceOp::const_int(INT64_MIN),       TraceOp::const_float(std::nan("7")),
      TraceOp::with_index(T::LoadLocal, 2), TraceOp::with_index(T::StoreScope, 5),
      TraceOp::name_value("é", INT64_MAX), TraceOp::fallback(VmOpcode::PatchClosure),
      TraceOp::fallback(VmOpcode::Add),     TraceOp::call_self(3, true),
      TraceOp::call_pure("g", 2),           TraceOp::call_builtin(255, 255),
      TraceOp::plain(T::LoopBack),
  };
  // The eleven operations get the positions 40 to 50, so a reader that lost or shifted a position
  // would be noticed.
  for (std::size_t i = 0; i < std::size(ops); ++i) t.push(ops[i], 40 + i);
  // The slots are out of order on purpose, since the order has to survive the round trip, but none
  // repeats, because the reader refuses duplicates. The scope variables below sit in slots 5 and
  // 6, at or above num_slots (3), as the reader also demands.
  t.used_slots = {2, 0, 5};
  t.scope_vars = {{"n", -3, 5}, {"m", 1LL << 50, 6}};
  return t;
}

// Pins the exact bytes, which a round trip cannot do: a writer and reader changed together would
// still agree with each other while misreading files already on disk.
TEST(JitTraceFile, OperationBytes) {
  using B = std::vector<std::uint8_t>;
  // GetAttr is opcode 22, as the text test shows, but is stored as 21, one less.
  EXPECT_EQ(encoded(TraceOp::fallback(VmOpcode::GetAttr)), (B{40, 21}));
  EXPECT_EQ(encoded(TraceOp::call_builtin(0, 1)), (B{50, 0, 1}));
  // The sign is folded into the number, so -1 takes the single byte 1. Its plain 64-bit pattern
  // would need ten bytes as a varint.
  EXPECT_EQ(encoded(TraceOp::const_int(-1)), (B{0, 1}));
  // 1.0 is 0x3FF0000000000000, written in full with the low byte first.
  EXPECT_EQ(encoded(TraceOp::const_float(1.0)), (B{1, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}));
  // The name is its length and then its characters. 300 needs two bytes, seven bits at a time from
  // the low end: 300 = 2 * 128 + 44, so 44 with the continuation bit set is 0xac, and then comes
  // 2.
  EXPECT_EQ(encoded(TraceOp::call_pure("f", 300)), (B{43, 1, 'f', 0xac, 0x02}));
}

TEST(JitTraceFile, RoundTrip) {
  Trace fn;
  // A function trace fills the fields that the loop sample leaves alone. Together with the empty
  // Trace{} this covers both kinds and lists of length zero.
  fn.is_function_trace = true;
  fn.func_id = "fib";
  fn.num_params = 1;
  fn.iterations = 1;
  for (const Trace& t : {sample_trace(), fn, Trace{}}) {
    auto bytes = trace_file_bytes(t, "0.1.1");
    // The reader hands back the version it found instead of only the trace, so that a caller can
    // compare it with its own.
    auto back = read_trace_file(bytes);
    ASSERT_TRUE(back) << compact::error_text(back.error());
    EXPECT_EQ(back->format, TRACE_FORMAT);
    EXPECT_EQ(back->version, "0.1.1");
    EXPECT_EQ(back->trace, t);
  }
}

TEST(JitTraceFile, DamagedBytesAreRefused) {
  const auto good = trace_file_bytes(sample_trace(), "0.1.1");
  // Every truncation fails, as does anything after the trace.
  for (std::size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(read_trace_file(std::span(good.data(), n))) << n;
  // One extra zero byte is enough: the reader must end exactly where the file does.
  auto longer = good;
  longer.push_back(0);
  EXPECT_FALSE(read_trace_file(longer));

  // Builds a file with the real writer from an otherwise empty trace with two slots. The framing
  // is therefore correct, and a refusal can only come from the reader's checks on the values
  // themselves.
  auto with = [](auto edit) {
    Trace t;
    t.num_slots = 2;
    edit(t);
    return trace_file_bytes(t, "0.1.1");
  };
  // The writer accepts all of these, so the limits are enforced on reading. With num_slots at 2,
  // slot 1 is too low for a scope variable while 2 and 3 are allowed, which leaves the repeated
  // name as the only fault in that row. Tag 51 is one past the last tag.
  const std::vector<std::uint8_t> hostile[] = {
      with([](Trace& t) { t.push(TraceOp::with_index(T::LoadLocal, 1ULL << 40), 0); }),  // slot of 2^40
      with([](Trace& t) { t.used_slots = {1ULL << 40}; }),
      with([](Trace& t) { t.used_slots = {1, 1}; }),                       // duplicate slot
      with([](Trace& t) { t.scope_vars = {{"x", 0, 1}}; }),                // scope slot below num_slots
      with([](Trace& t) { t.scope_vars = {{"x", 0, 2}, {"x", 0, 3}}; }),  // name twice
      with([](Trace& t) { t.push(TraceOp::fallback(VmOpcode(0)), 0); }),  // no opcode 0
      with([](Trace& t) { t.push(TraceOp::fallback(VmOpcode(101)), 0); }),
      with([](Trace& t) { t.push(TraceOp::plain(TraceOpTag(51)), 0); }),  // no tag 51
  };
  for (std::size_t i = 0; i < std::size(hostile); ++i) EXPECT_FALSE(read_trace_file(hostile[i])) << i;

  // A count of 2^62 in a short file reserves nothing and fails.
  std::vector<std::uint8_t> huge = {103, 0, 0, 0, 0, 0};
  // The writer appends after the bytes already there. A varint of 2^62 takes nine bytes, so the
  // whole input is 15 bytes long and cannot hold the elements it announces.
  compact::Writer w(huge);
  w.varint(1ULL << 62);
  EXPECT_FALSE(read_trace_file(huge));

  // One flipped bit anywhere is refused, even where the record would still
  // decode (an operation turned into another); random bytes never crash.
  std::mt19937_64 rng(26);
  // The generator has a fixed seed, so a failing round fails again on the next run.
  for (int i = 0; i < 2000; ++i) {
    auto bytes = good;
    // Exclusive or with a single set bit always changes the byte, so each round tests a file that
    // really differs from the good one.
    bytes[rng() % bytes.size()] ^= std::uint8_t(1u << (rng() % 8));
    EXPECT_FALSE(read_trace_file(bytes));
    // Between 0 and 63 bytes, the empty input included. Only the return from the call matters
    // here, so its result is dropped.
    std::vector<std::uint8_t> noise(rng() % 64);
    for (auto& b : noise) b = std::uint8_t(rng());
    (void)read_trace_file(noise);
  }
}

// Names a directory after the process and the running test, which keeps test processes that run
// side by side apart. It must be made inside a test body, since there is no current test info
// elsewhere. It clears leftovers at both ends but does not create the directory; the test or the
// cache does that.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("ombrel_jit_" + std::to_string(::getpid()) + "_" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() { fs::remove_all(path); }
  ~TempDir() { fs::remove_all(path); }
};

// Directory iteration has no defined order, so the names are sorted before they are compared. The
// directory must exist, or the iterator throws.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

// Replaces any earlier content. The stream is a temporary, so the bytes are flushed and the file
// closed by the end of the statement, before a test reads it back.
void write_file(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

TEST(JitTraceCache, SaveAndLoad) {
  TempDir tmp;
  // Neither "a" nor "b" exists yet. Counting and loading have to cope with that, and the first
  // save has to create both levels.
  TraceCache cache{tmp.path / "a" / "b"};
  EXPECT_EQ(count_cached_traces(cache.dir), 0u);
  EXPECT_FALSE(cache.load(0x1f, 42));
  cache.save(0x1f, 42, sample_trace());
  // The key is written as 16 hex digits and the second number as at least six: 42 is 2a, padded to
  // 00002a. The larger number below has seven digits and is kept whole, because cutting it would
  // let two traces share a file.
  EXPECT_EQ(names_in(cache.dir), std::vector<std::string>{"jit_v103_000000000000001f_00002a"});
  EXPECT_EQ(cache.load(0x1f, 42), sample_trace());
  EXPECT_FALSE(cache.load(0x1f, 43));
  EXPECT_EQ(trace_file_name(~0ULL, 0x1234567), "jit_v103_ffffffffffffffff_1234567");

  // Neither a native code file nor a directory with a matching name may be counted as a trace.
  write_file(cache.dir / "jit_nv103_ab", "x");
  fs::create_directory(cache.dir / "jit_v103_dir");
  EXPECT_EQ(count_cached_traces(cache.dir), 1u);

  // A disabled cache neither reads the file that is there nor writes a new one, so the count stays
  // at 1.
  TraceCache off = cache;
  off.enabled = false;
  EXPECT_FALSE(off.load(0x1f, 42));
  off.save(1, 1, Trace{});
  EXPECT_EQ(count_cached_traces(cache.dir), 1u);
}

TEST(JitTraceCache, StaleAndDamagedFiles) {
  TempDir tmp;
  TraceCache cache{tmp.path};
  const fs::path p = tmp.path / trace_file_name(1, 2);
  // Another version is stale: removed.
  TraceCache old = cache;
  // The version is not part of the file name, so the old cache writes to the very path the current
  // one reads. Only the version inside the file tells them apart.
  old.version = "0.1.0";
  old.save(1, 2, sample_trace());
  EXPECT_FALSE(cache.load(1, 2));
  EXPECT_FALSE(fs::exists(p));
  // Another format number likewise.
  auto bytes = trace_file_bytes(sample_trace(), "0.1.1");
  // The first byte is the format number. The file is removed, unlike the garbage below, so the
  // format has to be judged before the rest of the content counts as damage.
  bytes[0] = 102;
  write_file(p, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  EXPECT_FALSE(cache.load(1, 2));
  EXPECT_FALSE(fs::exists(p));
  // Garbage and truncated files stay where they are.
  for (std::string_view junk : {std::string_view("\xff\xff\xff garbage"), std::string_view("g\x05" "0.1.1")}) {
    // The second string begins like a real file: 'g' is 103, the current format, then the length 5
    // and the version, and then it stops. Its literal is split because "\x050" would be read as
    // one longer escape.
    write_file(p, junk);
    EXPECT_FALSE(cache.load(1, 2));
    EXPECT_TRUE(fs::exists(p));
  }
  // A directory where the file should be is a miss, not a crash.
  fs::remove(p);
  // Opening or reading a directory as a file fails in its own way, and load has to turn that into
  // a plain miss.
  fs::create_directory(p);
  EXPECT_FALSE(cache.load(1, 2));
}

// A path below a regular file cannot be created by any user, so this also works as root, where
// permission bits would not stop the write. Saving has to swallow the error, since a cache that
// cannot be written must not stop the program.
TEST(JitTraceCache, UnwritableDirectoryIsIgnored) {
  TempDir tmp;
  fs::create_directories(tmp.path);
  write_file(tmp.path / "file", "x");
  TraceCache cache{tmp.path / "file" / "sub"};
  cache.save(1, 2, sample_trace());
  EXPECT_FALSE(cache.load(1, 2));
  CodeCacheStore store{tmp.path / "file"};
  store.insert(std::vector<std::uint8_t>{1}, {1, 2, 3});
  EXPECT_FALSE(store.get(std::vector<std::uint8_t>{1}));
}

// The key's bytes become the file name, two hex digits each, so {0x01, 0xab} gives 01ab.
TEST(JitCodeCacheStore, FilesAndStaleRemoval) {
  TempDir tmp;
  CodeCacheStore store{tmp.path};
  const std::vector<std::uint8_t> key = {0x01, 0xab};
  EXPECT_FALSE(store.get(key));
  store.insert(key, {9, 8, 7});
  EXPECT_EQ(names_in(tmp.path), std::vector<std::string>{"jit_nv103_01ab"});
  EXPECT_EQ(store.get(key), (std::vector<std::uint8_t>{9, 8, 7}));
  CodeCacheStore off = store;
  off.enabled = false;
  EXPECT_FALSE(off.get(key));

  // Only the first two belong to other formats of native code and go. The current format and the
  // trace files must stay, although all of them start with "jit_".
  for (const char* n : {"jit_nv102_ab", "jit_native_x", "jit_nv103_ab", "jit_v103_000000000000001f_00002a"})
    write_file(tmp.path / n, "x");
  remove_stale_cache_files(store);
  EXPECT_EQ(names_in(tmp.path),
            (std::vector<std::string>{"jit_nv103_01ab", "jit_nv103_ab", "jit_v103_000000000000001f_00002a"}));
  // A directory that does not exist is nothing to clean, not an error.
  remove_stale_cache_files(CodeCacheStore{tmp.path / "missing"});
}

// Through the writer thread: a read finds the bytes whether or not they are
// on disk yet, a flush puts them there, and a child made by fork (which has
// no writer thread) writes its own at once.
TEST(JitCodeCacheStore, FilesGoThroughTheWriterThread) {
  TempDir tmp;
  CodeCacheStore store{tmp.path};
  store.writer = shared_cache_writer();
  TraceCache cache{tmp.path};
  // Both caches share one writer, so the single flush below covers the files of both.
  cache.writer = store.writer;
  const std::vector<std::uint8_t> key = {0x02, 0xcd};
  store.insert(key, {4, 5, 6});
  cache.save(3, 4, sample_trace());
  // No flush has happened yet, so the bytes may still be waiting in the writer. The read has to
  // look there as well as on disk.
  EXPECT_EQ(store.get(key), (std::vector<std::uint8_t>{4, 5, 6}));
  EXPECT_EQ(cache.load(3, 4), sample_trace());
  flush_cache_writes(store.writer);
  EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{"jit_nv103_02cd", "jit_v103_0000000000000003_000004"}));
  const pid_t child = ::fork();
  // The child cannot report through the test framework, so it answers with its exit code. It
  // leaves by _exit, which skips destructors; otherwise its copy of TempDir would delete the
  // directory the parent is still using. It does not flush either: the file must exist as soon as
  // insert returns.
  if (child == 0) {
    store.insert(std::vector<std::uint8_t>{0x03}, {7});
    ::_exit(fs::exists(tmp.path / "jit_nv103_03") ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A small image: 20 bytes of code, 8 of data, an address of each kind.
NativeImage sample_image() {
  NativeImage im;
  im.entry = 4;
  im.code.assign(20, 0x90);
  im.data.assign(8, 7);
  // Each entry is the place to patch, a symbol number and an offset. Places are eight bytes wide,
  // and the data begins at NATIVE_PAGE, so the third entry lies in the data and points to its
  // start. With symbol 0 the offset is a position in the image; the second entry names another
  // symbol and has offset 0.
  im.relocs = {{0, 0, 12}, {8, 2, 0}, {NATIVE_PAGE, 0, std::int64_t(NATIVE_PAGE)}};
  return im;
}

// The body (after the 20-byte header) changed by `edit`, framed again with a
// matching length and checksum: what only the structural checks can refuse.
std::vector<std::uint8_t> reframed(std::vector<std::uint8_t> bytes,
                                   const std::function<void(std::vector<std::uint8_t>&)>& edit) {
  std::vector<std::uint8_t> body(bytes.begin() + 20, bytes.end());
  edit(body);
  // Taken after the edit, because an edit may change the body's size as well as its bytes. The
  // header holds the length at 4 and the checksum at 12, eight bytes each.
  const std::uint64_t len = body.size(), sum = XXH3_64bits(body.data(), body.size());
  std::memcpy(bytes.data() + 4, &len, 8);
  std::memcpy(bytes.data() + 12, &sum, 8);
  bytes.resize(20);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// Callers name V themselves, because it sets how many bytes are written: a bare 20 would be an int
// and change only half of a 64-bit field. There is no bounds check, so the value has to fit inside
// `b`.
template <class V>
void poke(std::vector<std::uint8_t>& b, std::size_t at, V v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

TEST(JitNativeImage, RoundTripAndRefusals) {
  const auto good = native_image_bytes(sample_image());
  ASSERT_EQ(read_native_image(good), sample_image());

  // Body offsets: version 0, entry 4, code length 12, data length 20, count
  // 28, relocations from 32 (20 bytes each).
  using Edit = std::function<void(std::vector<std::uint8_t>&)>;
  // Each edit breaks one rule. An entry of 20 is the first position past 20 bytes of code, and an
  // address at 16 would end at 24. A length of 2^64 - 4 wraps when other sizes are added to it, so
  // sums need care. A count of 4 asks for 20 bytes more than the body has. The second relocation
  // moved to 4 overlaps the first, which covers 0 to 8.
  const std::pair<const char*, Edit> structural[] = {
      {"version", [](auto& b) { poke<std::uint32_t>(b, 0, 2); }},
      {"entry past the code", [](auto& b) { poke<std::uint64_t>(b, 4, 20); }},
      {"no code", [](auto& b) { poke<std::uint64_t>(b, 12, 0); }},
      {"huge code", [](auto& b) { poke<std::uint64_t>(b, 12, std::uint64_t{1} << 62); }},
      {"code length wraps", [](auto& b) { poke<std::uint64_t>(b, 12, ~std::uint64_t{0} - 3); }},
      {"huge data", [](auto& b) { poke<std::uint64_t>(b, 20, std::uint64_t{1} << 40); }},
      {"huge count", [](auto& b) { poke<std::uint32_t>(b, 28, 0xFFFFFFFFu); }},
      {"count beyond the bytes", [](auto& b) { poke<std::uint32_t>(b, 28, 4); }},
      {"address at 2^40", [](auto& b) { poke<std::uint64_t>(b, 32, std::uint64_t{1} << 40); }},
      {"address across the code's end", [](auto& b) { poke<std::uint64_t>(b, 32 + 20, 16); }},
      {"address between code and data", [](auto& b) { poke<std::uint64_t>(b, 32 + 20, 100); }},
      {"address across the data's end", [](auto& b) { poke<std::uint64_t>(b, 32 + 40, NATIVE_PAGE + 4); }},
      {"overlapping addresses", [](auto& b) { poke<std::uint64_t>(b, 32 + 20, 4); }},
      {"unknown symbol", [](auto& b) { poke<std::uint32_t>(b, 32 + 28, 99); }},
      {"offset past the image", [](auto& b) { poke<std::int64_t>(b, 32 + 12, std::int64_t{1} << 40); }},
      {"negative offset", [](auto& b) { poke<std::int64_t>(b, 32 + 12, -8); }},
      {"offset on a symbol", [](auto& b) { poke<std::int64_t>(b, 32 + 20 + 12, 8); }},
      {"trailing byte", [](auto& b) { b.push_back(0); }},
      {"missing byte", [](auto& b) { b.pop_back(); }},
  };
  for (const auto& [what, edit] : structural) EXPECT_FALSE(read_native_image(reframed(good, edit))) << what;

  // Damage the checksum catches, and framing damage.
  for (std::size_t cut : {std::size_t{0}, std::size_t{19}, std::size_t{40}, good.size() - 1})
    EXPECT_FALSE(read_native_image(std::span(good).first(cut))) << cut;
  // Offsets 0, 5 and 13 fall in the header's first field, its length and its checksum; 60 and the
  // last byte fall in the body.
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{13}, std::size_t{60}, good.size() - 1}) {
    auto flipped = good;
    flipped[at] ^= 0x10;
    EXPECT_FALSE(read_native_image(flipped)) << at;
  }
}

}  // namespace
}  // namespace ombrel::jit
