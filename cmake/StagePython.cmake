# Links every entry of SRC into DST (the built package directory) and
# compiles the package's Python files, as an installed package is: a
# program's start then reads bytecode instead of compiling the package's
# modules each time (a stale file is compiled afresh when imported).
file(MAKE_DIRECTORY ${DST})
file(GLOB entries RELATIVE ${SRC} ${SRC}/*)
foreach(e ${entries})
  if(NOT e STREQUAL "__pycache__" AND NOT EXISTS ${DST}/${e})
    file(CREATE_LINK ${SRC}/${e} ${DST}/${e} SYMBOLIC)
  endif()
endforeach()
if(PYTHON)
  # compileall does not enter linked directories: each is named.
  set(dirs ${DST})
  foreach(e ${entries})
    if(IS_DIRECTORY ${SRC}/${e} AND NOT e STREQUAL "__pycache__")
      list(APPEND dirs ${DST}/${e})
    endif()
  endforeach()
  execute_process(COMMAND ${PYTHON} -m compileall -q ${dirs} OUTPUT_QUIET ERROR_QUIET)
endif()
