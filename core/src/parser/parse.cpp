// Driving the parser: what is refused before parsing, the allocator the
// runtime is given, and how a runaway error recovery is cut short.
#include <fmt/format.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "core/src/parser/grammar.hpp"
#include "core/src/parser/nesting.hpp"

namespace ombrel {

namespace {

// --- the runtime's allocator ----------------------------------------------------
//
// The runtime ends the process when an allocation fails. Its allocations go
// through these instead: a failure gives back a reserve kept for the purpose
// and tries once more, and tells the parse running on the thread to stop, so
// that the parse ends at its next check and the caller raises MemoryError.
// Outside a parse the blocks are plain malloc blocks, so blocks from before
// the hook was set are freed alike, and so are the ones the runtime hands
// its callers (a node's text).
//
// During a parse the small blocks (the tree's nodes, the stack's slices)
// are cut from chunks of a region reserved once, one chunk after another:
// malloc and free cost a parse about half its own work, and the tree is
// freed as a whole soon after. A chunk goes back to the region when the
// last block cut from it is freed, on whichever thread; blocks the parser
// keeps in its pools keep their chunk until then.

constexpr std::size_t kReserveBytes = std::size_t{16} << 20;
std::atomic<void*> reserve{nullptr};

// A block this large or larger is counted against the recovery budget: the
// recovery that runs away re-wraps a growing list of skipped nodes.
constexpr std::size_t kLargeBlock = 4096;

// How far past the first error the text is parsed when its recovery has
// run away.
constexpr std::size_t kPastFirstError = std::size_t{16} << 10;

#if defined(__SANITIZE_ADDRESS__)
#define OMBREL_PARSE_ARENA 0  // the sanitizer watches every block the runtime frees
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define OMBREL_PARSE_ARENA 0
#endif
#endif
#ifndef OMBREL_PARSE_ARENA
#define OMBREL_PARSE_ARENA 1
#endif

constexpr std::size_t kChunkBytes = std::size_t{64} << 10;
constexpr std::size_t kRegionChunks = 1024;  // 64 MB of address space, touched as used
constexpr std::size_t kRegionBytes = kChunkBytes * kRegionChunks;
// Larger blocks (the stack's arrays, a runaway recovery's lists) stay plain.
constexpr std::size_t kArenaBlockMax = 1024;
// Chunks past these few give their pages back when they are freed.
constexpr std::size_t kWarmChunks = 16;
constexpr std::size_t kBlockHead = 16;  // the block's size, keeping 16-byte alignment
constexpr std::size_t kChunkHead = 64;

// The start of the region; one that no pointer falls in until it is
// reserved (a block at p is in the region when p - start < kRegionBytes).
constexpr std::uintptr_t kNoRegion = std::numeric_limits<std::uintptr_t>::max() - kRegionBytes + 1;
std::atomic<std::uintptr_t> region{kNoRegion};
std::atomic<std::uint64_t> chunks_taken[kRegionChunks / 64];

// Blocks cut from a chunk and not yet freed, less the ones still counted by
// the parse cutting from it (added when it moves on): zero frees the chunk.
struct ChunkHead {
  std::atomic<std::int64_t> live{0};
};

bool in_region(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) - region.load(std::memory_order_relaxed) < kRegionBytes;
}

void reserve_region() {
#if OMBREL_PARSE_ARENA
  void* at = mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (at != MAP_FAILED) region.store(reinterpret_cast<std::uintptr_t>(at), std::memory_order_release);
#endif
}

ChunkHead* take_chunk() {
  const std::uintptr_t base = region.load(std::memory_order_acquire);
  if (base == kNoRegion) return nullptr;
  for (std::size_t word = 0; word < kRegionChunks / 64; ++word) {
    std::uint64_t bits = chunks_taken[word].load(std::memory_order_relaxed);
    while (~bits) {
      const unsigned bit = static_cast<unsigned>(std::countr_one(bits));
      if (chunks_taken[word].compare_exchange_weak(bits, bits | (std::uint64_t{1} << bit), std::memory_order_acquire,
                                                   std::memory_order_relaxed)) {
        auto* chunk = reinterpret_cast<ChunkHead*>(base + (word * 64 + bit) * kChunkBytes);
        return new (chunk) ChunkHead;
      }
    }
  }
  return nullptr;
}

void give_back(ChunkHead* chunk) {
  const std::size_t index = (reinterpret_cast<std::uintptr_t>(chunk) - region.load(std::memory_order_relaxed)) / kChunkBytes;
  if (index >= kWarmChunks) madvise(chunk, kChunkBytes, MADV_DONTNEED);
  chunks_taken[index / 64].fetch_and(~(std::uint64_t{1} << (index % 64)), std::memory_order_release);
}

// `count` blocks fewer (freed) or more (counted in by the parse that cut them).
void settle(ChunkHead* chunk, std::int64_t count) {
  if (chunk->live.fetch_add(count, std::memory_order_acq_rel) + count == 0) give_back(chunk);
}

ChunkHead* chunk_of(const void* p) {
  const std::uintptr_t base = region.load(std::memory_order_relaxed);
  const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(p) - base;
  return reinterpret_cast<ChunkHead*>(base + offset / kChunkBytes * kChunkBytes);
}

// The chunk a parse cuts its blocks from.
struct Arena {
  bool on = false;
  ChunkHead* chunk = nullptr;
  char* next = nullptr;
  char* end = nullptr;
  std::int64_t cut = 0;  // blocks cut from `chunk`

