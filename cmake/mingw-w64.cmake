# SPDX-License-Identifier: MIT
# Cross-building for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, which std::thread and std::mutex need):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# QBX_WINDOWS_DEPS names the prefix where scripts/build-windows-deps.sh put
# the libraries Debian does not ship for mingw (libssh2, GoogleTest).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QBX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QBX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QBX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QBX_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QBX_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QBX_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT QBX_WINDOWS_DEPS AND DEFINED ENV{QBX_WINDOWS_DEPS})
  set(QBX_WINDOWS_DEPS $ENV{QBX_WINDOWS_DEPS})
endif()
set(QBX_WINDOWS_DEPS "${QBX_WINDOWS_DEPS}" CACHE PATH "Prefix of the Windows libraries built from Debian's sources")

# Libraries and headers come from the mingw sysroot (zlib) and the deps
# prefix only, never from the build machine's own /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${QBX_MINGW_TRIPLE} ${QBX_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One folder that runs on a bare Windows: the C++ runtime, libgcc and
# winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Cross-built test programs run under wine, through a launcher that also
# starts the private sshd servers they ask for.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/support/wine-run.sh)
