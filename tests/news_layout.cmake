# The news record layout: decoding, the old-record encoder, the new fixed part.
convfile_add_test(news_layout_test SOURCES news_layout_test.cpp LIBS news_record)
