# The fuzzers' seed corpus and the inputs that once broke the engine, run
# through the same replays the fuzzer programs use.
if(NOT TARGET fuzz_harness)
  add_subdirectory(${PROJECT_SOURCE_DIR}/fuzz/harness ${PROJECT_BINARY_DIR}/fuzz/harness)
endif()
convfile_add_test(fuzz_regression_test SOURCES fuzz_regression_test.cpp LIBS fuzz_harness)
target_compile_definitions(fuzz_regression_test PRIVATE
  FUZZ_CORPUS_DIR="${PROJECT_SOURCE_DIR}/fuzz/corpus"
  FUZZ_FINDINGS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data/fuzz")
