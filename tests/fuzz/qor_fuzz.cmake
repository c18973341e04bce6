# qor_fuzz_target(<name> SUITE <suite> SOURCES ... [LIBS ...] [INCLUDES ...]
#                 RUNS <n> [HEADER_BYTES <n>] [MAX_LEN <bytes>] [FUZZER_ARGS ...])
#
# One fuzz target: its SOURCES define LLVMFuzzerTestOneInput and qor_fuzz_seeds()
# (support/fuzz_target.h). Crashers are kept in tests/fixtures/<name>/*.qfz.
# - QOR_TESTS: <name>_fuzz_replay_tests, GoogleTest suite SUITE: the kept fixtures,
#   the seeds, and RUNS seeded mutations of the seeds (HEADER_BYTES at the start
#   of an input are left alone), each run in this build under its sanitizers.
# - QOR_FUZZ: <name>_fuzzer for libFuzzer, <name>_fuzz_seeds (writes the seeds
#   into a folder) and <name>_fuzzer.args (options for tests/fuzz/run_libfuzzer.sh:
#   -max_len=MAX_LEN and FUZZER_ARGS).
set(QOR_FUZZ_SUPPORT ${CMAKE_CURRENT_LIST_DIR}/support)
add_custom_target(qor_fuzzers)

function(qor_fuzz_target name)
  cmake_parse_arguments(F "" "SUITE;RUNS;HEADER_BYTES;MAX_LEN" "SOURCES;LIBS;INCLUDES;FUZZER_ARGS" ${ARGN})
  if(NOT F_HEADER_BYTES)
    set(F_HEADER_BYTES 0)
  endif()
  set(support ${QOR_FUZZ_SUPPORT}/byte_reader.cpp)
  set(includes ${CMAKE_SOURCE_DIR}/tests ${QOR_FUZZ_SUPPORT} ${F_INCLUDES})
  if(QOR_TESTS)
    set(replay ${name}_fuzz_replay_tests)
    add_executable(${replay} ${F_SOURCES} ${support} ${QOR_FUZZ_SUPPORT}/fuzz_replay_test.cpp)
    target_include_directories(${replay} PRIVATE ${includes})
    target_link_libraries(${replay} PRIVATE ${F_LIBS} GTest::gtest_main)
    target_compile_definitions(${replay} PRIVATE
      QOR_FUZZ_SUITE=${F_SUITE}
      QOR_FUZZ_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures/${name}"
      QOR_FUZZ_RUNS=${F_RUNS}
      QOR_FUZZ_HEADER_BYTES=${F_HEADER_BYTES})
    gtest_discover_tests(${replay} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300 LABELS fuzz)
  endif()
  if(QOR_FUZZ)
    add_executable(${name}_fuzzer ${F_SOURCES} ${support})
    target_include_directories(${name}_fuzzer PRIVATE ${includes})
    target_link_libraries(${name}_fuzzer PRIVATE ${F_LIBS})
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    add_executable(${name}_fuzz_seeds ${F_SOURCES} ${support} ${QOR_FUZZ_SUPPORT}/fuzz_seeds_main.cpp)
    target_include_directories(${name}_fuzz_seeds PRIVATE ${includes})
    target_link_libraries(${name}_fuzz_seeds PRIVATE ${F_LIBS})
    set(args ${F_FUZZER_ARGS})
    if(F_MAX_LEN)
      list(PREPEND args "-max_len=${F_MAX_LEN}")
    endif()
    list(JOIN args " " args)
    file(GENERATE OUTPUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}_fuzzer.args CONTENT "${args}\n")
    add_dependencies(qor_fuzzers ${name}_fuzzer ${name}_fuzz_seeds)
  endif()
endfunction()
