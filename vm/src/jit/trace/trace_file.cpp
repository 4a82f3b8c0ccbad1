/*
 * Turns traces into checksummed records and back, and keeps those records and code cache entries
 * as files in a folder. Saving encodes a trace and gives its bytes to a CacheWriter, whose single
 * background thread writes them; with no writer they are written at once. Loading a trace asks the
 * writer for bytes still waiting, then the disk, checks format and version, then the checksum, and
 * only then decodes the body. The encoding carries no field names, so encode_op with decode_op,
 * and encode_trace with decode_trace, must handle the same fields in the same order.
 */
#include "vm/src/jit/trace/trace_file.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <xxhash.h>

#include "core/src/support/private_file.hpp"

namespace ombrel::jit {
namespace {

using compact::Decoded;
using compact::EncodeError;
namespace fs = std::filesystem;

// Collections get no reservation beyond this; a longer one grows as read.
constexpr std::size_t RESERVE_CAP = 4096;
// Slots index the frame's local array; no code object has 2^32 of them, and a
// larger number in a file is damage, not a trace.
constexpr std::uint64_t MAX_SLOT = 0xFFFFFFFFu;

// Leaves the enclosing function with the error, or declares `var` with the value. It expands to
// several statements, and TRY(v, ...) also declares v_r, so a switch case using it needs its own
// braces and an unbraced `if` cannot hold it.
#define TRY(var, expr)                                    \
  auto var##_r = (expr);                                  \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = *var##_r

Decoded<std::uint64_t> slot(compact::Reader& r) {
  TRY(v, r.varint());
  if (v > MAX_SLOT) return std::unexpected(EncodeError::Malformed);
  return v;
}

Decoded<std::uint32_t> u32(compact::Reader& r) {
  TRY(v, r.varint());
  if (v > 0xFFFFFFFFu) return std::unexpected(EncodeError::Malformed);
  return std::uint32_t(v);
}

template <class T, class F>
Decoded<std::vector<T>> list(compact::Reader& r, F&& item) {
  TRY(n, r.count());
  std::vector<T> out;
  out.reserve(r.reservation(n, RESERVE_CAP));
  for (std::uint64_t i = 0; i < n; ++i) {
    TRY(v, item(r));
    out.push_back(std::move(v));
  }
  return out;
}

// The invariants a recorded trace keeps, checked on what a file claims.
bool well_formed(const Trace& t) {
  std::unordered_set<std::uint64_t> slots(t.used_slots.begin(), t.used_slots.end());
  if (slots.size() != t.used_slots.size()) return false;
  std::unordered_set<std::string_view> names;
  // A scope variable's slot must lie at or above num_slots: with num_slots 4, slot 3 is refused
  // and slot 4 accepted. The names are views into `t`, which outlives the set.
  for (const auto& v : t.scope_vars)
    if (v.slot < t.num_slots || !names.insert(v.name).second) return false;
  return !t.is_function_trace || t.loop_start == 0;
}

}  // namespace

// Started by the first file handed over. A file waiting for it is found by
// its path, the last bytes handed over for a path being what a read gets.
// Never destroyed: its thread may still run while statics go. A child made
// by fork has no writer thread, and writes its own files at once.
struct CacheWriter {
  void put(fs::path dir, fs::path path, std::vector<std::uint8_t> bytes) {
    // In a forked child the mutex is not touched, since a thread that did not survive the fork may
    // have held it.
    if (in_child.load(std::memory_order_relaxed)) {
      files::write_private(dir, path, bytes);
      return;
    }
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    std::lock_guard lock(mu);
    if (!started) start();
    // Stored before the path is moved into the job. A second save of the same path replaces this
    // entry, while both jobs stay queued and are written in order.
    waiting_files[path.native()] = shared;
    queue.push_back({std::move(dir), std::move(path), std::move(shared)});
    jobs.fetch_add(1, std::memory_order_relaxed);
    wake.notify_one();
  }

