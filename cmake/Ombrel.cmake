# ombrel_library(NAME DIR [LINKS libs...] [EXCLUDE regex...])
# A static library of every C/C++ source under DIR/src (or DIR itself when it
# has no src folder) but those matching an EXCLUDE regex. Sources are found by
# glob so that a new file needs no edit here; headers are included from the
# repository root ("core/src/ir/tree.hpp").
function(ombrel_library name dir)
  cmake_parse_arguments(ARG "" "" "LINKS;EXCLUDE" ${ARGN})
  set(base ${CMAKE_SOURCE_DIR}/${dir}/src)
  if(NOT IS_DIRECTORY ${base})
    set(base ${CMAKE_SOURCE_DIR}/${dir})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${base}/*.cpp ${base}/*.c)
  foreach(re ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${re}")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_LINKS})
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${OMBREL_WARNINGS}>)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LINKS})
  endif()
endfunction()

# ombrel_python_module(NAME OUTPUT_DIR SOURCES... LINKS ... [WHOLE ...] [EXPORTS ...])
# A CPython extension module exporting only PyInit_NAME and EXPORTS. The
# libraries under WHOLE are linked whole: they hold exported functions that
# nothing inside the module calls.
function(ombrel_python_module name outdir)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS;WHOLE;EXPORTS" ${ARGN})
  Python_add_library(${name} MODULE WITH_SOABI ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS})
  foreach(lib ${ARG_WHOLE})
    target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  endforeach()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${OMBREL_WARNINGS})
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports)
  set(exports PyInit_${name} ${ARG_EXPORTS})
  list(JOIN exports "; " exports)
  file(WRITE ${script} "{ global: ${exports}; local: *; };\n")
  # Packed relative relocations: the loader reads a few kilobytes instead of
  # a hundred at every import.
  target_link_options(${name} PRIVATE -Wl,--version-script=${script} -Wl,--no-undefined-version
    -Wl,-O1 -Wl,--as-needed -Wl,-z,pack-relative-relocs)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${script})
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${outdir} PREFIX "")
endfunction()
