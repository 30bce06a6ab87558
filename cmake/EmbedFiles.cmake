# ov_embed_files(<target> OUTPUT <file>.cpp INCLUDE <header> NAMESPACE <ns> FUNCTION <name>
#                FILES <key>=<path> ...)
#   adds to <target> a source generated at build time that holds the bytes of every listed file and
#   defines `std::span<const EmbeddedFile> <ns>::<name>()`, the files in the order given, each as
#   {key, bytes}. <header> declares that function and the record EmbeddedFile
#   {std::string_view name; std::string_view bytes;}. The source is written again whenever one of
#   the files (or the script) changes. Only CMake itself runs: no tool outside the toolchain.
set(OV_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files_script.cmake)

function(ov_embed_files target)
  cmake_parse_arguments(E "" "OUTPUT;INCLUDE;NAMESPACE;FUNCTION" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_OUTPUT})
  set(paths)
  set(entries)
  foreach(entry IN LISTS E_FILES)
    if(NOT entry MATCHES "^([^=|]+)=([^|]+)$")
      message(FATAL_ERROR "ov_embed_files(${target}): expected <key>=<path>, got '${entry}'")
    endif()
    set(path ${CMAKE_MATCH_2})
    cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND paths ${path})
    list(APPEND entries "${CMAKE_MATCH_1}=${path}")
  endforeach()
  # The list goes to the script as one argument; "|" cannot occur in the keys and paths.
  string(JOIN "|" entries_text ${entries})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${out} -DINCLUDE=${E_INCLUDE} -DNAMESPACE=${E_NAMESPACE}
            -DFUNCTION=${E_FUNCTION} -DENTRIES=${entries_text} -P ${OV_EMBED_SCRIPT}
    DEPENDS ${paths} ${OV_EMBED_SCRIPT}
    COMMENT "Embedding ${E_OUTPUT}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
