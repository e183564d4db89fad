# SPDX-License-Identifier: MIT
# The libraries of the Windows build besides libssh2 (found by the top
# CMakeLists.txt in QBX_LIBSSH2_ROOT, WinCNG back end): GoogleTest built by
# scripts/build-windows-deps.sh into QBX_WINDOWS_DEPS, zlib from Debian's
# mingw-w64 package, nlohmann/json's headers from the build machine. No
# libsodium: the platform layer uses the system's own protection, random
# source, hash and Base64 there.

if(NOT QBX_WINDOWS_DEPS)
  message(FATAL_ERROR "QBX_WINDOWS_DEPS is not set: run scripts/build-windows-deps.sh "
                      "(or make windows) and pass its prefix")
endif()

# The static zlib by name: CMake's FindZLIB would take the import library of
# zlib1.dll.
find_library(ZLIB_LIBRARY NAMES libz.a REQUIRED)
find_package(ZLIB REQUIRED)

# Header-only: the host's headers, seen through a folder that holds them
# alone, so that the host's other headers never reach the cross compiler.
find_path(QBX_HOST_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH)
if(NOT QBX_HOST_JSON_INCLUDE)
  message(FATAL_ERROR "nlohmann/json.hpp not found (Debian package nlohmann-json3-dev)")
endif()
set(QBX_JSON_VIEW ${CMAKE_BINARY_DIR}/host-json/include)
file(MAKE_DIRECTORY ${QBX_JSON_VIEW})
file(CREATE_LINK ${QBX_HOST_JSON_INCLUDE}/nlohmann ${QBX_JSON_VIEW}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
                      INTERFACE_INCLUDE_DIRECTORIES ${QBX_JSON_VIEW})
