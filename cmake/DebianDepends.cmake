# Included by cpack (CPACK_PROJECT_CONFIG_FILE) with OZRA_RUNTIME_LIBRARY set
# to the built shared library: sets the run-time package's Depends from the
# shared objects the library needs (its NEEDED entries). Each of them maps
# to the Debian package that holds it, with the minimum version that this
# library's use of it requires on Debian 12; a shared object missing from
# the table stops the packaging, so that no dependency is left unstated.
# tests/install/CheckDebianPackage.sh checks the versions against what
# dpkg-shlibdeps finds. zlib's is that of a build without LZ4, which sizes
# the gzip hierarchy with deflateBound (1.2.0); one with LZ4 needs 1.1.4.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(_ozra_deb_packages
  "libc.so.6=libc6 (>= 2.36)"
  "libm.so.6=libc6 (>= 2.36)"
  "ld-linux-x86-64.so.2=libc6 (>= 2.36)"
  "libgcc_s.so.1=libgcc-s1 (>= 3.3)"
  "libstdc++.so.6=libstdc++6 (>= 12)"
  "libtinfo.so.6=libtinfo6 (>= 6)"
  "libz.so.1=zlib1g (>= 1:1.2.0)"
  "liblz4.so.1=liblz4-1 (>= 1.9.1)"
  "libzstd.so.1=libzstd1 (>= 1.5.2)")

find_program(_ozra_objdump objdump)
if(NOT _ozra_objdump)
  message(FATAL_ERROR "objdump (binutils) is needed to list the library's dependencies")
endif()
execute_process(COMMAND ${_ozra_objdump} -p ${OZRA_RUNTIME_LIBRARY}
  OUTPUT_VARIABLE _ozra_headers RESULT_VARIABLE _ozra_result)
if(NOT _ozra_result EQUAL 0)
  message(FATAL_ERROR "objdump could not read ${OZRA_RUNTIME_LIBRARY}")
endif()
string(REGEX MATCHALL "NEEDED +[^ \n]+" _ozra_needed "${_ozra_headers}")

set(_ozra_depends)
foreach(entry IN LISTS _ozra_needed)
  string(REGEX REPLACE "NEEDED +" "" soname "${entry}")
  set(_ozra_package)
  foreach(pair IN LISTS _ozra_deb_packages)
    string(FIND "${pair}" "=" eq)
    string(SUBSTRING "${pair}" 0 ${eq} known)
    if(known STREQUAL soname)
      math(EXPR eq "${eq} + 1")
      string(SUBSTRING "${pair}" ${eq} -1 _ozra_package)
    endif()
  endforeach()
  if(NOT _ozra_package)
    message(FATAL_ERROR "The library needs ${soname}, whose Debian package "
      "is not stated in cmake/DebianDepends.cmake")
  endif()
  list(APPEND _ozra_depends "${_ozra_package}")
endforeach()
list(REMOVE_DUPLICATES _ozra_depends)
list(SORT _ozra_depends)
list(JOIN _ozra_depends ", " CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS)
