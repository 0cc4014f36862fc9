# Debian packages, as a distribution splits a library (cpack -G DEB in the
# build directory):
#   libdrovnozraruntime<major>: the versioned shared library, its SONAME
#     link, the copyright file and the changelog;
#   libdrovnozraruntime-dev: the header, the unversioned link, the CMake
#     package, the pkg-config file and docs/CompilerInterface.md.
# The install components "runtime" and "development" (lib/CMakeLists.txt)
# are the two packages. The run-time package's Depends are worked out when
# the package is made, from the shared objects the library needs, with the
# minimum versions stated in cmake/DebianDepends.cmake; the development
# package depends on the run-time package of the same version.
include(GNUInstallDirs)

# The changelog, compressed as Debian keeps it where gzip is there.
set(_ozra_changelog ${PROJECT_BINARY_DIR}/debian/changelog)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
  ${_ozra_changelog} @ONLY)
set(_ozra_changelog_name changelog)
find_program(OZRA_GZIP gzip)
if(OZRA_GZIP)
  # -n: no name or time stamp, so that the package is reproducible.
  execute_process(COMMAND ${OZRA_GZIP} -9nc
    INPUT_FILE ${_ozra_changelog} OUTPUT_FILE ${_ozra_changelog}.gz
    RESULT_VARIABLE _ozra_gzip_result)
  if(NOT _ozra_gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${_ozra_changelog}")
  endif()
  set(_ozra_changelog ${_ozra_changelog}.gz)
  set(_ozra_changelog_name changelog.gz)
endif()
# Each package's documentation directory is named after the package, as
# Debian requires; both hold the copyright file and the changelog.
foreach(component runtime development)
  if(component STREQUAL runtime)
    set(_ozra_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${OZRA_DEB_RUNTIME_PACKAGE})
  else()
    set(_ozra_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${OZRA_DEB_DEV_PACKAGE})
    install(FILES ${PROJECT_SOURCE_DIR}/docs/CompilerInterface.md
      DESTINATION ${_ozra_doc} COMPONENT ${component})
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
    DESTINATION ${_ozra_doc} COMPONENT ${component})
  install(FILES ${_ozra_changelog} RENAME ${_ozra_changelog_name}
    DESTINATION ${_ozra_doc} COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME libdrovnozraruntime)
set(CPACK_PACKAGE_VENDOR "DROVN")
set(CPACK_PACKAGE_CONTACT "DROVN runtime team <runtime@drovn.invalid>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# A shlibs file for packages built against this one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# Descriptions: the first line is the synopsis (no package-wide summary is
# set, so that each package keeps its own), an empty line starts a
# paragraph.
set(_ozra_about [[
libDROVNOzraRuntime is the run-time support of hardware simulation models
compiled by brellig: it allocates and steps model instances, writes the
traced signals to VCD or FST files on a worker thread and formats the
output of the design's print statements.
]])

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${OZRA_DEB_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "run-time support library for simulation models compiled by brellig\n${_ozra_about}\nThis package holds the shared library.")
# The library is in the multiarch directory, where ldconfig must see it:
# the package activates ldconfig's trigger, and its maintainer scripts,
# which CPack would otherwise fill with calls of ldconfig, do nothing.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/cmake/debian/triggers
  ${PROJECT_SOURCE_DIR}/cmake/debian/postinst
  ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${OZRA_DEB_DEV_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${OZRA_DEB_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "run-time support library for brellig models - development files\n${_ozra_about}\nThis package holds the C header, the CMake package, the pkg-config\nfile and the description of the interface for code generators.")

# The run-time package's Depends need the built library: they are filled in
# by cpack, from the project config file, which knows where it is.
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake CONTENT
"set(OZRA_RUNTIME_LIBRARY \"$<TARGET_FILE:DROVNOzraRuntime>\")
include(\"${PROJECT_SOURCE_DIR}/cmake/DebianDepends.cmake\")
")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
include(CPack)
