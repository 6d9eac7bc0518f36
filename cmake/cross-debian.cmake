# The common part of the toolchain files toolchain-ARCH.cmake: Debian's cross compiler for
# BOTCORE_TARGET_TRIPLET on a machine set up to cross-build as Debian does (scripts/test-in SYSTEM
# cross ARCH and scripts/package make such roots): ARCH added with dpkg --add-architecture and its
# packages installed beside the machine's own, their libraries and headers in the multiarch
# folders (/usr/lib/TRIPLET, /usr/include/TRIPLET), where the cross compiler and pkg-config look
# without a sysroot. Programs run through qemu-user when it is installed.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${BOTCORE_TARGET_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${BOTCORE_TARGET_TRIPLET})

set(CMAKE_C_COMPILER ${BOTCORE_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${BOTCORE_TARGET_TRIPLET}-g++)

set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${BOTCORE_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")

# Tests and test discovery run the programs through qemu-user (without binfmt handlers, so every
# start goes through this emulator explicitly), on the machine's own loader and libraries of
# ARCH. Without qemu the build still works; only the tests cannot run.
find_program(BOTCORE_QEMU ${BOTCORE_TARGET_QEMU})
if(BOTCORE_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BOTCORE_QEMU})
endif()
