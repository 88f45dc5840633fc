# The converter: its steps in-process, and the built program end to end.
convfile_add_test(convfile_test SOURCES convfile_options_test.cpp convfile_dates_test.cpp
  LIBS convfile_core)
convfile_add_test(convfile_progress_test SOURCES convfile_progress_test.cpp LIBS convfile_core)

convfile_add_test(convfile_e2e_test SOURCES convfile_e2e_test.cpp
  LIBS convfile_testrun util)
add_dependencies(convfile_e2e_test console_driver convfile)
target_compile_definitions(convfile_e2e_test PRIVATE
  CONSOLE_DRIVER_BIN="$<TARGET_FILE:console_driver>"
  CONVFILE_BIN="$<TARGET_FILE:convfile>")

# Plain mode stopped by a signal part way through a conversion.
convfile_add_test(convfile_signal_test SOURCES convfile_signal_test.cpp
  LIBS convfile_testrun reliability_support)
add_dependencies(convfile_signal_test convfile mknews)
target_compile_definitions(convfile_signal_test PRIVATE CONVFILE_BIN="$<TARGET_FILE:convfile>"
  MKNEWS_BIN="$<TARGET_FILE:mknews>")

# A longer option file replaced by a new one, under every failure of its way.
convfile_add_test(convfile_options_replace_test SOURCES convfile_options_replace_test.cpp
  LIBS convfile_core)

# The longer option file's replacement reaches the disk in the right order.
convfile_add_test(convfile_options_durable_test SOURCES convfile_options_durable_test.cpp)
add_dependencies(convfile_options_durable_test convfile)
target_compile_definitions(convfile_options_durable_test PRIVATE
  CONVFILE_BIN="$<TARGET_FILE:convfile>")

# The store's warning through a sink, and through the console in its place.
convfile_add_test(convfile_warning_test SOURCES convfile_warning_test.cpp LIBS console vlen3)

# The files a conversion leaves: their bits and owners, links at the names it
# makes, and the syncs before status 0.
convfile_add_test(convfile_files_test SOURCES convfile_files_test.cpp
  LIBS convfile_core platform_testio testprocess)
