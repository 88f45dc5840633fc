# The news text conversion end to end: the real program under faketime on
# databases the test builds with the engine.
if(TARGET isamv3 AND TARGET convfile)
  convfile_add_test(news_e2e_test SOURCES news_e2e_test.cpp LIBS convfile_testrun isamv3)
  add_dependencies(news_e2e_test convfile)
  target_compile_definitions(news_e2e_test PRIVATE CONVFILE_BIN="$<TARGET_FILE:convfile>")
endif()

if(TARGET isamv3 AND TARGET convfile AND TARGET mknews)
  convfile_add_test(news_terminal_test SOURCES news_terminal_test.cpp LIBS convfile_testrun
    LABELS terminal)
  add_dependencies(news_terminal_test convfile mknews)
  target_compile_definitions(news_terminal_test PRIVATE CONVFILE_BIN="$<TARGET_FILE:convfile>"
    MKNEWS_BIN="$<TARGET_FILE:mknews>")
endif()
