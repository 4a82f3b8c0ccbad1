#include "core/src/support/unicode_case.hpp"

#include <dlfcn.h>

#include <unicode/uvernum.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace ombrel::unicode {

namespace {

// ICU is opened on the first text that is not plain ASCII: loading and
// relocating it at every start cost each program more than all its uses
// together. Its entry points carry the version in their names, so the
// names are taken from the same headers the calls are compiled against.
#define OMBREL_ICU_NAME2(x) #x
#define OMBREL_ICU_NAME(x) OMBREL_ICU_NAME2(x)

struct Icu {
  decltype(&u_strFromUTF8WithSub) from_utf8 = nullptr;
  decltype(&u_strToLower) to_lower = nullptr;
  decltype(&u_strToUTF8WithSub) to_utf8 = nullptr;
  decltype(&u_isUWhiteSpace) white_space = nullptr;
  decltype(&u_isgraph) graph = nullptr;
};

const Icu& icu() {
  static const Icu loaded = [] {
    Icu r;
    void* lib = dlopen("libicuuc.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return r;
    auto from = reinterpret_cast<decltype(r.from_utf8)>(dlsym(lib, OMBREL_ICU_NAME(u_strFromUTF8WithSub)));
    auto lower = reinterpret_cast<decltype(r.to_lower)>(dlsym(lib, OMBREL_ICU_NAME(u_strToLower)));
    auto to = reinterpret_cast<decltype(r.to_utf8)>(dlsym(lib, OMBREL_ICU_NAME(u_strToUTF8WithSub)));
    auto space = reinterpret_cast<decltype(r.white_space)>(dlsym(lib, OMBREL_ICU_NAME(u_isUWhiteSpace)));
    auto graph = reinterpret_cast<decltype(r.graph)>(dlsym(lib, OMBREL_ICU_NAME(u_isgraph)));
    if (from && lower && to && space && graph) r = Icu{from, lower, to, space, graph};
    return r;
  }();
  return loaded;
}

std::string ascii_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) out += (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
  return out;
}

// One ICU call into `out`, grown once when ICU asks for more room.
template <class Char, class Call>
bool call_sized(std::basic_string<Char>& out, size_t guess, Call call) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(guess);
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = call(out.data(), int32_t(out.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      guess = size_t(n);
      continue;
    }
    if (U_FAILURE(err)) return false;
    out.resize(size_t(n));
    return true;
  }
  return false;
}

}  // namespace

std::string to_lower(std::string_view utf8) {
  // Plain ASCII needs no tables; it is by far the common case.
  bool ascii = true;
  for (unsigned char c : utf8) ascii &= c < 0x80;
  if (ascii) return ascii_lower(utf8);
  const Icu& lib = icu();
  // Without ICU (a broken installation) only ASCII letters can be lowered.
  if (!lib.to_lower) return ascii_lower(utf8);
  constexpr UChar32 REPLACEMENT = 0xFFFD;
  std::u16string wide, lowered;
  std::string out;
  // The root locale: no language's special rules, final sigma in context.
  bool ok = call_sized(wide, utf8.size() + 1, [&](char16_t* d, int32_t cap, UErrorCode* e) {
              int32_t n = 0;
              lib.from_utf8(d, cap, &n, utf8.data(), int32_t(utf8.size()), REPLACEMENT, nullptr, e);
              return n;
            }) &&
            call_sized(lowered, wide.size() + 8, [&](char16_t* d, int32_t cap, UErrorCode* e) {
              return lib.to_lower(d, cap, wide.data(), int32_t(wide.size()), "", e);
            }) &&
            call_sized(out, lowered.size() * 3 + 1, [&](char* d, int32_t cap, UErrorCode* e) {
              int32_t n = 0;
              lib.to_utf8(d, cap, &n, lowered.data(), int32_t(lowered.size()), REPLACEMENT, nullptr, e);
              return n;
            });
  return ok ? out : ascii_lower(utf8);
}

bool is_white_space(int32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  const Icu& lib = icu();
  // Without ICU: the two spaces of Latin-1 and the separators of U+2000..U+3000.
  if (!lib.white_space)
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
  return lib.white_space(c);
}

bool is_graph(int32_t c) {
  if (c < 0x80) return c > ' ' && c < 0x7F;
  const Icu& lib = icu();
  if (!lib.graph) return c > 0xA0;
  return lib.graph(c);
}

}  // namespace ombrel::unicode
