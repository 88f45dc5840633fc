convfile_add_test(platform_test SOURCES platform_test.cpp platform_replace_test.cpp
  platform_create_test.cpp LIBS platform)
convfile_add_test(platform_views_test SOURCES platform_views_test.cpp LIBS platform)
convfile_add_test(platform_held_test SOURCES platform_held_test.cpp LIBS platform)
