# The FST writer's choice of LZ4, by the cache option OZRA_FST_LZ4:
#   AUTO (default)  LZ4 when liblz4 is found through pkg-config, else zlib;
#   ON              LZ4, and configuration fails without it;
#   OFF             never LZ4: the chains are compressed with zlib.
# Included by lib/fst. Sets OZRA_FST_LZ4_FOUND (true or false) and, when
# true, the imported target PkgConfig::LZ4 and OZRA_FST_LZ4_VERSION, and
# prints one line that says how FST chains are compressed.
#
# A negative result is never kept: pkg-config is asked again at every
# configuration, and while LZ4 is missing the directories where its
# pkg-config file, its header or pkg-config itself would appear are
# configuration dependencies, so that the first build after liblz4-dev is
# installed configures again and picks it up.

set(OZRA_FST_LZ4 AUTO CACHE STRING
    "LZ4 for the FST writer's chains: AUTO (when liblz4 is found), ON (required) or OFF (zlib)")
set_property(CACHE OZRA_FST_LZ4 PROPERTY STRINGS AUTO ON OFF)

string(TOUPPER "${OZRA_FST_LZ4}" _ozra_lz4_choice)
if(NOT _ozra_lz4_choice MATCHES "^(AUTO|ON|OFF|TRUE|FALSE|YES|NO|1|0)$")
  message(FATAL_ERROR
    "OZRA_FST_LZ4 is \"${OZRA_FST_LZ4}\"; it takes AUTO, ON or OFF")
endif()

set(OZRA_FST_LZ4_FOUND FALSE)
set(OZRA_FST_LZ4_VERSION "")
if(_ozra_lz4_choice STREQUAL "AUTO" OR OZRA_FST_LZ4)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(LZ4 QUIET IMPORTED_TARGET liblz4)
  endif()
  if(PkgConfig_FOUND AND LZ4_FOUND AND TARGET PkgConfig::LZ4)
    set(OZRA_FST_LZ4_FOUND TRUE)
    set(OZRA_FST_LZ4_VERSION "${LZ4_VERSION}")
  endif()
endif()

if(OZRA_FST_LZ4_FOUND)
  message(STATUS "FST chains: LZ4 (liblz4 ${OZRA_FST_LZ4_VERSION})")
  return()
endif()
if(NOT _ozra_lz4_choice STREQUAL "AUTO" AND NOT OZRA_FST_LZ4)
  message(STATUS "FST chains: zlib (LZ4 turned off by OZRA_FST_LZ4=OFF)")
  return()
endif()

if(NOT PkgConfig_FOUND)
  set(_ozra_lz4_missing "pkg-config not found")
else()
  set(_ozra_lz4_missing "liblz4 not found by pkg-config")
endif()
if(_ozra_lz4_choice STREQUAL "AUTO")
  message(STATUS "FST chains: zlib (${_ozra_lz4_missing}; install liblz4-dev "
                 "and pkg-config for faster FST writing)")
else()
  message(FATAL_ERROR "OZRA_FST_LZ4=ON needs LZ4 for the FST writer, but "
    "${_ozra_lz4_missing}: install liblz4-dev and pkg-config, or configure "
    "with -DOZRA_FST_LZ4=AUTO or OFF")
endif()

# Where LZ4 would appear: the directories pkg-config searches, those of
# the header and of the programs. Only existing ones can be dependencies;
# a new one appears in an existing parent.
set(_ozra_lz4_watch /usr/include /usr/local/include /usr/bin /usr/local/bin
    /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig /usr/lib/pkgconfig
    /usr/share/pkgconfig)
if(PkgConfig_FOUND)
  execute_process(
    COMMAND ${PKG_CONFIG_EXECUTABLE} --variable pc_path pkg-config
    OUTPUT_VARIABLE _ozra_pc_path OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  if(DEFINED ENV{PKG_CONFIG_LIBDIR})
    set(_ozra_pc_path "$ENV{PKG_CONFIG_LIBDIR}")
  endif()
  string(REPLACE ":" ";" _ozra_pc_dirs "$ENV{PKG_CONFIG_PATH}:${_ozra_pc_path}")
  list(APPEND _ozra_lz4_watch ${_ozra_pc_dirs})
endif()
list(REMOVE_DUPLICATES _ozra_lz4_watch)
foreach(dir IN LISTS _ozra_lz4_watch)
  # The nearest existing directory at or above dir.
  while(dir AND NOT IS_DIRECTORY "${dir}")
    get_filename_component(_ozra_parent "${dir}" DIRECTORY)
    if(_ozra_parent STREQUAL dir)
      break()
    endif()
    set(dir "${_ozra_parent}")
  endwhile()
  if(dir AND IS_DIRECTORY "${dir}")
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY
                 CMAKE_CONFIGURE_DEPENDS "${dir}")
  endif()
endforeach()
