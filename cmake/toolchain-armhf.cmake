# Cross build for 32-bit ARM (Debian armhf) with Debian's cross compiler and
# a separate root holding the armhf -dev packages (scripts/test-armhf.sh
# makes one):
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
#         -DVELMO_ARMHF_SYSROOT=/path/to/root
#
# Headers, libraries and pkg-config files come from that root only, never
# from the build machine; tests run through qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(VELMO_CROSS_TRIPLET arm-linux-gnueabihf)
set(VELMO_CROSS_DEB_ARCH armhf)

if(NOT VELMO_ARMHF_SYSROOT AND DEFINED ENV{VELMO_ARMHF_SYSROOT})
  set(VELMO_ARMHF_SYSROOT "$ENV{VELMO_ARMHF_SYSROOT}")
endif()
if(NOT VELMO_ARMHF_SYSROOT OR NOT EXISTS "${VELMO_ARMHF_SYSROOT}/usr/include/${VELMO_CROSS_TRIPLET}")
  message(FATAL_ERROR "VELMO_ARMHF_SYSROOT must name an armhf root with the -dev packages "
    "(scripts/test-armhf.sh makes one); got '${VELMO_ARMHF_SYSROOT}'")
endif()
# try_compile projects read the toolchain file again: hand the root on.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMO_ARMHF_SYSROOT)
set(VELMO_ARMHF_SYSROOT "${VELMO_ARMHF_SYSROOT}" CACHE PATH "armhf root with the -dev packages")

set(CMAKE_C_COMPILER ${VELMO_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VELMO_CROSS_TRIPLET}-g++)
set(CMAKE_SYSROOT "${VELMO_ARMHF_SYSROOT}")
# GCC notes, on every std::pair<float, float> passed by value, that GCC 10
# changed how such arguments are passed; everything here is built by one
# compiler, so the note is noise in a build that has no warnings.
string(APPEND CMAKE_CXX_FLAGS_INIT " -Wno-psabi")
set(CMAKE_LIBRARY_ARCHITECTURE ${VELMO_CROSS_TRIPLET})

set(CMAKE_FIND_ROOT_PATH "${VELMO_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must not see the build machine's .pc files, which name amd64
# libraries and would link whatever happens to be installed there.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VELMO_ARMHF_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
  "${VELMO_ARMHF_SYSROOT}/usr/lib/${VELMO_CROSS_TRIPLET}/pkgconfig:${VELMO_ARMHF_SYSROOT}/usr/lib/pkgconfig:${VELMO_ARMHF_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs (and gtest_discover_tests) run under user-mode emulation with
# the root's loader and libraries.
find_program(VELMO_QEMU_ARM NAMES qemu-arm qemu-arm-static)
if(VELMO_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VELMO_QEMU_ARM};-L;${VELMO_ARMHF_SYSROOT}")
endif()
