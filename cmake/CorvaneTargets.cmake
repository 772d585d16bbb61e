# This project's own build rules: warnings, runtime, test/fuzz/bench helpers (the products'
# source selection is in CorvaneProducts.cmake).

if(MSVC)
  set(CORVANE_WARNINGS /W4)
else()
  set(CORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
      -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference)
endif()

# Static C/C++ runtime: the .exe and .dll need no extra DLLs (this project's own build only;
# an application's build chooses its own runtime).
# Every target here sees the Windows headers as the code expects them (inside an application's
# build corvane_os carries these instead).
if(MINGW)
  add_link_options(-static -static-libgcc -static-libstdc++)
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
endif()

# Every test under Wine shares the build tree's prefix (see wine-run.sh).
if(CMAKE_CROSSCOMPILING)
  set(CORVANE_TEST_ENV "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix" "WINEDEBUG=-all")
else()
  set(CORVANE_TEST_ENV "")
endif()

# corvane_add_test(NAME SOURCES a.cpp ... [LIBS l ...] [LABELS ...] [ENV K=V ...])
# One executable per test folder; ctest runs it whole (under Wine for the Windows build).
function(corvane_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE corvane_core GTest::gtest GTest::gtest_main ${T_LIBS})
  corvane_warnings(${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set(env ${T_ENV} ${CORVANE_TEST_ENV} "CORVANE_TEST_BIN=$<TARGET_FILE_DIR:${name}>")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
                       ENVIRONMENT "${env}")
endfunction()

# corvane_add_fuzzer(NAME SOURCES a.cpp ... [LIBS ...] [SECONDS n] [DICT file])
# A libFuzzer target, and a bounded ctest run of it.
function(corvane_add_fuzzer name)
  if(NOT CORVANE_BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(F "" "SECONDS;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 8)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE corvane_core ${F_LIBS})
  set(corpus "${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus")
  file(MAKE_DIRECTORY "${corpus}")
  set(dict)
  if(F_DICT)
    set(dict "-dict=${F_DICT}")
  endif()
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${F_SECONDS} -rss_limit_mb=4096
           -max_len=70000 -print_final_stats=0 ${dict} "${corpus}")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# corvane_add_benchmark(NAME SOURCES ...): built only when benchmarks are on; never a test.
function(corvane_add_benchmark name)
  if(NOT CORVANE_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE corvane_core benchmark::benchmark benchmark::benchmark_main ${B_LIBS})
endfunction()

# corvane_add_world_test(NAME SOURCES a.cpp ... [LIBS l ...] [TIMEOUT s])
# A googletest program that runs inside the end-to-end world (tests/world/README.md): natively,
# or under Wine with a prefix booted inside the world. Skipped where namespaces cannot be made.
function(corvane_add_world_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE corvane_core corvane_world GTest::gtest GTest::gtest_main ${T_LIBS})
  corvane_warnings(${name})
  add_dependencies(${name} corvane_standins)
  if(CMAKE_CROSSCOMPILING)
    set(mode wine)
  else()
    set(mode native)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_test(NAME ${name} COMMAND sh "${PROJECT_SOURCE_DIR}/tests/world/run_in_world.sh" ${mode}
                                   "$<TARGET_FILE:${name}>" --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77
                       ENVIRONMENT "CORVANE_STANDIN_DIR=${CMAKE_BINARY_DIR}/standins;CORVANE_TEST_BIN=$<TARGET_FILE_DIR:${name}>;CORVANE_WORLD_PREFIX_TEMPLATE=${CMAKE_BINARY_DIR}/world-prefix")
endfunction()
