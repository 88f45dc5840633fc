# isamtool export timed on generated news databases, with its memory by kind
# (not a Google Benchmark: it runs the real program). Run by hand:
#   build/bench/bench/export_bench 10000 100000 1000000
if(TARGET isamtool AND TARGET mknews)
  add_executable(export_bench ${CMAKE_CURRENT_LIST_DIR}/export_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/child_run.cpp ${CMAKE_CURRENT_LIST_DIR}/process_probe.cpp)
  add_dependencies(export_bench isamtool mknews)
  target_compile_definitions(export_bench PRIVATE ISAMTOOL_BIN="$<TARGET_FILE:isamtool>"
    MKNEWS_BIN="$<TARGET_FILE:mknews>")
endif()
