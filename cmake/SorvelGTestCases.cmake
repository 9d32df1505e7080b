# Runs inside ctest (a TEST_INCLUDE_FILES script written by sorvel_add_gtest): lists the
# cases of one GoogleTest program and registers a ctest test for each.
#
# By default the program runs once for all its cases (tools/gtest-batch.py, the test named
# after the program) and each case's test reports that run's verdict and output for it;
# "<program>.ending" checks that the program ended the way its results say. Programs
# registered with ONE_PROCESS_PER_CASE, or every program when SORVEL_ONE_PROCESS_PER_CASE=1
# is set for ctest, start a process per case instead, and so do the cases that match
# _own_process.
#
# _cases_per_process, when not empty, starts the shared run anew after that many cases.
#
# Expects: _name _program _emulator _tools _workdir _timeout _batch _own_process _results
# _cases_per_process _properties _locks _skip_pattern _batch_skip_pattern.

# A program that cannot be listed becomes one failing test, "test-program-listing.<name>",
# the name tools/wine-run.sh gives a program whose listing failed; the others still run.
function(_sorvel_listing_failed message)
  file(WRITE "${_results}/listing-failure.txt" "${message}\n")
  add_test("test-program-listing.${_name}" sh -c "cat \"$0\"; exit 1" "${_results}/listing-failure.txt")
  set_tests_properties("test-program-listing.${_name}" PROPERTIES TIMEOUT 30 LABELS "${_name}")
endfunction()

function(_sorvel_register_gtest_cases)
  file(MAKE_DIRECTORY "${_results}")
  set(listing "${_results}/listing.txt")
  if(NOT EXISTS "${_program}")
    _sorvel_listing_failed("${_name}: ${_program} is not built")
    return()
  endif()
  if(NOT EXISTS "${listing}" OR "${_program}" IS_NEWER_THAN "${listing}")
    # The wrapper ends a listing that hangs well before this bound, and turns a failed
    # listing into the one case test-program-listing.<program>, which fails when it runs.
    execute_process(COMMAND "${_emulator}" "${_program}" --gtest_list_tests
      WORKING_DIRECTORY "${_workdir}" TIMEOUT 60
      OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      file(REMOVE "${listing}")
      _sorvel_listing_failed("${_name}: listing its cases failed (${rc}):\n${errors}\n${output}")
      return()
    endif()
    if(output MATCHES "^test-program-listing\\.\n")
      # Not kept: the next ctest run lists the program again.
      file(REMOVE "${listing}")
      file(WRITE "${_results}/failed-listing.txt" "${output}")
      set(listing "${_results}/failed-listing.txt")
    else()
      file(WRITE "${listing}" "${output}")
    endif()
  endif()

  # "Suite." lines, then "  Case" lines; "  # GetParam() = ..." comments follow either.
  file(STRINGS "${listing}" lines)
  set(cases "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^wine-run: ")
      continue()
    endif()
    string(REGEX REPLACE " +#.*$" "" line "${line}")
    if(line MATCHES "^  ([^ ]+)$")
      if(suite STREQUAL "")
        continue()
      endif()
      list(APPEND cases "${suite}.${CMAKE_MATCH_1}")
    elseif(line MATCHES "^([^ ]+)\\.$")
      set(suite "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(NOT cases)
    _sorvel_listing_failed("${_name}: no cases listed:\n${lines}")
    return()
  endif()

  set(batch ${_batch})
  # The case that stands for a failed listing runs on its own: the wrapper knows it by its
  # filter on the command line.
  if(cases MATCHES "^test-program-listing\\.")
    set(batch OFF)
  endif()
  if("$ENV{SORVEL_ONE_PROCESS_PER_CASE}" STREQUAL "1")
    set(batch OFF)
  endif()
  # The cases that need a fresh process run on their own even in a shared run's program.
  set(shared "")
  if(batch)
    foreach(case IN LISTS cases)
      if(_own_process STREQUAL "" OR NOT case MATCHES "${_own_process}")
        list(APPEND shared "${case}")
      endif()
    endforeach()
    if(NOT shared)
      set(batch OFF)
    endif()
  endif()

  if(batch)
    list(JOIN shared "\n" text)
    file(WRITE "${_results}/cases.txt" "${text}\n")
    list(LENGTH cases all)
    list(LENGTH shared count)
    if(all EQUAL count)
      file(WRITE "${_results}/complete" "")
    else()
      file(REMOVE "${_results}/complete")
    endif()
    list(LENGTH shared count)
    # Each case has its own bound inside the run; this one only backs them up.
    math(EXPR whole "${count} * ${_timeout} + 120")
    set(per_process "")
    if(_cases_per_process)
      set(per_process --cases-per-process ${_cases_per_process})
    endif()
    add_test("${_name}" python3 "${_tools}/gtest-batch.py" --results "${_results}" --timeout ${_timeout}
      ${per_process} -- "${_emulator}" "${_program}")
    set_tests_properties("${_name}" PROPERTIES WORKING_DIRECTORY "${_workdir}" TIMEOUT ${whole}
      FIXTURES_SETUP "${_name}.run" COST ${count} ${_properties})
    if(_locks)
      set_tests_properties("${_name}" PROPERTIES RESOURCE_LOCK "${_locks}")
    endif()
    add_test("${_name}.ending" sh "${_tools}/gtest-batch-result.sh" "${_results}" ending)
    set_tests_properties("${_name}.ending" PROPERTIES TIMEOUT 30 FIXTURES_REQUIRED "${_name}.run")
    set_tests_properties("${_name}" "${_name}.ending" PROPERTIES LABELS "${_name}")
  endif()

  set(index 0)
  foreach(case IN LISTS cases)
    set(at -1)
    if(batch)
      list(FIND shared "${case}" at)
    endif()
    if(NOT at EQUAL -1)
      add_test("${case}" sh "${_tools}/gtest-batch-result.sh" "${_results}" ${index})
      set_tests_properties("${case}" PROPERTIES TIMEOUT 30 FIXTURES_REQUIRED "${_name}.run"
        SKIP_REGULAR_EXPRESSION "${_batch_skip_pattern}")
      math(EXPR index "${index} + 1")
    else()
      add_test("${case}" "${_emulator}" "${_program}" "--gtest_filter=${case}" --gtest_also_run_disabled_tests)
      set_tests_properties("${case}" PROPERTIES WORKING_DIRECTORY "${_workdir}" TIMEOUT ${_timeout}
        SKIP_REGULAR_EXPRESSION "${_skip_pattern}" ${_properties})
      if(_locks)
        set_tests_properties("${case}" PROPERTIES RESOURCE_LOCK "${_locks}")
      endif()
    endif()
    # The program's name as a label: `ctest -L <program>` runs all its cases.
    set_tests_properties("${case}" PROPERTIES LABELS "${_name}")
    if(case MATCHES "(^|/)DISABLED_|\\.DISABLED_")
      set_tests_properties("${case}" PROPERTIES DISABLED TRUE)
    endif()
  endforeach()
endfunction()

_sorvel_register_gtest_cases()
