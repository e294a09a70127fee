# Turns the files of the host's web page into a C++ source that defines host::kWebFiles: each
# file's path below the folder, its bytes and an ETag from its content. Run as
#   cmake -DSOURCE_DIR=<folder> -DOUTPUT=<file.cpp> -P EmbedWebFiles.cmake
# The source is only rewritten when it changes.
file(GLOB_RECURSE _files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
list(SORT _files)
set(_arrays "")
set(_table "")
set(_index 0)
foreach(_relative IN LISTS _files)
  # Editors' leftovers and hidden files stay out.
  get_filename_component(_name ${_relative} NAME)
  if(_name MATCHES "^\\." OR _name MATCHES "~$")
    continue()
  endif()
  file(READ ${SOURCE_DIR}/${_relative} _hex HEX)
  file(SHA1 ${SOURCE_DIR}/${_relative} _sha)
  string(LENGTH "${_hex}" _hexLength)
  math(EXPR _size "${_hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
  # Lines of a readable length.
  string(REGEX REPLACE "((('[^']+'),){24})" "\\1\n  " _bytes "${_bytes}")
  string(SUBSTRING ${_sha} 0 16 _etag)
  string(APPEND _arrays "static const char kFile${_index}[] = {\n  ${_bytes}'\\0'};\n")
  string(APPEND _table "    {\"/${_relative}\", {kFile${_index}, ${_size}}, \"\\\"${_etag}\\\"\"},\n")
  math(EXPR _index "${_index} + 1")
endforeach()
if(_index EQUAL 0)
  message(FATAL_ERROR "no files for the web page in ${SOURCE_DIR}")
endif()
set(_source "// Made by cmake/EmbedWebFiles.cmake from host/api/web/; do not edit.
#include \"host/api/WebPage.h\"

namespace host {
namespace {
${_arrays}}  // namespace

const WebFile kWebFiles[] = {
${_table}};
const std::size_t kWebFileCount = ${_index};

}  // namespace host
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} _old)
  if(_old STREQUAL _source)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${_source}")
