# The news text conversion end to end: the real program under faketime on
# databases the test builds with the engine.
convfile_add_test(news_e2e_test SOURCES news_e2e_test.cpp LIBS convfile_testrun isamv3)
add_dependencies(news_e2e_test convfile)
target_compile_definitions(news_e2e_test PRIVATE CONVFILE_BIN="$<TARGET_FILE:convfile>")

convfile_add_test(news_terminal_test SOURCES news_terminal_test.cpp LIBS convfile_testrun
  LABELS terminal)
add_dependencies(news_terminal_test convfile mknews)
target_compile_definitions(news_terminal_test PRIVATE CONVFILE_BIN="$<TARGET_FILE:convfile>"
  MKNEWS_BIN="$<TARGET_FILE:mknews>")

# The README's steps for putting the old news files back, on the states a run
# leaves when OLDNEWS files were already there.
add_test(NAME NewsRestore.StepsOfTheReadmeBringTheOldFilesBack
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/news_restore_test.sh ${PROJECT_SOURCE_DIR}/README.md
    $<TARGET_FILE:mknews> $<TARGET_FILE:convfile> $<TARGET_FILE:isamtool>
    ${CMAKE_CURRENT_BINARY_DIR}/news_restore_work)
set_tests_properties(NewsRestore.StepsOfTheReadmeBringTheOldFilesBack PROPERTIES TIMEOUT 1200)

# mknews's command line and the sample it writes.
convfile_add_test(news_mknews_test SOURCES news_mknews_test.cpp
  LIBS convfile_testrun isamv3 news_record)
add_dependencies(news_mknews_test mknews)
target_compile_definitions(news_mknews_test PRIVATE MKNEWS_BIN="$<TARGET_FILE:mknews>")
