# Run at every build, before the layers compile. A quoted include is first
# looked up next to the including file, so "../core/state.h" would reach a
# layer the include directories hide; only includes by layer name (or of a
# file in the same folder) are allowed.
file(GLOB_RECURSE files ${SRC}/*.h ${SRC}/*.cpp)
set(bad "")
foreach(file ${files})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]*\\.\\./")
  foreach(line ${lines})
    file(RELATIVE_PATH rel ${SRC} ${file})
    string(APPEND bad "\n  src/${rel}: ${line}")
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "includes by relative path bypass the layer views:${bad}")
endif()
