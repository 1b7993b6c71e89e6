# Finds yyjson and reads its version from yyjson.h, so that
# find_package(yyjson <range>) can refuse a release the library was not
# checked against. yyjson's own CMake package, as Debian installs it, has no
# version file, and CMake turns down every versioned request to such a package.
#
# Result: the imported target yyjson::yyjson, yyjson_FOUND, yyjson_VERSION.
# A yyjson installed elsewhere is found through CMAKE_PREFIX_PATH or yyjson_ROOT.

find_path(yyjson_INCLUDE_DIR yyjson.h)
find_library(yyjson_LIBRARY yyjson)

if(yyjson_INCLUDE_DIR AND EXISTS "${yyjson_INCLUDE_DIR}/yyjson.h")
  file(STRINGS "${yyjson_INCLUDE_DIR}/yyjson.h" _yyjson_version_line
       REGEX "^#define[ \t]+YYJSON_VERSION_STRING[ \t]+\"[0-9.]+\"")
  string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" yyjson_VERSION "${_yyjson_version_line}")
  unset(_yyjson_version_line)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(yyjson REQUIRED_VARS yyjson_LIBRARY yyjson_INCLUDE_DIR
                                  VERSION_VAR yyjson_VERSION HANDLE_VERSION_RANGE)

if(yyjson_FOUND AND NOT TARGET yyjson::yyjson)
  add_library(yyjson::yyjson UNKNOWN IMPORTED)
  set_target_properties(yyjson::yyjson PROPERTIES IMPORTED_LOCATION "${yyjson_LIBRARY}"
                                                  INTERFACE_INCLUDE_DIRECTORIES "${yyjson_INCLUDE_DIR}")
endif()
mark_as_advanced(yyjson_INCLUDE_DIR yyjson_LIBRARY)
