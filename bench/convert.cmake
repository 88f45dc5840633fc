# Whole-program conversion benchmark (not a Google Benchmark: it times a run
# of convfile on generated data and reads its peak memory).
if(TARGET convfile AND TARGET mknews)
  add_executable(convert_bench ${CMAKE_CURRENT_LIST_DIR}/convert_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/process_probe.cpp)
  add_dependencies(convert_bench convfile mknews)
  target_compile_definitions(convert_bench PRIVATE CONVFILE_BIN="$<TARGET_FILE:convfile>"
    MKNEWS_BIN="$<TARGET_FILE:mknews>")
endif()
