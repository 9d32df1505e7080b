# Tests are Windows executables run under Wine (the cross-compiling emulator). Each
# GoogleTest case becomes its own ctest test, listed when ctest runs, so building needs no
# Wine and a skipped case shows as skipped. Starting a program under Wine costs more than
# most cases, so one process runs all the cases of a program and each case's test reports
# its part of that run (cmake/SorvelGTestCases.cmake).

set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The tests' own code (the files in a tests folder, and GoogleTest) builds with -Og: at the
# build's -O2 its debug information takes about as long to make as the rest of the
# compilation, which made the test files about half the cost of building the tree on two
# cores. The product's code in a test program keeps the build's level, so what the tests
# check is the code that ships. Their debug information is line tables and functions
# (-g1), without the description of every local: about a sixth less compile time for a
# test file, and still what a crash report needs (its frames are resolved with addr2line).
set(SORVEL_TEST_CODE_OPTIONS -Og -g1)
foreach(framework gtest gmock gtest_main gmock_main)
  if(TARGET ${framework})
    target_compile_options(${framework} PRIVATE ${SORVEL_TEST_CODE_OPTIONS})
  endif()
endforeach()

include(GoogleTest)

# Every Windows program of a test runs through this wrapper around wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tools/wine-run.sh)

# A case is skipped only when it exits 0 after skipping: the wrapper prints this line
# then, and it replaces GoogleTest's own "[  SKIPPED ]", which a case that crashes after
# skipping prints too.
set(SORVEL_SKIP_PATTERN "wine-run: case skipped with exit code 0")

# The ctest fixture of the shader gate (backends/d3d11): every test that makes shaders on
# Direct3D 11 requires it (PROPERTIES FIXTURES_REQUIRED ${SORVEL_SHADER_GATE}), so each
# effect file has gone through the compiler in a child process, and filled the shader
# cache, before any test compiles in its own process.
set(SORVEL_SHADER_GATE shader-gate)

# Every test has a bound: a hung test is reported as a time-out and the run goes on.
set(SORVEL_TEST_TIMEOUT 120 CACHE STRING "Seconds one test case may run")

# The line by which a case of a program's shared run counts as skipped: the case skipped
# and its program went on to the next case or ended cleanly.
set(SORVEL_BATCH_SKIP_PATTERN "gtest-batch: case skipped, and its program went on cleanly")

# LOCKS names the resource locks of the program's run (every case's, with
# ONE_PROCESS_PER_CASE). They are set apart from PROPERTIES, which go through as one
# flattened list of names and values: a list value there ("a;b") would lose all but its
# first item and turn the rest into property names.
# ONE_PROCESS_PER_CASE starts the program for each case on its own: for cases that measure
# real-time streams, which a long-lived process beside them would disturb. OWN_PROCESS is
# a regular expression of the cases that need a fresh process (state that lives as long as
# the process, such as a module loaded once); the others share one. CASES_PER_PROCESS N
# starts the shared process anew after every N cases: for programs whose cases each start
# and stop the engine's video, which under Wine (Direct3D's commands run on the calling
# thread) leaves the ended rendering thread's share of the device, 100-200 MB, allocated
# until the process ends; one process over all of them grew to 14 GB.
# Their CASES_PER_PROCESS: 1-2 GB per process at most.
set(SORVEL_VIDEO_CASES_PER_PROCESS 8)
# The programs whose cases have been run together in one process and passed there; every
# other program starts a process per case until its cases have been checked that way.
set(SORVEL_SHARED_RUN_PROGRAMS foundation-tests objects-tests graphics-tests media-tests bleep-filter-tests
  opengl-tests filters-tests dshow-tests dshow-capture-tests dshow-camera-tests win-devcap-tests
  win-devcap-camera-tests win-devcap-encoder-tests app-ui-tests app-core-tests account-tests app-diag-tests
  vcam-tests vcam-registration-tests filters-video-tests d3d11-tests video-d3d11-tests codec-media-tests source-render-tests
  objects-whitebox-tests effect-parser-tests opengl-kiv-tests opengl-engine-tests d3d11-engine-tests media-gpu-tests
  camera-road-tests win-devcap-e2e-tests win-devcap-stress-tests app-pipeline-tests app-entry-tests app-ui-program-tests
  app-ui-pipeline-tests audio-capture-tests)

