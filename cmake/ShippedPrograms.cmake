# The programs as the installer carries them. A release build ships copies without debug information
# and static symbol table (strip --strip-all; the dynamic symbols stay, so the stack texts of a guarded
# task's crash read as from the built program); other builds ship the built programs themselves.
#
#   ov_shipped_path(<target> <var>)  the file shipped for the target (a path, or $<TARGET_FILE:...>)
#   ov_ship(<target>)                makes that file (once, in one folder) and the target
#                                    <target>-shipped that the users of the file depend on
include_guard(GLOBAL)

function(ov_shipped_path target var)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    set(${var} ${PROJECT_BINARY_DIR}/apps/shipped/${target} PARENT_SCOPE)
  else()
    set(${var} $<TARGET_FILE:${target}> PARENT_SCOPE)
  endif()
endfunction()

function(ov_ship target)
  ov_shipped_path(${target} shipped)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    if(NOT CMAKE_STRIP)
      message(FATAL_ERROR "A release build ships stripped programs: no strip program was found")
    endif()
    add_custom_command(OUTPUT ${shipped}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/apps/shipped
      COMMAND ${CMAKE_STRIP} --strip-all -o ${shipped} $<TARGET_FILE:${target}>
      DEPENDS ${target} $<TARGET_FILE:${target}>
      COMMENT "Stripping ${target} for the installer"
      VERBATIM)
    add_custom_target(${target}-shipped DEPENDS ${shipped})
  else()
    add_custom_target(${target}-shipped)
    add_dependencies(${target}-shipped ${target})
  endif()
endfunction()