  // False in a forked child, whose copied count may never fall because no thread there works the
  // queue off.
  bool busy() const { return jobs.load(std::memory_order_acquire) != 0 && !in_child.load(std::memory_order_relaxed); }

  // The count is looked at first so that an idle writer costs no lock. Bytes are copied out under
  // the mutex, and an empty result sends the caller to the file.
  std::optional<std::vector<std::uint8_t>> waiting(const fs::path& path) {
    if (jobs.load(std::memory_order_acquire) == 0 || in_child.load(std::memory_order_relaxed)) return std::nullopt;
    std::lock_guard lock(mu);
    auto it = waiting_files.find(path.native());
    if (it == waiting_files.end()) return std::nullopt;
    return *it->second;
  }

  void flush() {
    if (jobs.load(std::memory_order_acquire) == 0 || in_child.load(std::memory_order_relaxed)) return;
    std::unique_lock lock(mu);
    idle.wait(lock, [&] { return jobs.load(std::memory_order_relaxed) == 0; });
  }

  struct Job {
    fs::path dir, path;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  };

  // Under the mutex. The handlers reach the writer through this copy of the
  // code's own pointer to it, whichever library started it.
  void start() {
    started = true;
    // Set before the handlers are registered: both registrations take plain function pointers, so
    // the lambdas capture nothing and find the writer here.
    started_writer = this;
    ::pthread_atfork(nullptr, nullptr, [] { started_writer->in_child.store(true, std::memory_order_relaxed); });
    // The detached thread ends with the process, so a normal exit first waits for the queue to be
    // written.
    std::atexit([] { started_writer->flush(); });
    std::thread([this] { run(); }).detach();
  }
  static inline CacheWriter* started_writer = nullptr;

  // Holds the mutex except while a file is written, so callers can queue files or read waiting
  // bytes during slow disk work. The loop has no end; the thread lives until the process exits.
  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return !queue.empty(); });
      Job job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      files::write_private(job.dir, job.path, *job.bytes);
      lock.lock();
      // Compared by pointer: if contents B for a path arrived while A was being written, the entry
      // now holds B and must stay until B's own job is done.
      if (auto it = waiting_files.find(job.path.native()); it != waiting_files.end() && it->second == job.bytes)
        waiting_files.erase(it);
      // Decremented after the write and after the waiting entry is dealt with, so a reader that
      // sees zero can go straight to the disk. The release pairs with the acquire loads in busy(),
      // waiting() and flush().
      if (jobs.fetch_sub(1, std::memory_order_release) == 1) idle.notify_all();
    }
  }

  std::mutex mu;
  std::condition_variable wake, idle;
  std::deque<Job> queue;
  std::unordered_map<std::string, std::shared_ptr<const std::vector<std::uint8_t>>> waiting_files;
  std::atomic<std::size_t> jobs{0};  // handed over and not yet written
  std::atomic<bool> in_child{false};
  // Read and set only under `mu`. A process forked before the first file still has it false, and
  // can start a thread of its own.
  bool started = false;
};

CacheWriter* shared_cache_writer() {
  static CacheWriter* w = new CacheWriter;
  return w;
}

void flush_cache_writes(CacheWriter* writer) {
  if (writer) writer->flush();
}

namespace {

bool write_whole(const fs::path& dir, const fs::path& final_path, std::vector<std::uint8_t> bytes,
                 CacheWriter* writer) {
  // With a writer, true means handed over and not that the file is on disk; only the direct path
  // reports the write's own result.
  if (!writer) return files::write_private(dir, final_path, bytes);
  writer->put(dir, final_path, std::move(bytes));
  return true;
}

// Both kinds of file feed the code generator or are mapped executable: only
// the user's own regular files, in the user's own folder, are read.
std::optional<std::vector<std::uint8_t>> read_whole(const fs::path& p, CacheWriter* writer) {
  if (auto bytes = writer ? writer->waiting(p) : std::nullopt) return bytes;
  return files::read_private(p, JIT_FILE_MAX_BYTES).bytes;
}

}  // namespace

