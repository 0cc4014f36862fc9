# The AVX2 build of the text loop may give the linker no function compiled
# for AVX2 that another object could take in place of its own: it would
# then run AVX2 instructions on any processor. So every function of that
# object with external, weak or unique linkage, apart from the entry point,
# must hold no VEX-encoded instruction. (Inline functions of the headers it
# includes are emitted there when not inlined, as in unoptimised builds;
# they must be compiled for every processor.)
#   cmake -DOBJECTS=<a:b:...> -P CheckAVX2Object.cmake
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
execute_process(COMMAND nm --defined-only ${object}
                OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${object}")
endif()
string(REPLACE "\n" ";" lines "${nm_out}")
set(entry "_ZN5drovn4ozra7runtime4impl6detail19writeBufferTextAVX2EPcRKNS2_11TraceBufferERKNS2_20VCDRecordFormatTableERlRbb")
set(found_entry FALSE)
set(offending)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[0-9a-f]+ [TWVi] (.+)$")
    continue()
  endif()
  set(symbol "${CMAKE_MATCH_1}")
  if(symbol STREQUAL entry)
    set(found_entry TRUE)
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
if(NOT found_entry)
  message(FATAL_ERROR "${object} lacks the entry point ${entry}")
endif()
if(offending)
  message(FATAL_ERROR "Functions compiled for AVX2 that the linker may "
                      "share:\n${offending}")
endif()
