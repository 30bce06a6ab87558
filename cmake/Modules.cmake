# The modules and the helpers that give every module and test the same shape.
#
# OV_MODULES is the one list of the modules of src/, in dependency order (a module comes after every
# module it uses). src/CMakeLists.txt builds each, tests/CMakeLists.txt builds the runner of each that
# has a folder in tests/. A new module is added here and nowhere else.
set(OV_MODULES
  # foundations, the platform layer and the batch interpreter (ov-cmd)
  base platform batch
  # at-rest formats, data directory, log, identity, center link
  sealed lysecret clcrypt paths logx gosafe identity fp netx httpd neterr enroll viruri link
  # server monitoring: counters, the NVIDIA library, hardware detail, the report and its sampler
  pdh nvml hwdetail collect
  # service, sessions, clean-up, Wake-on-LAN, file distribution
  winsvc session selfclean wol download zip filedist
  # the remote-desktop package and service, the installer launcher's work
  remotepkg installer
  # the shared records of the subsystems that meet in the main loop
  console peversion diskless detector remotewatch clientgw hostip clientpkg lock ipc
  # the UI layer and the lock screen
  uiview ui lockui lockwin lockscreen lockctl installui
  # the agent's work: bridges, self-upgrade, housekeeping, client-PC commands, dispatcher,
  # enrollment dialogue, main loop
  bridges upgrade housekeeping clientcmd dispatch enrollflow runloop)

# The folder of this build's platform implementations. A module compiles the .cpp files of its own
# folder and of its sub-folder of this name (src/platform/linux, ...), never those of another platform.
set(OV_PLATFORM_IMPL "linux" CACHE STRING "Sub-folder of the platform implementations (src/<module>/<folder>)")
if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/src/platform/${OV_PLATFORM_IMPL})
  message(FATAL_ERROR "OV_PLATFORM_IMPL: src/platform/${OV_PLATFORM_IMPL} does not exist")
endif()

#   ov_module(<name> SOURCES a.cpp ... DEPS ov_base ... PRIVATE_DEPS ... PRIVATE_HEADERS internal.h ...)
#     builds the static library ov_<name> (sources relative to src/<name>), or an INTERFACE library
#     when a module is headers only. It links what DEPS and PRIVATE_DEPS name and nothing else.
#     PRIVATE_HEADERS are patterns, relative to src/<name>, of the headers only the module itself may
#     include.
#   ov_module_dir(<name> DEPS ... PRIVATE_DEPS ... PRIVATE_HEADERS ...)
#     the same with the .cpp files of src/<name> and src/<name>/${OV_PLATFORM_IMPL}.
#   ov_include_rule(<folder> <own name> DEPS ... PRIVATE_HEADERS ...)
#     records what the sources of a folder may include, for the include check (modules and programs).
#   ov_test(<name> SOURCES x_test.cpp DEPS ov_<name> ...), ov_test_dir(<name> DEPS ...)
#     build the GoogleTest runner test_<name> from tests/<name> (and its ${OV_PLATFORM_IMPL}
#     sub-folder) and register it with CTest.

# -Wno-restrict: g++ 12 reports false positives inside libstdc++ at -O2 and above.
set(OV_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers -Wno-restrict)

function(ov_include_rule folder own)
  cmake_parse_arguments(R "" "" "DEPS;PRIVATE_HEADERS" ${ARGN})
  set(modules)
  foreach(dep IN LISTS R_DEPS)
    if(dep MATCHES "^ov_(.+)$")
      list(APPEND modules ${CMAKE_MATCH_1})
    endif()
  endforeach()
  string(JOIN " " modules_text ${modules})
  string(JOIN " " private_text ${R_PRIVATE_HEADERS})
  set_property(GLOBAL APPEND PROPERTY OV_INCLUDE_RULES "${folder}|${own}|${modules_text}|${private_text}")
endfunction()

# Writes the recorded rules (one line per folder) for the include check; rewritten only on change.
function(ov_write_include_rules path)
  get_property(rules GLOBAL PROPERTY OV_INCLUDE_RULES)
  string(JOIN "\n" text "# folder|own name|modules its target names|private header patterns" ${rules})
  file(GENERATE OUTPUT ${path} CONTENT "${text}\n")
endfunction()

function(ov_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS;PRIVATE_HEADERS" ${ARGN})
  if(M_SOURCES)
    add_library(ov_${name} STATIC ${M_SOURCES})
    target_include_directories(ov_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(ov_${name} PRIVATE ${OV_WARNINGS})
    target_link_libraries(ov_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    if(name IN_LIST OV_SPEED_MODULES)
      target_compile_options(ov_${name} PRIVATE $<$<CONFIG:Release>:-O3>)
    endif()
  else()
    if(M_PRIVATE_DEPS)
      message(FATAL_ERROR "ov_module(${name}): a module of headers only has no private dependencies")
    endif()
    add_library(ov_${name} INTERFACE)
    target_include_directories(ov_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(ov_${name} INTERFACE ${M_DEPS})
  endif()
  ov_include_rule(src/${name} ${name} DEPS ${M_DEPS} ${M_PRIVATE_DEPS} PRIVATE_HEADERS ${M_PRIVATE_HEADERS})
endfunction()

function(ov_module_dir name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS;PRIVATE_HEADERS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp
       ${PROJECT_SOURCE_DIR}/src/${name}/${OV_PLATFORM_IMPL}/*.cpp)
  ov_module(${name} SOURCES ${srcs} DEPS ${M_DEPS} PRIVATE_DEPS ${M_PRIVATE_DEPS}
            PRIVATE_HEADERS ${M_PRIVATE_HEADERS})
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

function(ov_test_dir name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp
       ${PROJECT_SOURCE_DIR}/tests/${name}/${OV_PLATFORM_IMPL}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  ov_test(${name} SOURCES ${srcs} DEPS ${T_DEPS})
endfunction()
