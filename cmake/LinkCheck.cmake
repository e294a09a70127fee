# Fails when a library's link closure (written by tests/CMakeLists.txt, one item a line) holds an
# item that matches FORBID (a regular expression, matched without regard to case). Run as
#   cmake -DLINKS=<file> -DFORBID=<regex> -P LinkCheck.cmake
file(STRINGS ${LINKS} _items)
string(TOLOWER "${FORBID}" _forbid)
set(_found)
foreach(item IN LISTS _items)
  string(TOLOWER "${item}" _lower)
  if(_lower MATCHES "${_forbid}")
    list(APPEND _found ${item})
  endif()
endforeach()
list(LENGTH _items _count)
if(_found)
  message(FATAL_ERROR "${LINKS}: links ${_found} (forbidden: ${FORBID})")
endif()
message(STATUS "${_count} libraries linked, none matches ${FORBID}")
