# Helpers that give every module and test the same shape.
#
#   ov_module(<name> SOURCES a.cpp b.cpp DEPS ov_base ...)
#     builds the static library ov_<name> from src/<name>; sources are relative to src/<name>.
#   ov_test(<name> SOURCES x_test.cpp DEPS ov_<name> ...)
#     builds the GoogleTest runner test_<name> from tests/<name> and registers it with CTest.

# -Wno-restrict: g++ 12 reports false positives inside libstdc++ at -O2 and above.
set(OV_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers -Wno-restrict)

function(ov_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(ov_${name} STATIC ${M_SOURCES})
  target_include_directories(ov_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(ov_${name} PRIVATE ${OV_WARNINGS})
  target_link_libraries(ov_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

function(ov_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(test_${name} ${T_SOURCES})
  target_compile_options(test_${name} PRIVATE ${OV_WARNINGS})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} ov_testutil GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND test_${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 ENVIRONMENT "OV_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# ov_module_dir(<name> DEPS ...): a module whose sources are every .cpp under src/<name> (platform
# implementations in sub-folders included).
function(ov_module_dir name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  ov_module(${name} SOURCES ${srcs} DEPS ${M_DEPS} PRIVATE_DEPS ${M_PRIVATE_DEPS})
endfunction()

# ov_test_dir(<name> DEPS ...): the runner test_<name> from every .cpp under tests/<name>.
function(ov_test_dir name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  ov_test(${name} SOURCES ${srcs} DEPS ${T_DEPS})
endfunction()
