# Installs a build into a fresh prefix, then builds the example program
# against what was installed, once through the CMake package and once
# through pkg-config, and runs both; checks that the shared library exports
# the C interface alone, lists a sample database through it from Python and
# recovers and checks a copy of it from Python.
#
#   cmake -DBUILD_DIR=<build> -DSOURCE_DIR=<source> -DWORK_DIR=<scratch>
#         -DLIBDIR=<lib dir> -DC_COMPILER=<cc> -DCXX_COMPILER=<c++>
#         -P InstallCheck.cmake
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR LIBDIR C_COMPILER CXX_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "InstallCheck: ${var} is not set")
  endif()
endforeach()

function(run what)
  cmake_parse_arguments(R "" "WORKING_DIRECTORY;OUTPUT" "COMMAND" ${ARGN})
  if(NOT R_WORKING_DIRECTORY)
    set(R_WORKING_DIRECTORY ${WORK_DIR})
  endif()
  execute_process(COMMAND ${R_COMMAND} WORKING_DIRECTORY ${R_WORKING_DIRECTORY}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "InstallCheck: ${what} failed (${result}):\n${out}\n${err}")
  endif()
  if(R_OUTPUT)
    set(${R_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/run-cmake ${WORK_DIR}/run-pkgconfig)

run("cmake --install" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(installed
    bin/convfile bin/isamtool ${LIBDIR}/libconvfile_engine.a ${LIBDIR}/libconvfile_engine.so.0
    include/platform/platform.h include/isam/errstat.h include/isam/open_mode.h
    include/isam/flen3.h
    include/isam/btreev33.h include/isam/vlen3.h include/isam/vlen3_warning.h include/isam/isamv3.h
    include/isam/repair.h
    ${LIBDIR}/cmake/Convfile/ConvfileConfig.cmake
    ${LIBDIR}/cmake/Convfile/ConvfileConfigVersion.cmake
    ${LIBDIR}/cmake/Convfile/ConvfileTargets.cmake ${LIBDIR}/pkgconfig/convfile.pc)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "InstallCheck: ${installed} was not installed")
  endif()
endforeach()
# Every installed header is plain C: each one compiles alone as C99.
file(GLOB installed_headers ${prefix}/include/isam/*.h ${prefix}/include/platform/*.h)
foreach(header IN LISTS installed_headers)
  get_filename_component(header_name ${header} NAME)
  file(WRITE ${WORK_DIR}/header_${header_name}.c "#include \"${header}\"\nint main(void) { return 0; }\n")
  run("compiling ${header_name} as C" COMMAND ${C_COMPILER} -std=c99 -Wall -Wextra -Wpedantic
    -Werror -I${prefix}/include -fsyntax-only ${WORK_DIR}/header_${header_name}.c)
endforeach()

run("the installed isamtool" COMMAND ${prefix}/bin/isamtool --version OUTPUT version)
if(NOT version MATCHES "^isamtool [0-9]+\\.[0-9]+")
  message(FATAL_ERROR "InstallCheck: isamtool --version said '${version}'")
endif()

# Through the CMake package.
run("configuring the example" COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples
  -B ${WORK_DIR}/build -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
run("building the example" COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run("the example" COMMAND ${WORK_DIR}/build/phonebook
  WORKING_DIRECTORY ${WORK_DIR}/run-cmake OUTPUT said)
if(NOT said MATCHES "found okafor: area 415, number 5550102" OR NOT said MATCHES "check PHONES: sound"
   OR NOT said MATCHES "phonebook: done")
  message(FATAL_ERROR "InstallCheck: the example said:\n${said}")
endif()

# The shared library: its SONAME, and no symbol exported but the names the
# version script makes global (C names; nothing of the C++ inside).
set(shared ${prefix}/${LIBDIR}/libconvfile_engine.so.0)
run("readelf" COMMAND readelf -d ${shared} OUTPUT dynamic)
if(NOT dynamic MATCHES "Library soname: \\[libconvfile_engine\\.so\\.0\\]")
  message(FATAL_ERROR "InstallCheck: the shared library's SONAME is not libconvfile_engine.so.0:\n${dynamic}")
endif()
file(STRINGS ${SOURCE_DIR}/cmake/convfile_engine.map map_lines REGEX "^    [a-z_*]+;$")
set(exported_patterns)
foreach(line IN LISTS map_lines)
  string(STRIP "${line}" pattern)
  string(REPLACE ";" "" pattern "${pattern}")
  string(REPLACE "*" ".*" pattern "${pattern}")
  list(APPEND exported_patterns "${pattern}")
endforeach()
list(JOIN exported_patterns "|" exported_regex)
run("nm" COMMAND nm -D --defined-only ${shared} OUTPUT symbols)
# The interfaces the tools read through are there: the check, the view of a
# database on disk, and the platform's folder services.
foreach(needed repair_check repair_view_open repair_view_read repair_view_key
        repair_names_matched_twice plat_find_matches plat_make_directory plat_link)
  if(NOT symbols MATCHES " ${needed}(@@[A-Z0-9_]+)?\n")
    message(FATAL_ERROR "InstallCheck: the shared library does not export ${needed}")
  endif()
endforeach()
string(REPLACE "\n" ";" symbols "${symbols}")
set(exported_count 0)
foreach(line IN LISTS symbols)
  if(line MATCHES "^[0-9a-f]+ [A-Za-z] (.+)$")
    set(symbol ${CMAKE_MATCH_1})
    if(symbol STREQUAL "CONVFILE_ENGINE_0")
      continue()
    endif()
    if(NOT symbol MATCHES "^(${exported_regex})$" OR symbol MATCHES "^plat_(fault|calls|faults)")
      message(FATAL_ERROR "InstallCheck: the shared library exports ${symbol}")
    endif()
    math(EXPR exported_count "${exported_count} + 1")
  endif()
endforeach()
if(exported_count LESS 50)
  message(FATAL_ERROR "InstallCheck: the shared library exports only ${exported_count} symbols")
endif()

# A Python program loads the shared library over ctypes and lists a sample
# database read-only. (A sanitized library can only be loaded with its
# runtime preloaded, so that build skips this part.)
find_program(PYTHON3 python3)
string(FIND "${dynamic}" "libasan" sanitized)
if(PYTHON3 AND EXISTS ${BUILD_DIR}/tools/mknews AND sanitized EQUAL -1)
  run("mknews" COMMAND ${BUILD_DIR}/tools/mknews ${WORK_DIR}/run-python -n 12)
  run("the Python example" COMMAND ${PYTHON3} ${SOURCE_DIR}/examples/listdb.py
    --library ${shared} NEWSTEXT WORKING_DIRECTORY ${WORK_DIR}/run-python OUTPUT said)
  if(NOT said MATCHES "\n12 of 12 records listed\n$")
    message(FATAL_ERROR "InstallCheck: the Python example said:\n${said}")
  endif()
  # Without --library and with nothing in the loader's path, a sentence
  # says what to give, and no traceback.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${PYTHON3}
    ${SOURCE_DIR}/examples/listdb.py NEWSTEXT WORKING_DIRECTORY ${WORK_DIR}/run-python
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 1 OR NOT err MATCHES "^listdb: the engine library libconvfile_engine.so.0 cannot be loaded"
     OR err MATCHES "Traceback")
    message(FATAL_ERROR "InstallCheck: the Python example without its library ended ${result}:\n${out}\n${err}")
  endif()
  # The check and recover of the engine, from Python.
  run("the Python repair example" COMMAND ${PYTHON3} ${SOURCE_DIR}/examples/repairdb.py
    --library ${shared} recover NEWSTEXT --into COPY WORKING_DIRECTORY ${WORK_DIR}/run-python
    OUTPUT said)
  if(NOT said STREQUAL "COPY: 12 kept, 0 lost, 0 not kept\n")
    message(FATAL_ERROR "InstallCheck: the Python repair example said:\n${said}")
  endif()
  run("the Python check example" COMMAND ${PYTHON3} ${SOURCE_DIR}/examples/repairdb.py
    --library ${shared} check COPY WORKING_DIRECTORY ${WORK_DIR}/run-python OUTPUT said)
  if(NOT said STREQUAL "COPY: sound\n")
    message(FATAL_ERROR "InstallCheck: the Python check example said:\n${said}")
  endif()
else()
  message(STATUS "InstallCheck: python3, mknews or an unsanitized library missing; the Python example is not tried")
endif()

# Through pkg-config.
find_program(PKG_CONFIG pkg-config)
if(NOT PKG_CONFIG)
  message(STATUS "InstallCheck: no pkg-config; its file was installed but is not tried")
  return()
endif()
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run("pkg-config" COMMAND ${PKG_CONFIG} --cflags --libs convfile OUTPUT flags)
string(STRIP "${flags}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run("compiling the example with pkg-config" COMMAND ${C_COMPILER}
  ${SOURCE_DIR}/examples/phonebook.c ${flags} -o ${WORK_DIR}/phonebook-pc)
run("the example built with pkg-config" COMMAND ${WORK_DIR}/phonebook-pc
  WORKING_DIRECTORY ${WORK_DIR}/run-pkgconfig OUTPUT said)
if(NOT said MATCHES "phonebook: done")
  message(FATAL_ERROR "InstallCheck: the example built with pkg-config said:\n${said}")
endif()
message(STATUS "InstallCheck: installed, built and ran the example both ways")
