# Locates LLVM's CMake package. Distributions such as Debian install it under
# /usr/lib/llvm-<N>/lib/cmake/llvm, which is not on CMake's default search
# path, so the newest such directory is offered as a hint.
file(GLOB _ozra_llvm_candidates LIST_DIRECTORIES true
     /usr/lib/llvm-*/lib/cmake/llvm /usr/local/lib/llvm-*/lib/cmake/llvm)
list(SORT _ozra_llvm_candidates COMPARE NATURAL ORDER DESCENDING)

# LLVM's package looks for everything LLVM itself may link (libffi, libxml2,
# terminfo, zlib) and reports each; only LLVM Support is used here, so its
# status lines are held back (errors still show).
set(_ozra_log_level "${CMAKE_MESSAGE_LOG_LEVEL}")
set(CMAKE_MESSAGE_LOG_LEVEL NOTICE)
find_package(LLVM REQUIRED CONFIG HINTS ${_ozra_llvm_candidates})
set(CMAKE_MESSAGE_LOG_LEVEL "${_ozra_log_level}")
if(LLVM_VERSION_MAJOR LESS 14)
  message(FATAL_ERROR "LLVM 14 or newer is required, found ${LLVM_PACKAGE_VERSION}")
endif()
message(STATUS "Using LLVM ${LLVM_PACKAGE_VERSION} from ${LLVM_DIR}")

# Newer LLVM packages name zstd's imported target in LLVMSupport's link
# interface. The parts of LLVM Support that use it are not linked in here,
# so when zstd's CMake package is missing the plain library (or nothing)
# stands in for it.
if(NOT TARGET zstd::libzstd_shared)
  find_package(zstd QUIET)
  if(NOT TARGET zstd::libzstd_shared)
    add_library(zstd::libzstd_shared INTERFACE IMPORTED)
    find_library(OZRA_ZSTD_LIBRARY zstd)
    if(OZRA_ZSTD_LIBRARY)
      set_target_properties(zstd::libzstd_shared PROPERTIES
        INTERFACE_LINK_LIBRARIES ${OZRA_ZSTD_LIBRARY})
    endif()
  endif()
endif()

llvm_map_components_to_libnames(OZRA_LLVM_LIBS support)

# One interface target carries LLVM's include path and definitions; the
# headers are marked as system headers so that their warnings stay theirs.
add_library(ozra_llvm INTERFACE)
target_include_directories(ozra_llvm SYSTEM INTERFACE ${LLVM_INCLUDE_DIRS})
separate_arguments(_ozra_llvm_defs UNIX_COMMAND "${LLVM_DEFINITIONS}")
target_compile_definitions(ozra_llvm INTERFACE ${_ozra_llvm_defs})
target_link_libraries(ozra_llvm INTERFACE ${OZRA_LLVM_LIBS})
