# Cross-builds for Debian arm64: 64-bit ARM (a Raspberry Pi 3, 4 or 5 with a 64-bit system).
# On a machine set up to cross-build arm64 (cmake/cross-debian.cmake):
#   cmake --preset arm64        (or -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake)
set(BOTCORE_TARGET_ARCH arm64)
set(BOTCORE_TARGET_TRIPLET aarch64-linux-gnu)
set(BOTCORE_TARGET_PROCESSOR aarch64)
set(BOTCORE_TARGET_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
