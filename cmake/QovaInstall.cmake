# Install rules: the shared library, its exported headers, a CMake package
# (find_package(qova) gives qova::qova) and a pkg-config file. Two components,
# which become two packages: "library" holds only libqova.so.<major> and the
# file it points to; "development" the rest (the libqova.so link, headers,
# CMake package, pkg-config file).
include(CMakePackageConfigHelpers)

install(TARGETS qova EXPORT qovaTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library)
install(DIRECTORY include/qova DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.h")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/include/qova/QOVAVersion.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qova COMPONENT development)
install(EXPORT qovaTargets NAMESPACE qova:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qova
  COMPONENT development)

configure_package_config_file(cmake/qovaConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/qovaConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qova)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qovaConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/qovaConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/qovaConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qova COMPONENT development)

# The pkg-config file finds its prefix relative to itself, so an installed tree
# can be moved (or installed with a --prefix other than the configured one).
file(RELATIVE_PATH QOVA_PC_PREFIX "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
configure_file(cmake/qova.pc.in ${CMAKE_CURRENT_BINARY_DIR}/qova.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qova.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)
