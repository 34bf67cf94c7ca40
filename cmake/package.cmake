# `cpack -G DEB` in a build folder: one Debian package of everything the
# install carries (the library with its header, CMake and pkg-config files,
# the command with its manual page and completion, the Python package), under
# /usr. dpkg-shlibdeps (from dpkg-dev) finds the packages of the shared
# libraries the programs load; the Python package adds the interpreter its
# compiled module was built for. scripts/make-deb configures a build with
# Debian's own folders (the multiarch library folder, python3/dist-packages)
# and makes the package from it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sigindex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "full-text signature index: C library, command-line tool and Python module")
set(CPACK_PACKAGE_DESCRIPTION
    "sigindex keeps one fixed-size bit signature per entry in a single index file and\n\
finds the entries whose signature holds every bit of a query's, to be confirmed\n\
against the caller's own texts. This package holds libsigindex.so and its header,\n\
the sigindex command (with its manual page and bash completion) and the Python\n\
package sigindex.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "sigindex developers")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file, so that packages built against libsigindex.so.MAJOR depend
# on this one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
if(SIGINDEX_BUILD_PYTHON)
  find_package(Python 3 REQUIRED COMPONENTS Interpreter)
  math(EXPR python_next "${Python_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "python3 (>= ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}), python3 (<< ${Python_VERSION_MAJOR}.${python_next})")
endif()
include(CPack)
