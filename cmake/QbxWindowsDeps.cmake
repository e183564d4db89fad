# SPDX-License-Identifier: MIT
# The libraries of the Windows build besides libssh2 and its libcrypto (found
# by the top CMakeLists.txt in QBX_LIBSSH2_ROOT and QBX_OPENSSL_ROOT):
# GoogleTest built by scripts/build-windows-deps.sh into QBX_WINDOWS_DEPS,
# zlib from Debian's
# mingw-w64 package, nlohmann/json's headers from the build machine, and for
# the window (QBX_GUI) the static Qt that scripts/build-qt-windows.sh built
# into QBX_QT_ROOT. No libsodium: the platform layer uses the system's own
# protection, random source, hash and Base64 there.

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

# The window: the static Qt for Windows, whose moc, rcc and uic are the build
# machine's own Qt of the same version. Linking Qt6::Gui statically brings in
# its default plugins (the Windows platform plugin, the ico and png readers).
if(QBX_GUI)
  set(QBX_QT_ROOT "" CACHE PATH "Prefix of the Qt for Windows that scripts/build-qt-windows.sh built")
  if(NOT EXISTS "${QBX_QT_ROOT}/lib/cmake/Qt6/Qt6Config.cmake")
    message(FATAL_ERROR "No Qt for Windows in QBX_QT_ROOT='${QBX_QT_ROOT}': run "
                        "scripts/build-qt-windows.sh (or make windows) and pass its prefix, "
                        "or configure with -DQBX_GUI=OFF")
  endif()
  list(APPEND CMAKE_FIND_ROOT_PATH ${QBX_QT_ROOT})
  list(APPEND CMAKE_PREFIX_PATH ${QBX_QT_ROOT})
  set(QT_HOST_PATH /usr CACHE PATH "The build machine's Qt, for moc, rcc and uic")
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")
endif()
