# Device identification, probe primitives and chain auto-detection against virtual boards with
# virtual cores.
if(TARGET pp_vtarget AND TARGET pp_vcores)
  pp_test(autodetect_tests
    SOURCES autodetect_identify_test.cpp autodetect_config_test.cpp
    DEPS pp_engine pp_headless_window pp_virtual_port pp_vtarget pp_vcores LABELS e2e)

  # The written file read back by the server's configuration reader (the shell is configured after
  # the engine, so its library is named before it exists).
  set(PP_SHELL_DIR ${PROJECT_SOURCE_DIR}/server/shell)
  if(EXISTS ${PP_SHELL_DIR}/CMakeLists.txt AND EXISTS ${PP_SHELL_DIR}/config_file.h)
    pp_test(autodetect_roundtrip_tests
      SOURCES autodetect_roundtrip_test.cpp
      DEPS pp_shell pp_engine pp_headless_window pp_virtual_port pp_vtarget pp_vcores LABELS e2e)
  endif()

  # PolyprobeServer -A on the two-core board.
  if(TARGET pp_protocol)
    pp_test(autodetect_server_e2e_tests
      SOURCES autodetect_server_e2e_test.cpp
      DEPS pp_protocol pp_platform pp_vcores LABELS e2e)
    add_dependencies(autodetect_server_e2e_tests PolyprobeServer)
  endif()
endif()
