# Helpers: one library per subsystem folder, one test program per test folder.

set(MARLUNE_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(MARLUNE_WERROR)
  list(APPEND MARLUNE_WARNINGS -Werror)
endif()

# marlune_library(<target> DIR <folder> [ROOMS] [DEPS <targets>...])
# Compiles every .cpp directly inside <folder> (not its sub-folders, which are their own targets);
# with ROOMS, the .cpp files of its sub-folders too (rooms of one target, none a target of its own).
function(marlune_library target)
  cmake_parse_arguments(ARG "ROOMS" "DIR" "DEPS" ${ARGN})
  if(ARG_ROOMS)
    # A folder kept in rooms: the sources of its subfolders belong to the same target.
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cpp)
  endif()
  if(NOT sources)
    # A subsystem whose first file has not landed yet still links.
    set(sources ${CMAKE_BINARY_DIR}/pch_stub.cpp)
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${MARLUNE_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  marlune_share_pch(${target} MARLUNE_LIBRARY_PCH ${MARLUNE_PCH_HEADERS})
endfunction()

# marlune_share_pch(<target> <owner-variable> <headers>...)
# The first target of a kind compiles the heavy headers once; the others reuse its result instead of
# compiling their own copy, which on a cold build was a large share of the time.
function(marlune_share_pch target owner_var)
  get_property(owner GLOBAL PROPERTY ${owner_var})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${ARGN})
    set_property(GLOBAL PROPERTY ${owner_var} ${target})
  endif()
endfunction()

# marlune_test(<name> DIR <folder> DEPS <targets>... [LABEL <label>])
function(marlune_test name)
  cmake_parse_arguments(ARG "" "DIR;LABEL" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_compile_options(test_${name} PRIVATE ${MARLUNE_WARNINGS})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} marlune_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    MARLUNE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" MARLUNE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_precompile_headers(test_${name} REUSE_FROM marlune_test_support)
  if(NOT ARG_LABEL)
    set(ARG_LABEL ${name})
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${ARG_LABEL}
    ENVIRONMENT "MARLUNE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