  void leave_chunk() {
    if (chunk) settle(chunk, cut);
    chunk = nullptr;
    next = end = nullptr;
    cut = 0;
  }

  void* cut_block(std::size_t n) {
    const std::size_t need = kBlockHead + ((n + 15) & ~std::size_t{15});
    if (static_cast<std::size_t>(end - next) < need) {
      leave_chunk();
      chunk = take_chunk();
      if (!chunk) {
        on = false;  // the region is spent: plain blocks for the rest of the parse
        return nullptr;
      }
      next = reinterpret_cast<char*>(chunk) + kChunkHead;
      end = reinterpret_cast<char*>(chunk) + kChunkBytes;
    }
    *reinterpret_cast<std::size_t*>(next) = n;
    void* block = next + kBlockHead;
    next += need;
    ++cut;
    return block;
  }
};

struct SpotLog;

// What a parse in progress is watched for.
struct Watch {
  std::size_t large_bytes = 0;  // bytes of large blocks asked for during the parse
  std::size_t budget = 0;
  bool ran_away = false;
  const SpotLog* log = nullptr;  // a parse that stops once its log names the spot
  // A log that starts once the parse reaches `log_from`; where it started.
  std::optional<std::uint32_t> log_from, logging_at;
  TSParser* parser = nullptr;
  TSLogger late_logger{nullptr, nullptr};
  Arena arena;

