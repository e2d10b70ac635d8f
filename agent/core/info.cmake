# Info procedures, properties, module lists, the module-server loader and Marlin breakpoints.
target_sources(pp_agentcore PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/marlin_bp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/properties.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rdilib.cpp)

# A SORDI library for the tests: records the calls it gets (agentmux.sdi in its own directory).
add_library(pp_sordi_test_lib SHARED ${CMAKE_CURRENT_LIST_DIR}/tests/sordi_test_lib/sordi_test_lib.cpp)
target_include_directories(pp_sordi_test_lib PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(pp_sordi_test_lib PRIVATE pp_clx pp_warnings)
set_target_properties(pp_sordi_test_lib PROPERTIES
  PREFIX "" OUTPUT_NAME agentmux SUFFIX ".sdi"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/sordi_test)

pp_test(info_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/fake_target.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/info_codes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/info_modules_test.cpp
  DEPS pp_agentcore pp_tarncpu pp_ppdbuild pp_vcores ${CMAKE_DL_LIBS})
add_dependencies(info_tests pp_sordi_test_lib)
target_compile_definitions(info_tests PRIVATE SORDI_TEST_DIR="${CMAKE_CURRENT_BINARY_DIR}/sordi_test")

# Info codes, module lists and the module server end to end on a virtual Tarn3 core.
pp_test(info_e2e_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/info_e2e_test.cpp
  DEPS pp_agentcore pp_ppdbuild pp_vcores pp_test_support pp_clx
  LABELS e2e)
add_dependencies(info_e2e_tests pp_sordi_test_lib)
target_compile_definitions(info_e2e_tests PRIVATE SORDI_TEST_DIR="${CMAKE_CURRENT_BINARY_DIR}/sordi_test")
