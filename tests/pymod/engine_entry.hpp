#pragma once
// The test-only modules link a copy of the engine of their own. The counters
// of the tables a run through `_engine` fills are functions inside the
// extension that it does not export (it exports only its entry and the JIT
// call-backs): the tests find them in the file's own symbol table, as a
// debugger would, and call them at the address the file was loaded at.
#include <Python.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ombrel::testing {

// The offset of the function `name` in the ELF file at `path` (0 when the file
// has no symbol table or no such function).
inline ElfW(Addr) read_symbol_offset(const char* path, const char* name) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return 0;
  std::vector<char> file(std::size_t(in.tellg()));
  in.seekg(0);
  if (!in.read(file.data(), std::streamsize(file.size()))) return 0;
  if (file.size() < sizeof(ElfW(Ehdr))) return 0;
  const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(file.data());
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_shoff == 0 ||
      eh->e_shoff + std::size_t(eh->e_shnum) * sizeof(ElfW(Shdr)) > file.size())
    return 0;
  const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(file.data() + eh->e_shoff);
  for (unsigned i = 0; i < eh->e_shnum; ++i) {
    const ElfW(Shdr)& symtab = sections[i];
    if (symtab.sh_type != SHT_SYMTAB || symtab.sh_link >= eh->e_shnum) continue;
    const ElfW(Shdr)& strtab = sections[symtab.sh_link];
    if (symtab.sh_offset + symtab.sh_size > file.size() || strtab.sh_offset + strtab.sh_size > file.size()) return 0;
    const auto* syms = reinterpret_cast<const ElfW(Sym)*>(file.data() + symtab.sh_offset);
    for (std::size_t k = 0; k < symtab.sh_size / sizeof(ElfW(Sym)); ++k) {
      if (ELF64_ST_TYPE(syms[k].st_info) != STT_FUNC || syms[k].st_name >= strtab.sh_size) continue;
      if (std::strcmp(file.data() + strtab.sh_offset + syms[k].st_name, name) == 0) return syms[k].st_value;
    }
  }
  return 0;
}

// As read_symbol_offset, found once per process: a build with debug
// information makes the file hundreds of megabytes, and the counts are read
// around every test program.
inline ElfW(Addr) symbol_offset(const char* path, const char* name) {
  static std::map<std::pair<std::string, std::string>, ElfW(Addr)> found;
  auto key = std::pair<std::string, std::string>(path, name);
  auto it = found.find(key);
  if (it == found.end()) it = found.emplace(std::move(key), read_symbol_offset(path, name)).first;
  return it->second;
}

// Calls the function `name` of the loaded extension at `path` with `out`;
// false with RuntimeError set when the extension or the function is missing.
inline bool call_engine_entry(const char* path, const char* name, std::size_t* out) {
  void* engine = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  link_map* map = nullptr;
  ElfW(Addr) offset = engine && dlinfo(engine, RTLD_DI_LINKMAP, &map) == 0 && map ? symbol_offset(path, name) : 0;
  if (offset) reinterpret_cast<void (*)(std::size_t*)>(map->l_addr + offset)(out);
  else PyErr_Format(PyExc_RuntimeError, "no %s in %s", name, path);
  if (engine) dlclose(engine);
  return offset != 0;
}

}  // namespace ombrel::testing
