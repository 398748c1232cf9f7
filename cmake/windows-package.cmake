# The Windows package: a ZIP of the program with the README, its pages and
# the licence texts of everything linked into it
# (`cpack --config build/windows/CPackConfig.cmake`).
install(TARGETS quillmere_transcriber RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
# Beside the README as in the source tree, so that its links work.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/doc/ DESTINATION doc FILES_MATCHING PATTERN "*.md")
install(DIRECTORY ${QUILLMERE_MINGW_DEPS}/licenses/ DESTINATION licenses)
if(QUILLMERE_HAVE_POCKETSPHINX)
  # The phonetic language model is not one the program loads.
  install(DIRECTORY ${QUILLMERE_SPEECH_MODEL_DIR}/ DESTINATION model
          PATTERN en-us-phone.lm.bin EXCLUDE)
  install(FILES /usr/share/doc/pocketsphinx-en-us/copyright DESTINATION licenses
          RENAME pocketsphinx-en-us.txt)
endif()
# Debian's copyright files of the header-only libraries and of the mingw-w64
# runtime and GCC support libraries linked statically.
foreach(package libasio-dev nlohmann-json3-dev mingw-w64-x86-64-dev gcc-mingw-w64-base)
  if(EXISTS /usr/share/doc/${package}/copyright)
    install(FILES /usr/share/doc/${package}/copyright DESTINATION licenses
            RENAME ${package}.txt)
  endif()
endforeach()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME quillmere_transcriber)
set(CPACK_PACKAGE_VERSION ${QUILLMERE_VERSION})
set(CPACK_PACKAGE_FILE_NAME quillmere_transcriber-${QUILLMERE_VERSION}-windows-x86_64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