function(sorvel_add_gtest name)
  cmake_parse_arguments(T "ONE_PROCESS_PER_CASE" "TIMEOUT;WORKING_DIRECTORY;OWN_PROCESS;CASES_PER_PROCESS" "SOURCES;LIBS;PROPERTIES;LOCKS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${SORVEL_TEST_TIMEOUT})
  endif()
  # A lock list given in PROPERTIES kept its first lock only, and the rest took the next
  # property's place (app-entry-tests lost its frame-queue lock and the shader gate).
  if("RESOURCE_LOCK" IN_LIST T_PROPERTIES)
    message(FATAL_ERROR "${name}: give its resource locks as LOCKS, not as a RESOURCE_LOCK property")
  endif()
  add_executable(${name} ${T_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/gtest-main.cpp)
  foreach(source IN LISTS T_SOURCES ITEMS ${CMAKE_SOURCE_DIR}/tests/support/gtest-main.cpp)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(path MATCHES "/tests/")
      set_property(SOURCE ${path} PROPERTY COMPILE_OPTIONS ${SORVEL_TEST_CODE_OPTIONS})
    endif()
  endforeach()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  sorvel_set_warnings(${name})
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(one_process_per_case "")
  if(T_ONE_PROCESS_PER_CASE OR NOT name IN_LIST SORVEL_SHARED_RUN_PROGRAMS)
    set(one_process_per_case ONE_PROCESS_PER_CASE)
  endif()
  sorvel_register_gtest_cases(${name} PROGRAM $<TARGET_FILE:${name}> TIMEOUT ${T_TIMEOUT}
    WORKING_DIRECTORY ${T_WORKING_DIRECTORY} OWN_PROCESS "${T_OWN_PROCESS}"
    CASES_PER_PROCESS "${T_CASES_PER_PROCESS}" PROPERTIES ${T_PROPERTIES} LOCKS ${T_LOCKS} ${one_process_per_case})
endfunction()

# The ctest tests of a GoogleTest program's cases, listed when ctest starts.
function(sorvel_register_gtest_cases name)
  cmake_parse_arguments(R "ONE_PROCESS_PER_CASE" "PROGRAM;TIMEOUT;WORKING_DIRECTORY;OWN_PROCESS;CASES_PER_PROCESS" "PROPERTIES;LOCKS" ${ARGN})
  set(batch ON)
  if(R_ONE_PROCESS_PER_CASE)
    set(batch OFF)
  endif()
  list(JOIN R_LOCKS ";" locks)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}-cases.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(_name [==[${name}]==])
set(_program [==[${R_PROGRAM}]==])
set(_emulator [==[${CMAKE_CROSSCOMPILING_EMULATOR}]==])
set(_tools [==[${CMAKE_SOURCE_DIR}/tools]==])
set(_workdir [==[${R_WORKING_DIRECTORY}]==])
set(_timeout ${R_TIMEOUT})
set(_batch ${batch})
set(_own_process [==[${R_OWN_PROCESS}]==])
set(_cases_per_process [==[${R_CASES_PER_PROCESS}]==])
set(_results [==[${CMAKE_CURRENT_BINARY_DIR}/${name}-cases]==])
set(_properties [==[${R_PROPERTIES}]==])
set(_locks [==[${locks}]==])
set(_skip_pattern [==[${SORVEL_SKIP_PATTERN}]==])
set(_batch_skip_pattern [==[${SORVEL_BATCH_SKIP_PATTERN}]==])
include([==[${CMAKE_SOURCE_DIR}/cmake/SorvelGTestCases.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

function(sorvel_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  # Benchmarks start the engine the way the tests do, from the same support headers.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(${name} PRIVATE ${B_LIBS})
  sorvel_set_warnings(${name})
endfunction()
