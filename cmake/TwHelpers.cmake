# Warnings and sanitizer flags shared by every target of the tree.
add_library(tw_warnings INTERFACE)
# A dropped `Result` hides a failure, so discarding one is an error in our code.
target_compile_options(tw_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers -Werror=unused-result)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang 16 implements what libstdc++ 12 requires of <expected> but advertises an older value.
  target_compile_options(tw_warnings INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L>)
endif()

# tw_add_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Makes target tw-<name> with alias tw::<name>, public headers in include/.
function(tw_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(tw-${name} STATIC ${ARG_SOURCES})
  add_library(tw::${name} ALIAS tw-${name})
  target_include_directories(tw-${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(tw-${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE tw_warnings ${ARG_PRIVATE_LIBS})
endfunction()

# tw_add_tests(<name> SOURCES ... [APART ...] [LIBS ...] [LABELS ...] [PROPERTIES ...])
# One gtest executable per library; CTest sees each case. APART names sources (also listed in
# SOURCES) whose file-local names clash with another file's, compiled on their own in a unity build.
function(tw_add_tests name)
  if(NOT TW_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;APART;LIBS;LABELS;PROPERTIES" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  # A build may keep only some kinds of tests (the sanitizer build runs the unit tests alone).
  if(TW_TEST_LABELS)
    set(wanted FALSE)
    foreach(label IN LISTS ARG_LABELS)
      if(label IN_LIST TW_TEST_LABELS)
        set(wanted TRUE)
      endif()
    endforeach()
    if(NOT wanted)
      return()
    endif()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tw_warnings ${ARG_LIBS} GTest::gmock GTest::gtest_main tw-broken-pipes-at-start tw::common)
  if(TW_UNITY_TESTS)
    # A library's test files share most of what they include (fixtures, gtest, Asio), which costs
    # more than their own code: compiled in batches, they pay for it once per batch.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    if(ARG_APART)
      set_source_files_properties(${ARG_APART} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ${ARG_PROPERTIES})
endfunction()

# tw_add_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark program, smoke-run by CI.
function(tw_add_bench name)
  if(NOT TW_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tw_warnings ${ARG_LIBS} benchmark::benchmark tw-broken-pipes-at-start tw::common)
  # CI only smoke-runs benchmarks; real figures come from running them by hand.
  if(TW_BUILD_TESTS)
    add_test(NAME bench.${name} COMMAND ${name} --benchmark_min_time=0.01)
    set_tests_properties(bench.${name} PROPERTIES LABELS bench TIMEOUT 600
      ENVIRONMENT_MODIFICATION "TW_BENCH_SMOKE=set:1")
  endif()
endfunction()

# tw_add_fuzz(<name> SOURCES ... [LIBS ...]): a libFuzzer target, built only in the fuzz build.
function(tw_add_fuzz name)
  if(NOT TW_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE tw_warnings ${ARG_LIBS})
  # A bounded run per target; seeds from fuzz/corpus/<name> when present, new inputs in the build tree.
  set(work ${CMAKE_CURRENT_BINARY_DIR}/corpus-${name})
  file(MAKE_DIRECTORY ${work})
  set(seeds)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
  if(NOT TW_FUZZ_SECONDS)
    set(TW_FUZZ_SECONDS 10)
  endif()
  add_test(NAME fuzz.${name}
    COMMAND ${name} -max_total_time=${TW_FUZZ_SECONDS} -rss_limit_mb=2048 -print_final_stats=1 ${work} ${seeds})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  add_dependencies(tw-fuzzers ${name})
endfunction()

if(TW_BUILD_TESTS)
  include(GoogleTest)
endif()