  // A parse for the first error samples the runtime's log now and then,
  // from its start on: a window that sees a recovery means the text is
  // broken, and the parse stops a little past that point (the first
  // error's message needs no more, and recovery is a few times slower
  // than parsing).
  TSParser* sampled = nullptr;
  std::uint64_t checks = 0;
  bool window_open = false;
  bool window_saw_recovery = false;
  std::uint32_t window_lexed = 0;  // characters the lexer logged in the open window
  std::optional<std::uint32_t> broken_at;
  bool past_broken = false;
};

thread_local Watch* watching = nullptr;
thread_local bool allocation_failed = false;

void refill_reserve() {
  if (reserve.load(std::memory_order_relaxed)) return;
  if (void* block = std::malloc(kReserveBytes)) {
    void* expected = nullptr;
    if (!reserve.compare_exchange_strong(expected, block)) std::free(block);
  }
}

template <class Retry>
void* after_failure(std::size_t bytes, Retry retry) {
  allocation_failed = true;
  if (void* block = reserve.exchange(nullptr)) std::free(block);
  if (void* p = retry()) return p;
  std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes\n", bytes);
  std::abort();
}

void count(std::size_t bytes) {
  if (bytes >= kLargeBlock && watching) watching->large_bytes += bytes;
}

// A block cut for the parse running on this thread; null outside a parse.
void* arena_block(std::size_t n) {
  if (n > kArenaBlockMax) return nullptr;
  Watch* w = watching;
  return w && w->arena.on ? w->arena.cut_block(n) : nullptr;
}

void* hook_malloc(std::size_t n) {
  if (void* p = arena_block(n)) return p;
  void* p = std::malloc(n);
  if (!p && n) p = after_failure(n, [&] { return std::malloc(n); });
  count(n);
  return p;
}

void* hook_calloc(std::size_t n, std::size_t size) {
  if (size && n <= kArenaBlockMax / size)
    if (void* p = arena_block(n * size)) return std::memset(p, 0, n * size);
  void* p = std::calloc(n, size);
  if (!p && n && size) p = after_failure(n * size, [&] { return std::calloc(n, size); });
  count(n * size);
  return p;
}

void hook_free(void* p) {
  if (!p) return;
  if (in_region(p)) {
    settle(chunk_of(p), -1);
    return;
  }
  std::free(p);
}

void* hook_realloc(void* old, std::size_t n) {
  if (old && in_region(old)) {
    if (n == 0) {
      hook_free(old);
      return nullptr;
    }
    const std::size_t had = *reinterpret_cast<const std::size_t*>(static_cast<char*>(old) - kBlockHead);
    void* p = hook_malloc(n);
    std::memcpy(p, old, std::min(had, n));
    hook_free(old);
    return p;
  }
  void* p = std::realloc(old, n);
  if (!p && n) p = after_failure(n, [&] { return std::realloc(old, n); });
  count(n);
  return p;
}

void install_allocator() {
  static std::once_flag once;
  std::call_once(once, [] {
    reserve_region();
    ts_set_allocator(hook_malloc, hook_calloc, hook_realloc, hook_free);
    refill_reserve();
  });
}

// --- positions ---------------------------------------------------------------

std::string located(std::string_view what, TSPoint p) {
  return fmt::format("{} at line {}, column {}", what, p.row + 1, p.column + 1);
}

// --- one parse -----------------------------------------------------------------

// The part of the text the parser reads: its included ranges, within the text.
struct Region {
  std::size_t begin, end;
  TSPoint start;
};

Region region_of(TSParser* parser, std::string_view source) {
  std::uint32_t count = 0;
  const TSRange* ranges = ts_parser_included_ranges(parser, &count);
  if (count == 0) return {0, source.size(), {0, 0}};
  std::size_t end = std::min<std::size_t>(ranges[count - 1].end_byte, source.size());
  std::size_t begin = std::min<std::size_t>(ranges[0].start_byte, end);
  return {begin, end, ranges[0].start_point};
}

// Sets the parser's included range to [from, to) of a region for its
// lifetime, then gives the caller's ranges back.
class RangeScope {
 public:
  RangeScope(TSParser* parser, std::string_view source, const Region& r, std::size_t from, std::size_t to)
      : parser_(parser) {
    std::uint32_t count = 0;
    const TSRange* given = ts_parser_included_ranges(parser, &count);
    kept_.assign(given, given + count);
    TSPoint start = point_after(source, r.begin, from, r.start);
    TSRange range{start, point_after(source, from, to, start), static_cast<std::uint32_t>(from),
                  static_cast<std::uint32_t>(to)};
    ts_parser_set_included_ranges(parser, &range, 1);
  }
  ~RangeScope() { ts_parser_set_included_ranges(parser_, kept_.data(), static_cast<std::uint32_t>(kept_.size())); }
  RangeScope(const RangeScope&) = delete;
  RangeScope& operator=(const RangeScope&) = delete;

