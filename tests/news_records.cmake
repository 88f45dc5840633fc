# The converter's handling of single old news records, run as the program.
convfile_add_test(news_records_test SOURCES news_records_test.cpp LIBS convfile_testrun isamv3)
add_dependencies(news_records_test convfile isamtool)
target_compile_definitions(news_records_test PRIVATE CONVFILE_BIN="$<TARGET_FILE:convfile>"
  ISAMTOOL_BIN="$<TARGET_FILE:isamtool>")
