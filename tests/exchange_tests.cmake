# SPDX-License-Identifier: GPL-2.0-or-later
# The exchanges with the unit on the in-process line (support/inprocess_port.h):
# no pseudo-terminal and no thread, the waits on the line's clock. Built on
# both platforms: on Windows with GoogleTest from its sources (Debian's
# googletest package), run under wine by tools/wine-test.sh.
if(WIN32)
  set(TORVANEL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources, for the Windows build's tests")
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${TORVANEL_GTEST_SOURCE} googletest EXCLUDE_FROM_ALL)
  target_compile_options(gtest PRIVATE -Wno-error)
  target_compile_options(gtest_main PRIVATE -Wno-error)
endif()
add_executable(exchange_tests
  ${CMAKE_CURRENT_LIST_DIR}/support/inprocess_port.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exchange_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/receive_test.cpp)
target_include_directories(exchange_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(exchange_tests PRIVATE torvanel_core marlisk_sim GTest::gtest_main)
if(WIN32)
  target_link_options(exchange_tests PRIVATE -static)
endif()
