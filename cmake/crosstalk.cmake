# Helpers every folder uses to declare its programs and tests.

# Tests never take turns by configuration: each test process isolates itself
# in namespaces of its own when it starts, and only where the machine refuses
# that does it wait for a turn (testkit/gtest_main.cpp).

# Who may include whom. Every source includes by room: "chat/chat.hpp",
# "lib/fifo.hpp", "stage/scene.hpp". Instead of one include root for the
# whole tree (which let any room reach into any other), each room gets a
# root of its own in the build tree, <build>/include/ROOM, holding a single
# symbolic link ROOM -> the folder. A target sees only the roots it is given:
# - every target of a folder: its own room and lib/ (crosstalk_room);
# - whoever links the scene engine, stage (the tour, the benchmarks, every
#   test through testkit_main): stage/ as well;
# - every test (crosstalk_test links testkit_main): testkit/ too;
# - a folder's scenarios, compiled for the tour: tour/ and stage/.
# Programs and peers link neither, so none of them can include the engine.
# An include of another room's header fails to build, and a room that truly
# needs another one says so where it is declared (bench SEES rpc).
function(crosstalk_include_root room out)
  set(root ${CMAKE_BINARY_DIR}/include/${room})
  if(NOT EXISTS ${root}/${room})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${room} ${root}/${room} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# crosstalk_room(FOLDER [SEES room...])
# Builds FOLDER (a missing folder or CMakeLists.txt is a configure error) and
# gives each target it declared its own room, lib/ and the rooms in SEES.
function(crosstalk_room room)
  cmake_parse_arguments(arg "" "" "SEES" ${ARGN})
  add_subdirectory(${room})
  set(roots "")
  foreach(seen ${room} lib ${arg_SEES})
    crosstalk_include_root(${seen} root)
    list(APPEND roots ${root})
  endforeach()
  get_property(targets DIRECTORY ${room} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      target_include_directories(${target} INTERFACE ${roots})
    elseif(NOT type STREQUAL "UTILITY")
      target_include_directories(${target} PRIVATE ${roots})
    endif()
  endforeach()
endfunction()

# crosstalk_runs(TARGET target...)
# TARGET runs the others (programs, peers, the tour, a shim it preloads), so
# building it builds them first. Under Ninja only its link waits for them:
# with add_dependencies() its compiles waited too, which held each test back
# until every program it runs was linked and the tour until every program
# was, and so left the tour and the tests that run it to the end of the
# build. The price: TARGET is linked again when one of them is rebuilt.
function(crosstalk_runs target)
  if(CMAKE_GENERATOR MATCHES "Ninja")
    foreach(dep ${ARGN})
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${dep}>)
    endforeach()
  else()
    add_dependencies(${target} ${ARGN})
  endif()
endfunction()

# crosstalk_program(NAME source... [LIBS lib...])
# A program or peer, built into bin/ under NAME, linked with lib/.
function(crosstalk_program name)
  cmake_parse_arguments(arg "" "" "LIBS" ${ARGN})
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} crosstalk_lib)
  set_property(GLOBAL APPEND PROPERTY CROSSTALK_PROGRAMS ${name})
endfunction()

# gold links the same executables in under half the CPU of the default
# linker (a build links over a hundred); where it is missing, the default.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=gold CROSSTALK_HAVE_GOLD)
if(CROSSTALK_HAVE_GOLD)
  add_link_options(-fuse-ld=gold)
endif()

# What the tests' own code is compiled with, on top of the preset's flags:
# no optimisation (see crosstalk_test) and line tables only (-g1), which
# keep a failing test's backtrace and a sanitizer's report to file and line;
# full debug information cost a fifth of each test's compile.
# A folder's test files are compiled as one unit (crosstalk_test), so a
# fixture in a file's anonymous namespace sits in an included file, which
# g++ would warn of (-Wsubobject-linkage) as if it were a header's.
set(CROSSTALK_TEST_CODE_OPTIONS -O0 -g1 $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)

