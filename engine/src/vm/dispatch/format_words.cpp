#include "engine/src/vm/dispatch/format_words.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace ombrel {

namespace {

// A spec read as Python's formatter reads it, for the forms kept here.
struct Spec {
  char fill = ' ';
  char align = 0;  // 0: the type's own default
  char sign = 0;   // 0, '+', '-' or ' '
  int width = -1;
  int precision = -1;
  char type = 0;
};

// Digits of a width or precision: at most `most` of them (none: -1).
// False for more, which Python may refuse or pad out at length.
bool read_count(std::string_view s, size_t& i, int most, int& out) {
  size_t start = i;
  int v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
  if (i - start > size_t(most)) return false;
  out = i == start ? -1 : v;
  return true;
}

bool is_align(char c) { return c == '<' || c == '>' || c == '=' || c == '^'; }

// `[[fill]align][sign][0][width][.precision][type]`, with `numeric` the
// types whose default alignment is to the right, where a `0` before the
// width pads after the sign. False for anything else the format holds (`z`,
// `#`, grouping, two type letters), which is Python's to read or refuse.
bool read_spec(PyObject* spec, bool numeric, Spec& out) {
  if (!PyUnicode_IS_ASCII(spec)) return false;
  std::string_view s(static_cast<const char*>(PyUnicode_DATA(spec)), size_t(PyUnicode_GET_LENGTH(spec)));
  size_t i = 0;
  bool fill_given = false;
  if (s.size() >= 2 && is_align(s[1])) {
    out.fill = s[0];
    out.align = s[1];
    fill_given = true;
    i = 2;
  } else if (!s.empty() && is_align(s[0])) {
    out.align = s[0];
    i = 1;
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) out.sign = s[i++];
  if (i < s.size() && (s[i] == 'z' || s[i] == '#')) return false;
  if (!fill_given && i < s.size() && s[i] == '0') {
    out.fill = '0';
    if (!out.align && numeric) out.align = '=';
    ++i;
  }
  if (!read_count(s, i, 4, out.width)) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!read_count(s, i, 2, out.precision) || out.precision < 0) return false;
  }
  if (s.size() - i > 1) return false;
  if (i < s.size()) out.type = s[i];
  return true;
}

// The same through the formats read before, kept by their text: an
// f-string's formats are a few short constants read on every lap.
bool parse_spec(PyObject* spec, bool numeric, Spec& out) {
  struct Read {
    char text[16];
    Py_ssize_t length = -1;
    bool numeric = false, ok = false;
    Spec spec;
  };
  static Read read[8];
  const Py_ssize_t length = PyUnicode_GET_LENGTH(spec);
  if (!PyUnicode_IS_ASCII(spec) || length > Py_ssize_t(sizeof read[0].text)) return read_spec(spec, numeric, out);
  const char* text = static_cast<const char*>(PyUnicode_DATA(spec));
  unsigned h = unsigned(length) + numeric;
  for (Py_ssize_t i = 0; i < length; ++i) h = h * 31 + unsigned(text[i]);
  Read& r = read[h & 7];
  if (length != r.length || numeric != r.numeric || std::memcmp(text, r.text, size_t(length)) != 0) {
    r.spec = Spec();
    r.ok = read_spec(spec, numeric, r.spec);
    std::memcpy(r.text, text, size_t(length));
    r.length = length;
    r.numeric = numeric;
  }
  out = r.spec;
  return r.ok;
}

// `sign` and `body` padded with `fill` to `width` as `align` places them
// (`=`: between the sign and the body), written at `out` when it fits in
// `room` characters: how many, or -1.
[[gnu::always_inline]] inline ptrdiff_t padded_chars(const Spec& spec, char align, std::string_view sign, std::string_view body, char* out,
                       size_t room) {
  const Py_ssize_t n = Py_ssize_t(sign.size() + body.size());
  const Py_ssize_t pad = spec.width > n ? spec.width - n : 0;
  if (size_t(n + pad) > room) return -1;
  Py_ssize_t left = 0, mid = 0;
  if (align == '>') left = pad;
  else if (align == '^') left = pad / 2;
  else if (align == '=') mid = pad;
  // Most of these pieces are empty or a character or two: written here,
  // not through calls that cost more than the copying.
  auto fill = [&](Py_ssize_t count) {
    for (Py_ssize_t i = 0; i < count; ++i) *out++ = spec.fill;
  };
  fill(left);
  if (!sign.empty()) *out++ = sign[0];
  fill(mid);
  std::memcpy(out, body.data(), body.size());
  out += body.size();
  fill(pad - left - mid);
  return n + pad;
}

