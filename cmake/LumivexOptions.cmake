# Compile options shared by every target of the project.
add_compile_options(
  -ffp-contract=off
  -fvisibility=hidden
  $<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>
  -Wall -Wextra
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set(LUMIVEX_ARCH_AARCH64 ON)
else()
  set(LUMIVEX_ARCH_AARCH64 OFF)
endif()

if(LUMIVEX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(LUMIVEX_SANITIZER_BUILD=1)
elseif(LUMIVEX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(LUMIVEX_SANITIZER_BUILD=1)
elseif(NOT LUMIVEX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "LUMIVEX_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Fuzz targets (tests/fuzz): every object instrumented for libFuzzer, with
# AddressSanitizer and UndefinedBehaviorSanitizer; clang only.
option(LUMIVEX_FUZZ "Build the libFuzzer targets of tests/fuzz (clang)" OFF)
if(LUMIVEX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "LUMIVEX_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(LUMIVEX_SANITIZER_BUILD=1)
endif()

# Compiler cache, for host and cross builds alike. The base directory is the
# source root: ccache sees paths under it relative to the build folder, so a
# checkout of the same commit in another folder (a fresh clone) hits the
# entries of this one. Each build folder logs its own hits and misses in
# ccache-stats.log (`scripts/ccache-stats.sh <build folder>` prints them).
# Precompiled headers (tests/CMakeLists.txt says which); ccache caches their
# making and their use once told that they hold no time macros.
option(LUMIVEX_PCH "Precompiled headers for the test programs" ON)
option(LUMIVEX_CCACHE "Compile through ccache when it is installed" ON)
find_program(CCACHE_PROGRAM ccache)
find_program(LUMIVEX_ENV_PROGRAM env)
if(LUMIVEX_CCACHE AND CCACHE_PROGRAM AND LUMIVEX_ENV_PROGRAM
   AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(_lumivex_launcher
      "${LUMIVEX_ENV_PROGRAM}"
      "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}"
      "CCACHE_STATSLOG=${CMAKE_BINARY_DIR}/ccache-stats.log")
  if(LUMIVEX_PCH)
    list(APPEND _lumivex_launcher "CCACHE_SLOPPINESS=pch_defines,time_macros")
  endif()
  # With debug info ccache would also hash the build folder, so a build with
  # debug info (the fuzz build) in another folder would never hit.
  if(CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$")
    list(APPEND _lumivex_launcher "CCACHE_NOHASHDIR=1")
  endif()
  list(APPEND _lumivex_launcher "${CCACHE_PROGRAM}")
  set(CMAKE_C_COMPILER_LAUNCHER ${_lumivex_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_lumivex_launcher})
endif()
