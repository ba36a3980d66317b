# One ctest entry per GoogleTest suite of a test program, instead of one per test.
#
# Every test process of the sanitizer build pays for the sanitizers' start-up (shadow memory, the
# runtime's own set-up) before a single check runs; with an entry per test that start-up was a large
# share of the whole run. An entry per suite starts a process per suite and keeps enough entries for
# ctest -j to spread. A suite with many tests is split into shards (GoogleTest's own GTEST_TOTAL_SHARDS
# and GTEST_SHARD_INDEX), so no single entry holds the run up at the end.
#
# Entries are named <program>.<Suite> (a shard: <program>.<Suite>.shard<i>of<n>), so `ctest -R Suite`
# runs one suite and a failure names its suite; --output-on-failure shows GoogleTest's list of the
# failed tests. Unlike gtest_discover_tests' entries these carry no pattern that marks an entry skipped
# when its output reports a skipped test: ctest lets such a pattern win over a failure, so one skipped
# test would hide a failed neighbour in its suite (a skipped test stays named in the output).
#
# The list is read from the program when ctest starts and the program is newer than the list (as
# gtest_discover_tests does with DISCOVERY_MODE PRE_TEST), so nothing runs at build time.
#
#   q7_add_suite_entries(<target>
#     [TESTS_PER_ENTRY <n>]       # a suite with more tests is split into shards of about n tests
#     [SHARDS <Suite>=<n>...]     # these suites are split into n shards whatever their size
#     [SECONDS_PER_TEST <s>]      # a guess of one test's time, for COST on a run without earlier times
#     [ENVIRONMENT <VAR=value>...])

set(_q7_suite_list_script "${CMAKE_CURRENT_LIST_DIR}/TestSuitesList.cmake")

function(q7_add_suite_entries target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TESTS_PER_ENTRY;SECONDS_PER_TEST" "SHARDS;ENVIRONMENT")
  if(NOT arg_TESTS_PER_ENTRY)
    set(arg_TESTS_PER_ENTRY 30)
  endif()
  if(NOT arg_SECONDS_PER_TEST)
    set(arg_SECONDS_PER_TEST 1)
  endif()
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites")
  string(CONCAT content
    "if(EXISTS [==[$<TARGET_FILE:${target}>]==])\n"
    "  if(NOT EXISTS [==[${base}.cmake]==] OR\n"
    "     NOT [==[${base}.cmake]==] IS_NEWER_THAN [==[$<TARGET_FILE:${target}>]==] OR\n"
    "     NOT [==[${base}.cmake]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR\n"
    "     NOT [==[${base}.cmake]==] IS_NEWER_THAN [==[${_q7_suite_list_script}]==])\n"
    "    include([==[${_q7_suite_list_script}]==])\n"
    "    q7_write_suite_entries(\n"
    "      PROGRAM [==[$<TARGET_FILE:${target}>]==]\n"
    "      NAME [==[${target}]==]\n"
    "      WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]\n"
    "      OUTPUT [==[${base}.cmake]==]\n"
    "      TESTS_PER_ENTRY ${arg_TESTS_PER_ENTRY}\n"
    "      SECONDS_PER_TEST ${arg_SECONDS_PER_TEST}\n"
    "      SHARDS [==[${arg_SHARDS}]==]\n"
    "      ENVIRONMENT [==[${arg_ENVIRONMENT}]==])\n"
    "  endif()\n"
    "  include([==[${base}.cmake]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()
