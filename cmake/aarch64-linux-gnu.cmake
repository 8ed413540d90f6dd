# Cross-compiling for aarch64 Linux on an x86-64 Debian machine (the arm64 preset): Debian's
# cross compiler, the arm64 builds of the libraries from multiarch packages
# (/usr/lib/aarch64-linux-gnu), and qemu's user-mode emulator to run what is built, for ctest
# and for GoogleTest's discovery of the tests. scripts/install-arm64-deps installs all of it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The arm64 libc6 of multiarch puts the aarch64 loader and libraries at their usual paths, so
# qemu needs no prefix (-L): the programs load the same libc that the libraries were built for.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)

# pkg-config (libsodium) reads the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