// The same as a new str whose characters are ASCII when `ascii`, Latin-1
// otherwise.
PyObject* padded(const Spec& spec, char align, std::string_view sign, std::string_view body, bool ascii) {
  const Py_ssize_t n = Py_ssize_t(sign.size() + body.size());
  const Py_ssize_t length = spec.width > n ? spec.width : n;
  PyObject* r = PyUnicode_New(length, ascii ? 127 : 255);
  if (!r) {
    PyErr_Clear();
    return nullptr;
  }
  padded_chars(spec, align, sign, body, static_cast<char*>(PyUnicode_DATA(r)), size_t(length));
  return r;
}

// The digits of `magnitude` (finite, below 10**16) with `precision` (at
// most 15) digits after the point, rounded as Python's formatter rounds:
// to the nearest, ties to even, on the exact binary value. The value is
// m * 2**e, so value * 10**p is m * 5**p * 2**(e + p), an integer of at
// most 128 bits before the shift; the bits shifted out decide the rounding.
[[gnu::always_inline]] inline size_t fixed_digits(double magnitude, int precision, char* out) {
  const uint64_t bits = std::bit_cast<uint64_t>(magnitude);
  const int biased = int(bits >> 52);
  uint64_t m = bits & ((uint64_t(1) << 52) - 1);
  int e = -1074;
  if (biased) {
    m |= uint64_t(1) << 52;
    e = biased - 1075;
  }
  using u128 = unsigned __int128;
  u128 n = m;
  static constexpr auto POW5 = [] {
    std::array<uint64_t, 16> p{1};
    for (size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 5;
    return p;
  }();
  n *= POW5[size_t(precision)];
  const int shift = e + precision;
  if (shift >= 0) {
    n <<= shift;  // below 10**31: the magnitude is below 10**16
  } else if (-shift >= 128) {
    n = 0;  // below one half of the last place
  } else {
    const u128 half = u128(1) << (-shift - 1);
    const u128 rest = n & ((half << 1) - 1);
    n >>= -shift;
    if (rest > half || (rest == half && (n & 1))) ++n;
  }
  // The decimal digits, at least one before the point.
  char digits[40];
  size_t count = 0;
  const uint64_t low_part = 10000000000000000000ull;
  // The common short numbers fit one word: no 128-bit division for them.
  const bool wide = (n >> 64) != 0;
  uint64_t high = wide ? uint64_t(n / low_part) : 0, low = wide ? uint64_t(n % low_part) : uint64_t(n);
  if (high) {
    count = size_t(std::to_chars(digits, digits + 20, high).ptr - digits);
    auto end = std::to_chars(digits + count, digits + count + 20, low).ptr;
    size_t written = size_t(end - digits) - count;
    std::memmove(digits + count + (19 - written), digits + count, written);
    std::memset(digits + count, '0', 19 - written);
    count += 19;
  } else {
    count = size_t(std::to_chars(digits, digits + 20, low).ptr - digits);
  }
  size_t whole = count > size_t(precision) ? count - size_t(precision) : 0;
  size_t k = 0;
  if (!whole) out[k++] = '0';
  std::memcpy(out + k, digits, whole);
  k += whole;
  if (precision) {
    out[k++] = '.';
    size_t lead = size_t(precision) - (count - whole);
    std::memset(out + k, '0', lead);
    k += lead;
    std::memcpy(out + k, digits + whole, count - whole);
    k += count - whole;
  }
  return k;
}

std::string_view sign_of(const Spec& spec, bool negative) {
  if (negative) return "-";
  if (spec.sign == '+') return "+";
  if (spec.sign == ' ') return " ";
  return {};
}

}  // namespace

