# The Debian packages, made by CPack from the install's components in a
# build configured for the prefix /usr (the "package" preset and workflow):
#   tressel         the programs and their man pages. They link the static
#                   archive, as in every other build: built from the same
#                   source in the same run as the library's package, they
#                   never lag behind a fix to it, and they need no library
#                   at run time.
#   libmsgbase1     the shared library, named after its soname, in the
#                   multiarch folder, with its shlibs file and the ldconfig
#                   trigger.
#   libmsgbase-dev  the headers, the static archive, the link libmsgbase.so,
#                   the pkg-config and CMake files, msgbase(3), the
#                   descriptions of the area files and an example program.
# Each has the copyright file and the changelog in its doc folder. The
# version is the program's with a Debian revision (1.21-1), which a change
# to the packages alone raises; cmake/debian/changelog starts with it.
set(TRESSEL_DEBIAN_REVISION 1)
set(TRESSEL_DEBIAN_VERSION ${PROJECT_VERSION}-${TRESSEL_DEBIAN_REVISION})
# A role address of the project, never a person's.
set(TRESSEL_MAINTAINER "Tressel maintainers <maintainers@lists.tressel.org>")
set(MSGBASE_PACKAGE libmsgbase${MSGBASE_SOVERSION})

set(debian_source ${PROJECT_SOURCE_DIR}/cmake/debian)
set(debian_build ${PROJECT_BINARY_DIR}/debian)
add_custom_command(OUTPUT ${debian_build}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${debian_source}/changelog ${debian_build}/changelog.Debian
  COMMAND ${GZIP_EXECUTABLE} -9nf ${debian_build}/changelog.Debian
  DEPENDS ${debian_source}/changelog VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${debian_build}/changelog.Debian.gz)
# Only in the packages: a plain install (no component named) leaves them out.
set(debian_components programs library dev)
set(debian_packages tressel ${MSGBASE_PACKAGE} libmsgbase-dev)
foreach(component package IN ZIP_LISTS debian_components debian_packages)
  install(FILES ${debian_source}/copyright ${debian_build}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# The library's shlibs file: a program linked against libmsgbase.so.1
# depends on this version of the package or a later one (every call it may
# use is there from this version on).
file(WRITE ${debian_build}/shlibs
     "libmsgbase ${MSGBASE_SOVERSION} ${MSGBASE_PACKAGE} (>= ${PROJECT_VERSION})\n")
# What the library itself depends on, found by dpkg-shlibdeps when cpack
# runs (cmake/debian/cpack_config.cmake.in). dpkg-shlibdeps wants a
# debian/control where it runs, of which it reads nothing here.
file(WRITE ${debian_build}/shlibdeps/debian/control "")
configure_file(${debian_source}/cpack_config.cmake.in ${debian_build}/cpack_config.cmake.in @ONLY)
file(GENERATE OUTPUT ${debian_build}/cpack_config.cmake INPUT ${debian_build}/cpack_config.cmake.in)
set(CPACK_PROJECT_CONFIG_FILE ${debian_build}/cpack_config.cmake)

set(CPACK_PACKAGE_NAME tressel)
set(CPACK_PACKAGE_VENDOR "Tressel developers")
set(CPACK_PACKAGE_CONTACT ${TRESSEL_MAINTAINER})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
# Installed with DESTDIR, so that the install writes the prefix /usr into
# the pkg-config file, not the folder the package is made in.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs library dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TRESSEL_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME tressel)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "reply linker for FidoNet echomail areas
Tressel links each reply in a FidoNet echomail area kept in the Squish or
the JAM message base format to the message it answers, by the MSGID and
REPLY kludges, and can readdress replies sent to All to the author of the
message they answer. It runs after the tosser and shares the areas with
it through the area lock.

areatool makes, lists, checks, packs and reindexes areas of both formats.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${MSGBASE_PACKAGE})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SOURCE tressel)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${debian_build}/shlibs ${debian_source}/triggers)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "FidoNet Squish and JAM message base library
msgbase reads and writes FidoNet message areas kept in the Squish storage
format: it opens, creates and empties areas, reads, writes, replaces and
walks their messages with their kludges and text, and packs and reindexes
them. Several programs may share an area through its lock. It also reads
and writes areas kept in the JAM message base format.

This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libmsgbase-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SOURCE tressel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${MSGBASE_PACKAGE} (= ${TRESSEL_DEBIAN_VERSION})")
# The packages of 1.21 had these files in tressel-dev, which this package
# replaces whole: installing it removes tressel-dev.
set(CPACK_DEBIAN_DEV_PACKAGE_CONFLICTS tressel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_REPLACES tressel-dev)
set(CPACK_DEBIAN_DEV_DESCRIPTION "FidoNet Squish and JAM message base library (development files)
msgbase reads and writes FidoNet message areas kept in the Squish storage
format, and areas kept in the JAM format, from C and C++.

This package holds the headers msgbase.h and msgbase_jam.h, the static
library, the link to the shared library, the pkg-config and CMake files,
msgbase(3), the description of the area files and an example program.")
include(CPack)
