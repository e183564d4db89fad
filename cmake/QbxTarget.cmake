# SPDX-License-Identifier: MIT
# Settings every target of the project shares: warnings, sanitizers, test registration.

function(qbx_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wnon-virtual-dtor -Wold-style-cast)
  if(QBX_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# qbx_add_test(NAME name SOURCES a.cpp b.cpp LIBS lib... [LABELS l...] [QT])
# One line per test executable, one CTest entry per executable (a GoogleTest
# environment can then start a private server once for all its cases).
# QT makes it a Qt Test program instead of GoogleTest.
function(qbx_add_test)
  cmake_parse_arguments(T "QT" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  qbx_target_defaults(${T_NAME})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  if(T_QT)
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} Qt6::Test)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  else()
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} qbx_gtest_main)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    # tests/support/gtest_main.cpp: some test was skipped, none failed.
    set_tests_properties(${T_NAME} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
