# libgpiod and the GPIO layer's source for its API.
#
# The API changed wholly between 1.x and 2.x, so platform/linux has one source per API, chosen
# here from the version pkg-config reports. 1.5 is the first with the bias (pull-up) flags; 3.x
# does not exist yet, and a new major version may change the API again.

# Sets `out` to the GPIO source for libgpiod `version`, or stops with one line.
function(botcore_gpiod_source version out)
  if(version VERSION_LESS 1.5 OR NOT version VERSION_LESS 3)
    message(FATAL_ERROR "botcore needs libgpiod 1.5 to 2.x (libgpiod-dev of Debian 12 or 13); "
      "found libgpiod ${version}")
  elseif(version VERSION_LESS 2)
    set(${out} gpio_v1.cpp PARENT_SCOPE)
  else()
    set(${out} gpio_v2.cpp PARENT_SCOPE)
  endif()
endfunction()

# Run as a script (cmake -DVERSION=... -P gpiod.cmake), it prints the source for VERSION.
if(CMAKE_SCRIPT_MODE_FILE)
  botcore_gpiod_source("${VERSION}" source)
  message(STATUS "${source}")
  return()
endif()

pkg_check_modules(GPIOD REQUIRED IMPORTED_TARGET libgpiod)
botcore_gpiod_source("${GPIOD_VERSION}" BOTCORE_GPIO_SOURCE)
message(STATUS "libgpiod ${GPIOD_VERSION}: platform/linux/${BOTCORE_GPIO_SOURCE}")
