# B-tree index: insert, find and full scan with the default page pool.
add_executable(btree_bench ${CMAKE_CURRENT_LIST_DIR}/btree_bench.cpp)
target_link_libraries(btree_bench PRIVATE btreev33 flen3 platform benchmark::benchmark)
