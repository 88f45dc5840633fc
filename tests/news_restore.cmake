# isamtool news-restore: on every state a run leaves when OLDNEWS files were
# already there (the README restore steps' own test, run with the command),
# and where it must refuse or report an old database that is not sound.
add_test(NAME NewsRestore.CommandBringsTheOldFilesBack
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/news_restore_test.sh ${PROJECT_SOURCE_DIR}/README.md
    $<TARGET_FILE:mknews> $<TARGET_FILE:convfile> $<TARGET_FILE:isamtool>
    ${CMAKE_CURRENT_BINARY_DIR}/news_restore_tool_work tool)
add_test(NAME NewsRestore.RefusesWhenTheFilesDoNotTellAndReportsAnUnsoundOldDatabase
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/news_restore_cases_test.sh
    $<TARGET_FILE:mknews> $<TARGET_FILE:convfile> $<TARGET_FILE:isamtool>
    ${CMAKE_CURRENT_BINARY_DIR}/news_restore_cases_work)
# Each runs the converter and isamtool over a hundred and more states; under
# the sanitizers on two processors that takes minutes.
set_tests_properties(NewsRestore.CommandBringsTheOldFilesBack
  NewsRestore.RefusesWhenTheFilesDoNotTellAndReportsAnUnsoundOldDatabase
  PROPERTIES TIMEOUT 1200)
# news-restore in-process: folders among the files, states no run leaves, a
# failed option step, and every platform call of a restore failed in turn.
convfile_add_test(news_restore_faults_test SOURCES news_restore_faults_test.cpp
  LIBS isamtool_testsupport option_record testsweep)
add_dependencies(news_restore_faults_test mknews convfile)
target_compile_definitions(news_restore_faults_test PRIVATE
  MKNEWS_BIN="$<TARGET_FILE:mknews>" CONVFILE_BIN="$<TARGET_FILE:convfile>")