# The standard library, precompiled once for the C++ built with the preset's
# own flags that is not a program: the test kit, the tour and its scenarios,
# the benchmarks and the tracer (crosstalk_std_pch(TARGET...) gives it to a
# target). Each of their files includes most of these headers through the
# scene or the tracer's records, and parsing them again was a fifth of its
# compile. The programs go without: they include little, and loading the
# header would cost them more than it saves. It holds nothing of ours, so
# no room sees another through it. A target that takes it must be built with
# the very options it was made with (-Winvalid-pch says where not).
set(CROSSTALK_STD_PCH_HEADERS
  <algorithm> <chrono> <deque> <filesystem> <functional> <map> <memory> <optional>
  <set> <sstream> <string> <string_view> <vector>)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/std_pch/std_pch.cpp
  CONTENT "// Nothing of its own: the target that builds the standard library's precompiled header.\n")
# This code is built with line tables only (-g1): a backtrace or a
# sanitizer's report still names file and line, while full debug information
# (the variables' locations through optimised code) cost a fifth of its
# compile. The programs, which a reader steps through, keep it.
set(CROSSTALK_TOOL_CODE_OPTIONS -g1)
add_library(crosstalk_std_pch OBJECT ${CMAKE_BINARY_DIR}/std_pch/std_pch.cpp)
target_precompile_headers(crosstalk_std_pch PRIVATE ${CROSSTALK_STD_PCH_HEADERS})
target_compile_options(crosstalk_std_pch PRIVATE ${CROSSTALK_TOOL_CODE_OPTIONS})

function(crosstalk_std_pch)
  foreach(target ${ARGN})
    target_precompile_headers(${target} REUSE_FROM crosstalk_std_pch)
    target_compile_options(${target} PRIVATE ${CROSSTALK_TOOL_CODE_OPTIONS})
  endforeach()
endfunction()

# crosstalk_test(NAME source... [LIBS lib...] [DEPENDS target...]
#                [LABELS source=label[,label]...] [COST Suite.Test=seconds...])
# A folder's tests: one GoogleTest executable whose tests run the programs
# named in DEPENDS. Its files are compiled as one unit: each file on its own
# instantiated GoogleTest's templates anew, about a second of compiling a
# file before any test of its own, and a folder has up to five of them.
# Each test case runs as its own process (and so in its own namespaces).
# LABELS gives the tests written in a file their labels: "threaded" marks
# tests of threaded programs (run again under tsan); "load" and "hostile"
# mark the tests the reliability report runs, each of which records
# RecordProperty("programs"/"attack"/"checked").
# COST names its long tests with their seconds: CTest starts them first
# (until a run of its own has measured every test), so the suite does not
# end waiting for one long test started last. A name ending in "/" stands
# for every case of a parameterised test. A cost that names no test of NAME
# stops its build, so a renamed test cannot lose its cost.
function(crosstalk_test name)
  cmake_parse_arguments(arg "" "" "LIBS;DEPENDS;LABELS;COST" ${ARGN})
  set(sources ${arg_UNPARSED_ARGUMENTS})
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE testkit_main ${arg_LIBS})
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  # GoogleTest and the test kit, parsed once for every test (testkit_pch),
  # and test code built without optimisation: a test spends its time
  # waiting for the programs it runs, while optimising the code that
  # GoogleTest's macros expand to was over half of the whole build.
  target_precompile_headers(${name} REUSE_FROM testkit_pch)
  target_compile_options(${name} PRIVATE ${CROSSTALK_TEST_CODE_OPTIONS})
  if(arg_DEPENDS)
    crosstalk_runs(${name} ${arg_DEPENDS})
  endif()
  foreach(entry ${arg_COST})
    if(NOT entry MATCHES "^[^=]+=[0-9]+$")
      message(FATAL_ERROR "crosstalk_test(${name}): COST ${entry} is no Suite.Test=seconds")
    endif()
  endforeach()
  # The labels by file, as the compiler names the file (GoogleTest reports
  # each test's file so).
  set(labels "")
  foreach(entry ${arg_LABELS})
    string(REGEX MATCH "^([^=]+)=([a-z,]+)$" form "${entry}")
    set(source "${CMAKE_MATCH_1}")
    if(NOT form OR NOT source IN_LIST sources)
      message(FATAL_ERROR "crosstalk_test(${name}): LABELS ${entry} is no source=label[,label] of it")
    endif()
    get_filename_component(file ${source} ABSOLUTE)
    list(APPEND labels "${file}=${CMAKE_MATCH_2}")
  endforeach()
  # Once linked, the executable lists its tests, and cmake/add_tests.cmake
  # writes them down for CTest. Each test case also leaves its result in
  # <build>/test-results/SUITE.TEST.xml, with the properties it recorded: a
  # load or hostile test records what it does to the programs and what it
  # checks, which the reliability report (scripts/reliability.sh) reads.
  set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake)
  string(REPLACE ";" "|" labels "${labels}")  # a ';' would split the command
  string(REPLACE ";" "|" costs "${arg_COST}")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
            "-DEXECUTABLE=$<TARGET_FILE:${name}>" "-DOUT=${tests_file}"
            "-DWORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR}"
            "-DXML_OUTPUT_DIR=${CMAKE_BINARY_DIR}/test-results"
            "-DLABELS=${labels}" "-DCOSTS=${costs}"
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/add_tests.cmake
    BYPRODUCTS ${tests_file}
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS \"${tests_file}\")\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# crosstalk_preload(NAME source FOR test DEFINE MACRO)
# A shim that one test preloads (LD_PRELOAD) into a program to bend one
# library call: a shared library that may look up the call it wraps with
# dlsym(RTLD_NEXT), built before the test, whose path the test's code
# reads as the string macro MACRO.
function(crosstalk_preload name source)
  cmake_parse_arguments(arg "" "FOR;DEFINE" "" ${ARGN})
  if(NOT arg_FOR OR NOT arg_DEFINE OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "usage: crosstalk_preload(NAME source FOR test DEFINE MACRO)")
  endif()
  add_library(${name} SHARED ${source})
  target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
  crosstalk_runs(${arg_FOR} ${name})
  target_compile_definitions(${arg_FOR} PRIVATE ${arg_DEFINE}="$<TARGET_FILE:${name}>")
