# isamtool: the checker and dumps in-process, the built program end to end
# (with mknews and the converter), and an install into a temporary prefix
# that the example program is built against.
add_library(isamtool_testsupport STATIC isamtool_support.cpp)
target_link_libraries(isamtool_testsupport PUBLIC testsupport isamtool_core isamv3 platform_testio)

convfile_add_test(isamtool_test
  SOURCES isamtool_check_test.cpp isamtool_dump_test.cpp isamtool_damage_test.cpp
    isamtool_recover_test.cpp isamtool_load_test.cpp isamtool_shape_test.cpp
    isamtool_files_test.cpp isamtool_progress_test.cpp isamtool_salvage_test.cpp
    isamtool_faults_test.cpp isamtool_loadfile_test.cpp
  LIBS isamtool_testsupport testprocess testsweep)

# recover on the fuzzers' seeds and on damaged copies of them, through the
# replay its fuzzer uses.
if(NOT TARGET fuzz_recover_replay)
  add_subdirectory(${PROJECT_SOURCE_DIR}/fuzz/recover ${PROJECT_BINARY_DIR}/fuzz/recover)
endif()
convfile_add_test(isamtool_recover_fuzz_test SOURCES isamtool_recover_fuzz_test.cpp
  LIBS fuzz_recover_replay)
target_compile_definitions(isamtool_recover_fuzz_test PRIVATE
  FUZZ_CORPUS_DIR="${PROJECT_SOURCE_DIR}/fuzz/corpus")

convfile_add_test(isamtool_e2e_test SOURCES isamtool_e2e_test.cpp isamtool_words_test.cpp isamtool_explain_test.cpp
  isamtool_recover_e2e_test.cpp
  LIBS isamtool_testsupport)
add_dependencies(isamtool_e2e_test isamtool mknews convfile)
target_compile_definitions(isamtool_e2e_test PRIVATE
  ISAMTOOL_BIN="$<TARGET_FILE:isamtool>"
  MKNEWS_BIN="$<TARGET_FILE:mknews>"
  CONVFILE_BIN="$<TARGET_FILE:convfile>")

# The engine library the install puts in place is defined after the tests.
include(GNUInstallDirs)
add_test(NAME isamtool_install_test
  COMMAND ${CMAKE_COMMAND}
    -DBUILD_DIR=${PROJECT_BINARY_DIR}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install_test
    -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
    -DC_COMPILER=${CMAKE_C_COMPILER}
    -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
    -P ${PROJECT_SOURCE_DIR}/cmake/InstallCheck.cmake)
set_tests_properties(isamtool_install_test PROPERTIES LABELS install TIMEOUT 600)
