# Project-wide compiler settings and helpers.

add_library(pp_warnings INTERFACE)
target_compile_options(pp_warnings INTERFACE -Wall -Wextra $<$<BOOL:${POLYPROBE_WERROR}>:-Werror>)

if(POLYPROBE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The products are compiled at -O1 in a Debug sanitizer build, as the address sanitizer advises:
  # the suite, whose time goes mostly to the server, the agent and the drivers, then takes a third
  # less time for about the same build time. The test programs' own code stays at -O0
  # (pp_test_flags), where it compiles fastest.
  add_compile_options($<$<CONFIG:Debug>:-O1>)
endif()
if(POLYPROBE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# The tree asks GCC's __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__ which sanitizer a build runs
# under; clang 14 does not define them, so a clang build defines them itself.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  if(POLYPROBE_SANITIZE)
    add_compile_definitions(__SANITIZE_ADDRESS__=1)
  endif()
  if(POLYPROBE_TSAN)
    add_compile_definitions(__SANITIZE_THREAD__=1)
  endif()
endif()

# Shared libraries and plug-ins are linked with every symbol resolved (PP_NO_UNDEFINED), except in a
# sanitizer build by clang: clang leaves its sanitizer runtime out of shared objects (the program
# that loads them carries it), so their calls into the runtime are resolved when they are loaded.
# The release build keeps the check.
set(PP_NO_UNDEFINED -Wl,--no-undefined)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (POLYPROBE_SANITIZE OR POLYPROBE_TSAN))
  set(PP_NO_UNDEFINED "")
  # clang's sanitizer runtime, linked into each program, stands in for the RPC library's XDR
  # functions and looks up the library's own when the program starts: a program that loads the RPC
  # library only later, with the agent, would call through an empty pointer. Every program and
  # shared object of such a build therefore loads the RPC library from the start.
  add_link_options(LINKER:--push-state,--no-as-needed -ltirpc LINKER:--pop-state)
endif()

# The server program is optimised across its own libraries when it is linked: one request runs
# through many small functions in the engine, its service, the protocol and platform layers and
# the shell. Those libraries carry both forms of their code ("fat" objects), so every other
# program that links them (the tests, the benchmarks, the agent) is linked from the plain form.
# The virtual target linked into the server is compiled as everywhere else: the chain it stands in
# for costs the same in the server and in a benchmark's replay. Sanitizer and Debug builds link as
# usual, and so does a build with POLYPROBE_LTO off: CI's, whose tests check what the server
# does, not how fast (the link-time code doubles the code generation of those libraries, and the
# server's link compiles them once more).
set(PP_OPTIMISED_GCC OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT POLYPROBE_SANITIZE AND NOT POLYPROBE_TSAN
   AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  set(PP_OPTIMISED_GCC ON)
endif()
set(PP_LTO ${PP_OPTIMISED_GCC})
if(NOT POLYPROBE_LTO)
  set(PP_LTO OFF)
endif()
set(PP_LTO_LIBRARIES pp_platform pp_protocol pp_engine pp_engine_service pp_virtual_port pp_shell pp_servermain
    pp_servergui)
# GCC's link step optimises across every object that carries link-time code whether or not the link
# asks for it (half a minute for a test program), and the archives' symbol index follows that code,
# so the system linker without it cannot take the plain code of an archive named twice on a link
# line. Where LLVM's linker is installed every program of an optimised GCC build links the plain
# code with it, in a second; with link-time optimisation the server keeps the system linker and
# its link-time code (below).
find_program(PP_LLD ld.lld)
if(PP_OPTIMISED_GCC AND PP_LLD)
  add_link_options(-fuse-ld=lld)
  if(PP_LTO)
    add_link_options(-fno-lto)
  endif()
endif()

# pp_lto_program(TARGET): the server program, linked with link-time optimisation where PP_LTO is on.
function(pp_lto_program target)
  if(PP_LTO)
    target_link_options(${target} PRIVATE -fuse-ld=bfd -flto=auto)
  endif()
endfunction()

# pp_library(NAME SOURCES ... [DEPS ...]): one static library per module folder.
# Headers are included as "<folder>/<file>.h" from the source root.
function(pp_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  set_property(GLOBAL APPEND PROPERTY PP_LIBRARIES ${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads PRIVATE pp_warnings)
  if(PP_LTO AND name IN_LIST PP_LTO_LIBRARIES)
    target_compile_options(${name} PRIVATE -flto=auto -ffat-lto-objects)
  endif()
endfunction()

# pp_share_product_pch(): the standard headers most product sources include, compiled once
# (pp_product_pch) and used by the product libraries, once every library has its options: a product
# source spends about half its compile time reading them. A precompiled header serves only sources
# compiled with the same definitions and optimisation: the libraries on Qt (its definitions) and
# those given options of their own (the simulator in the sanitizer build) read the headers
# themselves. The style checks leave the header out (scripts/check-style.sh), so each source is
# checked with its own includes. Clang builds only: GCC 12 no longer treats code from a precompiled
# standard header as a system header's when it warns after inlining, so a release build with it
# reports the standard library's own -Warray-bounds findings.
function(pp_share_product_pch)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  add_library(pp_product_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/product_pch.cpp)
  target_include_directories(pp_product_pch PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(pp_product_pch PRIVATE Threads::Threads pp_warnings)
  target_precompile_headers(pp_product_pch PRIVATE <cstdint> <cstddef> <cstdlib> <cstring> <cstdio> <new> <utility>
                            <algorithm> <array> <vector> <deque> <map> <string> <string_view> <memory> <functional>
                            <atomic> <mutex> <condition_variable> <thread> <chrono>)
  get_property(libraries GLOBAL PROPERTY PP_LIBRARIES)
  foreach(library ${libraries})
    get_target_property(deps ${library} LINK_LIBRARIES)
    get_target_property(options ${library} COMPILE_OPTIONS)
    if(NOT "${deps}" MATCHES "Qt6::" AND NOT "${options}" MATCHES "(^|;)-O")
      target_precompile_headers(${library} REUSE_FROM pp_product_pch)
    endif()
  endforeach()
endfunction()

# Every test program labelled "stress" is a dependency of this target, so a ThreadSanitizer
# configuration can build just those.
add_custom_target(stress_tests)

# The test framework's headers, compiled once and used by every test program (the test sources
# spend most of their compile time in them). A test target's flags match this one's: the same
# include folders, the framework's definitions and the project's warnings, and code for a program
# (the headers' compiled form depends on it).
#
# The tests' own code is compiled at -O1 in the optimised configurations and at -O0 in a Debug
# build, whatever the products use: the tests' time is spent in the products (the server, the
# agent, the simulator), and at -O2 the test programs took more than twice as long to compile.
#
# In the sanitizer build the tests' own code keeps the address sanitizer but leaves out the
# undefined-behaviour checks, which the products keep: those checks make up a third of the test
# programs' compile time, spent on the framework's assertion templates.
add_library(pp_test_flags INTERFACE)
target_compile_options(pp_test_flags INTERFACE $<IF:$<CONFIG:Debug>,-O0,-O1>)
if(POLYPROBE_SANITIZE)
  target_compile_options(pp_test_flags INTERFACE -fno-sanitize=undefined)
endif()
add_executable(pp_test_pch ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
target_include_directories(pp_test_pch PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(pp_test_pch PRIVATE GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads pp_warnings
                      pp_test_flags)
target_precompile_headers(pp_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <string> <vector> <thread>
                          <functional> <memory> <chrono> <cstdint> <cstring>)

# pp_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [LOCK resource]): a GoogleTest executable
# registered with CTest; tests that name the same LOCK never run at the same time.
function(pp_test name)
  cmake_parse_arguments(A "" "LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads pp_warnings
                        pp_test_flags)
  target_precompile_headers(${name} REUSE_FROM pp_test_pch)
  # A test program's sources compile as one unit: they share the framework's templates, which
  # then are instantiated and optimised once per program rather than once per file.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${POLYPROBE_UNITY_TESTS} UNITY_BUILD_BATCH_SIZE 0)
  set(labels unit)
  if(A_LABELS)
    set(labels ${A_LABELS})
  endif()
  if("stress" IN_LIST labels)
    add_dependencies(stress_tests ${name})
  endif()
  # The test environment travels through the launcher: a list-valued ENVIRONMENT property does not
  # survive test discovery.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "/usr/bin/env;POLYPROBE_BUILD_DIR=${PROJECT_BINARY_DIR};POLYPROBE_SOURCE_DIR=${PROJECT_SOURCE_DIR};POLYPROBE_DRIVER_DIR=${POLYPROBE_DRIVER_DIR}")
  set(properties LABELS "${labels}")
  if(A_LOCK)
    list(APPEND properties RESOURCE_LOCK ${A_LOCK})
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()

# pp_bench(NAME SOURCES ... [DEPS ...] [RUNS program ...]): a benchmark program; built when Google
# Benchmark is present, never a test. RUNS names the programs it starts (the server, rdihost, the
# agent library): they are built before it, and it finds them in this build folder and the sources
# in this source folder (POLYPROBE_BENCH_BUILD_DIR, POLYPROBE_BENCH_SOURCE_DIR).
function(pp_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;RUNS" ${ARGN})
  if(NOT POLYPROBE_BENCH OR NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads pp_warnings)
  if(A_RUNS)
    target_compile_definitions(${name} PRIVATE
      POLYPROBE_BENCH_BUILD_DIR="${PROJECT_BINARY_DIR}" POLYPROBE_BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    add_dependencies(${name} ${A_RUNS})
  endif()
endfunction()

# pp_fuzz(NAME SOURCES ... [DEPS ...] [CORPUS dir]): a fuzz entry (LLVMFuzzerTestOneInput).
# Always built as a replay test that feeds the corpus and a fixed set of seeded random inputs
# (so the sanitizer build exercises it on every run); with POLYPROBE_FUZZ and clang also built
# as a libFuzzer binary NAME_fuzzer.
function(pp_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_replay ${A_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
  target_include_directories(${name}_replay PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name}_replay PRIVATE ${A_DEPS} Threads::Threads pp_warnings)
  add_test(NAME ${name}_replay COMMAND ${name}_replay ${A_CORPUS})
  set_tests_properties(${name}_replay PROPERTIES LABELS fuzz)
  if(POLYPROBE_FUZZ)
    add_executable(${name}_fuzzer ${A_SOURCES})
    target_include_directories(${name}_fuzzer PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_compile_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name}_fuzzer PRIVATE ${A_DEPS})
  endif()
endfunction()
