# _tkbridge: a Tcl interpreter with Tk inside the process, over the system
# Tcl/Tk 8.6 (headers and libraries from pkg-config).
find_package(PkgConfig REQUIRED)
pkg_check_modules(TALVO_TCL REQUIRED tcl)
pkg_check_modules(TALVO_TK REQUIRED tk)

set(TALVO_TKBRIDGE_DIR ${CMAKE_SOURCE_DIR}/Modules/_tkbridge)
talvo_add_module(_tkbridge
  SOURCES ${TALVO_TKBRIDGE_DIR}/module.cpp
          ${TALVO_TKBRIDGE_DIR}/convert.cpp
          ${TALVO_TKBRIDGE_DIR}/marshal.cpp
          ${TALVO_TKBRIDGE_DIR}/app.cpp
  LIBS tk8.6 tcl8.6
  INCLUDES ${TALVO_TCL_INCLUDE_DIRS} ${TALVO_TK_INCLUDE_DIRS})
# The mutex and condition calls are empty macros unless TCL_THREADS is set:
# take it from the library's own configuration.
pkg_get_variable(TALVO_TCL_LIBDIR tcl libdir)
find_file(TALVO_TCL_CONFIG tclConfig.sh PATHS ${TALVO_TCL_LIBDIR}/tcl8.6 /usr/lib/tcl8.6 NO_DEFAULT_PATH)
if(TALVO_TCL_CONFIG)
  file(STRINGS ${TALVO_TCL_CONFIG} TALVO_TCL_THREADS REGEX "^TCL_THREADS=1")
endif()
if(TALVO_TCL_THREADS)
  target_compile_definitions(_tkbridge PRIVATE TCL_THREADS=1)
endif()
