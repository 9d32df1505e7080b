# Tests are Windows executables run under Wine (the cross-compiling emulator). Each
# GoogleTest case becomes its own ctest test, discovered when ctest runs, so building
# needs no Wine and a skipped case shows as skipped.

set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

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

# LOCKS names the resource locks of every case. They are set apart from PROPERTIES, which
# reach the discovered cases as one flattened list: a list value there ("a;b") would lose
# all but its first item and turn the rest into property names.
function(sorvel_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT;WORKING_DIRECTORY" "SOURCES;LIBS;PROPERTIES;LOCKS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${SORVEL_TEST_TIMEOUT})
  endif()
  add_executable(${name} ${T_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/gtest-main.cpp)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  sorvel_set_warnings(${name})
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${T_WORKING_DIRECTORY}
    PROPERTIES TIMEOUT ${T_TIMEOUT} SKIP_REGULAR_EXPRESSION "${SORVEL_SKIP_PATTERN}" ${T_PROPERTIES})
  if(T_LOCKS)
    # Runs when ctest starts, after the discovery script has listed the cases in <name>_TESTS.
    set(locks_file ${CMAKE_CURRENT_BINARY_DIR}/${name}-locks.cmake)
    file(WRITE ${locks_file} "foreach(t IN LISTS ${name}_TESTS)\n"
      "  set_tests_properties(\"\${t}\" PROPERTIES RESOURCE_LOCK \"${T_LOCKS}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${locks_file})
  endif()
endfunction()

function(sorvel_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  # Benchmarks start the engine the way the tests do, from the same support headers.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(${name} PRIVATE ${B_LIBS})
  sorvel_set_warnings(${name})
endfunction()
