# Checks the shared library's dynamic interface: the defined dynamic symbols
# are exactly the exported C entry points, the SONAME carries the major
# version, and no LLVM shared object is needed.
#   cmake -DLIB=<path> -DEXPECTED=<file> -DSONAME=<name> -P CheckLibrary.cmake
execute_process(COMMAND nm -D --defined-only ${LIB}
                OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${nm_out}")
set(found)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ [A-Za-z] (.+)$")
    list(APPEND found "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT found)
file(STRINGS ${EXPECTED} expected)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "Exported symbols differ.\nExpected: ${expected}\nFound: ${found}")
endif()

execute_process(COMMAND readelf -d ${LIB} OUTPUT_VARIABLE dyn)
if(NOT dyn MATCHES "Library soname: \\[${SONAME}\\]")
  message(FATAL_ERROR "SONAME is not ${SONAME}:\n${dyn}")
endif()
if(dyn MATCHES "NEEDED[^\n]*LLVM")
  message(FATAL_ERROR "The library needs an LLVM shared object:\n${dyn}")
endif()
message(STATUS "${LIB}: interface as expected")
