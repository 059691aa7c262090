# Cross-building for the camera: 32-bit ARM, hard-float (arm-linux-gnueabihf).
#
# Debian multiarch (scripts/install-deps cross installs the cross compiler and
# the armhf development packages beside the native ones):
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# A vendor SDK or a Yocto/Buildroot sysroot: name the sysroot, and the prefix
# of the SDK's compiler when it is not arm-linux-gnueabihf-:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
#         -DCMAKE_SYSROOT=/opt/sdk/sysroots/cortexa7hf-neon-poky-linux-gnueabi \
#         -DCUEPLAN_CROSS_PREFIX=/opt/sdk/sysroots/x86_64-pokysdk-linux/usr/bin/arm-poky-linux-gnueabi/arm-poky-linux-gnueabi-
# Libraries, headers, CMake packages and pkg-config files then come from the
# sysroot only; programs (glib-genmarshal, pkg-config...) from the build
# machine.
#
# Target programs built here (the tests, and the programs they start) run on
# the build machine through qemu user-mode emulation, called explicitly: no
# binfmt_misc registration is needed.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CUEPLAN_CROSS_PREFIX "arm-linux-gnueabihf-" CACHE STRING
    "Cross compiler prefix (directory and triplet, up to gcc/g++)")
# try_compile() projects read this file again and need the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CUEPLAN_CROSS_PREFIX)
set(CMAKE_C_COMPILER ${CUEPLAN_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${CUEPLAN_CROSS_PREFIX}g++)

if(CMAKE_SYSROOT)
  set(CMAKE_FIND_ROOT_PATH ${CMAKE_SYSROOT})
  set(sysroot ${CMAKE_SYSROOT})
else()
  # Debian multiarch: the target's libraries live in the build machine's own
  # tree, in /usr/lib/arm-linux-gnueabihf, and its headers in /usr/include;
  # the compiler finds them without a sysroot. Searching "/" with the target's
  # library architecture finds those and not the build machine's.
  set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
  set(CMAKE_FIND_ROOT_PATH /)
  set(sysroot "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the target's .pc files (and the architecture-
# independent ones) and puts the sysroot in front of the paths they give.
set(ENV{PKG_CONFIG_LIBDIR}
    "${sysroot}/usr/lib/arm-linux-gnueabihf/pkgconfig:${sysroot}/usr/lib/pkgconfig:${sysroot}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${sysroot}")

# The emulator. With multiarch, the target's C library and loader are the
# multiarch ones (libc6:armhf, /lib/ld-linux-armhf.so.3), the same that the
# target's other libraries were built against, so qemu needs no -L prefix.
# (Pointing -L at /usr/arm-linux-gnueabihf would pair the cross toolchain's
# loader with the multiarch libc.so.6 whenever their versions differ, and
# emulated programs then crash in fork.) With a sysroot, run the tests with
# QEMU_LD_PREFIX set to it.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static)
# Tests that start a program under test put this prefix in front of it.
set(TEST_EMULATOR /usr/bin/qemu-arm-static CACHE STRING
    "Prefix that runs target programs (an emulator when cross-building)")