namespace {

// The sign, the alignment and the digits of format(n, spec) for an int, or
// false where Python formats it.
[[gnu::always_inline]] inline bool int_parts(int64_t n, PyObject* spec, Spec& s, char* digits,
                                             std::string_view& body) {
  if (!parse_spec(spec, true, s) || s.precision >= 0 || (s.type && s.type != 'd')) return false;
  uint64_t magnitude = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  char* at = digits + 24;
  do {
    *--at = char('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  body = std::string_view(at, size_t(digits + 24 - at));
  return true;
}

// The same for a float's fixed-point forms.
[[gnu::always_inline]] inline bool float_parts(double x, PyObject* spec, Spec& s, char* digits,
                                               std::string_view& body) {
  if (!parse_spec(spec, true, s) || (s.type != 'f' && s.type != 'F')) return false;
  // Past 10**16 the digits before the point grow long; NaN and the
  // infinities spell their names by the type's case.
  const double magnitude = std::fabs(x);
  if (!(magnitude < 1e16)) return false;
  const int precision = s.precision < 0 ? 6 : s.precision;
  if (precision > 15) return false;
  body = std::string_view(digits, fixed_digits(magnitude, precision, digits));
  return true;
}

}  // namespace

PyObject* format_int_word(int64_t n, PyObject* spec) {
  Spec s;
  char digits[24];
  std::string_view body;
  if (!int_parts(n, spec, s, digits, body)) return nullptr;
  return padded(s, s.align ? s.align : '>', sign_of(s, n < 0), body, true);
}

ptrdiff_t format_int_chars(int64_t n, PyObject* spec, char* out, size_t room) {
  Spec s;
  char digits[24];
  std::string_view body;
  if (!int_parts(n, spec, s, digits, body)) return -1;
  return padded_chars(s, s.align ? s.align : '>', sign_of(s, n < 0), body, out, room);
}

PyObject* format_float_word(double x, PyObject* spec) {
  Spec s;
  char digits[48];
  std::string_view body;
  if (!float_parts(x, spec, s, digits, body)) return nullptr;
  return padded(s, s.align ? s.align : '>', sign_of(s, std::signbit(x)), body, true);
}

ptrdiff_t format_float_chars(double x, PyObject* spec, char* out, size_t room) {
  Spec s;
  char digits[48];
  std::string_view body;
  if (!float_parts(x, spec, s, digits, body)) return -1;
  return padded_chars(s, s.align ? s.align : '>', sign_of(s, std::signbit(x)), body, out, room);
}

namespace {

// The digits of a positive finite `x` that is a decimal of at most 15
// significant digits (12.375, 0.25, 1500.0), the first before the point
// `exponent` places from it: true, or false for any other. Such a decimal
// is the shortest text reading back as x and no other as short does (two
// decimals of 15 digits lie further apart than a double's half step), so
// these are the digits the shortest conversion finds, at a fraction of its
// cost. x = m * 2**e; with e below zero and m odd, x = m * 5**-e / 10**-e,
// whose numerator is odd, so has no zeros to drop.
bool exact_digits(double x, char* digits, size_t& count, int& exponent) {
  constexpr uint64_t LIMIT = 1000000000000000ull;  // 10**15
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  const int biased = int(bits >> 52);
  if (biased == 0) return false;  // subnormal
  uint64_t m = (bits & ((uint64_t(1) << 52) - 1)) | (uint64_t(1) << 52);
  int e = biased - 1075;
  const int zeros = std::countr_zero(m);
  m >>= zeros;
  e += zeros;
  uint64_t d;
  int places = 0;  // digits of d after the point
  if (e >= 0) {
    if (e >= 50 || m > (LIMIT >> e)) return false;
    d = m << e;
    if (d >= LIMIT) return false;
  } else {
    static constexpr auto POW5 = [] {
      std::array<uint64_t, 22> p{1};
      for (size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 5;
      return p;
    }();
    if (-e >= int(POW5.size()) || __builtin_mul_overflow(m, POW5[size_t(-e)], &d) || d >= LIMIT) return false;
    places = -e;
  }
  count = size_t(std::to_chars(digits, digits + 20, d).ptr - digits);
  exponent = int(count) - 1 - places;
  while (count > 1 && digits[count - 1] == '0') --count;  // an integer's
  return true;
}

}  // namespace

size_t float_chars(double x, char* out) {
  size_t n = 0;
  auto put = [&](std::string_view t) {
    std::memcpy(out + n, t.data(), t.size());
    n += t.size();
  };
  if (std::isnan(x)) {
    put("nan");
  } else {
    if (std::signbit(x)) {
      out[n++] = '-';
      x = -x;
    }
    if (std::isinf(x)) {
      put("inf");
    } else if (x == 0) {
      put("0.0");
    } else {
      // The shortest digits that read back as x, the nearest of them where
      // several are as short: the digits Python's repr picks.
      char digits[24];
      size_t count = 0;
      int exponent = 0;
      if (!exact_digits(x, digits, count, exponent)) {
        char sci[32];
        const char* end = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;
        const char* p = sci;
        for (; *p != 'e'; ++p)
          if (*p != '.') digits[count++] = *p;
        for (const char* q = p + 2; q < end; ++q) exponent = exponent * 10 + (*q - '0');
        if (p[1] == '-') exponent = -exponent;
      }
      const std::string_view all(digits, count);
      const int point = exponent + 1;  // digits before the decimal point
      if (point <= -4 || point > 16) {
        // 1.5e-05, 1e+16: a point after the first digit when more follow,
        // the exponent signed and of two digits at least.
        out[n++] = digits[0];
        if (count > 1) {
          out[n++] = '.';
          put(all.substr(1));
        }
        out[n++] = 'e';
        out[n++] = exponent < 0 ? '-' : '+';
        const unsigned e = unsigned(exponent < 0 ? -exponent : exponent);
        if (e >= 100) out[n++] = char('0' + e / 100);
        out[n++] = char('0' + e / 10 % 10);
        out[n++] = char('0' + e % 10);
      } else if (point <= 0) {
        put("0.");
        for (int i = 0; i < -point; ++i) out[n++] = '0';
        put(all);
      } else if (size_t(point) >= count) {
        put(all);
        for (size_t i = count; i < size_t(point); ++i) out[n++] = '0';
        put(".0");
      } else {
        put(all.substr(0, size_t(point)));
        out[n++] = '.';
        put(all.substr(size_t(point)));
      }
    }
  }
  return n;
}

PyObject* float_text(double x) {
  char out[32];
  const size_t n = float_chars(x, out);
  PyObject* text = PyUnicode_New(Py_ssize_t(n), 127);
  if (text) std::memcpy(PyUnicode_1BYTE_DATA(text), out, n);
  return text;
}

namespace {

// The spec of format(str, spec) for a Latin-1 str, and how many of its
// characters it keeps; false where Python formats it.
bool str_spec(PyObject* str, PyObject* spec, Spec& s, Py_ssize_t& kept) {
  if (PyUnicode_KIND(str) != PyUnicode_1BYTE_KIND || !parse_spec(spec, false, s) || s.sign || s.align == '=' ||
      (s.type && s.type != 's'))
    return false;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(str);
  kept = s.precision >= 0 && s.precision < length ? s.precision : length;
  // A cut Latin-1 text may hold only ASCII, which a str must then say.
  return kept == length || PyUnicode_IS_ASCII(str);
}

}  // namespace

PyObject* format_str_object(PyObject* str, PyObject* spec, bool& same) {
  Spec s;
  Py_ssize_t kept;
  if (!str_spec(str, spec, s, kept)) return nullptr;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(str);
  if (kept == length && s.width <= length) {
    same = true;
    return nullptr;
  }
  return padded(s, s.align ? s.align : '<', {},
                std::string_view(static_cast<const char*>(PyUnicode_DATA(str)), size_t(kept)),
                PyUnicode_IS_ASCII(str));
}

ptrdiff_t format_str_chars(PyObject* str, PyObject* spec, char* out, size_t room) {
  Spec s;
  Py_ssize_t kept;
  if (!str_spec(str, spec, s, kept)) return -1;
  return padded_chars(s, s.align ? s.align : '<', {},
                      std::string_view(static_cast<const char*>(PyUnicode_DATA(str)), size_t(kept)), out, room);
}

}  // namespace ombrel
