# _hostprobe: probes of the runtime's full native interface, the main unit
# and one source file per unit in Modules/_hostprobe/ (no outside library).
# TALVO_HOSTPROBE_FAIL_UNIT=<unit> makes a unit fail (the module is a probe
# for the test suite, in every build).
file(GLOB TALVO_HOSTPROBE_UNITS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/Modules/_hostprobe/*.cpp")
talvo_add_module(_hostprobe SOURCES ${CMAKE_SOURCE_DIR}/Modules/_hostprobemodule.cpp ${TALVO_HOSTPROBE_UNITS})
target_compile_definitions(_hostprobe PRIVATE HOSTPROBE_FAIL_SWITCH)
# _hostprobe_datetime is a second entry of the same object, found under
# its own name.
add_custom_command(TARGET _hostprobe POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E create_symlink _hostprobe.so "${TALVO_MODULE_DIR}/_hostprobe_datetime.so")
install(CODE "file(CREATE_LINK _hostprobe.so \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TALVO_INSTALL_MODULEDIR}/_hostprobe_datetime.so\" SYMBOLIC)")
