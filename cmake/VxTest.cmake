# vx_add_test(NAME name LABEL label SOURCES ... [LIBS ...] [ENV VAR=value ...] [ARGS ...])
# Adds one test executable, registers it with ctest under its subsystem label and
# runs Qt widgets on the offscreen platform.
function(vx_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;ENV;ARGS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} ${T_ARGS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # QtTest stops a test function after five minutes, counting all its data rows; the
  # test's own time-out is the bound that matters, so its watchdog fires just before
  # that one, still with a stack trace.
  math(EXPR watchdogMs "(${T_TIMEOUT} - 30) * 1000")
  set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QTEST_FUNCTION_TIMEOUT=${watchdogMs};${T_ENV}")
endfunction()
