# Run by CPack once the install rules have filled the staging tree and before
# the .deb is made: turns the generic layout into the one Debian policy asks
# for. The install rules stay generic, so `cmake --install` elsewhere is not
# shaped by Debian's rules.

find_program(GZIP gzip REQUIRED)

set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(docdir "${root}/share/doc/${CPACK_PACKAGE_NAME}")
file(RENAME "${root}/${CPACK_QUILLMERE_DOCDIR}" "${docdir}")

# gzip -n: no name or time stamp in the header, so a rebuild gives the same
# bytes.
function(compress_max path)
  execute_process(COMMAND ${GZIP} -9nf "${path}" COMMAND_ERROR_IS_FATAL ANY)
endfunction()

compress_max("${root}/${CPACK_QUILLMERE_MANDIR}/man1/quillmere_transcriber.1")

# CPack strips the symbols; the compiler's notes go too, as dh_strip does.
find_program(STRIP strip REQUIRED)
execute_process(COMMAND ${STRIP} --remove-section=.comment --remove-section=.note
                        "${root}/bin/quillmere_transcriber" COMMAND_ERROR_IS_FATAL ANY)

# The licence text moves into copyright, in the machine-readable format.
file(READ "${docdir}/LICENSE" licence)
file(REMOVE "${docdir}/LICENSE")
string(REGEX REPLACE "^MIT License\n\n" "" licence "${licence}")
string(REGEX REPLACE "\n+$" "" licence "${licence}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" notice "${licence}")
set(holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^Copyright \\(c\\) [^\n]*\n\n" "" licence "${licence}")
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " licence "${licence}")
file(WRITE "${docdir}/copyright" "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${CPACK_PACKAGE_NAME}
Comment: The executable contains static copies of ICU's common library
 (Unicode licence), PCRE2 (BSD-3-Clause) and libstdc++ (GPL-3+ with the GCC
 Runtime Library Exception), and code from the header-only Asio (BSL-1.0) and
 nlohmann-json (Expat) libraries, all as Debian ships them; their copyright
 files are those of the Debian packages libicu72, libpcre2-8-0, libstdc++6,
 libasio-dev and nlohmann-json3-dev. OpenSSL's libcrypto is not copied in: the
 program loads the one of the libssl3 package.

Files: *
Copyright: ${holder}
License: Expat
 ${licence}
")

# A native package's changelog: one entry for the version being packed.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${docdir}/changelog" "\
${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium

  * Release ${CPACK_PACKAGE_VERSION}; see README.md for what it does.

 -- ${CPACK_PACKAGE_CONTACT}  ${date}
")
compress_max("${docdir}/changelog")

# The README links its pages as doc/NAME.md, so they keep that folder beside
# it, under a documentation folder that is itself named doc.
set(overrides "${root}/share/lintian/overrides")
file(MAKE_DIRECTORY "${overrides}")
file(WRITE "${overrides}/${CPACK_PACKAGE_NAME}" "\
# The README's links name doc/ as in the source tree.
repeated-path-segment doc [usr/share/doc/${CPACK_PACKAGE_NAME}/doc/]
")

# A position-dependent executable (ELF type EXEC rather than DYN) is chosen on
# purpose for its start-up cost (see the link options in CMakeLists.txt and
# bench/startup); say so to lintian rather than hide it. A PIE build writes no
# such override, so none can go stale.
file(READ "${root}/bin/quillmere_transcriber" elf_type OFFSET 16 LIMIT 2 HEX)
if(elf_type STREQUAL "0200")
  file(APPEND "${overrides}/${CPACK_PACKAGE_NAME}" "\
# Linked without PIE on purpose: start-up cost (bench/startup/README.md).
hardening-no-pie [usr/bin/quillmere_transcriber]
")
endif()
