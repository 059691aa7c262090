# Cross-building for the camera: 32-bit ARM, hard-float (arm-linux-gnueabihf),
# with Debian's cross compiler and the armhf multiarch development packages
# (scripts/install-cross-deps installs both).
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# Target programs built here (the tests, and the programs they start) run on
# the build machine through qemu user-mode emulation, called explicitly: no
# binfmt_misc registration is needed.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Multiarch: the target's libraries live in /usr/lib/arm-linux-gnueabihf and
# share /usr/include with the build machine's. Libraries, headers and CMake
# packages are looked up for the target only; programs (glib-genmarshal,
# dbus-daemon...) are the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH
    /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
    /usr/lib/x86_64-linux-gnu/cmake /usr/lib/x86_64-linux-gnu/pkgconfig)

# pkg-config reads only the target's .pc files (and the architecture-independent
# ones, such as systemd's and dbus-1's data directories).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The emulator. The target's C library and loader are the multiarch ones
# (libc6:armhf, /lib/ld-linux-armhf.so.3), the same that the target's other
# libraries were built against, so qemu needs no -L prefix. (Pointing -L at
# /usr/arm-linux-gnueabihf would pair the cross toolchain's loader with the
# multiarch libc.so.6 whenever their versions differ, and emulated programs
# then crash in fork.)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static)

# Tests that start a program under test put this prefix in front of it.
set(TEST_EMULATOR /usr/bin/qemu-arm-static CACHE STRING
    "Prefix that runs target programs (an emulator when cross-building)")
