# Headers that cost most to parse, precompiled once per target that uses them. Keep the sets small:
# only headers most sources of a target include (directly or through the folder's own headers).
set(TESS_PCH_STD <algorithm> <chrono> <cstdint> <exception> <filesystem> <functional> <map> <memory>
    <mutex> <optional> <set> <stdexcept> <string> <string_view> <utility> <variant> <vector>)
# The JSON library through the header that names the copies of its templates compiled once
# (platform/base/JSONInstances.h): a target whose precompiled headers hold it compiles none of them.
set(TESS_PCH_JSON <platform/base/JSONInstances.h>)
set(TESS_PCH_QT <QCoreApplication> <QObject> <QString> <qcoro/qcorotask.h>)
set(TESS_PCH_GTEST <gtest/gtest.h> <gmock/gmock.h>)

# Unity batches for a target (see TESS_UNITY_BUILD in the top-level CMakeLists.txt). A unity batch
# joins sources into one translation unit, so helpers of the same name in two files' anonymous
# namespaces (or file-scope statics) would clash or, worse, overload each other silently. SKIP names
# the files (by name without extension, wherever they sit in the folder) that keep a translation unit
# of their own for that reason; the name they share is said beside the list. BATCH_LIMIT, where given,
# replaces TESS_UNITY_BATCH_SOURCES as the most sources a batch takes, and the target's sources are
# spread evenly over the fewest batches that limit allows. APART_INCLUDING names
# headers (by file name): the sources that include one are batched only among themselves, for headers
# whose templates the including sources specialise, which a caller in the same batch would instantiate
# before the specialisation is seen. Sources are read when CMake configures, so a new file is seen at
# once; a new include line in an old file after the next configuration.
function(tess_unity_build target)
  cmake_parse_arguments(ARG "" "BATCH_LIMIT" "SKIP;APART_INCLUDING" ${ARGN})
  set(batch_size ${TESS_UNITY_BATCH_SOURCES})
  if(ARG_BATCH_LIMIT)
    get_target_property(batch_sources ${target} SOURCES)
    set(batched_count 0)
    foreach(source ${batch_sources})
      get_filename_component(stem ${source} NAME_WE)
      if(source MATCHES "\\.(cpp|c)$" AND NOT stem IN_LIST ARG_SKIP)
        math(EXPR batched_count "${batched_count} + 1")
      endif()
    endforeach()
    if(batched_count GREATER 0)
      math(EXPR batch_count "(${batched_count} + ${ARG_BATCH_LIMIT} - 1) / ${ARG_BATCH_LIMIT}")
      math(EXPR batch_size "(${batched_count} + ${batch_count} - 1) / ${batch_count}")
    endif()
  endif()
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ${TESS_UNITY_BUILD}
    UNITY_BUILD_MODE BATCH
    UNITY_BUILD_BATCH_SIZE ${batch_size})
  if(TESS_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns when a class defined outside the main file has a member of an anonymous-namespace
    # type; in a unity batch every file but the batch itself is "outside", so the warning says nothing
    # there. Builds with TESS_UNITY_BUILD=OFF keep it.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(NOT ARG_SKIP AND NOT ARG_APART_INCLUDING)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  if(ARG_APART_INCLUDING)
    # Batches of two kinds need named groups: every source in the target is given one below, in the
    # order of the target's sources, as the batch mode would.
    set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
    string(REPLACE "." "\\." include_pattern "${ARG_APART_INCLUDING}")
    string(REPLACE ";" "|" include_pattern "${include_pattern}")
  endif()
  set(batched 0)
  set(apart 0)
  foreach(source ${sources})
    get_filename_component(stem ${source} NAME_WE)
    if(stem IN_LIST ARG_SKIP)
      set_source_files_properties(${source} TARGET_DIRECTORY ${target}
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    elseif(ARG_APART_INCLUDING AND source MATCHES "\\.(cpp|c)$")
      file(STRINGS ${source} hits REGEX "^#include \"([^\"]*/)?(${include_pattern})\"")
      if(hits)
        math(EXPR group "${apart} / ${batch_size}")
        set(group "apart_${group}")
        math(EXPR apart "${apart} + 1")
      else()
        math(EXPR group "${batched} / ${batch_size}")
        set(group "batch_${group}")
        math(EXPR batched "${batched} + 1")
      endif()
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
    endif()
  endforeach()
endfunction()

# One static library per top-level folder. Sources are collected from the folder so that adding a
# file never means editing a shared list. EXCLUDE names subfolders that build as libraries of their
# own; PCH lists the headers to precompile, or PCH_REUSE_FROM names a library whose precompiled
# headers this one takes as they are (making a set costs 4-7 s of one core; the Qt libraries' sets
# differed by the JSON header at most); UNITY_SKIP and UNITY_APART_INCLUDING as SKIP and
# APART_INCLUDING of tess_unity_build, UNITY_BATCH_LIMIT as its BATCH_LIMIT.
function(tess_add_library name)
  cmake_parse_arguments(ARG "" "PCH_REUSE_FROM;UNITY_BATCH_LIMIT" "DEPS;PCH;EXCLUDE;UNITY_SKIP;UNITY_APART_INCLUDING"
                        ${ARGN})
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
  elseif(ARG_PCH_REUSE_FROM)
    target_precompile_headers(${name} REUSE_FROM ${ARG_PCH_REUSE_FROM})
  endif()
  tess_unity_build(${name} SKIP ${ARG_UNITY_SKIP} APART_INCLUDING ${ARG_UNITY_APART_INCLUDING}
                   BATCH_LIMIT ${ARG_UNITY_BATCH_LIMIT})
endfunction()

# A test executable's start-up is paid once per process. A position-independent executable of this size
# spends most of its start in the dynamic loader, applying millions of relative relocations before
# main(); tests are never shipped, so they are linked at a fixed address, which resolves those at link
# time and halves the start.
function(tess_link_for_fast_start name)
  target_link_options(${name} PRIVATE -no-pie)
endfunction()

# Registers a test executable with CTest, one test per suite: a suite's tests run in one process, one
# after another, as gtest runs them anywhere, so the start-up of a sanitizer build (about a second) is
# paid per suite rather than per test, and a suite's fixtures share nothing they did not share before.
# The suites are listed after each link, so a new suite is seen without configuring again. ENVIRONMENT
# is a list of NAME=value; PROPERTIES are further test properties (e.g. COST 100). A suite of more than
# TESTS_PER_ENTRY tests, and each suite named in SPLIT_SUITES (test by test), is registered as several
# entries that the cores share (see TessListTestSuites.cmake).
function(tess_add_test_suites name)
  cmake_parse_arguments(ARG "" "TESTS_PER_ENTRY" "ENVIRONMENT;PROPERTIES;SPLIT_SUITES" ${ARGN})
  # The suites go to the listing script as one argument; a comma separates them there.
  string(REPLACE ";" "," split_suites "${ARG_SPLIT_SUITES}")
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suite_properties.cmake)
  set(extra "")
  foreach(item IN LISTS ARG_PROPERTIES)
    string(APPEND extra " [==[${item}]==]")
  endforeach()
  file(WRITE ${properties_file}
    "macro(tess_suite_properties suite)\n"
    "  set_tests_properties(\"\${suite}\" PROPERTIES WORKING_DIRECTORY [==[${PROJECT_SOURCE_DIR}]==]\n"
    "                       ENVIRONMENT \"${ARG_ENVIRONMENT}\"${extra})\n"
    "endmacro()\n")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${name}> -D CTEST_FILE=${ctest_file}
            -D PROPERTIES_FILE=${properties_file} -D TIMEOUT=60
            -D TESTS_PER_ENTRY=${ARG_TESTS_PER_ENTRY} -D SPLIT_SUITES=${split_suites}
            -P ${PROJECT_SOURCE_DIR}/cmake/TessListTestSuites.cmake
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  # An executable not built yet (a build of a few targets) shows as one failing test, not as an error
  # that stops CTest from running the others.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS [==[${ctest_file}]==])\n"
    "  include([==[${ctest_file}]==])\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# The test executables share one set of precompiled headers, made once by TESS_TEST_PCH_OWNER (set in
# tests/CMakeLists.txt): each set cost 6-9 s of one core to make, ten times over, and a folder that is
# one unity batch parses its headers only once anyway. No Qt headers here: they define `signals`,
# `slots` and `emit` as macros, which test code that never includes Qt is free to use as names. GCC takes
# a precompiled header only where the code model matches (-fPIC, which Qt brings to most tests, is
# given to all), and -Winvalid-pch under -Werror stops the build where it would not.
set(TESS_PCH_TESTS ${TESS_PCH_STD} ${TESS_PCH_GTEST} ${TESS_PCH_JSON})
function(tess_test_precompiled_headers name)
  target_compile_options(${name} PRIVATE -fPIC)
  target_precompile_headers(${name} REUSE_FROM ${TESS_TEST_PCH_OWNER})
endfunction()

# One test executable per folder under tests/, registered with CTest suite by suite. Tests of Qt code
# link tess_test_support (a Qt event loop on the main thread); QT_FREE tests link only the Qt-free
# support and gtest's own main. TESTS_PER_ENTRY and SPLIT_SUITES as for tess_add_test_suites;
# UNITY_BATCH_LIMIT, where given, replaces TESS_UNITY_TEST_BATCH_SOURCES.
function(tess_add_test_folder name folder)
  cmake_parse_arguments(ARG "QT_FREE" "TESTS_PER_ENTRY;UNITY_BATCH_LIMIT" "DEPS;PROPERTIES;UNITY_SKIP;SPLIT_SUITES"
                        ${ARGN})
  if(NOT ARG_UNITY_BATCH_LIMIT)
    set(ARG_UNITY_BATCH_LIMIT ${TESS_UNITY_TEST_BATCH_SOURCES})
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  tess_link_for_fast_start(${name})
  if(ARG_QT_FREE)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} tess_test_support_base GTest::gtest_main GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} tess_test_support GTest::gtest GTest::gmock)
  endif()
  tess_test_precompiled_headers(${name})
  tess_unity_build(${name} SKIP ${ARG_UNITY_SKIP} BATCH_LIMIT ${ARG_UNITY_BATCH_LIMIT})
  tess_add_test_suites(${name}
    ENVIRONMENT TESS_SOURCE_DIR=${PROJECT_SOURCE_DIR} TESS_BUNDLE_DIR=${TESS_BUNDLE_DIR}
                TESSELLARIUM_RESOURCES=${TESS_BUNDLE_RESOURCES}
                TESS_TEST_COMMA_LOCALE_DIR=${TESS_TEST_COMMA_LOCALE_DIR}
    PROPERTIES ${ARG_PROPERTIES} TESTS_PER_ENTRY ${ARG_TESTS_PER_ENTRY} SPLIT_SUITES ${ARG_SPLIT_SUITES})