endfunction()

# crosstalk_scenarios(source... [LIBS lib...])
# A folder's tour scenarios, compiled here with the folder's own include
# roots plus tour/ and stage/; the tour executable links them all.
function(crosstalk_scenarios)
  cmake_parse_arguments(arg "" "" "LIBS" ${ARGN})
  get_filename_component(room ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(name ${room}_scenarios)
  add_library(${name} OBJECT ${arg_UNPARSED_ARGUMENTS})
  crosstalk_include_root(tour tour_root)
  target_include_directories(${name} PRIVATE ${tour_root})
  target_link_libraries(${name} PUBLIC stage ${arg_LIBS})
  crosstalk_std_pch(${name})
  set_property(GLOBAL APPEND PROPERTY CROSSTALK_SCENARIOS ${name})
endfunction()

# crosstalk_fuzz(NAME source... DESCRIPTION text [LIBS lib...])
# A libFuzzer target (built by the fuzz preset only) that feeds arbitrary
# bytes to the very code a program runs on outside input. Its seed corpus is
# the folder fuzz/corpus/NAME beside the source; DESCRIPTION says what it
# feeds, in one line of the reliability report.
function(crosstalk_fuzz name)
  if(NOT CROSSTALK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(arg "" "DESCRIPTION" "LIBS" ${ARGN})
  if(NOT arg_DESCRIPTION)
    message(FATAL_ERROR "crosstalk_fuzz(${name}): a DESCRIPTION is needed (the reliability report shows it)")
  endif()
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} crosstalk_lib)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY CROSSTALK_FUZZ_TARGETS "${name}=${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name}")
  set_property(GLOBAL APPEND PROPERTY CROSSTALK_FUZZ_DESCRIPTIONS "${name}\t${arg_DESCRIPTION}")
endfunction()
