# Cross build for the board (64-bit ARM) on a Debian x86_64 machine with multiarch: the
# aarch64-linux-gnu cross compiler, the :arm64 -dev packages beside the native ones, and
# qemu-aarch64-static to run what was built (tests, test discovery). `scripts/deps --arm64`
# installs it all; `scripts/arm64` configures, builds and tests with this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and CMake package files come from the arm64 directories only
# (find_library and find_package search lib/aarch64-linux-gnu through the architecture above).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config must never see the native .pc files, or the link silently picks the amd64
# libraries. PKG_CONFIG_LIBDIR replaces the default search path; PKG_CONFIG_PATH would add to it.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Everything built is run through the emulator: ctest, gtest's test discovery and the tests
# that start the controller binary. Without -L: with libc6:arm64 and libstdc++6:arm64
# installed the arm64 loader and libraries are where the binaries look for them, and
# "-L /usr/aarch64-linux-gnu" makes the emulator hang at the first thread.
find_program(VEHICLED_QEMU_AARCH64 qemu-aarch64-static)
if(VEHICLED_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VEHICLED_QEMU_AARCH64}")
endif()
