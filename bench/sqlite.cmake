# The engine side by side with SQLite (Debian's libsqlite3-dev): conversion,
# bulk inserts, point lookups, an ordered scan and ranges from looked-up keys
# on the same items.
#
#   run_benchmarks        10,000 and 100,000 records, then the whole-program
#                         conversion at the same sizes, then the chart
#   run_benchmarks_large  the same with 1,000,000 records as well
#   publish_bench_results copies the last run's table and chart over the
#                         committed bench/results.tsv and results.svg
find_package(SQLite3)
if(SQLite3_FOUND AND TARGET isamv3)
  add_executable(sqlite_bench
    ${CMAKE_CURRENT_LIST_DIR}/sqlite_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sqlite_data.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sqlite_engine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sqlite_measure.cpp
    ${CMAKE_CURRENT_LIST_DIR}/process_probe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sqlite_peer.cpp)
  target_include_directories(sqlite_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(sqlite_bench PRIVATE isamv3 news_record platform platform_testio SQLite::SQLite3
    benchmark::benchmark)

  # The medians of both programs go, tab-separated, to results.tsv in the
  # build folder, and gnuplot draws them as results.svg beside it. The
  # committed figures beside RESULTS.md change only when asked
  # (publish_bench_results).
  set(table ${CMAKE_CURRENT_BINARY_DIR}/results.tsv)
  set(chart ${CMAKE_CURRENT_BINARY_DIR}/results.svg)
  set(convert_runs)
  set(convert_runs_large)
  if(TARGET convert_bench)
    set(convert_runs COMMAND convert_bench --table_out=${table} 10000 100000)
    set(convert_runs_large COMMAND convert_bench --table_out=${table} 10000 100000 1000000)
  endif()
  find_program(GNUPLOT_EXECUTABLE gnuplot)
  if(GNUPLOT_EXECUTABLE)
    set(chart_step COMMAND ${GNUPLOT_EXECUTABLE} -c ${CMAKE_CURRENT_LIST_DIR}/chart.gp ${table}
      ${chart} COMMAND ${CMAKE_COMMAND} -E echo "Chart: ${chart}")
  else()
    set(chart_step COMMAND ${CMAKE_COMMAND} -E echo
      "Chart skipped: gnuplot not found (Debian package gnuplot-nox). The figures are in ${table}")
  endif()
  # Repetitions in random order across the cases, so that the engine and
  # SQLite are measured over the same stretch of time on a machine whose
  # speed drifts; the closing table gives the medians.
  set(rounds --benchmark_enable_random_interleaving=true --table_out=${table})
  add_custom_target(publish_bench_results
    COMMAND ${CMAKE_COMMAND} -E copy ${table} ${chart} ${CMAKE_CURRENT_LIST_DIR}/
    COMMAND ${CMAKE_COMMAND} -E echo "Copied ${table} and ${chart} to ${CMAKE_CURRENT_LIST_DIR}"
    VERBATIM
    COMMENT "The last benchmark run's figures over the committed ones")
  add_custom_target(run_benchmarks
    COMMAND sqlite_bench ${rounds} --benchmark_repetitions=5
    ${convert_runs}
    ${chart_step}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    USES_TERMINAL
    VERBATIM
    COMMENT "Benchmarks at 10,000 and 100,000 records")
  add_custom_target(run_benchmarks_large
    COMMAND sqlite_bench --large ${rounds} --benchmark_repetitions=3
    ${convert_runs_large}
    ${chart_step}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    USES_TERMINAL
    VERBATIM
    COMMENT "Benchmarks at 10,000, 100,000 and 1,000,000 records")
endif()
