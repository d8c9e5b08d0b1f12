# Cross build for aarch64 (Debian's aarch64-linux-gnu GCC) against the arm64
# sysroot that `LUMIVEX_SETUP_ARM64=1 scripts/setup-deps.sh` prepares. Tests run
# through qemu-aarch64-static. Use:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
#         [-DLUMIVEX_SYSROOT=/path/to/sysroot]
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

if(NOT LUMIVEX_SYSROOT)
  if(DEFINED ENV{LUMIVEX_SYSROOT})
    set(LUMIVEX_SYSROOT "$ENV{LUMIVEX_SYSROOT}")
  else()
    set(LUMIVEX_SYSROOT "/var/cache/lumivex-deps/arm64/sysroot")
  endif()
endif()
set(LUMIVEX_SYSROOT "${LUMIVEX_SYSROOT}" CACHE PATH "Debian bookworm arm64 sysroot")
if(NOT EXISTS "${LUMIVEX_SYSROOT}/usr/include/stdio.h")
  message(FATAL_ERROR "No arm64 sysroot at ${LUMIVEX_SYSROOT}: run "
                      "`LUMIVEX_SETUP_ARM64=1 bash scripts/setup-deps.sh` (or `make test-arm64`)")
endif()
# try_compile projects read this file again and need the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LUMIVEX_SYSROOT)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_SYSROOT "${LUMIVEX_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${LUMIVEX_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)   # host tools (python3, flatc)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${LUMIVEX_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${LUMIVEX_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${LUMIVEX_SYSROOT}")

# Programs built here (tests, test discovery, generators) run under the
# user-mode emulator; the sysroot provides the loader and shared libraries,
# OPENSSL_MODULES the legacy provider (RC4).
find_program(LUMIVEX_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${LUMIVEX_QEMU_AARCH64};-L;${LUMIVEX_SYSROOT};-E;OPENSSL_MODULES=${LUMIVEX_SYSROOT}/usr/lib/aarch64-linux-gnu/ossl-modules")
