# The engine side by side with SQLite (Debian's libsqlite3-dev): conversion,
# bulk inserts, point lookups and an ordered scan on the same items.
find_package(SQLite3)
if(SQLite3_FOUND AND TARGET isamv3)
  add_executable(sqlite_bench
    ${CMAKE_CURRENT_LIST_DIR}/sqlite_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sqlite_data.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sqlite_engine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sqlite_measure.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sqlite_peer.cpp)
  target_include_directories(sqlite_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(sqlite_bench PRIVATE isamv3 platform SQLite::SQLite3 benchmark::benchmark)
endif()
