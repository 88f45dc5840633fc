# Whole-program conversion benchmark (not a Google Benchmark: it times a run
# of convfile on generated data and reads its peak memory).
if(TARGET convfile AND TARGET mknews)
  add_executable(convert_bench ${CMAKE_CURRENT_LIST_DIR}/convert_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/child_run.cpp ${CMAKE_CURRENT_LIST_DIR}/process_probe.cpp)
  # The floor: the converter over a recording table of operations (a
  # benchmark-only program; the recording code is in no library), and the
  # replay of what it recorded.
  add_executable(convfile_recorded ${PROJECT_SOURCE_DIR}/convfile/main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/floor_recorder.cpp)
  target_include_directories(convfile_recorded PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(convfile_recorded PRIVATE convfile_core)
  add_executable(floor_replay ${CMAKE_CURRENT_LIST_DIR}/floor_replay.cpp)
  add_dependencies(convert_bench convfile mknews convfile_recorded floor_replay)
  target_compile_definitions(convert_bench PRIVATE CONVFILE_BIN="$<TARGET_FILE:convfile>"
    MKNEWS_BIN="$<TARGET_FILE:mknews>" CONVFILE_RECORDED_BIN="$<TARGET_FILE:convfile_recorded>"
    FLOOR_REPLAY_BIN="$<TARGET_FILE:floor_replay>")
  # The same conversion on SQLite, as a program of its own.
  find_package(SQLite3)
  if(SQLite3_FOUND AND TARGET isamv3)
    add_executable(sqlite_news ${CMAKE_CURRENT_LIST_DIR}/sqlite_news.cpp
      ${CMAKE_CURRENT_LIST_DIR}/sqlite_data.cpp)
    target_include_directories(sqlite_news PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    target_link_libraries(sqlite_news PRIVATE isamv3 news_record SQLite::SQLite3)
    add_dependencies(convert_bench sqlite_news)
    target_compile_definitions(convert_bench PRIVATE SQLITE_NEWS_BIN="$<TARGET_FILE:sqlite_news>")
  endif()
endif()
