# Headers that cost most to parse, precompiled once per target that uses them. Keep the sets small:
# only headers most sources of a target include (directly or through the folder's own headers).
set(TESS_PCH_STD <algorithm> <chrono> <cstdint> <exception> <filesystem> <functional> <map> <memory>
    <mutex> <optional> <set> <stdexcept> <string> <string_view> <utility> <variant> <vector>)
set(TESS_PCH_JSON <nlohmann/json.hpp>)
set(TESS_PCH_QT <QCoreApplication> <QObject> <QString> <qcoro/qcorotask.h>)
set(TESS_PCH_GTEST <gtest/gtest.h> <gmock/gmock.h>)

# Unity batches for a target (see TESS_UNITY_BUILD in the top-level CMakeLists.txt). A unity batch
# joins sources into one translation unit, so helpers of the same name in two files' anonymous
# namespaces (or file-scope statics) would clash or, worse, overload each other silently. SKIP names
# the files (by name without extension, wherever they sit in the folder) that keep a translation unit
# of their own for that reason; the name they share is said beside the list. SKIP_INCLUDING names
# headers (by file name): every source that includes one keeps its own translation unit, for headers
# whose templates must not meet another file's specialisations in one batch. Sources are read when
# CMake configures, so a new file is seen at once; a new include line in an old file after the next
# configuration.
function(tess_unity_build target)
  cmake_parse_arguments(ARG "" "" "SKIP;SKIP_INCLUDING" ${ARGN})
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ${TESS_UNITY_BUILD}
    UNITY_BUILD_MODE BATCH
    UNITY_BUILD_BATCH_SIZE ${TESS_UNITY_BATCH_SIZE})
  if(TESS_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns when a class defined outside the main file has a member of an anonymous-namespace
    # type; in a unity batch every file but the batch itself is "outside", so the warning says nothing
    # there. Builds with TESS_UNITY_BUILD=OFF keep it.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(ARG_SKIP OR ARG_SKIP_INCLUDING)
    get_target_property(sources ${target} SOURCES)
    string(REPLACE "." "\\." include_pattern "${ARG_SKIP_INCLUDING}")
    string(REPLACE ";" "|" include_pattern "${include_pattern}")
    foreach(source ${sources})
      get_filename_component(stem ${source} NAME_WE)
      set(skip FALSE)
      if(stem IN_LIST ARG_SKIP)
        set(skip TRUE)
      elseif(ARG_SKIP_INCLUDING AND source MATCHES "\\.(cpp|c)$")
        file(STRINGS ${source} hits REGEX "^#include \"([^\"]*/)?(${include_pattern})\"")
        if(hits)
          set(skip TRUE)
        endif()
      endif()
      if(skip)
        set_source_files_properties(${source} TARGET_DIRECTORY ${target}
                                    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
endfunction()

# One static library per top-level folder. Sources are collected from the folder so that adding a
# file never means editing a shared list. EXCLUDE names subfolders that build as libraries of their
# own; PCH lists the headers to precompile; UNITY_SKIP and UNITY_SKIP_INCLUDING as SKIP and
# SKIP_INCLUDING of tess_unity_build.
function(tess_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PCH;EXCLUDE;UNITY_SKIP;UNITY_SKIP_INCLUDING" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(excluded ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${excluded}/")
  endforeach()
  if(NOT sources)
    # A folder whose first files have not landed yet still gives its dependants a target.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  endif()
  tess_unity_build(${name} SKIP ${ARG_UNITY_SKIP} SKIP_INCLUDING ${ARG_UNITY_SKIP_INCLUDING})
endfunction()

# One test executable per folder under tests/, registered with CTest test by test. Tests of Qt code
# link tess_test_support (a Qt event loop on the main thread); QT_FREE tests link only the Qt-free
# support and gtest's own main.
function(tess_add_test_folder name folder)
  cmake_parse_arguments(ARG "QT_FREE" "" "DEPS;PROPERTIES;PCH;UNITY_SKIP" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  if(ARG_QT_FREE)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} tess_test_support_base GTest::gtest_main GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} tess_test_support GTest::gtest GTest::gmock)
  endif()
  # No Qt headers here: they define `signals`, `slots` and `emit` as macros, which test code that
  # never includes Qt is free to use as names.
  target_precompile_headers(${name} PRIVATE ${TESS_PCH_STD} ${TESS_PCH_GTEST} ${ARG_PCH})
  tess_unity_build(${name} SKIP ${ARG_UNITY_SKIP})
  # Suites named ...Child hold the bodies of child processes that another test starts with its own
  # environment; on their own they have nothing to do, so they are not listed as tests.
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "-*Child.*"
    PROPERTIES ${ARG_PROPERTIES})
  # gtest_discover_tests splits a list-valued property into separate values, so only the first
  # variable would reach the tests; the environment is set after discovery instead, on the list of
  # tests that the discovered-tests script defines.
  set(env_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
  file(WRITE ${env_file}
    "if(DEFINED ${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"TESS_SOURCE_DIR=${PROJECT_SOURCE_DIR};TESS_BUNDLE_DIR=${TESS_BUNDLE_DIR};TESSELLARIUM_RESOURCES=${TESS_BUNDLE_RESOURCES}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_file})
endfunction()
