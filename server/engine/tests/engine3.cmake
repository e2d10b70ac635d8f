# Tarn-TAP scans, macro store and runner, synchronised start and stop: end to end against the
# virtual board.
if(TARGET pp_vtarget)
  pp_test(engine3_tests
    SOURCES engine3_macro_test.cpp engine3_sync_test.cpp engine3_tarn_test.cpp
    DEPS pp_engine pp_engine_service pp_headless_window pp_virtual_port pp_vtarget LABELS e2e)
endif()


if(TARGET pp_vtarget)
  pp_bench(engine3_macro_bench SOURCES engine3_macro_bench.cpp DEPS pp_engine pp_headless_window pp_virtual_port pp_vtarget)
endif()
