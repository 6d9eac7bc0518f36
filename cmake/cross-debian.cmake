# The common part of the toolchain files toolchain-ARCH.cmake: Debian's cross compiler for
# BOTCORE_TARGET_TRIPLET, against a sysroot made by scripts/sysroot, and programs run through
# qemu-user when it is installed.
#
# The sysroot is BOTCORE_SYSROOT (a CMake variable or an environment variable), by default the
# Debian 12 one in scripts/sysroot's cache. A sysroot without the marker that scripts/sysroot
# writes last is half-made: configure stops rather than build against it.
#
# BOTCORE_SYSROOT=/ is a multiarch system instead, as in a Debian cross-build root (scripts/package
# makes one): ARCH's packages are installed with apt beside the machine's own, their libraries and
# headers in the multiarch folders (/usr/lib/TRIPLET, /usr/include/TRIPLET), where Debian's cross
# compiler and pkg-config look without a sysroot.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${BOTCORE_TARGET_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${BOTCORE_TARGET_TRIPLET})

if(NOT BOTCORE_SYSROOT AND DEFINED ENV{BOTCORE_SYSROOT})
  set(BOTCORE_SYSROOT "$ENV{BOTCORE_SYSROOT}")
endif()
if(NOT BOTCORE_SYSROOT)
  set(BOTCORE_SYSROOT /var/cache/botcore/sysroots/debian12-${BOTCORE_TARGET_ARCH})
endif()
if(BOTCORE_SYSROOT STREQUAL "/")
  set(botcore_multiarch ON)
elseif(NOT EXISTS "${BOTCORE_SYSROOT}/.botcore-sysroot")
  message(FATAL_ERROR "No finished sysroot at ${BOTCORE_SYSROOT}: make it with "
    "scripts/sysroot ${BOTCORE_TARGET_ARCH} [RELEASE], or name one in BOTCORE_SYSROOT")
endif()
# try_compile projects read this file again and need the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BOTCORE_SYSROOT)

set(CMAKE_C_COMPILER ${BOTCORE_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${BOTCORE_TARGET_TRIPLET}-g++)

# Tests and test discovery run the programs through qemu-user (without binfmt handlers, so every
# start goes through this emulator explicitly); -L makes the program's loader and libraries
# those of the sysroot. Without qemu the build still works; only the tests cannot run.
find_program(BOTCORE_QEMU ${BOTCORE_TARGET_QEMU})

if(botcore_multiarch)
  set(ENV{PKG_CONFIG_DIR} "")
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${BOTCORE_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
  if(BOTCORE_QEMU)
    # The loader and libraries of ARCH are the system's own.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${BOTCORE_QEMU})
  endif()
  return()
endif()

set(CMAKE_SYSROOT ${BOTCORE_SYSROOT})
# Libraries, headers and packages only from the sysroot; programs (pkg-config, qemu) from the
# build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR}
  "${BOTCORE_SYSROOT}/usr/lib/${BOTCORE_TARGET_TRIPLET}/pkgconfig:${BOTCORE_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${BOTCORE_SYSROOT})

# The linker looks for the libraries that shared libraries need in the sysroot's library folders
# (libopencv_core.so needs libblas.so.3, and so on).
foreach(dir lib/${BOTCORE_TARGET_TRIPLET} usr/lib/${BOTCORE_TARGET_TRIPLET})
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${BOTCORE_SYSROOT}/${dir}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${BOTCORE_SYSROOT}/${dir}")
  string(APPEND CMAKE_MODULE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${BOTCORE_SYSROOT}/${dir}")
endforeach()

if(BOTCORE_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BOTCORE_QEMU} -L ${BOTCORE_SYSROOT})
endif()