// The tag number goes first, then just the fields its operand kind uses: LoadLocal(3) is written
// as 2 and 3, PopTop as 6 alone.
void encode_op(compact::Writer& w, const TraceOp& op) {
  w.varint(std::uint8_t(op.tag));
  switch (operand_kind(op.tag)) {
    case OperandKind::None: break;
    case OperandKind::Int: w.zigzag(op.int_value()); break;
    case OperandKind::Float: w.f64(op.float_value()); break;
    case OperandKind::Index:
    case OperandKind::NumArgs: w.varint(op.word); break;
    case OperandKind::NameValue:
      w.text(op.text);
      w.zigzag(op.int_value());
      break;
    // Opcodes start at 1 (`Add`), written from 0.
    case OperandKind::Opcode: w.varint(op.code - 1u); break;
    case OperandKind::FuncArgs:
      w.text(op.text);
      w.varint(op.word);
      break;
    case OperandKind::BuiltinArgs:
      w.byte(op.code);
      w.byte(op.count);
      break;
  }
}

Decoded<TraceOp> decode_op(compact::Reader& r) {
  TRY(n, r.varint());
  auto tag = tag_from_number(n);
  if (!tag) return std::unexpected(EncodeError::UnexpectedVariant);
  TraceOp op = TraceOp::plain(*tag);
  switch (operand_kind(*tag)) {
    case OperandKind::None: break;
    case OperandKind::Int: {
      TRY(v, r.zigzag());
      op.word = std::uint64_t(v);
      break;
    }
    case OperandKind::Float: {
      TRY(d, r.f64());
      op = TraceOp::const_float(d);
      break;
    }
    case OperandKind::Index: {
      // Jump targets are instruction indices; the rest are slots. Both index
      // arrays of the running code.
      TRY(v, slot(r));
      op.word = v;
      break;
    }
    case OperandKind::NumArgs: {
      TRY(v, r.varint());
      op.word = v;
      break;
    }
    case OperandKind::NameValue: {
      TRY(name, r.text());
      TRY(v, r.zigzag());
      op.text = std::move(name);
      op.word = std::uint64_t(v);
      break;
    }
    case OperandKind::Opcode: {
      TRY(v, r.varint());
      // Bounded before narrowing: a value of 2^32 would otherwise be cut to opcode 1. A written 0
      // becomes opcode 1, undoing the shift in encode_op.
      auto vm = bytecode::opcode_from_number(v < 0xFF ? std::uint32_t(v + 1) : 0);
      if (!vm) return std::unexpected(EncodeError::Malformed);
      op.code = std::uint8_t(*vm);
      break;
    }
    case OperandKind::FuncArgs: {
      TRY(name, r.text());
      TRY(v, r.varint());
      op.text = std::move(name);
      op.word = v;
      break;
    }
    case OperandKind::BuiltinArgs: {
      TRY(id, r.byte());
      TRY(count, r.byte());
      op.code = id;
      op.count = count;
      break;
    }
  }
  return op;
}

// Each list is preceded by its length, and func_id by a flag, because the reader has nothing else
// to tell it where they end or whether they are there.
void encode_trace(compact::Writer& w, const Trace& t) {
  w.boolean(t.is_function_trace);
  w.varint(t.loop_start);
  w.option(t.func_id.has_value());
  if (t.func_id) w.text(*t.func_id);
  w.varint(t.num_params);
  w.varint(t.ops.size());
  for (const auto& op : t.ops) encode_op(w, op);
  w.varint(t.op_pcs.size());
  for (auto pc : t.op_pcs) w.varint(pc);
  w.varint(t.used_slots.size());
  for (auto s : t.used_slots) w.varint(s);
  w.varint(t.num_slots);
  w.boolean(t.int_only);
  w.varint(t.iterations);
  w.varint(t.scope_vars.size());
  for (const auto& v : t.scope_vars) {
    w.text(v.name);
    w.zigzag(v.value);
    w.varint(v.slot);
  }
}

