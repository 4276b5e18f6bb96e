# The case services: CaseFolder (connect-back lower-case service) and
# CapsFilter (upper-case record filter), with the peers that play them.

add_library(casefolding STATIC ${CMAKE_CURRENT_SOURCE_DIR}/casefolding.cpp)

crosstalk_program(CaseFolder CaseFolder.cpp LIBS Threads::Threads)
crosstalk_program(CapsFilter CapsFilter.cpp LIBS casefolding)
crosstalk_program(connectback-client peers/connectback-client.cpp)
crosstalk_program(superserver peers/superserver.cpp)
crosstalk_program(caps-client peers/caps-client.cpp LIBS casefolding)
# Both conversions are written for the vectoriser, but GCC's cheapest cost
# model, its default at -O2, leaves scalar every loop whose length is not a
# known multiple of the vector width (52-byte texts, received blocks).
foreach(target casefolding CaseFolder)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fvect-cost-model=dynamic>)
endforeach()

crosstalk_test(casefolding_test tests/casefolding_test.cpp
  LIBS casefolding
  DEPENDS CaseFolder CapsFilter connectback-client superserver caps-client
  LABELS threaded)
# A listen() that always fails, preloaded into CaseFolder by one test.
add_library(casefolding_failing_listen SHARED tests/casefolding_failing_listen.cpp)
add_dependencies(casefolding_test casefolding_failing_listen)
target_compile_definitions(casefolding_test PRIVATE
  FAILING_LISTEN_LIBRARY="$<TARGET_FILE:casefolding_failing_listen>")

# Ended client threads give their stacks back (seen in /proc).
crosstalk_test(casefolder_threads_test tests/casefolder_threads_test.cpp
  DEPENDS CaseFolder
  LABELS threaded)

# Clients that try to keep others from being served (./crosstalk reliability).
crosstalk_test(casefolder_hostile_test tests/casefolder_hostile_test.cpp
  DEPENDS CaseFolder
  LABELS hostile threaded)

crosstalk_scenarios(casefolding_scenarios.cpp)
crosstalk_fuzz(caps_filter_fuzz fuzz/caps_filter_fuzz.cpp LIBS casefolding)

# Load and fault runs (./crosstalk reliability): hundreds of clients at once.
crosstalk_test(casefolder_load_test tests/casefolder_load_test.cpp
  DEPENDS CaseFolder
  LABELS load threaded)
