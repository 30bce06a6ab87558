# Build settings: the version, the commit, the default center, the platform words and the fixed labels
# of the at-rest formats. The labels are keys of files already on disk: never change a default.

set(OV_VERSION "2.0" CACHE STRING "Agent version text")
set(OV_COMMIT "" CACHE STRING "Commit identifier; empty means: ask git at configure time")
set(OV_DEFAULT_ENDPOINT_HOST "center.langyue.invalid" CACHE STRING "Host of the default center endpoint")
set(OV_PLATFORM_OS "windows" CACHE STRING "Operating-system word reported to the center")
set(OV_PLATFORM_ARCH "amd64" CACHE STRING "Processor word reported to the center")

set(OV_SEALED_ENTROPY_LABEL "Langyue-OvAgent-Sealed-v1" CACHE STRING "25-character entropy label of sealed files")
set(OV_CLCRYPT_KEY_LABEL "ovclk-v1" CACHE STRING "8-byte key label of clcrypt lines")
set(OV_KEYFILE_ENTROPY_LABEL "Langyue-OvAgent-IdentityKey" CACHE STRING "27-character entropy label of the key file")
set(OV_LOG_PASSPHRASE_LABEL "ovlog:" CACHE STRING "6-character label of the log passphrase")
set(OV_CLIENT_LOG_LABEL "ovcll:" CACHE STRING "6-character label of the client log's passphrase")
set(OV_CLIENT_LOG_SEPARATOR "|" CACHE STRING "1-character separator of the client log's passphrase")
set(OV_SEATMAP_KEY_LABEL "smtk" CACHE STRING "4-character label of the seat map's derived ticket key")
set(OV_SEATMAP_KEY_SEPARATOR "|" CACHE STRING "1-character separator of the seat map's derived ticket key")

function(ov_check_label var len)
  string(LENGTH "${${var}}" actual)
  if(NOT actual EQUAL ${len})
    message(FATAL_ERROR "${var} must be ${len} characters, is ${actual}")
  endif()
  if(NOT "${${var}}" MATCHES "^[ -~]+$" OR "${${var}}" MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${var} must be printable ASCII without quotes or backslashes")
  endif()
endfunction()
ov_check_label(OV_SEALED_ENTROPY_LABEL 25)
ov_check_label(OV_CLCRYPT_KEY_LABEL 8)
ov_check_label(OV_KEYFILE_ENTROPY_LABEL 27)
ov_check_label(OV_LOG_PASSPHRASE_LABEL 6)
ov_check_label(OV_CLIENT_LOG_LABEL 6)
ov_check_label(OV_CLIENT_LOG_SEPARATOR 1)
ov_check_label(OV_SEATMAP_KEY_LABEL 4)
ov_check_label(OV_SEATMAP_KEY_SEPARATOR 1)

set(OV_BUILTIN_ROOT_PEM "${PROJECT_SOURCE_DIR}/certs/builtin-root.pem" CACHE FILEPATH
  "PEM file of the center operator's root certificate built into the agent")
file(READ "${OV_BUILTIN_ROOT_PEM}" OV_BUILTIN_ROOT_PEM_TEXT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${OV_BUILTIN_ROOT_PEM}")

set(OV_COMMIT_ID "${OV_COMMIT}")
if(OV_COMMIT_ID STREQUAL "")
  execute_process(COMMAND git rev-parse --short=8 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE OV_COMMIT_ID OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

configure_file(${PROJECT_SOURCE_DIR}/cmake/build_settings.h.in
  ${PROJECT_BINARY_DIR}/generated/ov/build_settings.h @ONLY)
