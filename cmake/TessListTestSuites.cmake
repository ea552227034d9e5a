# Run after a test executable is linked (cmake -P): lists its test suites and writes the CTest file that
# registers one test per suite. Inputs: TEST_EXECUTABLE, CTEST_FILE, PROPERTIES_FILE (defines the macro
# tess_suite_properties(suite) that sets each suite's properties), TIMEOUT (seconds for the listing).
set(ENV{QT_QPA_PLATFORM} offscreen)
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT ${TIMEOUT})
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${errors}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "include([==[${PROPERTIES_FILE}]==])\n")
foreach(line IN LISTS lines)
  # Suite lines start at the left margin and end with a dot, before any "# TypeParam" comment; test
  # names are indented under them.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    # Suites named ...Child hold the bodies of child processes that another test starts with its own
    # environment; disabled suites are not run.
    if(suite MATCHES "Child$" OR suite MATCHES "(^|/)DISABLED_")
      continue()
    endif()
    string(APPEND script
      "add_test([==[${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "tess_suite_properties([==[${suite}]==])\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
