# The calculator: CalcPrimary (calculator A), its client TripleAsker, and the
# peers of its scenario, the request dispatcher and calculator B.

# The records and the reply-FIFO rules all calculator processes share.
add_library(calc STATIC calc.cpp)
target_link_libraries(calc PUBLIC crosstalk_lib)
# Calculator A's table and its handling of one request, apart from its main
# so that other drivers (tests, fuzzers) can run the very same code.
add_library(calc_primary STATIC calc_primary.cpp)
target_link_libraries(calc_primary PUBLIC calc)

crosstalk_program(CalcPrimary CalcPrimary.cpp LIBS calc_primary)
crosstalk_program(TripleAsker TripleAsker.cpp LIBS calc)
crosstalk_program(dispatcher peers/dispatcher.cpp LIBS calc)
crosstalk_program(calc-b peers/calc-b.cpp LIBS calc)

crosstalk_test(calculator_test tests/calculator_test.cpp
  LIBS calc_primary
  DEPENDS CalcPrimary TripleAsker dispatcher calc-b)

# Hostile neighbours and careless peers: pids that are not calculator B's,
# late answers, clients that just leave, links planted under FIFO names.
crosstalk_test(calculator_hostile_test tests/calculator_hostile_test.cpp
  LIBS calc
  DEPENDS CalcPrimary TripleAsker dispatcher calc-b
  LABELS hostile)

crosstalk_scenarios(calculator_scenarios.cpp)
crosstalk_fuzz(calc_request_fuzz fuzz/calc_request_fuzz.cpp LIBS calc_primary)

# Load and fault runs (./crosstalk reliability): churn, recounts, peers killed.
crosstalk_test(calculator_load_test tests/calculator_load_test.cpp
  DEPENDS CalcPrimary TripleAsker dispatcher calc-b
  LABELS load)
