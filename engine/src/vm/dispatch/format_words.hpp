#pragma once
// `format(value, spec)` written from the words for the formats report lines
// use (`:>6`, `:03d`, `:<8`, `:>9.2f`), without the Python int or float the
// type's own `__format__` would need and without its general writer. The
// text is the one Python's formatter gives, character for character; a spec
// outside the common forms (grouping, `#`, `z`, other types, non-ASCII,
// very long widths or precisions) is left to Python, errors and all.
// The caller holds the interpreter lock.
#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace ombrel {

// The text of `format(n, spec)` for an int `n` (an exact ASCII str `spec`,
// not empty): a new str, or null, no error set, where Python formats it.
PyObject* format_int_word(int64_t n, PyObject* spec);

// The same for a float `x`.
PyObject* format_float_word(double x, PyObject* spec);

// The same for an exact str `s`; `same` where the text is `s` itself
// (no padding or cut), which Python gives back as it is.
PyObject* format_str_object(PyObject* s, PyObject* spec, bool& same);

// `str(x)` (and `repr(x)`) of a float `x`, as Python writes it: a new
// str, or null with Python's error set when it cannot be made.
PyObject* float_text(double x);
// Its characters (ASCII, at most 32) at `out`: how many.
size_t float_chars(double x, char* out);

// The texts of format_int_word, format_float_word and format_str_object
// (the str itself included) written at `out` when they fit in `room`
// characters, Latin-1 ones only from a Latin-1 str: how many, or -1 where
// Python formats it or the text does not fit.
ptrdiff_t format_int_chars(int64_t n, PyObject* spec, char* out, size_t room);
ptrdiff_t format_float_chars(double x, PyObject* spec, char* out, size_t room);
ptrdiff_t format_str_chars(PyObject* s, PyObject* spec, char* out, size_t room);

}  // namespace ombrel
