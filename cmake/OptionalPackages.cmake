# ozra_resolve_optional(<option> <package>): <option> is ON, OFF or AUTO.
# ON requires the CMake package <package>; AUTO looks for it quietly and
# leaves <option> ON when it is found, OFF otherwise. Afterwards <option> is
# ON or OFF in this scope, whatever the cache holds (which keeps AUTO, so a
# later configuration looks again).
macro(ozra_resolve_optional option package)
  string(TOUPPER "${${option}}" _ozra_value)
  if(_ozra_value STREQUAL "AUTO")
    find_package(${package} QUIET)
    if(${package}_FOUND)
      set(${option} ON)
    else()
      set(${option} OFF)
    endif()
  elseif(${option})
    find_package(${package} REQUIRED)
    set(${option} ON)
  else()
    set(${option} OFF)
  endif()
endmacro()
