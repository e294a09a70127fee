find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
# The UI stand-in's renderer: text through FreeType, screenshots as PNG.
find_package(Freetype REQUIRED)
find_package(PNG REQUIRED)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
# The web view stand-in runs its pages in Duktape.
pkg_check_modules(DUKTAPE REQUIRED IMPORTED_TARGET duktape)

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(tallow_asio INTERFACE)
target_include_directories(tallow_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# ASIO_STANDALONE and ASIO_NO_DEPRECATED are set for every target (tallow_flags).
target_link_libraries(tallow_asio INTERFACE tallow_flags Threads::Threads)
# libcurl: the agent observes apps that use it (its headers only: the hooks call the libcurl
# the app loaded, found at run time); tests, benchmarks and the demo link it.
find_package(CURL REQUIRED)
