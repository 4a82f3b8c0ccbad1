#pragma once
// The Python class SourceMap over the native source map.
#include <Python.h>

namespace ombrel {

int add_source_map_class(PyObject* module);

}  // namespace ombrel