endfunction()

# Sources a sanitizer build compiles optimised (-O2), still instrumented: inner loops that run byte by
# byte (codecs, parsers) and that, unoptimised, took most of the time of the tests that run them.
# PATTERNS are globs under the project's root; the target is the library the sources belong to. Sources
# with options of their own compile outside the unity batches, and without the target's precompiled
# headers, which GCC takes only at the optimisation level they were made with.
#
# LINK_FIRST: the optimised objects' copies of the templates and inline functions they share with every
# other source (std::string's and std::vector's members, the random engines) are the ones the program
# runs. Each such function is compiled in every unit that uses it, and the linker keeps the copy it
# sees first, the executable's own unoptimised one unless an optimised object comes before it on the
# link line; tess_link_optimised_objects_first puts these there, for each executable that links the
# target (whose library then gives what the object itself needs). Such an object is linked whole even
# where nothing of its own is called: it must start nothing at its load.
function(tess_optimise_in_sanitizer_builds target)
  if(NOT TESS_SANITIZE OR NOT CMAKE_BUILD_TYPE STREQUAL "Debug" OR NOT TARGET ${target})
    return()
  endif()
  cmake_parse_arguments(ARG "LINK_FIRST" "" "" ${ARGN})
  set(sources "")
  foreach(pattern ${ARG_UNPARSED_ARGUMENTS})
    file(GLOB matched CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${pattern})
    if(NOT matched)
      message(FATAL_ERROR "tess_optimise_in_sanitizer_builds: nothing matches ${pattern}")
    endif()
    list(APPEND sources ${matched})
  endforeach()
  set_source_files_properties(${sources} TARGET_DIRECTORY ${target}
                              PROPERTIES COMPILE_OPTIONS -O2 SKIP_PRECOMPILE_HEADERS ON)
  if(ARG_LINK_FIRST)
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(binary_dir ${target} BINARY_DIR)
    foreach(source ${sources})
      # Where CMake's generators place a target's object (a source outside the target's folder would
      # be placed elsewhere, and is refused).
      file(RELATIVE_PATH relative ${source_dir} ${source})
      if(relative MATCHES "^\\.\\./")
        message(FATAL_ERROR "tess_optimise_in_sanitizer_builds: ${source} lies outside ${source_dir}")
      endif()
      set_property(TARGET ${target} APPEND PROPERTY TESS_LINK_FIRST_OBJECTS
                   ${binary_dir}/CMakeFiles/${target}.dir/${relative}${CMAKE_CXX_OUTPUT_EXTENSION})
    endforeach()
  endif()
