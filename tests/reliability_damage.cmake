# The real converter over old databases damaged at random bytes; a database
# it reports converted must pass the whole check of isamtool.
convfile_add_test(reliability_damage_test SOURCES reliability_damage_test.cpp
  LIBS reliability_support isamtool_core LABELS reliability)
add_dependencies(reliability_damage_test convfile)
target_compile_definitions(reliability_damage_test PRIVATE
  CONVFILE_BIN="$<TARGET_FILE:convfile>")
