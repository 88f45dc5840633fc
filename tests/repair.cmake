# The repair module through its C interface: the whole check (module tags,
# codes, the cap, the verdict), recover with its callbacks, and building a
# database record by record. The workloads come from the isamtool fixtures.
convfile_add_test(repair_test SOURCES repair_check_test.cpp repair_recover_test.cpp
  repair_view_test.cpp
  LIBS repair isamtool_testsupport)

# A lost definition block rebuilt from the index files, or taken from a
# sibling; the news sample comes from mknews.
convfile_add_test(repair_definition_test SOURCES repair_definition_test.cpp
  LIBS repair isamtool_testsupport)
add_dependencies(repair_definition_test isamtool mknews)
target_compile_definitions(repair_definition_test PRIVATE
  ISAMTOOL_BIN="$<TARGET_FILE:isamtool>"
  MKNEWS_BIN="$<TARGET_FILE:mknews>")
