# botcore_add_module(NAME [OUTPUT_NAME FILE] SOURCES ...): a shared object that a program loads
# at run time (dlopen), never links.
#
# Built as libNAME.so (libFILE.so) into BOTCORE_MODULE_BUILD_DIR, where the programs look for it
# in the build tree; only its entry point is seen from outside it; installed with the runtime
# package in the private module folder BOTCORE_MODULE_DIR. Every module is also a dependency of
# the umbrella target botcore_modules, which the platform layer depends on: a program finds its
# modules only at run time, so it must be built together with them.
function(botcore_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT_NAME" "SOURCES")
  add_library(${name} MODULE ${arg_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX lib
    CXX_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY ${BOTCORE_MODULE_BUILD_DIR})
  if(arg_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${arg_OUTPUT_NAME})
  endif()
  set_property(GLOBAL APPEND PROPERTY BOTCORE_MODULES ${name})
  if(BOTCORE_INSTALL)
    install(TARGETS ${name} LIBRARY DESTINATION ${BOTCORE_MODULE_DIR} COMPONENT runtime)
  endif()
endfunction()
