# The AVX2 build of the text loop may define no code that another object
# could use in place of its own: a function of the same name compiled
# without AVX2 would then run AVX2 instructions on any processor. The only
# function with external linkage must be the entry point.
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
execute_process(COMMAND nm --defined-only -C ${object}
                OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${object}")
endif()
string(REPLACE "\n" ";" lines "${nm_out}")
set(shared)
foreach(line IN LISTS lines)
  # Code with external, weak or unique linkage.
  if(line MATCHES "^[0-9a-f]+ [TWVi] (.+)$")
    list(APPEND shared "${CMAKE_MATCH_1}")
  endif()
endforeach()
set(expected
  "drovn::ozra::runtime::impl::detail::writeBufferTextAVX2(char*, drovn::ozra::runtime::impl::TraceBuffer const&, drovn::ozra::runtime::impl::VCDRecordFormatTable const&, long&, bool&, bool)")
if(NOT shared STREQUAL expected)
  message(FATAL_ERROR "The AVX2 object shares code:\n${shared}")
endif()
