# Steps through damaged indexes.
convfile_add_test(isam_step_damage_test SOURCES isam_step_damage_test.cpp LIBS isamv3)
