# Dependencies of the Windows build. Every library is a static archive from
# the prefix scripts/windows-deps fills, so the program is one .exe that loads
# nothing from beside it; the header-only libraries are the host's.
if(NOT QUILLMERE_MINGW_DEPS OR NOT EXISTS "${QUILLMERE_MINGW_DEPS}/VERSIONS")
  message(FATAL_ERROR
    "QUILLMERE_MINGW_DEPS must name the prefix scripts/windows-deps prints")
endif()

# Only the two header-only libraries are taken from the host: the host's
# include folder itself must not be searched, or its C library headers would
# shadow mingw-w64's.
set(QUILLMERE_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${QUILLMERE_HOST_HEADERS})
foreach(header asio asio.hpp nlohmann)
  if(NOT EXISTS ${QUILLMERE_HOST_HEADERS}/${header})
    file(CREATE_LINK /usr/include/${header} ${QUILLMERE_HOST_HEADERS}/${header} SYMBOLIC)
  endif()
endforeach()
set(ASIO_INCLUDE_DIR ${QUILLMERE_HOST_HEADERS})
set(NLOHMANN_JSON_INCLUDE_DIR ${QUILLMERE_HOST_HEADERS})
set(CURL_INCLUDE_DIR "")
set(ICU_INCLUDE_DIR ${QUILLMERE_MINGW_DEPS}/include)
set(OPENSSL_INCLUDE_DIR ${QUILLMERE_MINGW_DEPS}/include)
set(PCRE2_INCLUDE_DIRS ${QUILLMERE_MINGW_DEPS}/include)

foreach(name pcre2-8 icuuc crypto)
  string(MAKE_C_IDENTIFIER ${name} var)
  find_library(QUILLMERE_MINGW_${var} NAMES lib${name}.a
               PATHS ${QUILLMERE_MINGW_DEPS}/lib NO_DEFAULT_PATH REQUIRED)
  list(APPEND QUILLMERE_MINGW_LIBRARIES ${QUILLMERE_MINGW_${var}})
endforeach()

# The same empty ICU data package as on Linux.
add_library(quillmere_icu_data_stub STATIC ${PROJECT_SOURCE_DIR}/src/common/icu_data_stub.cpp)
target_include_directories(quillmere_icu_data_stub SYSTEM PRIVATE ${ICU_INCLUDE_DIR})
target_link_libraries(quillmere_icu_data_stub PRIVATE standard_warnings)

# bcrypt, crypt32 and mswsock are not among Windows' "known DLLs", which
# always come from System32: imported the usual way, they would be looked for
# in the program's folder first, before any of its code runs, so a DLL
# planted beside the program under one of those names would run in it. They
# are delay-loaded instead, at their first use and from System32 only
# (src/platform/delay_load.cpp). The delay-import libraries name every
# function of mingw-w64's import libraries, so that no use of them slips back
# to a static import.
find_program(QUILLMERE_MINGW_NM NAMES ${QUILLMERE_MINGW_HOST}-nm REQUIRED)
find_program(QUILLMERE_MINGW_DLLTOOL NAMES ${QUILLMERE_MINGW_HOST}-dlltool REQUIRED)
set(QUILLMERE_DELAY_LOADED_LIBRARIES)
foreach(name bcrypt crypt32 mswsock)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${name}.a
                  OUTPUT_VARIABLE import_library OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${QUILLMERE_MINGW_NM} -g --defined-only ${import_library}
                  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z0-9_@]+" functions "${symbols}")
  list(TRANSFORM functions REPLACE "^[0-9a-f]+ T " "")
  list(REMOVE_DUPLICATES functions)
  if(NOT functions)
    message(FATAL_ERROR "no functions found in ${import_library}")
  endif()
  list(JOIN functions "\n" exports)
  set(delay_dir ${CMAKE_BINARY_DIR}/delay-load)
  file(WRITE ${delay_dir}/${name}.def "LIBRARY ${name}.dll\nEXPORTS\n${exports}\n")
  execute_process(COMMAND ${QUILLMERE_MINGW_DLLTOOL} --input-def ${delay_dir}/${name}.def
                          --dllname ${name}.dll
                          --output-delaylib ${delay_dir}/lib${name}_delay.a
                  COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND QUILLMERE_DELAY_LOADED_LIBRARIES ${delay_dir}/lib${name}_delay.a)
