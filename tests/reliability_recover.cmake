# isamtool recover on databases whose program was killed part way, with the
# platform calls wrapped as the reliability sweeps wrap them.
convfile_add_test(isamtool_recover_kill_test SOURCES isamtool_recover_kill_test.cpp
  LIBS reliability_support isamtool_testsupport LABELS reliability)
