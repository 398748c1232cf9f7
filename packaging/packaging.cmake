# Install rules and the Debian package. `cmake --install BUILD --prefix P`
# gives a working tree under P; `cpack --preset deb` (see scripts/package)
# packs the same tree for Debian.

include(GNUInstallDirs)

install(TARGETS quillmere_transcriber RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/quillmere_transcriber.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/completion/quillmere_transcriber.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME quillmere_transcriber)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The pages the README links to, at the same place relative to it, so its
# links work in the installed tree too.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/doc/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc
        FILES_MATCHING PATTERN "*.md")

set(QUILLMERE_PACKAGE_MAINTAINER
    "Quillmere Transcriber developers <maintainers@quillmere.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmere-transcriber)
set(CPACK_PACKAGE_VERSION "${QUILLMERE_VERSION}")
set(CPACK_PACKAGE_CONTACT "${QUILLMERE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line transcription and dictation studio")
set(CPACK_PACKAGE_DESCRIPTION [=[
Every run performs one mode: SubRip and WebVTT subtitles, a clinical SOAP
note, a testimony record sealed with its SHA-256 digest, Markdown meeting
minutes, redaction of card numbers and Indian identity numbers, a
two-speaker diarization of a WAV recording, a dictation stream and a JSON
payload for coding agents. Input comes from a file, a literal argument or
standard input; every mode is deterministic.
.
Builds that name an update feed install signed updates of themselves.]=])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcrypto is opened with dlopen too (the seal and update checks need it), so
# the scan misses it as well; CPack adds the scan's libc6 to this.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3")
# --transcribe reads the recogniser's model from where Debian installs it.
if(QUILLMERE_HAVE_POCKETSPHINX)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", pocketsphinx-en-us")
endif()
# libcurl is opened with dlopen when an update is fetched, so the
# shared-library scan cannot see it; the certificates are read through it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcurl4, ca-certificates")
# ffmpeg decodes every recording --transcribe takes that is not WAV.
if(QUILLMERE_HAVE_POCKETSPHINX)
  string(APPEND CPACK_DEBIAN_PACKAGE_RECOMMENDS ", ffmpeg")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debian's layout for what the install rules leave generic: documentation
# under the package's name, a compressed manual, copyright and changelog.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian_layout.cmake)
set(CPACK_QUILLMERE_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_QUILLMERE_DOCDIR "${CMAKE_INSTALL_DOCDIR}")
set(CPACK_QUILLMERE_MANDIR "${CMAKE_INSTALL_MANDIR}")
include(CPack)
