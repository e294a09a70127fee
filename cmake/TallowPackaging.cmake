# Debian packages (cpack -G DEB in the build tree; scripts/package-deb.sh builds and checks them):
#   libtallowmere      the agent's shared library and its resource bundle
#   libtallowmere-dev  the header, the static library, the CMake package and tallowmere.pc
#   tallow-host        the desktop side
# Configure with -DCMAKE_INSTALL_PREFIX=/usr for packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tallowmere)
set(CPACK_PACKAGE_VENDOR "Tallowmere")
set(CPACK_PACKAGE_CONTACT "Tallowmere developers <dev@tallowmere.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "In-app debugging agent for C++ applications, and its desktop host")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev host)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# Shared-library dependencies of the library and the host, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtallowmere)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The font the UI stand-in draws text with (shlibdeps finds the libraries, not the font).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "fonts-dejavu-core")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "In-app debugging agent (shared library)
Link an app with libtallowmere and it can be inspected from tallow-host: sandbox files,
console output and log entries, and more.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtallowmere-dev)
# What find_package(Tallowmere), pkg-config and a static link need beside the library itself.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "libtallowmere (= ${PROJECT_VERSION}), pkg-config, libplist-dev, libavahi-client-dev, libssl-dev, libcurl4-openssl-dev, libfreetype-dev, libpng-dev, duktape-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "In-app debugging agent (development files)
The header, the static library, the CMake package (find_package(Tallowmere)) and the
pkg-config file (tallowmere.pc).")

set(CPACK_DEBIAN_HOST_PACKAGE_NAME tallow-host)
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_HOST_DESCRIPTION "Desktop side of the Tallowmere debugging agent
Accepts agents over TCP, keeps what they push in SQLite and calls their services from the
command line and a local HTTP API.")

include(CPack)
