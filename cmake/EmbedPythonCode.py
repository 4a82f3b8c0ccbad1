"""Writes a C++ source holding a Python file's text and its compiled code
(marshal format of the interpreter that runs this script, the one the
module is built for).

    python EmbedPythonCode.py INPUT OUTPUT HEADER NAME FILENAME

defines `ombrel::NAME_SOURCE` and `ombrel::NAME_CODE` (std::string_view);
FILENAME is the code's file name as tracebacks show it. The output is
rewritten only when it changes.
"""
import marshal
import os
import sys

source_path, output, header, name, filename = sys.argv[1:6]
with open(source_path, encoding="utf-8") as f:
    text = f.read()
code = marshal.dumps(compile(text, filename, "exec"))
delim = "ombrel_embed"
if f"){delim}\"" in text:
    sys.exit(f"{source_path} contains the raw-string delimiter {delim}")
rows = []
for i in range(0, len(code), 32):
    rows.append('    "' + "".join(f"\\x{b:02x}" for b in code[i:i + 32]) + '"')
out = (f"// Generated from {os.path.basename(source_path)} at build time; do not edit.\n"
       f"#include \"{header}\"\n\n"
       "namespace ombrel {\n"
       f"const std::string_view {name}_SOURCE = R\"{delim}({text}){delim}\";\n"
       f"const std::string_view {name}_CODE{{\n" + "\n".join(rows) + f",\n    {len(code)}}};\n"
       "}  // namespace ombrel\n")
try:
    with open(output, encoding="utf-8") as f:
        if f.read() == out:
            sys.exit(0)
except OSError:
    pass
with open(output, "w", encoding="utf-8") as f:
    f.write(out)
