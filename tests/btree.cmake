# B-tree index tests: node access, key order, search and scanning, insertion,
# deletion, damaged files and the structural checker, and the model test.
foreach(t node compare search insert delete damage model)
  convfile_add_test(btree_${t}_test SOURCES btree_${t}_test.cpp LIBS btreev33 flen3 platform)
endforeach()