 private:
  TSParser* parser_;
  std::vector<TSRange> kept_;
};

const char* read_text(void* payload, std::uint32_t byte, TSPoint, std::uint32_t* bytes_read) {
  auto* text = static_cast<std::string_view*>(payload);
  if (byte >= text->size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<std::uint32_t>(text->size() - byte);
  return text->data() + byte;
}

// What the runtime's log tells of the first token at which every stack
// version fails: a version that fails pauses ("detect_error"), and when no
// version is left the parser resumes one to recover ("resume version").
struct SpotLog {
  TSPoint at{0, 0};  // where the version being processed stands
  std::uint32_t lookahead_bytes = 0;  // its lookahead, padding included
  bool lookahead_is_newline = false;
  std::optional<TSPoint> failed_at;
  std::uint32_t failed_bytes = 0;
  bool failed_on_newline = false;
  bool found = false;
};

void read_log(void* payload, TSLogType type, const char* line) {
  auto* log = static_cast<SpotLog*>(payload);
  if (type != TSLogTypeParse || log->found) return;
  std::string_view text(line);
  if (text.starts_with("process version:")) {
    unsigned version = 0, count = 0, row = 0, column = 0;
    int state = 0;
    if (std::sscanf(line, "process version:%u, version_count:%u, state:%d, row:%u, col:%u", &version, &count,
                    &state, &row, &column) == 5)
      log->at = {row, column};
  } else if (text.starts_with("lexed_lookahead sym:")) {
    std::size_t size = text.rfind(", size:");
    if (size != std::string_view::npos) log->lookahead_bytes = static_cast<std::uint32_t>(std::atoi(line + size + 7));
    log->lookahead_is_newline = text.starts_with("lexed_lookahead sym:_newline,");
  } else if (text.starts_with("detect_error")) {
    log->failed_at = log->at;
    log->failed_bytes = log->lookahead_bytes;
    log->failed_on_newline = log->lookahead_is_newline;
  } else if (text.starts_with("resume version:") && log->failed_at) {
    log->found = true;
  }
}

// True stops the parse.
// One window of the log in this many checks (each check is a hundred
// parse actions), open for this many: the log costs the parse a few per
// cent.
constexpr std::uint64_t kWindowEvery = 128, kWindowChecks = 2;

// A version resumed for recovery, or one recovering (skipping tokens, going
// back to an earlier state): either happens only after every version has
// failed on a token. The lexer logs every character it reads, so a window
// that meets a long token (a string running to the end of the text) is
// closed before the log costs more than the parse.
constexpr std::uint32_t kWindowLexed = 4096;

void close_window(Watch& w) {
  ts_parser_set_logger(w.sampled, TSLogger{nullptr, nullptr});
  w.window_open = false;
}

void read_window(void* payload, TSLogType type, const char* line) {
  auto* w = static_cast<Watch*>(payload);
  if (type != TSLogTypeParse) {
    if (++w->window_lexed > kWindowLexed) close_window(*w);
    return;
  }
  if (std::strncmp(line, "resume version:", 15) == 0 || std::strncmp(line, "skip_token", 10) == 0 ||
      std::strncmp(line, "recover_", 8) == 0)
    w->window_saw_recovery = true;
}

void open_window(Watch& w) {
  ts_parser_set_logger(w.sampled, TSLogger{&w, read_window});
  w.window_open = true;
  w.window_lexed = 0;
}

void sample(Watch& w, std::uint32_t offset) {
  if (w.broken_at) {
    w.past_broken = offset > *w.broken_at + kPastFirstError;
    return;
  }
  ++w.checks;
  if (w.window_saw_recovery) {
    if (w.window_open) close_window(w);
    w.broken_at = offset;
    return;
  }
  if (!w.window_open) {
    if (w.checks % kWindowEvery == 0) open_window(w);
    return;
  }
  if (w.checks % kWindowEvery >= kWindowChecks) close_window(w);
}

bool stop(TSParseState* state) {
  auto* w = static_cast<Watch*>(state->payload);
  if (allocation_failed) return true;
  if (w->log && w->log->found) return true;
  if (w->log_from && !w->logging_at && state->current_byte_offset >= *w->log_from) {
    ts_parser_set_logger(w->parser, w->late_logger);
    w->logging_at = state->current_byte_offset;
  }
  // Normal texts ask for few large blocks (the parse stack's growth); a
  // runaway recovery asks for many times its text.
  if (w->large_bytes > w->budget) w->ran_away = true;
  if (w->sampled) sample(*w, state->current_byte_offset);
  return w->ran_away || w->past_broken;
}

// Runs the parser over its included ranges under `w`; null when it stopped.
TreePtr run(TSParser* parser, std::string_view source, std::size_t region_bytes, Watch& w) {
  w.budget = (std::size_t{64} << 20) + 32 * region_bytes;
  TSInput input{&source, read_text, TSInputEncodingUTF8, nullptr};
  TSParseOptions options{&w, stop};
  Watch* outer = watching;
  watching = &w;
  if (w.sampled) open_window(w);
  w.arena.on = OMBREL_PARSE_ARENA;
  TreePtr tree(ts_parser_parse_with_options(parser, nullptr, input, options));
  w.arena.on = false;
  w.arena.leave_chunk();
  watching = outer;
  if (w.window_open) ts_parser_set_logger(parser, TSLogger{nullptr, nullptr});
  if (!tree) ts_parser_reset(parser);
  if (allocation_failed) {
    tree.reset();
    ts_parser_reset(parser);
    allocation_failed = false;
    refill_reserve();
    throw std::bad_alloc();
  }
  return tree;
}

// The log costs a parse several times its own time, so it starts this far
// before the first error node when that lies further on.
constexpr std::size_t kLogLead = std::size_t{16} << 10;

// The first token of [from, r.end) at which every stack version fails, the
// parse starting afresh at `from`; none when there is none. It is the
// text's first error when `from` starts a statement that follows only
// complete ones: up to that token the parse goes as the whole text's does.
// `first_node`, the start of the first error node of a tree of the text,
// lets the log start late: no token before it fails.
std::optional<ErrorSpot> locate(TSParser* parser, std::string_view source, const Region& r, std::size_t from,
                                std::size_t first_node = 0) {
  SpotLog log;
  struct LoggerScope {
    TSParser* parser;
    ~LoggerScope() { ts_parser_set_logger(parser, TSLogger{nullptr, nullptr}); }
  } logging{parser};
  Watch w;
  w.log = &log;
  const bool late = first_node > from + kLogLead;
  if (late) {
    w.log_from = static_cast<std::uint32_t>(first_node - kLogLead);
    w.parser = parser;
    w.late_logger = TSLogger{&log, read_log};
  } else {
    ts_parser_set_logger(parser, TSLogger{&log, read_log});
  }
  {
    RangeScope range(parser, source, r, from, r.end);
    TreePtr ignored = run(parser, source, r.end - from, w);
  }
  // A log started at or past the first error node may have missed the
  // failing version's own lines: the whole log then decides.
  if (late && (!log.found || !w.logging_at || *w.logging_at >= first_node)) {
    ts_parser_set_logger(parser, TSLogger{nullptr, nullptr});
    return locate(parser, source, r, from);
  }
  if (!log.found) return std::nullopt;
  // From the failing version's place, past the padding to the token: white
  // space and comments, or only blanks before a line end that is the token.
  std::size_t at = r.begin;
  TSPoint point = r.start;
  const TSPoint target = *log.failed_at;
  while (at < r.end && (point.row < target.row || (point.row == target.row && point.column < target.column))) {
    point = point_after(source, at, at + 1, point);
    ++at;
  }
  const std::size_t token_end = std::min(r.end, at + log.failed_bytes);
  while (at < token_end) {
    char c = source[at];
    if (c == '#' && !log.failed_on_newline) {
      while (at < token_end && source[at] != '\n') ++at, ++point.column;
    } else if (c == ' ' || c == '\t' || (!log.failed_on_newline && (c == '\r' || c == '\n'))) {
      point = point_after(source, at, at + 1, point);
      ++at;
    } else {
      break;
    }
  }
  return ErrorSpot{at, token_end - at, point};
}

// Where a parse may start afresh and go as the whole text's: the start of
// the last top-level statement that begins a line with a word and ends
// before `node` does, or the region's start.
std::size_t fresh_start(TSNode root, TSNode node, std::string_view source, const Region& r) {
  std::size_t best = r.begin;
  const std::uint32_t limit = ts_node_start_byte(node);
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  for (bool more = ts_tree_cursor_goto_first_child(&cursor); more; more = ts_tree_cursor_goto_next_sibling(&cursor)) {
    TSNode child = ts_tree_cursor_current_node(&cursor);
    if (ts_node_end_byte(child) > limit) break;
    std::uint32_t start = ts_node_start_byte(child);
    if (ts_node_is_error(child) || ts_node_has_error(child) || ts_node_start_point(child).column != 0) continue;
    char first = start < source.size() ? source[start] : '\0';
    if ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_') best = start;
  }
  ts_tree_cursor_delete(&cursor);
  return std::max(best, r.begin);
}

}  // namespace

TSPoint point_after(std::string_view text, std::size_t from, std::size_t to, TSPoint at) {
  for (std::size_t i = from; i < to && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++at.row;
      at.column = 0;
    } else {
      ++at.column;
    }
  }
  return at;
}

