# Run after a test executable is linked (cmake -P): lists its test suites and writes the CTest file that
# registers one test per suite. Inputs: TEST_EXECUTABLE, CTEST_FILE, PROPERTIES_FILE (defines the macro
# tess_suite_properties(suite) that sets each suite's properties), TIMEOUT (seconds for the listing);
# optional TESTS_PER_ENTRY (a suite of more tests is registered as several entries of at most that many
# tests each) and SPLIT_SUITES (a ;-separated list of suites registered test by test). A suite that runs
# on alone for minutes holds one core while the other waits; its entries share the cores, each still a
# process of its own with the same fixtures per test.
cmake_policy(SET CMP0057 NEW)
set(ENV{QT_QPA_PLATFORM} offscreen)
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT ${TIMEOUT})
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${errors}")
endif()
if(NOT DEFINED TESTS_PER_ENTRY OR TESTS_PER_ENTRY STREQUAL "")
  set(TESTS_PER_ENTRY 0)
endif()
string(REPLACE "," ";" SPLIT_SUITES "${SPLIT_SUITES}")
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "include([==[${PROPERTIES_FILE}]==])\n")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  # Suite lines start at the left margin and end with a dot, before any "# TypeParam" comment; test
  # names are indented under them, before any "# GetParam()" comment.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    # Suites named ...Child hold the bodies of child processes that another test starts with its own
    # environment; disabled suites are not run.
    if(suite MATCHES "Child$" OR suite MATCHES "(^|/)DISABLED_")
      set(suite "")
      continue()
    endif()
    list(APPEND suites "${suite}")
    string(MAKE_C_IDENTIFIER "${suite}" key)
    set(tests_of_${key} "")
  elseif(suite AND line MATCHES "^  ([^ #][^ ]*)( .*)?$")
    set(test "${CMAKE_MATCH_1}")
    if(NOT test MATCHES "^DISABLED_")
      list(APPEND tests_of_${key} "${test}")
    endif()
  endif()
endforeach()
foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" key)
  list(LENGTH tests_of_${key} count)
  set(most ${TESTS_PER_ENTRY})
  if(suite IN_LIST SPLIT_SUITES)
    set(most 1)
  endif()
  if(most LESS 1 OR count LESS_EQUAL most)
    string(APPEND script
      "add_test([==[${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "tess_suite_properties([==[${suite}]==])\n")
    continue()
  endif()
  # Entries of nearly equal size, each test dealt to the entry of its place in the list taken round:
  # neighbouring tests, often alike in cost, go to different entries.
  math(EXPR entries "(${count} + ${most} - 1) / ${most}")
  math(EXPR last "${entries} - 1")
  foreach(entry RANGE ${last})
    set(filter "")
    set(only "")
    set(index 0)
    foreach(test IN LISTS tests_of_${key})
      math(EXPR slot "${index} % ${entries}")
      if(slot EQUAL entry)
        if(filter)
          string(APPEND filter ":")
        endif()
        string(APPEND filter "${suite}.${test}")
        set(only "${suite}.${test}")
      endif()
      math(EXPR index "${index} + 1")
    endforeach()
    math(EXPR number "${entry} + 1")
    if(entries EQUAL count)
      set(name "${only}")
    else()
      set(name "${suite}.${number}of${entries}")
    endif()
    string(APPEND script
      "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
      "tess_suite_properties([==[${name}]==])\n")
  endforeach()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
