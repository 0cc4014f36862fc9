# The AVX2 build of the text loop may give the linker no function compiled
# for AVX2 that another object could take in place of its own: it would
# then run AVX2 instructions on any processor. So every function of that
# object with external, weak or unique linkage, apart from the entry point,
# must hold no VEX-encoded instruction. (Inline functions of the headers it
# includes are emitted there when not inlined, as in unoptimised builds;
# they must be compiled for every processor.)
#   cmake -DOBJECTS=<a:b:...> -P CheckAVX2Object.cmake
cmake_minimum_required(VERSION 3.25)
string(REPLACE ":" ";" objects "${OBJECTS}")
set(object)
foreach(candidate IN LISTS objects)
  if(candidate MATCHES "VCDBufferTextAVX2")
    set(object "${candidate}")
  endif()
endforeach()
if(NOT object)
  message(FATAL_ERROR "No AVX2 object among ${OBJECTS}")
endif()
# The entry point is found by its demangled name, whatever its parameters:
# the two listings, in symbol table order, name the same symbols line by line.
foreach(form mangled demangled)
  set(flags --defined-only -p)
  if(form STREQUAL "demangled")
    list(APPEND flags -C)
  endif()
  execute_process(COMMAND nm ${flags} ${object}
                  OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${object}")
  endif()
  string(REPLACE "\n" ";" ${form} "${nm_out}")
endforeach()
list(LENGTH mangled count)
list(LENGTH demangled demangled_count)
if(NOT count EQUAL demangled_count)
  message(FATAL_ERROR "nm listed ${count} symbols of ${object}, demangled "
                      "${demangled_count}")
endif()
set(entry "writeBufferTextAVX2")
set(found_entry 0)
set(offending)
foreach(index RANGE ${count})
  if(index EQUAL count)
    break()
  endif()
  list(GET mangled ${index} line)
  if(NOT line MATCHES "^[0-9a-f]+ [TWVi] (.+)$")
    continue()
  endif()
  set(symbol "${CMAKE_MATCH_1}")
  list(GET demangled ${index} readable)
  if(readable MATCHES "^[0-9a-f]+ T (.+::)?${entry}\\(")
    math(EXPR found_entry "${found_entry} + 1")
    continue()
  endif()
  execute_process(
    COMMAND objdump -d --no-show-raw-insn --disassemble=${symbol} ${object}
    OUTPUT_VARIABLE code RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${object}")
  endif()
  # VEX-encoded instructions are the ones whose mnemonic starts with "v".
  if(code MATCHES "\t(v[a-z0-9]+) ")
    list(APPEND offending "${symbol} (${CMAKE_MATCH_1})")
  endif()
endforeach()
if(NOT found_entry EQUAL 1)
  message(FATAL_ERROR "${object} defines ${found_entry} functions named "
                      "${entry}, not the one entry point")
endif()
if(offending)
  message(FATAL_ERROR "Functions compiled for AVX2 that the linker may "
                      "share:\n${offending}")
endif()
