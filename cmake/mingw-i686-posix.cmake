# SPDX-License-Identifier: GPL-2.0-or-later
# The 32-bit Windows build of the exchange tests: mingw-w64 with its POSIX
# thread model, which GoogleTest needs (std::mutex); the program itself is
# built with cmake/mingw-i686.cmake.
#   cmake -S . -B build-win32-tests -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686-posix.cmake
include(${CMAKE_CURRENT_LIST_DIR}/mingw-i686.cmake)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
