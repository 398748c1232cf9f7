# A build that names an update feed must carry a key that can verify what the
# feed announces: 64 hexadecimal digits encoding an Ed25519 point of large
# order. The point is judged by the installer's own check, built and run here.
string(LENGTH "${QUILLMERE_UPDATE_PUBLIC_KEY_HEX}" quillmere_key_length)
if(NOT QUILLMERE_UPDATE_PUBLIC_KEY_HEX MATCHES "^[0-9a-fA-F]*$" OR
   NOT quillmere_key_length EQUAL 64)
  message(FATAL_ERROR "QUILLMERE_UPDATE_FEED_URL is set, so QUILLMERE_UPDATE_PUBLIC_KEY_HEX "
                      "must be 64 hexadecimal characters")
endif()
find_library(QUILLMERE_KEY_CHECK_CRYPTO NAMES crypto REQUIRED)
try_run(quillmere_key_run quillmere_key_compiled ${CMAKE_BINARY_DIR}/update_key_check
  SOURCES ${PROJECT_SOURCE_DIR}/cmake/check_update_key.cpp
          ${PROJECT_SOURCE_DIR}/update/verify.cpp
          ${PROJECT_SOURCE_DIR}/src/common/crypto.cpp
          ${PROJECT_SOURCE_DIR}/src/common/digest.cpp
          ${PROJECT_SOURCE_DIR}/src/base/error.cpp
          ${PROJECT_SOURCE_DIR}/src/platform/platform.cpp
          ${QUILLMERE_PLATFORM_SOURCE}
  CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR}/src;${PROJECT_SOURCE_DIR}"
  LINK_LIBRARIES ${QUILLMERE_KEY_CHECK_CRYPTO}
  CXX_STANDARD 20
  CXX_STANDARD_REQUIRED ON
  COMPILE_OUTPUT_VARIABLE quillmere_key_compile_output
  RUN_OUTPUT_VARIABLE quillmere_key_run_output
  ARGS ${QUILLMERE_UPDATE_PUBLIC_KEY_HEX})
if(NOT quillmere_key_compiled)
  message(FATAL_ERROR "cannot build the update key check:\n${quillmere_key_compile_output}")
endif()
if(NOT quillmere_key_run EQUAL 0)
  message(FATAL_ERROR "QUILLMERE_UPDATE_PUBLIC_KEY_HEX is no usable Ed25519 public key: "
                      "${quillmere_key_run_output}")
endif()
