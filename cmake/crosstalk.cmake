# Helpers every folder uses to declare its programs and tests.

include(GoogleTest)

# Tests never take turns by configuration: each test process isolates itself
# in namespaces of its own when it starts, and only where the machine refuses
# that does it wait for a turn (testkit/gtest_main.cpp).

# The tests that take longest, with their seconds: CTest starts them first
# (until a run of its own has measured every test), so the suite does not
# end waiting for one long test started last.
set(CROSSTALK_TEST_COSTS
  TriCalcConsole.GivesUpAfterTwentyFiveSeconds=26
  PoolLoad.FourthClientLeavesThenTheRestAndNothingIsLeft=15
  CalculatorLoad.ClientsComeAndGoWhileRecountsArrive=11
  CaseFolderTest.StalledControlConnectionsTimeOut=10
  MuxTalkerTest.TypedLinesBecomeRecords=10)

# crosstalk_program(NAME source... [LIBS lib...])
# A program or peer, built into bin/ under NAME, linked with lib/.
function(crosstalk_program name)
  cmake_parse_arguments(arg "" "" "LIBS" ${ARGN})
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} crosstalk_lib)
  set_property(GLOBAL APPEND PROPERTY CROSSTALK_PROGRAMS ${name})
endfunction()

# crosstalk_test(NAME source... [LIBS lib...] [DEPENDS target...] [LABELS label...])
# A GoogleTest executable whose tests run the programs named in DEPENDS.
# Each test case runs as its own process (and so in its own namespaces).
# Label "threaded" marks tests of threaded programs (run again under tsan).
function(crosstalk_test name)
  cmake_parse_arguments(arg "" "" "LIBS;DEPENDS;LABELS" ${ARGN})
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE testkit_main ${arg_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(arg_DEPENDS)
    add_dependencies(${name} ${arg_DEPENDS})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
  # Labels and costs are set once the tests are discovered: handed over with
  # the other properties, a list of labels would fall apart into separate words.
  set(props "")
  if(arg_LABELS)
    string(APPEND props "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${arg_LABELS}\")\n")
  endif()
  foreach(entry ${CROSSTALK_TEST_COSTS})
    string(REGEX REPLACE "=.*" "" test "${entry}")
    string(REGEX REPLACE ".*=" "" cost "${entry}")
    string(APPEND props
      "  list(FIND ${name}_TESTS \"${test}\" at)\n"
      "  if(NOT at EQUAL -1)\n"
      "    set_tests_properties(\"${test}\" PROPERTIES COST ${cost})\n"
      "  endif()\n")
  endforeach()
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${props_file} "if(${name}_TESTS)\n${props}endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()

# crosstalk_scenarios(source... [LIBS lib...])
# A folder's tour scenarios; the tour executable links them all.
function(crosstalk_scenarios)
  cmake_parse_arguments(arg "" "" "LIBS" ${ARGN})
  foreach(src ${arg_UNPARSED_ARGUMENTS})
    get_filename_component(abs ${src} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY CROSSTALK_SCENARIO_SOURCES ${abs})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY CROSSTALK_SCENARIO_LIBS ${arg_LIBS})
endfunction()

# crosstalk_fuzz(NAME source... [LIBS lib...])
# A libFuzzer target (built by the fuzz preset only) that feeds arbitrary
# bytes to the very code a program runs on outside input. Its seed corpus is
# the folder fuzz/corpus/NAME beside the source.
function(crosstalk_fuzz name)
  if(NOT CROSSTALK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(arg "" "" "LIBS" ${ARGN})
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} crosstalk_lib)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY CROSSTALK_FUZZ_TARGETS "${name}=${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name}")
endfunction()
