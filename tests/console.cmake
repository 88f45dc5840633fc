# Console services: unit tests of the shadow screen, windows and rendering;
# terminal tests in tmux through a small driver program.
add_library(convfile_testrun STATIC console_tmux.cpp)
target_include_directories(convfile_testrun PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(convfile_testrun PUBLIC testprocess)

add_executable(console_driver console_driver.cpp)
target_link_libraries(console_driver PRIVATE convfile_core console errstat testprocess)

convfile_add_test(console_test SOURCES console_test.cpp console_plainout_test.cpp
  console_write_test.cpp console_teletype_test.cpp LIBS console)

convfile_add_test(console_terminal_test SOURCES console_terminal_test.cpp
  LIBS convfile_testrun LABELS terminal)
add_dependencies(console_terminal_test console_driver convfile mknews)
target_compile_definitions(console_terminal_test PRIVATE
  CONSOLE_DRIVER_BIN="$<TARGET_FILE:console_driver>"
  CONVFILE_BIN="$<TARGET_FILE:convfile>" MKNEWS_BIN="$<TARGET_FILE:mknews>")