endfunction()

# The targets a target links, directly or through other targets' interfaces, into OUT.
function(tess_linked_targets target out)
  set(seen "")
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(linked ${current} ${property})
      if(NOT linked)
        continue()
      endif()
      foreach(item ${linked})
        # An item in a generator expression ($<LINK_ONLY:name> is how CMake records a static library's
        # private links) is followed through its plain name.
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
        if(TARGET ${item} AND NOT item IN_LIST seen)
          get_target_property(aliased ${item} ALIASED_TARGET)
          if(aliased)
            set(item ${aliased})
          endif()
          list(APPEND seen ${item})
          list(APPEND pending ${item})
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Every executable under FOLDERS links the LINK_FIRST objects of the libraries it uses ahead of its
# own (see tess_optimise_in_sanitizer_builds). Called once all targets exist.
function(tess_link_optimised_objects_first)
  if(NOT TESS_SANITIZE OR NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    return()
  endif()
  set(folders ${ARGN})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(executable ${targets})
      get_target_property(type ${executable} TYPE)
      if(NOT type STREQUAL "EXECUTABLE")
        continue()
      endif()
      tess_linked_targets(${executable} libraries)
      foreach(library ${libraries})
        get_target_property(objects ${library} TESS_LINK_FIRST_OBJECTS)
        if(objects)
          target_link_options(${executable} BEFORE PRIVATE ${objects})
          add_dependencies(${executable} ${library})
        endif()
      endforeach()
    endforeach()
  endwhile()
endfunction()
