# Install rules: the programs, the storage engine as a static and a shared
# library with its public headers, a CMake package (find_package(Convfile), target
# Convfile::engine) and a pkg-config file (convfile.pc).
#
# The engine's modules stay separate libraries inside the build; the
# installed convfile_engine is made of their object files, so a program
# links one library whatever calls the modules make among themselves.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(convfile_engine_modules platform errstat flen3 btree_settings btreev33 vlen3 isamv3 repair)
set(convfile_engine_objects)
foreach(module IN LISTS convfile_engine_modules)
  list(APPEND convfile_engine_objects $<TARGET_OBJECTS:${module}>)
endforeach()

add_library(convfile_engine STATIC ${convfile_engine_objects})
set_target_properties(convfile_engine PROPERTIES EXPORT_NAME engine LINKER_LANGUAGE CXX)
target_include_directories(convfile_engine INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# A sanitized engine needs the sanitizer runtimes in every program linking it.
set(convfile_engine_link_flags "")
if(CONVFILE_SANITIZE)
  target_link_options(convfile_engine INTERFACE -fsanitize=address,undefined)
  set(convfile_engine_link_flags " -fsanitize=address,undefined")
endif()
add_library(Convfile::engine ALIAS convfile_engine)

# The same objects as a shared library for other languages (a C FFI loads
# it): a versioned SONAME, and only the C interface exported
# (convfile_engine.map keeps every C++ symbol local).
add_library(convfile_engine_shared SHARED ${convfile_engine_objects})
set_target_properties(convfile_engine_shared PROPERTIES
  OUTPUT_NAME convfile_engine
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  LINKER_LANGUAGE CXX
  LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/convfile_engine.map)
target_link_options(convfile_engine_shared PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/convfile_engine.map)
if(NOT CONVFILE_SANITIZE AND NOT CONVFILE_FUZZ)
  # Sanitizer runtimes come from the program that loads the library.
  target_link_options(convfile_engine_shared PRIVATE -Wl,--no-undefined)
endif()

install(TARGETS convfile isamtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(TARGETS convfile_engine EXPORT ConvfileTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS convfile_engine_shared
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
install(FILES ${PROJECT_SOURCE_DIR}/platform/platform.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/platform)
install(FILES
    ${PROJECT_SOURCE_DIR}/isam/errstat.h
    ${PROJECT_SOURCE_DIR}/isam/open_mode.h
    ${PROJECT_SOURCE_DIR}/isam/flen3.h
    ${PROJECT_SOURCE_DIR}/isam/btreev33.h
    ${PROJECT_SOURCE_DIR}/isam/vlen3.h
    ${PROJECT_SOURCE_DIR}/isam/vlen3_warning.h
    ${PROJECT_SOURCE_DIR}/isam/isamv3.h
    ${PROJECT_SOURCE_DIR}/isam/repair.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/isam)

set(convfile_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Convfile)
install(EXPORT ConvfileTargets NAMESPACE Convfile:: DESTINATION ${convfile_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ConvfileConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ConvfileConfig.cmake
  INSTALL_DESTINATION ${convfile_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ConvfileConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ConvfileConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/ConvfileConfigVersion.cmake
  DESTINATION ${convfile_cmake_dir})

# pkg-config: the prefix is worked out from the .pc file's own place, so an
# installed tree can be moved (and installed with --prefix).
file(RELATIVE_PATH convfile_pc_to_prefix "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
string(REGEX REPLACE "/$" "" convfile_pc_to_prefix "${convfile_pc_to_prefix}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/convfile.pc.in ${CMAKE_CURRENT_BINARY_DIR}/convfile.pc
  @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/convfile.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
