# SPDX-License-Identifier: LGPL-2.1-or-later
# Cross-build for 32-bit ARM boards with Debian's arm-linux-gnueabihf toolchain.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Multiarch -dev packages put their .pc files here.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# Tests run through qemu-arm with the multiarch armhf C library (the loader at
# /lib/ld-linux-armhf.so.3): the cross sysroot's copy crashes threaded programs
# under qemu, and the armhf FFmpeg libraries live beside the multiarch one.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
# With -DARMHF_SYSROOT=FOLDER (scripts/armhf-sysroot): GStreamer, libsoup and
# GLib for the relay from that folder, which Debian cannot install beside the
# native ones; the multiarch folder still comes first.
if(ARMHF_SYSROOT)
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ARMHF_SYSROOT)
  # pkg-config's -L folders are searched by find_library, within these roots.
  list(APPEND CMAKE_FIND_ROOT_PATH ${ARMHF_SYSROOT})
  set(ENV{PKG_CONFIG_LIBDIR}
    "$ENV{PKG_CONFIG_LIBDIR}:${ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${ARMHF_SYSROOT}/usr/share/pkgconfig")
  # The linker finds their own dependencies there too.
  set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,-rpath-link=${ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf:${ARMHF_SYSROOT}/lib/arm-linux-gnueabihf")
endif()
