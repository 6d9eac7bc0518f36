# Cross-builds for Debian armhf: 32-bit ARM with hardware floating point (ARMv7: a Raspberry Pi 2
# or later with a 32-bit system).
# On a machine set up to cross-build armhf (cmake/cross-debian.cmake):
#   cmake --preset armhf        (or -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake)
set(BOTCORE_TARGET_ARCH armhf)
set(BOTCORE_TARGET_TRIPLET arm-linux-gnueabihf)
set(BOTCORE_TARGET_PROCESSOR arm)
set(BOTCORE_TARGET_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
