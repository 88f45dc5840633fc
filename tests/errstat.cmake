convfile_add_test(errstat_test SOURCES errstat_test.cpp errstat_describe_test.cpp LIBS errstat)
