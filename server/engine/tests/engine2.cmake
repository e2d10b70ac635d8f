# Connections, generic scans, flags and the TMS/TDI sequence player against the virtual board.
if(TARGET pp_vtarget)
  pp_test(engine2_tests
    SOURCES engine2_fixture.cpp engine2_connections_test.cpp engine2_scans_test.cpp engine2_flags_test.cpp engine2_sequence_test.cpp
    DEPS pp_engine pp_headless_window pp_virtual_port pp_vtarget LABELS e2e)
endif()
