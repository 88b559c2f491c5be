# Debian packages through CPack (`make package`, or `cpack -G DEB` in a build
# folder configured with -DCMAKE_INSTALL_PREFIX=/usr):
#   libqova<major>  the shared library (its name changes with the SONAME, so
#                   two majors install side by side)
#   libqova-dev     headers, the libqova.so link, CMake package, qova.pc
#   qova-tools      the qova command-line tool and qova-devserver
# Run-time dependencies on system libraries come from dpkg-shlibdeps; the
# dependencies between the three packages are exact versions, since the
# development files and the tools are built from the same tree as the library.
set(CPACK_PACKAGE_NAME qova)
set(CPACK_PACKAGE_VENDOR "QOVA developers")
set(CPACK_PACKAGE_CONTACT "QOVA developers <qova@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Client library for the QOVA file-synchronisation service")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
# Built with debug information (the default build type); the packages carry none.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library development tools)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for the library package (the only one holding a shared
# library), so packages built against it depend on this version or later.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The tools need libqova.so.<major>, which no installed package provides yet.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})

set(qova_library_package libqova${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${qova_library_package})
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY} (shared library)")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libqova-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
# The exported headers use Boost's smart pointers and boost::format.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${qova_library_package} (= ${PROJECT_VERSION}), libboost-dev (>= 1.74)")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "${CPACK_PACKAGE_DESCRIPTION_SUMMARY} (development files)")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qova-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${qova_library_package} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "The qova command-line tool and the qova-devserver development server")

include(CPack)
