# Helpers every folder uses to declare its programs and tests.

include(GoogleTest)

# Whether the tests can isolate themselves in fresh namespaces. As root they
# can and run fully in parallel; otherwise tests that bind fixed ports must
# take turns.
execute_process(COMMAND id -u OUTPUT_VARIABLE crosstalk_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(crosstalk_uid STREQUAL "0")
  set(CROSSTALK_TEST_PROPERTIES "")
else()
  set(CROSSTALK_TEST_PROPERTIES RESOURCE_LOCK crosstalk_fixed_ports)
endif()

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
    PROPERTIES TIMEOUT 300 ${CROSSTALK_TEST_PROPERTIES})
  # Labels are set once the tests are discovered: handed over with the other
  # properties, a list of them would fall apart into separate words.
  if(arg_LABELS)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
      "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${arg_LABELS}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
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
