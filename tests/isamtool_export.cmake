# isamtool's readable text and its SQLite export, in-process; built with
# libsqlite3 only, as the export is.
find_package(SQLite3 QUIET)
if(TARGET SQLite::SQLite3 AND TARGET isamtool_testsupport)
  convfile_add_test(isamtool_export_test SOURCES isamtool_export_test.cpp
    LIBS isamtool_testsupport SQLite::SQLite3)
endif()
