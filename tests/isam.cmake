convfile_add_test(isam_test
  SOURCES isam_create_test.cpp isam_open_test.cpp isam_seek_test.cpp isam_records_test.cpp
  isam_layouts_test.cpp isam_inspect_test.cpp LIBS isamv3)
convfile_add_test(isam_model_test SOURCES isam_model_test.cpp LIBS isamv3)
convfile_add_test(isam_bulk_test SOURCES isam_bulk_test.cpp LIBS isamv3)
