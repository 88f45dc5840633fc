# Recover as a program (not a Google Benchmark: it times `isamtool recover`
# on generated data and reads its peak memory).
if(TARGET isamtool AND TARGET mknews)
  add_executable(recover_bench ${CMAKE_CURRENT_LIST_DIR}/recover_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/child_run.cpp ${CMAKE_CURRENT_LIST_DIR}/process_probe.cpp)
  add_dependencies(recover_bench isamtool mknews)
  target_compile_definitions(recover_bench PRIVATE ISAMTOOL_BIN="$<TARGET_FILE:isamtool>"
    MKNEWS_BIN="$<TARGET_FILE:mknews>")
endif()
