# isamtool news-restore after each stop of the reliability sweeps (every
# platform call failing in turn, a kill before each call), with the sweeps'
# wrappers of the platform calls.
convfile_add_test(reliability_restore_test SOURCES reliability_restore_test.cpp
  LIBS reliability_support LABELS reliability)
add_dependencies(reliability_restore_test isamtool)
target_compile_definitions(reliability_restore_test PRIVATE
  ISAMTOOL_BIN="$<TARGET_FILE:isamtool>")
