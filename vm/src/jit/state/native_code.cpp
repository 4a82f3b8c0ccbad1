/*
 * Makes stored machine code runnable and works out the identities that images and traces are
 * stored under. One build identity per process, from the file stats of two libraries and the
 * processor's cpuid words, feeds both native_image_key and trace_cache_version. NativeCode::map
 * copies an image into fresh pages, writes in the absolute addresses, then makes the code
 * executable; the object owns those pages until it is destroyed.
 */
#include "vm/src/jit/state/native_code.hpp"

#include <cpuid.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <xxhash.h>

#include "vm/src/jit/callbacks/callbacks.hpp"
#include "vm/src/jit/state/codegen_loader.hpp"
#include "vm/src/jit/trace/trace_file.hpp"

namespace ombrel::jit {
namespace {

// The generator compiles for the processor it runs on (its model and every
// feature it finds): the vendor, signature and feature words stand for that.
// Leaf 1's EBX (which core answers) is left out.
void cpu_identity(std::string& out) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  const unsigned top = __get_cpuid_max(0, nullptr);
  __cpuid(0, a, b, c, d);
  out += fmt::format("cpu {:x} {:x} {:x} {:x}", a, b, c, d);
  // A leaf above the reported maximum does not give meaningful words, so each one is asked for
  // only when it exists.
  if (top >= 1) {
    __cpuid(1, a, b, c, d);
    out += fmt::format(" {:x} {:x} {:x}", a, c, d);
  }
  if (top >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    out += fmt::format(" {:x} {:x} {:x}", b, c, d);
  }
  // Extended leaves have a maximum of their own, asked for separately from the basic one.
  if (__get_cpuid_max(0x80000000, nullptr) >= 0x80000001) {
    __cpuid(0x80000001, a, b, c, d);
    out += fmt::format(" {:x} {:x}", c, d);
  }
}

// A file as this build left it: rebuilding either library gives it another
// identity, and with it other keys.
bool file_identity(const char* path, std::string& out) {
  // The inode and the nanosecond modification time tell apart two builds whose files have the same
  // size.
  struct stat st{};
  if (path == nullptr || stat(path, &st) != 0) return false;
  out += fmt::format("|{} {} {} {}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return true;
}

// Worked out once and then fixed, failure included: replacing a library while the process runs
// does not change its keys.
const std::optional<std::string>& build_identity() {
  static const std::optional<std::string> id = []() -> std::optional<std::string> {
    std::string s = "ombrel loop image 1|";
    Dl_info info{};
    // dladdr on a function defined here finds the file this code was loaded from, so no path has
    // to be configured.
    if (dladdr(reinterpret_cast<void*>(&native_image_key), &info) == 0 || !file_identity(info.dli_fname, s))
      return std::nullopt;
    auto gen = codegen_library_path();
    if (!gen || !file_identity(gen->c_str(), s)) return std::nullopt;
    cpu_identity(s);
    // Ends the text, so the encoded trace that native_image_key puts after it cannot run into the
    // last cpuid word.
    s.push_back('\0');
    return s;
  }();
  return id;
}

// Relocations carry only an index, so the order here must follow NATIVE_SYMBOLS; the assertion
// compares the counts, not the order. Target 6, for example, arrives as index 5 and gives fmod.
// The casts pick one overload of each library function.
void* symbol_address(std::uint32_t index) {
  static void* const table[] = {
      reinterpret_cast<void*>(&ombrel_unbox_int),
      reinterpret_cast<void*>(&ombrel_unbox_float),
      reinterpret_cast<void*>(&ombrel_call_builtin),
      reinterpret_cast<void*>(&memo_lookup),
      reinterpret_cast<void*>(&memo_store),
      reinterpret_cast<void*>(static_cast<double (*)(double, double)>(&::fmod)),
      reinterpret_cast<void*>(static_cast<double (*)(double)>(&::floor)),
      reinterpret_cast<void*>(static_cast<double (*)(double)>(&::ceil)),
      reinterpret_cast<void*>(static_cast<double (*)(double)>(&::trunc)),
      reinterpret_cast<void*>(static_cast<double (*)(double)>(&::round)),
      reinterpret_cast<void*>(static_cast<void* (*)(void*, const void*, std::size_t)>(&std::memcpy)),
      reinterpret_cast<void*>(static_cast<void* (*)(void*, int, std::size_t)>(&std::memset)),
      reinterpret_cast<void*>(static_cast<void* (*)(void*, const void*, std::size_t)>(&std::memmove)),
  };
  static_assert(std::size(table) == NATIVE_SYMBOLS.size());
  return table[index];
}

}  // namespace

std::optional<std::string> trace_cache_version() {
  const auto& id = build_identity();
  if (!id) return std::nullopt;
  return fmt::format("{}+{:016x}", TRACE_CACHE_VERSION, XXH3_64bits(id->data(), id->size()));
}

std::optional<NativeKey> native_image_key(const Trace& trace) {
  const auto& id = build_identity();
  if (!id) return std::nullopt;
  // The identity is hashed together with the trace, so the same trace under another build or
  // processor gets another key.
  std::vector<std::uint8_t> bytes(id->begin(), id->end());
  compact::Writer w(bytes);
  encode_trace(w, trace);
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  NativeKey key{};
  std::memcpy(key.data(), &h.high64, 8);
  std::memcpy(key.data() + 8, &h.low64, 8);
  return key;
}

std::expected<NativeCode, std::string> NativeCode::map(const NativeImage& image) {
  // What read_native_image guarantees; an image built in memory is held to it too.
  const std::uint64_t data_start = image.data_start();
  // Both parts are rounded up to whole pages: 5000 bytes of code and 100 of data put the data at
  // 8192 and make the size 12288.
  const std::uint64_t size = data_start + (image.data.size() + NATIVE_PAGE - 1) / NATIVE_PAGE * NATIVE_PAGE;
  if (image.code.empty() || image.entry >= image.code.size() || size > 4 * NATIVE_MAX_BYTES)
    return std::unexpected("Malformed machine-code image");
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return std::unexpected("Cannot map machine code");
  // From here the object owns the mapping, so the error returns below unmap it.
  NativeCode code(base, size, image.entry);
  auto* bytes = static_cast<std::uint8_t*>(base);
  std::memcpy(bytes, image.code.data(), image.code.size());
  if (!image.data.empty()) std::memcpy(bytes + data_start, image.data.data(), image.data.size());
  const std::uint64_t end = data_start + image.data.size();
  for (const auto& r : image.relocs) {
    // The offset is compared with end first, so the subtraction cannot wrap. With end at 8292, the
    // last offset accepted is 8284.
    if (r.offset > end || end - r.offset < 8 || r.target > NATIVE_SYMBOLS.size())
      return std::unexpected("Malformed machine-code image");
    // For target 0 the addend is an offset into the image, turned into an address by adding the
    // base; for a symbol the addend is not used.
    const auto value = r.target == 0 ? reinterpret_cast<std::uint64_t>(bytes) + std::uint64_t(r.addend)
                                     : reinterpret_cast<std::uint64_t>(symbol_address(r.target - 1));
    std::memcpy(bytes + r.offset, &value, 8);
  }
  // This must follow the relocations, since the code pages lose write access here. The data pages
  // stay readable and writable.
  if (mprotect(base, data_start, PROT_READ | PROT_EXEC) != 0) return std::unexpected("Cannot map machine code");
  return code;
}

// The source is left with a null base, so the pages are unmapped once. They do not move, so entry
// addresses already handed out stay valid.
NativeCode::NativeCode(NativeCode&& o) noexcept
    : base_(std::exchange(o.base_, nullptr)), size_(o.size_), entry_(o.entry_) {}

NativeCode::~NativeCode() {
  if (base_ != nullptr) munmap(base_, size_);
}

// The address is good only while the object that owns the mapping lives.
TraceEntry NativeCode::entry() const {
  return reinterpret_cast<TraceEntry>(static_cast<std::uint8_t*>(base_) + entry_);
}

}  // namespace ombrel::jit
