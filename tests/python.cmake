# The Python package (python/isamdb) under pytest, over this build's shared
# engine and programs. Not under the sanitizers: a sanitized library cannot
# be loaded into an interpreter that was not started with their runtimes.
find_program(CONVFILE_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(CONVFILE_SYSTEM_PYTHON AND NOT CONVFILE_SANITIZE AND NOT CONVFILE_FUZZ AND TARGET isamtool)
  execute_process(COMMAND ${CONVFILE_SYSTEM_PYTHON} -c "import pytest"
    RESULT_VARIABLE convfile_no_pytest OUTPUT_QUIET ERROR_QUIET)
  if(convfile_no_pytest EQUAL 0)
    add_test(NAME python_isamdb_test
      COMMAND ${CONVFILE_SYSTEM_PYTHON} -m pytest -q -p no:cacheprovider
        ${PROJECT_SOURCE_DIR}/python/tests)
    set_tests_properties(python_isamdb_test PROPERTIES
      ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;PYTHONPATH=${PROJECT_SOURCE_DIR}/python;ISAMDB_LIBRARY=$<TARGET_FILE:convfile_engine_shared>;ISAMTOOL=$<TARGET_FILE:isamtool>;MKNEWS=$<TARGET_FILE:mknews>;CONVFILE=$<TARGET_FILE:convfile>"
      LABELS python)
  else()
    message(STATUS "python3-pytest is missing: the Python package's tests are left out")
  endif()
endif()
