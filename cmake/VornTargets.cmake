# Helpers that declare the project's targets the same way everywhere.

# Adds every direct child folder of `root` that has a CMakeLists.txt, in name order.
function(vorn_add_child_folders root)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${root} ${root}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${root}/${child} AND EXISTS ${root}/${child}/CMakeLists.txt)
      add_subdirectory(${root}/${child})
    endif()
  endforeach()
endfunction()

function(vorn_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers
    # g++ 12 reports a false mismatched-new-delete on every Asio coroutine frame.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
    # In a unity build every source but the first is "included", so g++ takes a source's
    # file-local types used in templates for types leaking out of a header.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  if(VORN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The .cpp files of `dir` (and, with `recurse`, of its subfolders that have no
# CMakeLists.txt of their own: such a subfolder is another target).
function(vorn_collect_sources out dir recurse)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(recurse)
    file(GLOB children LIST_DIRECTORIES true ${dir}/*)
    list(SORT children)
    foreach(child IN LISTS children)
      if(IS_DIRECTORY ${child} AND NOT EXISTS ${child}/CMakeLists.txt)
        vorn_collect_sources(child_sources ${child} TRUE)
        list(APPEND sources ${child_sources})
      endif()
    endforeach()
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# vorn_library(<name> [RECURSE] [WHOLE_ARCHIVE] [FILES <globs>...] [DEPS <public deps>...]
#              [PRIVATE_DEPS <deps>...])
# A static library of every .cpp in the calling folder (and below it with RECURSE, up to
# the subfolders that are targets of their own). The include root is src/, so headers are
# included as "folder/header.hpp". With VORN_SHARED_LIBRARIES a shared library instead (every
# program then loads one copy of each library rather than linking its own).
#
# One folder can hold several targets (the invoker core and one target per provider):
# a target declared with FILES takes the files those globs match, and the folder's
# target without FILES, declared after them, takes every file none of them took.
#
# WHOLE_ARCHIVE: every object of the library goes into every program that links it, directly
# or through other libraries. For sources that only register themselves from a static
# initialiser (the content policy's codec backends): nothing names their symbols, so a
# plain archive member would be left out of the link. The archive itself is `<name>_objects`;
# link `<name>`, never the archive. A shared library keeps every object anyway: there it is one
# plain library.
#
# COMPONENT <component>: the target is the component of that name of the installed package
# (`vorn_rizurodez::<component>`, see vorn_component).
#
# Headers are included from src/ in the tree and from the include folder of an installed
# package.
function(vorn_library name)
  cmake_parse_arguments(ARG "RECURSE;WHOLE_ARCHIVE" "COMPONENT" "FILES;DEPS;PRIVATE_DEPS" ${ARGN})
  get_directory_property(claimed VORN_CLAIMED_SOURCES)
  if(ARG_FILES)
    set(sources)
    foreach(pattern IN LISTS ARG_FILES)
      file(GLOB matched CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
      list(APPEND sources ${matched})
    endforeach()
    list(APPEND claimed ${sources})
    set_directory_properties(PROPERTIES VORN_CLAIMED_SOURCES "${claimed}")
  else()
    vorn_collect_sources(sources ${CMAKE_CURRENT_SOURCE_DIR} "${ARG_RECURSE}")
    if(claimed)
      list(REMOVE_ITEM sources ${claimed})
    endif()
  endif()
  set(include_root "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>" "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  if(sources AND ARG_WHOLE_ARCHIVE AND NOT VORN_SHARED_LIBRARIES)
    add_library(${name}_objects STATIC ${sources})
    target_include_directories(${name}_objects PUBLIC ${include_root})
    target_link_libraries(${name}_objects PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    vorn_warnings(${name}_objects)
    add_library(${name} INTERFACE)
    # An installed package names the archive with its namespace; CMake does not rewrite
    # target names inside $<LINK_LIBRARY>, so the installed form is spelled out.
    target_link_libraries(${name} INTERFACE "$<BUILD_INTERFACE:$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}_objects>>"
      "$<INSTALL_INTERFACE:$<LINK_LIBRARY:WHOLE_ARCHIVE,vorn_rizurodez::${name}_objects>>")
    set_property(GLOBAL APPEND PROPERTY VORN_LIBRARY_TARGETS ${name}_objects)
  elseif(sources)
    if(VORN_SHARED_LIBRARIES)
      add_library(${name} SHARED ${sources})
    else()
      add_library(${name} STATIC ${sources})
    endif()
    target_include_directories(${name} PUBLIC ${include_root})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    vorn_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${include_root})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  # Programs of other projects that link the target compile as C++20 too.
  if(TARGET ${name}_objects)
    target_compile_features(${name}_objects PUBLIC cxx_std_20)
  endif()
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_compile_features(${name} INTERFACE cxx_std_20)
  else()
    target_compile_features(${name} PUBLIC cxx_std_20)
  endif()
  add_library(vorn::${name} ALIAS ${name})
  set_property(GLOBAL APPEND PROPERTY VORN_LIBRARY_TARGETS ${name})
  if(ARG_COMPONENT)
    vorn_component(${ARG_COMPONENT} ${name})
  endif()
endfunction()

# vorn_component(<component> <target>): makes <target> the component <component> of the
# package: `vorn_rizurodez::<component>` in the tree (for projects that add it with
# add_subdirectory or FetchContent) and in the installed package, where
# `find_package(vorn_rizurodez COMPONENTS <component>)` finds what it links
# (cmake/VornPackage.cmake).
function(vorn_component component target)
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${component})
  add_library(vorn_rizurodez::${component} ALIAS ${target})
  set_property(GLOBAL APPEND PROPERTY VORN_COMPONENTS ${component})
  set_property(GLOBAL PROPERTY VORN_COMPONENT_TARGET_${component} ${target})
endfunction()

# Test programs and the test kit compile at their own optimisation level (after the build
# type's flags, so it wins): most of their compile time is code generation of test bodies and
# of the fake servers' Beast code, which gains nothing from optimisation. The library code
# they test keeps the build type's level.
set(VORN_TEST_OPTIMIZATION "-O0" CACHE STRING "Optimisation flags of test programs and the test kit")

# vorn_test(<name> [NO_KIT] [OPTIMIZED] [DEPS <deps>...])
# One GoogleTest program of every .cpp in the calling folder and its subfolders (up to the
# subfolders with a CMakeLists.txt of their own), registered with CTest. The test kit
# (tests/support/) is linked unless NO_KIT. OPTIMIZED keeps the build type's optimisation
# for a program whose test bodies do heavy work themselves. No precompiled header: in unity batches the
# GoogleTest headers are parsed once per batch anyway.
function(vorn_test name)
  cmake_parse_arguments(ARG "NO_KIT;OPTIMIZED" "" "DEPS" ${ARGN})
  vorn_collect_sources(sources ${CMAKE_CURRENT_SOURCE_DIR} TRUE)
  add_executable(${name} ${sources})
  if(NOT ARG_NO_KIT)
    target_link_libraries(${name} PRIVATE vorn_test_support)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  vorn_warnings(${name})
  if(NOT ARG_OPTIMIZED)
    target_compile_options(${name} PRIVATE ${VORN_TEST_OPTIMIZATION})
  endif()
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "VORN_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data;VORN_SHARED_DATA=${PROJECT_SOURCE_DIR}/tests/data/shared")
endfunction()

# vorn_benchmark(<name> [DEPS <deps>...]): a Google Benchmark program, not a test.
function(vorn_benchmark name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  vorn_warnings(${name})
endfunction()
