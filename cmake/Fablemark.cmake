# How a folder compiles (cmake/README.md): each target's sources in unity batches, with the
# system headers it shares precompiled. Both can be switched off for a whole build (-DFABLEMARK_UNITY=OFF,
# -DFABLEMARK_PCH=OFF), which compiles every source on its own exactly as it is written.
option(FABLEMARK_UNITY "Compile each folder's sources in unity batches" ON)
option(FABLEMARK_PCH "Precompile the system headers the folders share (cmake/pch)" ON)
set(FABLEMARK_UNITY_BATCH_SIZE 8 CACHE STRING "Sources of one folder compiled together in a unity batch")

# fm_compile_settings(<target> [NO_UNITY] [ALONE sources...] [PCH sets...])
# Unity batches for the target unless NO_UNITY, without the sources named after ALONE (file names in the folder),
# which compile on their own: a source that gives a name of its own (anonymous namespace, static) to something
# another source of the folder names too, or that defines a macro before its includes. Sources with COMPILE_DEFINITIONS
# of their own are kept out by CMake itself. Then the precompiled headers cmake/pch/Std.h and cmake/pch/<set>.h
# for each named set.
function(fm_compile_settings target)
  cmake_parse_arguments(FM "NO_UNITY" "" "PCH;ALONE" ${ARGN})
  if(FABLEMARK_UNITY AND NOT FM_NO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${FABLEMARK_UNITY_BATCH_SIZE})
    # GCC spares a class defined in the compiled file itself the warning that a field's type is in an anonymous
    # namespace, but a batch includes its sources like headers: a known false positive of unity builds.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    foreach(source ${FM_ALONE})
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${source})
        message(AUTHOR_WARNING "${target}: ALONE names ${source}, which is not in ${CMAKE_CURRENT_SOURCE_DIR}")
      endif()
      set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endforeach()
  endif()
  if(FABLEMARK_PCH)
    set(headers ${PROJECT_SOURCE_DIR}/cmake/pch/Std.h)
    foreach(set ${FM_PCH})
      if(NOT EXISTS ${PROJECT_SOURCE_DIR}/cmake/pch/${set}.h)
        message(FATAL_ERROR "${target}: no precompiled header set cmake/pch/${set}.h")
      endif()
      list(APPEND headers ${PROJECT_SOURCE_DIR}/cmake/pch/${set}.h)
    endforeach()
    # C++ only: the folders' few C sources (generated protobuf code) compile as before.
    target_precompile_headers(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${headers}>")
  endif()
endfunction()

# fm_library(<name> [DEPS targets...] [PKG pkg-config-modules...] [PCH sets...] [ALONE sources...] [NO_UNITY])
# One static library per folder, made from every .cpp in it. A folder that has no
# sources yet becomes an interface library so that dependents still link.
function(fm_library name)
  cmake_parse_arguments(FM "NO_UNITY" "" "DEPS;PKG;PCH;ALONE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(pkgs "")
  foreach(p ${FM_PKG})
    string(MAKE_C_IDENTIFIER ${p} pid)
    if(NOT TARGET PkgConfig::${pid})
      pkg_check_modules(${pid} REQUIRED IMPORTED_TARGET GLOBAL ${p})
    endif()
    list(APPEND pkgs PkgConfig::${pid})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${FM_DEPS} ${pkgs} Threads::Threads)
    set(unity "")
    if(FM_NO_UNITY)
      set(unity NO_UNITY)
    endif()
    fm_compile_settings(${name} ${unity} PCH ${FM_PCH} ALONE ${FM_ALONE})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${FM_DEPS} ${pkgs} Threads::Threads)
  endif()
endfunction()

# fm_test(<name> DEPS targets... [PCH sets...] [ALONE sources...] [NO_UNITY]): one GoogleTest executable from every
# *_test.cpp in the folder, unoptimised and with debug information whatever the build type (a user's Release build
# may build the tests too).
function(fm_test name)
  cmake_parse_arguments(FM "NO_UNITY" "" "DEPS;PCH;ALONE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  # test_environment.cpp sets the offscreen, silent environment every test program runs in. It is compiled once,
  # as an object library: its object is linked into every test program whole, with the sanitizer hooks it defines,
  # which nothing in the program calls.
  if(NOT TARGET fm_test_environment)
    add_library(fm_test_environment OBJECT ${PROJECT_SOURCE_DIR}/tests/support/test_environment.cpp)
    target_compile_options(fm_test_environment PRIVATE -g -O0)
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE fm_test_environment ${FM_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE FABLEMARK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # -Wno-dangling-else: an assertion after an unbraced `if` ends in the if-else inside gtest's macros, which gtest
  # guards against a dangling else itself (GTEST_AMBIGUOUS_ELSE_BLOCKER_); GCC still suggests braces there.
  # -O0: a test program's own sources are assertions and fixtures around the libraries they test, which keep the
  # build's optimisation; optimising the tests' expanded macros took most of the whole build's time.
  target_compile_options(${name} PRIVATE -g -O0 -Wno-dangling-else)
  set(unity "")
  if(FM_NO_UNITY)
    set(unity NO_UNITY)
  endif()
  fm_compile_settings(${name} ${unity} PCH Test ${FM_PCH} ALONE ${FM_ALONE})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
