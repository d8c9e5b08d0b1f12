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

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()
