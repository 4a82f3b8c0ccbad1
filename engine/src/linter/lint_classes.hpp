#pragma once
// The linter's Python surface: Severity, Diagnostic, LintConfig, lint_code.
#include <Python.h>

namespace ombrel {

int add_severity_class(PyObject* module);
int add_diagnostic_class(PyObject* module);
int add_lint_config_class(PyObject* module);
int add_lint_code(PyObject* module);

}  // namespace ombrel
