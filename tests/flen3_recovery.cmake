# Paged files left unclean or damaged: recovery opens and refused flushes.
convfile_add_test(flen3_recovery_test SOURCES flen3_recovery_test.cpp LIBS flen3 btree_settings)
