# The repair module through its C interface: the whole check (module tags,
# codes, the cap, the verdict), recover with its callbacks, and building a
# database record by record. The workloads come from the isamtool fixtures.
convfile_add_test(repair_test SOURCES repair_check_test.cpp repair_recover_test.cpp
  repair_view_test.cpp
  LIBS repair isamtool_testsupport)
