/*
 * Copies the loadable sections of an x86-64 ELF object into one image, code and read-only data
 * first, then resolves the references among them. The order of steps matters: both layout passes
 * must finish before offsets are final, and offsets must be final before the entry symbol or a
 * relocation is looked up. Distances within the image are written straight into its bytes, while
 * absolute addresses become entries in `image.relocs`. Whatever the image cannot express ends the
 * work with no image at all, not a partial one.
 */
#include "vm/src/jit/codegen/native_export.hpp"

#include <algorithm>
#include <cstring>
#include <map>

#include <llvm/BinaryFormat/ELF.h>
#include <llvm/Object/ELFObjectFile.h>
#include <llvm/Object/ObjectFile.h>

namespace ombrel::jit {
namespace {

namespace obj = llvm::object;

template <class T>
std::optional<T> value(llvm::Expected<T> e) {
  // LLVM wants a failed Expected to have its error taken and consumed; builds with its error
  // checks on abort when one is merely dropped.
  if (!e) {
    llvm::consumeError(e.takeError());
    return std::nullopt;
  }
  return std::move(*e);
}

bool fits_i32(std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

}  // namespace

std::optional<NativeImage> native_image_of(llvm::MemoryBufferRef object, llvm::StringRef entry) {
  auto file = value(obj::ObjectFile::createObjectFile(object));
  if (!file) return std::nullopt;
  auto* elf = llvm::dyn_cast<obj::ELF64LEObjectFile>(file->get());
  if (elf == nullptr || elf->getArch() != llvm::Triple::x86_64) return std::nullopt;

  // Code and constants first, then writable data from a page boundary;
  // unwinding tables stay behind (nothing unwinds through a trace).
  struct Placed {
    obj::SectionRef section;
    std::uint64_t offset;
  };
  std::vector<Placed> placed;
  std::map<std::uint64_t, std::uint64_t> offset_of;  // section index -> image offset
  NativeImage image;
  // The read-only pass comes before the writable one, and each counts from 0, since the start of
  // the data is only asked for once the code has its final size.
  for (int writable = 0; writable < 2; ++writable) {
    std::uint64_t at = 0;
    for (const obj::SectionRef& s : elf->sections()) {
      const obj::ELFSectionRef es(s);
      const auto flags = es.getFlags();
      if (!(flags & llvm::ELF::SHF_ALLOC) || bool(flags & llvm::ELF::SHF_WRITE) != bool(writable)) continue;
      auto name = value(s.getName());
      if (!name || *name == ".eh_frame") continue;
      if (flags & llvm::ELF::SHF_TLS) return std::nullopt;
      const std::uint64_t align = std::max<std::uint64_t>(s.getAlignment().value(), 1);
      if (align > NATIVE_PAGE) return std::nullopt;
      // Rounds up to the section's alignment: 10 with alignment 16 gives 25 / 16 * 16 = 16. The
      // resize below fills the gap with zeros, which is also all that a BSS section needs.
      at = (at + align - 1) / align * align;
      auto& bytes = writable ? image.data : image.code;
      bytes.resize(at + s.getSize());
      if (!s.isBSS()) {
        auto contents = value(s.getContents());
        if (!contents || contents->size() != s.getSize()) return std::nullopt;
        std::memcpy(bytes.data() + at, contents->data(), contents->size());
      }
      placed.push_back({s, at});
      offset_of[s.getIndex()] = at;
      at += s.getSize();
      if (at > NATIVE_MAX_BYTES) return std::nullopt;
    }
    if (!writable && image.code.empty()) return std::nullopt;
  }
  const std::uint64_t data_start = image.data_start();
  // Moves the writable sections up behind the code, so that from here on `offset_of` counts from
  // the start of the image for both kinds.
  for (auto& p : placed)
    if (obj::ELFSectionRef(p.section).getFlags() & llvm::ELF::SHF_WRITE) {
      p.offset += data_start;
      offset_of[p.section.getIndex()] += data_start;
    }

  // Where a symbol sits in the image; none when it is not in it.
  auto symbol_offset = [&](const obj::SymbolRef& sym) -> std::optional<std::uint64_t> {
    auto sec = value(sym.getSection());
    if (!sec || *sec == elf->section_end()) return std::nullopt;
    auto it = offset_of.find((*sec)->getIndex());
    auto v = value(sym.getValue());
    if (it == offset_of.end() || !v) return std::nullopt;
    // In a relocatable object a symbol's value is its offset within its section, so the sum is its
    // place in the image.
    return it->second + *v;
  };

  bool found_entry = false;
  for (const obj::SymbolRef& sym : elf->symbols()) {
    auto name = value(sym.getName());
    auto type = value(sym.getType());
    if (!name || *name != entry || type != obj::SymbolRef::ST_Function) continue;
    auto at = symbol_offset(sym);
    if (!at || *at >= image.code.size()) return std::nullopt;
    image.entry = *at;
    found_entry = true;
  }
  if (!found_entry) return std::nullopt;

  for (const obj::SectionRef& rs : elf->sections()) {
    auto target = value(rs.getRelocatedSection());
    if (!target || *target == elf->section_end()) continue;
    auto place = offset_of.find((*target)->getIndex());
    if (place == offset_of.end()) continue;  // a section left behind
    const bool in_data = place->second >= data_start;
    auto& bytes = in_data ? image.data : image.code;
    // `at` counts from the start of the image but code and data are separate buffers; subtracting
    // `base` gives the index into the right one.
    const std::uint64_t base = in_data ? data_start : 0;
    for (const obj::RelocationRef& r : rs.relocations()) {
      const std::uint64_t at = place->second + r.getOffset();
      const auto addend = value(obj::ELFRelocationRef(r).getAddend());
      auto sym = r.getSymbol();
      if (!addend || sym == elf->symbol_end()) return std::nullopt;
      std::optional<std::uint64_t> to = symbol_offset(*sym);
      // 0 stands for the image itself, so a call-back gets its position in `NATIVE_SYMBOLS` plus
      // one.
      std::uint32_t index = 0;
      if (!to) {
        auto name = value(sym->getName());
        if (!name) return std::nullopt;
        auto it = std::find(NATIVE_SYMBOLS.begin(), NATIVE_SYMBOLS.end(), std::string_view(*name));
        if (it == NATIVE_SYMBOLS.end()) return std::nullopt;
        index = std::uint32_t(it - NATIVE_SYMBOLS.begin()) + 1;
      }
      const std::uint64_t width = r.getType() == llvm::ELF::R_X86_64_64 || r.getType() == llvm::ELF::R_X86_64_PC64 ? 8 : 4;
      if (at < base || at - base + width > bytes.size()) return std::nullopt;
      std::uint8_t* p = bytes.data() + (at - base);
      switch (r.getType()) {
        case llvm::ELF::R_X86_64_64:
          // A call-back's entry is stored with addend 0, so a reference that needs another one is
          // refused.
          if (index != 0 && *addend != 0) return std::nullopt;
          image.relocs.push_back({at, index, index == 0 ? std::int64_t(*to) + *addend : 0});
          std::memset(p, 0, 8);
          break;
        case llvm::ELF::R_X86_64_PC32:
        case llvm::ELF::R_X86_64_PLT32: {
          // Inside the image the distance is fixed; to a call-back it is not.
          if (index != 0) return std::nullopt;
          // Holds wherever the image is mapped, as both ends move together. A field at 100
          // reaching 40 with addend -4 gets -64, which the processor adds to the field's end, 104.
          const std::int64_t d = std::int64_t(*to) + *addend - std::int64_t(at);
          if (!fits_i32(d)) return std::nullopt;
          const auto d32 = std::int32_t(d);
          std::memcpy(p, &d32, 4);
          break;
        }
        case llvm::ELF::R_X86_64_PC64: {
          if (index != 0) return std::nullopt;
          const std::int64_t d = std::int64_t(*to) + *addend - std::int64_t(at);
          std::memcpy(p, &d, 8);
          break;
        }
        default:
          return std::nullopt;
      }
    }
  }
  std::sort(image.relocs.begin(), image.relocs.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
  // Each entry covers eight bytes, so sorted neighbours at 16 and 24 pass, while 16 and 20 would
  // overlap.
  for (std::size_t k = 1; k < image.relocs.size(); ++k)
    if (image.relocs[k].offset < image.relocs[k - 1].offset + 8) return std::nullopt;
  // An address just past the last byte is still accepted; one beyond that is not.
  for (const auto& r : image.relocs)
    if (r.target == 0 && (r.addend < 0 || std::uint64_t(r.addend) > data_start + image.data.size())) return std::nullopt;
  return image;
}

}  // namespace ombrel::jit
