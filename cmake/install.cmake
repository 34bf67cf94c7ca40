# What C and C++ programs find once the library is installed: the package
# configuration for find_package(sigindex) and sigindex.pc for pkg-config.
# Both locate the library relative to where they are installed, so that an
# install into any prefix (cmake --install --prefix DIR, a package's staging
# folder) works as it lies.
include(CMakePackageConfigHelpers)

set(SIGINDEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/sigindex CACHE STRING
    "Where sigindexConfig.cmake is installed, relative to the install prefix")

install(EXPORT sigindexTargets NAMESPACE sigindex:: DESTINATION ${SIGINDEX_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/sigindexConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/sigindexConfig.cmake
                              INSTALL_DESTINATION ${SIGINDEX_CMAKE_DIR})
# The SONAME is libsigindex.so.MAJOR: a program built against MAJOR.x runs
# with any later MAJOR.y, and with no other MAJOR.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/sigindexConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/sigindexConfig.cmake
              ${PROJECT_BINARY_DIR}/sigindexConfigVersion.cmake
        DESTINATION ${SIGINDEX_CMAKE_DIR})

# sigindex.pc: the prefix is found from the .pc file's own folder (pkg-config's
# ${pcfiledir}), unless the library folder was given as an absolute path.
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR} OR IS_ABSOLUTE ${CMAKE_INSTALL_INCLUDEDIR})
  set(pc_prefix ${CMAKE_INSTALL_PREFIX})
  set(pc_libdir ${CMAKE_INSTALL_FULL_LIBDIR})
  set(pc_includedir ${CMAKE_INSTALL_FULL_INCLUDEDIR})
else()
  file(RELATIVE_PATH pc_up /prefix/${pc_dir} /prefix)
  string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
  set(pc_prefix "\${pcfiledir}/${pc_up}")
  set(pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/sigindex.pc.in ${PROJECT_BINARY_DIR}/sigindex.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/sigindex.pc DESTINATION ${pc_dir})
