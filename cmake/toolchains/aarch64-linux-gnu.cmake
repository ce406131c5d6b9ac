# Cross build for AArch64 Linux with Debian's cross compiler (g++-aarch64-linux-gnu)
# and the arm64 multiarch packages of the libraries the build needs (android-liblog-dev,
# android-libbase-dev, android-libcutils-dev, libgtest-dev, libgmock-dev, and libflac-dev for
# the example, with ":arm64").
# scripts/setup.sh --cross installs all of it.
#
# Tests run through qemu-user: CMake hands every test and every gtest_discover_tests
# listing to CMAKE_CROSSCOMPILING_EMULATOR, so ctest works as on the host and no binfmt
# service is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ZORAUDIO_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${ZORAUDIO_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZORAUDIO_CROSS_TRIPLE}-g++)
# Debian's multiarch layout, with no separate sysroot: target libraries live in
# /usr/lib/aarch64-linux-gnu (the Android ones in its "android" subfolder, which
# cmake/AndroidHost.cmake finds through PATH_SUFFIXES), headers in /usr/include. With the
# library architecture set, find_library and find_package search <prefix>/lib/aarch64-linux-gnu
# and never the host's /usr/lib/x86_64-linux-gnu; programs (qemu, python) come from the host.
set(CMAKE_LIBRARY_ARCHITECTURE ${ZORAUDIO_CROSS_TRIPLE})
# pkg-config (the example's libFLAC) reads the target's .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${ZORAUDIO_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")

# The arm64 multiarch packages bring the target's C library (libc6:arm64) with its loader
# /lib/ld-linux-aarch64.so.1 into the real root, so qemu runs the binaries against "/".
# Do not point it at the cross sysroot /usr/aarch64-linux-gnu: that loader then picks the
# multiarch libc of another build through /etc/ld.so.cache, and the pair hangs or crashes.
# The Android libraries are found through the binaries' RUNPATH.
set(ZORAUDIO_QEMU_LD_PREFIX "/" CACHE PATH "Root that qemu-user loads the target's libraries from")
find_program(ZORAUDIO_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR})
if(ZORAUDIO_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZORAUDIO_QEMU} -L ${ZORAUDIO_QEMU_LD_PREFIX})
else()
  message(WARNING "qemu-${CMAKE_SYSTEM_PROCESSOR} not found (Debian's qemu-user): "
                  "the test binaries cannot be listed or run on this host")
endif()
