# B-tree index tests: node access, key order, search and scanning, insertion,
# deletion, the structural checker on damaged files, and the model test.
foreach(t node compare search insert delete damage model)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/btree_${t}_test.cpp)
    convfile_add_test(btree_${t}_test SOURCES btree_${t}_test.cpp LIBS btreev33 flen3 platform)
  endif()
endforeach()
