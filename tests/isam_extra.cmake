convfile_add_test(isam_pages_test SOURCES isam_pages_test.cpp LIBS isamv3)
convfile_add_test(isam_addkey_test SOURCES isam_addkey_test.cpp LIBS isamv3)