Decoded<Trace> decode_trace(compact::Reader& r) {
  Trace t;
  TRY(is_fn, r.boolean());
  t.is_function_trace = is_fn;
  TRY(start, r.varint());
  t.loop_start = start;
  TRY(has_id, r.option());
  if (has_id) {
    TRY(id, r.text());
    t.func_id = std::move(id);
  }
  TRY(params, r.varint());
  t.num_params = params;
  TRY(ops, list<TraceOp>(r, decode_op));
  t.ops = std::move(ops);
  TRY(pcs, list<std::uint64_t>(r, [](compact::Reader& rr) { return rr.varint(); }));
  t.op_pcs = std::move(pcs);
  TRY(used, list<std::uint64_t>(r, slot));
  t.used_slots = std::move(used);
  TRY(num_slots, slot(r));
  t.num_slots = num_slots;
  TRY(int_only, r.boolean());
  t.int_only = int_only;
  TRY(iterations, u32(r));
  t.iterations = iterations;
  TRY(vars, list<ScopeVar>(r, [](compact::Reader& rr) -> Decoded<ScopeVar> {
        TRY(name, rr.text());
        TRY(value, rr.zigzag());
        TRY(s, slot(rr));
        return ScopeVar{std::move(name), value, s};
      }));
  t.scope_vars = std::move(vars);
  if (!well_formed(t)) return std::unexpected(EncodeError::Malformed);
  return t;
}

std::vector<std::uint8_t> trace_file_bytes(const Trace& t, std::string_view version) {
  std::vector<std::uint8_t> out;
  compact::Writer w(out);
  w.varint(TRACE_FORMAT);
  w.text(version);
  encode_trace(w, t);
  // The sum covers the header as well as the trace and is appended lowest byte first, whatever the
  // machine's byte order: 0x0102 would be stored as 02 01 and six zero bytes.
  const std::uint64_t sum = XXH3_64bits(out.data(), out.size());
  for (int i = 0; i < 8; ++i) out.push_back(std::uint8_t(sum >> (8 * i)));
  return out;
}

namespace {
// The format number and version text every record starts with.
Decoded<TraceFile> decode_header(compact::Reader& r) {
  TraceFile f;
  TRY(format, u32(r));
  f.format = format;
  TRY(version, r.text());
  f.version = std::move(version);
  return f;
}
}  // namespace

Decoded<TraceFile> read_trace_file(std::span<const std::uint8_t> bytes) {
  // A record that decodes can still be damaged (an operation or a constant
  // changed into another valid one): its sum is checked before anything else.
  if (bytes.size() < TRACE_CHECKSUM_BYTES) return std::unexpected(EncodeError::Malformed);
  // Shortened first, so the sum is computed over the record alone; the loop below then reads the
  // stored bytes just past the span's new end, still inside the caller's buffer.
  bytes = bytes.first(bytes.size() - TRACE_CHECKSUM_BYTES);
  std::uint64_t stored = 0;
  for (std::size_t i = 0; i < TRACE_CHECKSUM_BYTES; ++i) stored |= std::uint64_t(bytes.data()[bytes.size() + i]) << (8 * i);
  if (stored != XXH3_64bits(bytes.data(), bytes.size())) return std::unexpected(EncodeError::Malformed);
  compact::Reader r(bytes.data(), bytes.size());
  TRY(f, decode_header(r));
  TRY(trace, decode_trace(r));
  f.trace = std::move(trace);
  if (r.remaining() != 0) return std::unexpected(EncodeError::Malformed);
  return f;
}

// Takes no account of the checksum or of what follows the header, so a record of another format or
// version can still be recognised as such.
Decoded<TraceFile> read_trace_header(std::span<const std::uint8_t> bytes) {
  compact::Reader r(bytes.data(), bytes.size());
  return decode_header(r);
}

