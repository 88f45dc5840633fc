# The news record layout: decoding, the old-record encoder, the new fixed part.
if(TARGET news_record)
  convfile_add_test(news_layout_test SOURCES news_layout_test.cpp LIBS news_record)
endif()
