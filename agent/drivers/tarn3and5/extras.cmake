# Tarn5 family, Debugcell registers, breakpoint units and the trace macrocell.
target_sources(pp_tarn35 PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tarn5family.cpp
  ${CMAKE_CURRENT_LIST_DIR}/debugcell_regs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/breakunits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/krxcom.cpp)

# The drivers against the engine and a board with a virtual Tarn3 and a virtual Tarn5 core.
pp_test(tarn35_drivers2_e2e_tests
  SOURCES tests/drivers2_e2e_test.cpp
  DEPS pp_tarn35 pp_ppdbuild pp_vcores pp_test_support
  LABELS e2e)

pp_test(tarn35_drivers2_tests
  SOURCES
    tests/driver_fake.cpp
    tests/drivers2_test.cpp
  DEPS pp_tarn35 pp_ppdbuild pp_coreprofiles pp_vcores)

# Download throughput against the engine and a virtual Tarn5 core.
pp_bench(tarn35_download_bench
  SOURCES tests/drivers2_download_bench.cpp
  DEPS pp_tarn35 pp_ppdbuild pp_vcores pp_test_support)