ParserPtr make_parser() {
  install_allocator();
  ParserPtr parser(ts_parser_new());
  // Fails only when the runtime does not accept the tables' ABI version,
  // which is fixed at build time.
  ts_parser_set_language(parser.get(), language());
  return parser;
}

std::expected<Parsed, ParseRefusal> parse_text(TSParser* parser, std::string_view source, ParseScope scope) {
  // Byte offsets are 32-bit throughout the runtime.
  if (source.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(ParseRefusal{"Parse failed", true});
  refill_reserve();
  // A failure the reserve covered outside a parse needs no answer now.
  allocation_failed = false;
  const Region r = region_of(parser, source);
  if (auto deep = first_too_deep(source, r.begin, r.end))
    return std::unexpected(
        ParseRefusal{located("Nesting too deep", point_after(source, r.begin, *deep, r.start)), false, *deep});

  // A parse is sampled only to stop it past its first error, which a text
  // no longer than that margin never reaches: such a text (most programs)
  // is parsed without the log, whose lines cost more than the parse. Only a
  // runaway recovery reads the samples (a refusal names where they saw it),
  // so then the parse is run again, sampled, as it would have gone.
  const bool sample = scope != ParseScope::Whole;
  const bool sample_when_stopped = sample && source.size() - r.begin <= kPastFirstError;
  Watch whole;
  if (sample && !sample_when_stopped) whole.sampled = parser;
  TreePtr first_run = run(parser, source, r.end - r.begin, whole);
  if (!first_run && sample_when_stopped) {
    whole = Watch{};
    whole.sampled = parser;
    first_run = run(parser, source, r.end - r.begin, whole);
  }
  if (TreePtr tree = std::move(first_run)) {
    Parsed parsed{std::move(tree), false, std::nullopt};
    TSNode root = ts_tree_root_node(parsed.tree.get());
    if (scope == ParseScope::FirstError)
      if (auto first = first_error_node(root))
        parsed.error_spot = locate(parser, source, r, fresh_start(root, *first, source, r), ts_node_start_byte(*first));
    return parsed;
  }
  if (!whole.ran_away && !whole.past_broken) return std::unexpected(ParseRefusal{"Parse failed", true});
  if (scope == ParseScope::Clean) {
    std::size_t at = whole.broken_at.value_or(r.begin);
    return std::unexpected(ParseRefusal{located("Syntax error", point_after(source, r.begin, at, r.start)), false, at});
  }

  // The text up to a little past the first error is enough to name it. A
  // parse stopped past that error knows about where it lies; a runaway
  // recovery is followed by the log from the start to find it.
  std::optional<ErrorSpot> spot;
  std::size_t broken = 0;
  if (whole.ran_away || !whole.broken_at) {
    spot = locate(parser, source, r, r.begin);
    if (!spot) return std::unexpected(ParseRefusal{"Parse failed", true});
    broken = spot->offset;
  } else {
    broken = std::clamp<std::size_t>(*whole.broken_at, r.begin, r.end);
  }
  std::size_t cut = std::min(r.end, broken + kPastFirstError);
  while (cut > broken && cut < source.size() && (static_cast<unsigned char>(source[cut]) & 0xC0) == 0x80) --cut;
  Watch bounded;
  TreePtr tree;
  {
    RangeScope range(parser, source, r, r.begin, cut);
    tree = run(parser, source, cut - r.begin, bounded);
  }
  if (tree && !spot)
    if (auto first = first_error_node(ts_tree_root_node(tree.get())))
      spot = locate(parser, source, r, fresh_start(ts_tree_root_node(tree.get()), *first, source, r),
                    ts_node_start_byte(*first));
  if (!tree) {
    std::size_t at = spot ? spot->offset : broken;
    TSPoint point = spot ? spot->point : point_after(source, r.begin, at, r.start);
    return std::unexpected(ParseRefusal{located("Syntax error", point), false, at});
  }
  return Parsed{std::move(tree), true, spot};
}

std::optional<TSNode> first_error_node(TSNode node) {
  if (ts_node_is_null(node) || !ts_node_has_error(node)) return std::nullopt;
  // Only the first child holding an error is entered at each level.
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  std::optional<TSNode> found;
  for (;;) {
    TSNode here = ts_tree_cursor_current_node(&cursor);
    if (ts_node_is_error(here) || ts_node_is_missing(here)) {
      found = here;
      break;
    }
    bool more = ts_tree_cursor_goto_first_child(&cursor);
    while (more && !ts_node_has_error(ts_tree_cursor_current_node(&cursor)))
      more = ts_tree_cursor_goto_next_sibling(&cursor);
    if (!more) break;
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

TreePtr parse(TSParser* parser, std::string_view source) {
  auto parsed = parse_text(parser, source);
  if (!parsed || parsed->partial) return nullptr;
  return std::move(parsed->tree);
}

TreePtr parse(std::string_view source) { return parse(make_parser().get(), source); }

}  // namespace ombrel