std::string trace_file_name(std::uint64_t source_key, std::uint64_t loop_start) {
  return fmt::format("jit_v{}_{:016x}_{:06x}", TRACE_FORMAT, source_key, loop_start);
}

void TraceCache::save(std::uint64_t source_key, std::uint64_t loop_start, const Trace& trace) const {
  if (!enabled) return;
  auto bytes = trace_file_bytes(trace, version);
  write_whole(dir, dir / trace_file_name(source_key, loop_start), std::move(bytes), writer);
}

std::optional<Trace> TraceCache::load(std::uint64_t source_key, std::uint64_t loop_start) const {
  if (!enabled) return std::nullopt;
  const fs::path p = dir / trace_file_name(source_key, loop_start);
  auto bytes = read_whole(p, writer);
  if (!bytes) return std::nullopt;
  // Another format or build is stale whatever follows (an older file has
  // no sum at all); this one's record must then be whole.
  auto head = read_trace_header(*bytes);
  if (!head) return std::nullopt;
  // A stale file is deleted, and a failure to delete it is ignored. A file whose header or body
  // fails to decode is left in place and merely counts as not found.
  if (head->format != TRACE_FORMAT || head->version != version) {
    std::error_code ec;
    fs::remove(p, ec);
    return std::nullopt;
  }
  auto file = read_trace_file(*bytes);
  if (!file) return std::nullopt;
  return std::move(file->trace);
}

std::uint64_t count_cached_traces(const fs::path& dir) {
  // Files still queued in the shared writer would be missed by the listing.
  flush_cache_writes(shared_cache_writer());
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::uint64_t n = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.starts_with("jit_v")) continue;
    std::error_code sec;
    if (it->is_regular_file(sec) && !sec) ++n;
  }
  return n;
}

// Two digits for each byte keep different keys apart: the bytes 0a ff end the name as 0aff.
fs::path CodeCacheStore::path_of(std::span<const std::uint8_t> key) const {
  std::string name = prefix;
  name.reserve(prefix.size() + 2 * key.size());
  for (auto b : key) {
    name.push_back("0123456789abcdef"[b >> 4]);
    name.push_back("0123456789abcdef"[b & 15]);
  }
  return dir / name;
}

std::optional<std::vector<std::uint8_t>> CodeCacheStore::get(std::span<const std::uint8_t> key) const {
  if (!enabled) return std::nullopt;
  return read_whole(path_of(key), writer);
}

bool CodeCacheStore::may_hold_any() const {
  if (!enabled) return false;
  // The writer first: once nothing waits, every file handed over is
  // written, its directory with it.
  if (writer && writer->busy()) return true;
  std::error_code ec;
  // An error other than a missing folder leaves the answer open, so it counts as yes.
  return fs::exists(dir, ec) || ec;
}

void CodeCacheStore::insert(std::span<const std::uint8_t> key, std::vector<std::uint8_t>&& value) const {
  std::vector<std::uint8_t> owned = std::move(value);
  if (enabled) write_whole(dir, path_of(key), std::move(owned), writer);
}

void remove_stale_cache_files(const CodeCacheStore& store) {
  flush_cache_writes(store.writer);
  std::error_code ec;
  if (!fs::exists(store.dir, ec)) return;
  fs::directory_iterator it(store.dir, ec);
  if (ec) return;
  // Paths are gathered first, because it is unspecified whether a directory iterator notices
  // entries removed while it runs.
  std::vector<fs::path> doomed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Among the jit_nv names, those with the store's own prefix stay. Trace files, whose names
    // begin with jit_v, match neither test.
    if (name.starts_with("jit_native_") || (name.starts_with("jit_nv") && !name.starts_with(store.prefix)))
      doomed.push_back(it->path());
  }
  for (const auto& p : doomed) fs::remove(p, ec);
}

}  // namespace ombrel::jit