endforeach()

add_library(quillmere_static_deps INTERFACE)
target_link_libraries(quillmere_static_deps INTERFACE
  ${QUILLMERE_MINGW_LIBRARIES} quillmere_icu_data_stub Threads::Threads
  ws2_32 ${QUILLMERE_DELAY_LOADED_LIBRARIES} advapi32 user32 shell32)
target_compile_definitions(quillmere_static_deps INTERFACE
  PCRE2_STATIC U_STATIC_IMPLEMENTATION)

# pocketsphinx and sphinxbase, built by scripts/windows-deps from Debian's
# sources like the others; their headers are laid out as Debian installs them.
if(NOT QUILLMERE_SPEECH STREQUAL OFF)
  find_library(POCKETSPHINX_STATIC NAMES libpocketsphinx.a
               PATHS ${QUILLMERE_MINGW_DEPS}/lib NO_DEFAULT_PATH)
  find_library(SPHINXBASE_STATIC NAMES libsphinxbase.a
               PATHS ${QUILLMERE_MINGW_DEPS}/lib NO_DEFAULT_PATH)
  if(POCKETSPHINX_STATIC AND SPHINXBASE_STATIC)
    set(QUILLMERE_HAVE_POCKETSPHINX ON)
    set(POCKETSPHINX_INCLUDE_DIRS ${QUILLMERE_MINGW_DEPS}/include/pocketsphinx
        ${QUILLMERE_MINGW_DEPS}/include/sphinxbase ${QUILLMERE_MINGW_DEPS}/include)
    target_link_libraries(quillmere_static_deps INTERFACE
      ${POCKETSPHINX_STATIC} ${SPHINXBASE_STATIC})
    # The US English model of Debian's pocketsphinx-en-us goes into the ZIP as
    # model/ beside the program, where the program looks first. The build
    # folder gets the same model/ beside the program (a link), so that the
    # tests run under Wine find it as a user's copy would.
    set(QUILLMERE_SPEECH_MODEL_DIR /usr/share/pocketsphinx/model/en-us CACHE PATH
        "Speech model shipped beside the Windows program")
    if(NOT EXISTS ${QUILLMERE_SPEECH_MODEL_DIR}/en-us/mdef)
      message(FATAL_ERROR "no speech model in ${QUILLMERE_SPEECH_MODEL_DIR} "
                          "(Debian: pocketsphinx-en-us)")
    endif()
    file(CREATE_LINK ${QUILLMERE_SPEECH_MODEL_DIR} ${CMAKE_BINARY_DIR}/model SYMBOLIC)
  elseif(QUILLMERE_SPEECH STREQUAL ON)
    message(FATAL_ERROR "QUILLMERE_SPEECH=ON but ${QUILLMERE_MINGW_DEPS} has no pocketsphinx "
                        "(run scripts/windows-deps)")
  endif()
endif()
# Tests link the same archives: there is no second flavour on Windows.
add_library(quillmere_shared_deps ALIAS quillmere_static_deps)

# Windows 10 API level; asio and the platform layer read it. UNICODE makes
# every Win32 call that takes text the UTF-16 one.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE
                        WIN32_LEAN_AND_MEAN NOMINMAX PCRE2_STATIC U_STATIC_IMPLEMENTATION)
# Windows has no system libcrypto: the static archive is part of the program
# (src/common/crypto.cpp).
add_compile_definitions(QUILLMERE_CRYPTO_LINKED)
# 64-bit Windows aligns the stack to 16 bytes only, but GCC spills 32-byte AVX
# values with aligned moves (GCC bug 54412): the assembler makes every such
# move an unaligned one, which costs nothing on aligned data.
add_compile_options(-Wa,-muse-unaligned-vector-move)
# At -O3 GCC 12 reports overlapping copies inside libstdc++'s own
# `"text" + std::string` (GCC bug 105651), a false alarm on correct code.
add_compile_options(-Wno-restrict)
# One self-contained executable: the C++ runtime, winpthreads and libgcc are
# linked in rather than shipped as DLLs beside it.
add_link_options(-static)
