# Debian packages, made by CPack's DEB generator (scripts/package):
#   botcore         the bench programs, the emulator, the run-picture program, the loaded modules
#                   (in the private folder lib/<triplet>/botcore) and the shipped scenarios;
#   libbotcore-dev  the static libraries, the header and the CMake package config.
# Every install rule names the package it belongs to as its component; those that name none are
# development files (CMAKE_INSTALL_DEFAULT_COMPONENT_NAME, set before the subdirectories).

install(DIRECTORY ${PROJECT_SOURCE_DIR}/scenarios/ DESTINATION ${CMAKE_INSTALL_DATADIR}/botcore/scenarios
  COMPONENT runtime FILES_MATCHING PATTERN "*.json" PATTERN "README.md")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME botcore)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "botcore maintainers <botcore@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "on-board control software of a small Raspberry Pi robot")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# CPack names the build machine's architecture unless told; a cross build is for the target's.
if(CMAKE_CROSSCOMPILING AND BOTCORE_TARGET_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${BOTCORE_TARGET_ARCH})
endif()
# Runtime dependencies come from the libraries the binaries link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME botcore)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "bench programs, drive-controller emulator and simulated robot of botcore")
# Cameras on GStreamer pipelines (BOTCORE_CAMERA) need elements that no library links: the
# converter, scaler and appsink always, the libcamera source for the Pi camera module.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "gstreamer1.0-plugins-base")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "gstreamer1.0-libcamera, gstreamer1.0-plugins-good")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libbotcore-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "static library, header and CMake package of botcore")
# What find_package(botcore) looks for and what the static libraries link; the programs built
# with it load the camera and window module of the botcore package.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "botcore (= ${PROJECT_VERSION}), libopencv-dev, libgpiod-dev, libi2c-dev, pkg-config")

include(CPack)
