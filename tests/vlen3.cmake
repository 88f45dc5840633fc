# Variable-length record files: formats, delete heap, record operations,
# failure paths, damaged files and a model-based run.
convfile_add_test(vlen3_test
  SOURCES vlen3_files_test.cpp vlen3_heap_test.cpp vlen3_records_test.cpp vlen3_fault_test.cpp vlen3_model_test.cpp vlen3_damage_test.cpp
    vlen3_inspect_test.cpp vlen3_salvage_test.cpp
  LIBS vlen3)
