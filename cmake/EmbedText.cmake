# cmake -DINPUT=file -DOUTPUT=file.cpp -DNAMESPACE=ns -DNAME=VAR -DHEADER=path -P EmbedText.cmake
# Writes a C++ source that defines `const std::string_view NAMESPACE::NAME`
# holding the bytes of INPUT as a raw string literal.
cmake_minimum_required(VERSION 3.25)
file(READ "${INPUT}" text)
set(delim "ombrel_embed")
string(FIND "${text}" ")${delim}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter ${delim}")
endif()
file(CONFIGURE OUTPUT "${OUTPUT}.tmp" @ONLY CONTENT
"// Generated from @INPUT@ at build time; do not edit.
#include \"@HEADER@\"

namespace @NAMESPACE@ {
const std::string_view @NAME@ = R\"@delim@(@text@)@delim@\";
}  // namespace @NAMESPACE@
")
# Rewrite only on change so that dependants are not rebuilt needlessly.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
