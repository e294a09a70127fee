# Compiler flags shared by every target of the project.
add_library(tallow_flags INTERFACE)
target_compile_options(tallow_flags INTERFACE -Wall -Wextra)
# Macros that change what the shared precompiled header holds: every target defines them the
# same way, or the compiler refuses the header (Asio's configuration, and the _REENTRANT that
# the Avahi and libplist packages ask for).
target_compile_definitions(tallow_flags INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED _REENTRANT)
# Programs are compiled as position-independent code like the libraries (-fPIC, not -fPIE), for
# the same reason: one precompiled header serves both.
target_compile_options(tallow_flags INTERFACE -fPIC)
if(TALLOW_WERROR)
  target_compile_options(tallow_flags INTERFACE -Werror)
endif()

if(TALLOW_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(TALLOW_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
  # g++ 12 warns that ThreadSanitizer does not model the fences Asio's handler allocator uses.
  add_compile_options(-Wno-tsan)
elseif(NOT TALLOW_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TALLOW_SANITIZE must be '', 'address' or 'thread'")
endif()
if(_san)
  add_compile_options(${_san})
  add_link_options(${_san})
  # Sanitizer trees are for finding faults, not for speed: -O1 keeps the reports' stacks whole
  # and compiles in about half the time of -O2; line tables are all the reports need.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
    set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  endif()
endif()

# lld links the many test programs in a fraction of the time of the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" TALLOW_HAVE_LLD)
if(TALLOW_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
if(TALLOW_FUZZ)
  # Coverage instrumentation for every library the fuzz targets link.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

