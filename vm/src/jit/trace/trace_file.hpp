#pragma once
// Trace cache files and the machine-code cache store: compiled work kept
// across processes in the user cache directory. Files appear whole (written
// 0600 to a fresh "<name>.<pid>.<salt>.<n>.tmp", then renamed) and every
// file-system failure is a miss. Files are outside input: only the user's own
// regular files in a folder no one else can write are read, at most
// JIT_FILE_MAX_BYTES of them; a reader decodes strictly and anything it
// cannot decode is simply not loaded.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vm/src/jit/trace/trace.hpp"
#include "core/src/support/compact_encoding.hpp"

namespace ombrel::jit {

inline constexpr std::uint32_t TRACE_FORMAT = 103;
inline constexpr std::string_view TRACE_CACHE_VERSION = "0.1.1";
inline constexpr std::string_view CODE_CACHE_PREFIX = "jit_nv103_";
// No trace, object file or machine-code image comes near this; a larger file
// is a miss, unread.
inline constexpr std::size_t JIT_FILE_MAX_BYTES = std::size_t{32} << 20;

void encode_op(compact::Writer& w, const TraceOp& op);
compact::Decoded<TraceOp> decode_op(compact::Reader& r);
void encode_trace(compact::Writer& w, const Trace& t);
compact::Decoded<Trace> decode_trace(compact::Reader& r);

// A whole file: format number, version text, the trace, then the XXH3-64 of
// all of that as 8 little-endian bytes.
inline constexpr std::size_t TRACE_CHECKSUM_BYTES = 8;
std::vector<std::uint8_t> trace_file_bytes(const Trace& t, std::string_view version);
struct TraceFile {
  std::uint32_t format = 0;
  std::string version;
  Trace trace;
};
// Fails on a wrong sum, on any malformed field and on bytes left over after
// the trace.
compact::Decoded<TraceFile> read_trace_file(std::span<const std::uint8_t> bytes);

// Only the format number and version text a file begins with (its trace
// left empty), whatever follows them.
compact::Decoded<TraceFile> read_trace_header(std::span<const std::uint8_t> bytes);

// jit_v103_000000000000001f_00002a for key 0x1f and loop start 42.
std::string trace_file_name(std::uint64_t source_key, std::uint64_t loop_start);

// A thread that writes cache files, so that a run does not wait for the
// disk after each compile: a store or cache given one hands its files to
// it, and its reads see what still waits to be written. The engine's one
// (`shared_cache_writer`) is handed to the code generator's library, which
// holds a copy of this code but must write through the same thread.
struct CacheWriter;
CacheWriter* shared_cache_writer();
// Returns once every file handed over is written (or failed); also run at
// process exit.
void flush_cache_writes(CacheWriter* writer = shared_cache_writer());

struct TraceCache {
  std::filesystem::path dir;
  std::string version{TRACE_CACHE_VERSION};
  bool enabled = true;
  CacheWriter* writer = nullptr;  // none: written at once

  void save(std::uint64_t source_key, std::uint64_t loop_start, const Trace& trace) const;
  // A file of another format or version is stale and removed; one that does
  // not decode is left alone.
  std::optional<Trace> load(std::uint64_t source_key, std::uint64_t loop_start) const;
};

// Trace cache files in `dir` (machine-code files are not counted).
std::uint64_t count_cached_traces(const std::filesystem::path& dir);

// The code generator's persistent key-value store.
struct CodeCacheStore {
  std::filesystem::path dir;
  std::string prefix{CODE_CACHE_PREFIX};
  bool enabled = true;
  CacheWriter* writer = nullptr;  // none: written at once

  std::filesystem::path path_of(std::span<const std::uint8_t> key) const;
  std::optional<std::vector<std::uint8_t>> get(std::span<const std::uint8_t> key) const;
  // False when no get can find anything: nothing waits to be written and
  // the directory does not exist (a cache nothing was ever stored in), so
  // that a lookup there need not work out its key.
  bool may_hold_any() const;
  void insert(std::span<const std::uint8_t> key, std::vector<std::uint8_t>&& value) const;
};

// Removes machine-code files of other formats; trace files stay.
void remove_stale_cache_files(const CodeCacheStore& store);

}  // namespace ombrel::jit
