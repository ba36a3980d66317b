# Read by ctest (through the include file q7_add_suite_entries writes; see TestSuites.cmake): lists the
# suites of one GoogleTest program and writes the ctest entries for them.

function(_q7_flush_suite name suite count)
  if(count EQUAL 0)
    return()
  endif()
  math(EXPR shards "(${count} + ${_tests_per_entry} - 1) / ${_tests_per_entry}")
  foreach(wanted IN LISTS _shards)
    if(wanted MATCHES "^(.*)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL suite)
      set(shards ${CMAKE_MATCH_2})
    endif()
  endforeach()
  if(shards GREATER count)
    set(shards ${count})
  elseif(shards LESS 1)
    set(shards 1)
  endif()
  math(EXPR per_entry "(${count} + ${shards} - 1) / ${shards}")
  # COST only orders a run without times of an earlier one: the longest entries start first.
  math(EXPR cost "${per_entry} * ${_seconds_per_test}")
  foreach(index RANGE 1 ${shards})
    set(environment ${_environment})
    set(entry "${name}.${suite}")
    if(shards GREATER 1)
      math(EXPR shard "${index} - 1")
      list(APPEND environment GTEST_TOTAL_SHARDS=${shards} GTEST_SHARD_INDEX=${shard})
      string(APPEND entry ".shard${index}of${shards}")
    endif()
    string(APPEND _script
      "add_test([==[${entry}]==] [==[${_program}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${entry}]==] PROPERTIES WORKING_DIRECTORY [==[${_working_directory}]==]"
      " COST ${cost} ENVIRONMENT [==[${environment}]==])\n")
  endforeach()
  set(_script "${_script}" PARENT_SCOPE)
endfunction()

function(q7_write_suite_entries)
  cmake_parse_arguments(PARSE_ARGV 0 "" ""
    "PROGRAM;NAME;WORKING_DIRECTORY;OUTPUT;TESTS_PER_ENTRY;SECONDS_PER_TEST" "SHARDS;ENVIRONMENT")
  execute_process(
    COMMAND "${_PROGRAM}" --gtest_list_tests
    WORKING_DIRECTORY "${_WORKING_DIRECTORY}"
    TIMEOUT 60
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${_PROGRAM} failed (${result}):\n${listing}${errors}")
  endif()

  set(_program "${_PROGRAM}")
  set(_working_directory "${_WORKING_DIRECTORY}")
  set(_tests_per_entry "${_TESTS_PER_ENTRY}")
  set(_seconds_per_test "${_SECONDS_PER_TEST}")
  set(_environment "${_ENVIRONMENT}")
  set(_shards "${_SHARDS}")
  set(_script "")
  set(suite "")
  set(count 0)
  # Parameter values in the listing may hold anything; only names matter here.
  string(REGEX REPLACE " +#[^\n]*" "" listing_names "${listing}")
  string(REPLACE "\n" ";" lines "${listing_names}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ].*)\\.$")
      _q7_flush_suite("${_NAME}" "${suite}" ${count})
      set(suite "${CMAKE_MATCH_1}")
      set(count 0)
    elseif(line MATCHES "^  [^ ]" AND NOT suite STREQUAL "")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  _q7_flush_suite("${_NAME}" "${suite}" ${count})
  if(_script STREQUAL "")
    message(FATAL_ERROR "${_PROGRAM} lists no tests:\n${listing}")
  endif()
  file(WRITE "${_OUTPUT}" "${_script}")
endfunction()
