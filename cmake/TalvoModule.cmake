# talvo_add_module(): builds one native module. Included from the top-level
# CMakeLists.txt so Modules/ and tests/ can both use it.
#
#   talvo_add_module(<name>
#                    SOURCES <file>...
#                    [LIBS <library>...]
#                    [INCLUDES <dir>...]
#                    [PUBLIC_SYMBOLS])
#
# Produces ${TALVO_MODULE_DIR}/<name>.so (no "lib" prefix; installed into
# ${TALVO_INSTALL_MODULEDIR} when it is one of Modules/), linked to the
# runtime library talvo3.14. Symbols are hidden by default and a version
# script keeps TalInit_* as the only exported names. PUBLIC_SYMBOLS drops the
# version script, for a module that is also a plain native library whose
# default-visibility functions are called by name.

set(TALVO_MODULE_MAP "${CMAKE_CURRENT_LIST_DIR}/talvo-module.map")
set(TALVO_MODULES_SOURCE_DIR "${CMAKE_SOURCE_DIR}/Modules")

function(talvo_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "PUBLIC_SYMBOLS" "" "SOURCES;LIBS;INCLUDES")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "talvo_add_module(${name}): unexpected arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "talvo_add_module(${name}): no SOURCES")
  endif()

  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY "${TALVO_MODULE_DIR}"
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name} PRIVATE
    "${CMAKE_SOURCE_DIR}/Modules/include"
    ${ARG_INCLUDES})
  target_link_options(${name} PRIVATE "LINKER:--no-undefined")
  if(NOT ARG_PUBLIC_SYMBOLS)
    target_link_options(${name} PRIVATE "LINKER:--version-script=${TALVO_MODULE_MAP}")
    set_target_properties(${name} PROPERTIES LINK_DEPENDS "${TALVO_MODULE_MAP}")
  endif()
  target_link_libraries(${name} PRIVATE talvo3.14 ${ARG_LIBS})
  # The modules of Modules/ are installed; those of the tests are not.
  cmake_path(IS_PREFIX TALVO_MODULES_SOURCE_DIR "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE is_shipped)
  if(is_shipped)
    install(TARGETS ${name} LIBRARY DESTINATION "${TALVO_INSTALL_MODULEDIR}")
  endif()
endfunction()
