# Finds libi2c of i2c-tools (SMBus transfers on i2c-dev; Debian's libi2c-dev), and makes the
# imported target i2c::i2c. Shipped with botcore's package config, which finds libi2c with it.
#
#   i2c_FOUND          whether the library and its header i2c/smbus.h were found
#   i2c_LIBRARY        the library; i2c_INCLUDE_DIR the folder that holds i2c/smbus.h
#                      (cache entries: set them to name another)
find_library(i2c_LIBRARY NAMES i2c)
find_path(i2c_INCLUDE_DIR NAMES i2c/smbus.h)
mark_as_advanced(i2c_LIBRARY i2c_INCLUDE_DIR)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(i2c
  REQUIRED_VARS i2c_LIBRARY i2c_INCLUDE_DIR
  REASON_FAILURE_MESSAGE
    "libi2c (i2c/smbus.h and the library) was not found: install libi2c-dev (Debian), or name them with -Di2c_LIBRARY=... -Di2c_INCLUDE_DIR=...")

if(i2c_FOUND AND NOT TARGET i2c::i2c)
  add_library(i2c::i2c UNKNOWN IMPORTED)
  set_target_properties(i2c::i2c PROPERTIES
    IMPORTED_LOCATION "${i2c_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${i2c_INCLUDE_DIR}")
endif()
