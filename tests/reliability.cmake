# Reliability sweeps: every platform call of a conversion or of an engine
# workload failing in turn, and conversions killed part way.
#
# The sweep programs see every call of the platform's file services through
# a wrapping table of operations (reliability_support.cpp), to keep a trace
# of a run and to end a run at a chosen call.
add_library(reliability_support STATIC reliability_support.cpp reliability_db.cpp
  reliability_news.cpp)
target_include_directories(reliability_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(reliability_support PUBLIC convfile_core isamv3 platform platform_testio testprocess
  testsweep)

foreach(name reliability_convert_test reliability_engine_test reliability_kill_test)
  convfile_add_test(${name} SOURCES ${name}.cpp LIBS reliability_support
    LABELS reliability)
endforeach()
# The real program, killed at random moments.
add_dependencies(reliability_kill_test convfile)
target_compile_definitions(reliability_kill_test PRIVATE CONVFILE_BIN="$<TARGET_FILE:convfile>")
# The sweeps' runner and their stride under the sanitizers.
convfile_add_test(reliability_sweep_test SOURCES reliability_sweep_test.cpp LIBS testsweep)
