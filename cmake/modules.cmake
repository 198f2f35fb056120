# One static library per module, and one test binary per module (which links the shared test
# support, modules/testing).
#
#   zelvo_add_module(<target> [SOURCES ...] [DIR <folder>] [DEPS ...] [PRIVATE_DEPS ...] [PCH ...])
#   zelvo_add_module_tests(<target> SOURCES ... [DIR <folder>] [DEPS ...] [LABELS ...])
#
# DIR is the folder the module owns (default: the current source folder, for tests its tests/);
# the build checks that the module's files include only what it links (cmake/layering.cmake).
# A module without sources is a header-only INTERFACE library.
function(zelvo_add_module target)
  cmake_parse_arguments(M "" "DIR" "SOURCES;DEPS;PRIVATE_DEPS;PCH" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  zelvo_layering_register(${target} ${M_DIR} CHECKED)
  if(NOT M_SOURCES)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/modules)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${M_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/modules)
  target_link_libraries(${target} PUBLIC ${M_DEPS} PRIVATE zelvo_warnings ${M_PRIVATE_DEPS})
  if(M_PCH)
    target_precompile_headers(${target} PRIVATE ${M_PCH})
  endif()
endfunction()

function(zelvo_add_module_tests target)
  cmake_parse_arguments(T "" "DIR" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_DIR)
    set(T_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
  # Registered even when the tests are not built, so that their folder never counts as the module's.
  zelvo_layering_register(${target} ${T_DIR} CHECKED)
  if(NOT ZELVO_BUILD_TESTS)
    return()
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_DEPS} zelvo_test_support zelvo_warnings GTest::gtest GTest::gmock
    GTest::gtest_main)
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <nlohmann/json.hpp>)
  set(labels "")
  if(T_LABELS)
    set(labels LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "ZELVO_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}" ${labels})
endfunction()
