# The database layer's failure codes and the order of its writes.
convfile_add_test(isam_status_test SOURCES isam_status_test.cpp LIBS isamv3)
