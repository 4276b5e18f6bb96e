# Run after a test executable is linked (crosstalk_test): asks it for its
# tests and writes OUT, which CTest reads, with one test per test case.
#   EXECUTABLE         the test executable
#   OUT                the CTest file to write
#   WORKING_DIRECTORY  where each test runs
#   XML_OUTPUT_DIR     where each test leaves its result, as SUITE.TEST.xml
#   LABELS             FILE=label[,label] entries, separated by '|'
#   COSTS              Suite.Test=seconds entries, separated by '|'; a name
#                      ending in "/" stands for every case it begins
# crosstalk_test has checked the form of both.
cmake_minimum_required(VERSION 3.25)

# GoogleTest lists the tests with the file each is written in.
set(listing ${OUT}.json)
file(REMOVE ${listing})
execute_process(
  COMMAND ${EXECUTABLE} --gtest_list_tests --gtest_output=json:${listing}
  WORKING_DIRECTORY ${WORKING_DIRECTORY}
  TIMEOUT 60
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output
  RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT EXISTS ${listing})
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${result}):\n${output}")
endif()
file(READ ${listing} json)
file(REMOVE ${listing})

string(REPLACE "|" ";" labels "${LABELS}")
string(REPLACE "|" ";" costs "${COSTS}")
set(unused_costs ${costs})

set(script "")
string(JSON suite_count LENGTH "${json}" testsuites)
if(suite_count EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} has no tests")
endif()
math(EXPR last_suite "${suite_count} - 1")
foreach(s RANGE ${last_suite})
  string(JSON suite GET "${json}" testsuites ${s} name)
  string(JSON test_count LENGTH "${json}" testsuites ${s} testsuite)
  math(EXPR last_test "${test_count} - 1")
  foreach(t RANGE ${last_test})
    string(JSON test GET "${json}" testsuites ${s} testsuite ${t} name)
    string(JSON file GET "${json}" testsuites ${s} testsuite ${t} file)
    set(name "${suite}.${test}")
    # The name goes into a filter, a file name and this script unquoted.
    if(NOT name MATCHES "^[A-Za-z0-9_/.]+$")
      message(FATAL_ERROR "${EXECUTABLE}: test ${name}: only letters, digits, '_', '/' and '.' may name a test")
    endif()
    string(APPEND script
      "add_test(${name} [==[${EXECUTABLE}]==] --gtest_filter=${name}"
      " --gtest_also_run_disabled_tests [==[--gtest_output=xml:${XML_OUTPUT_DIR}/${name}.xml]==])\n"
      "set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]"
      " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==] TIMEOUT 300")
    if(name MATCHES "(^|[./])DISABLED_")
      string(APPEND script " DISABLED TRUE")
    endif()
    foreach(entry ${labels})
      string(REGEX MATCH "^(.*)=([a-z,]+)$" form "${entry}")
      if(file STREQUAL CMAKE_MATCH_1)
        string(REPLACE "," ";" label_list "${CMAKE_MATCH_2}")
        string(APPEND script " LABELS \"${label_list}\"")
      endif()
    endforeach()
    foreach(entry ${costs})
      string(REGEX MATCH "^(.+)=([0-9]+)$" form "${entry}")
      set(costed "${CMAKE_MATCH_1}")
      set(cost "${CMAKE_MATCH_2}")
      string(FIND "${name}" "${costed}" at)
      if(name STREQUAL costed OR (costed MATCHES "/$" AND at EQUAL 0))
        string(APPEND script " COST ${cost}")
        list(REMOVE_ITEM unused_costs "${entry}")
      endif()
    endforeach()
    string(APPEND script ")\n")
  endforeach()
endforeach()

foreach(entry ${unused_costs})
  message(FATAL_ERROR "${EXECUTABLE}: COST ${entry} names no test of it")
endforeach()
file(WRITE ${OUT} "${script}")
