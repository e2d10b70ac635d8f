# Tarn-TAP scans, macro store and runner, synchronised start and stop: end to end against the
# virtual board.
if(TARGET pp_vtarget)
  file(GLOB PP_ENGINE3_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/engine3_*_test.cpp)
  pp_test(engine3_tests SOURCES ${PP_ENGINE3_TESTS} DEPS pp_engine pp_vtarget LABELS e2e)
endif()


if(TARGET pp_vtarget)
  pp_bench(engine3_macro_bench SOURCES engine3_macro_bench.cpp DEPS pp_engine pp_vtarget)
endif()
