# _termstack: stacked panels over the wide-character panel library
# (panelw, flags from pkg-config). It reads _curses' windows through the
# capsule "_curses._C_API" and does not link against _curses.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TALVO_PANELW REQUIRED panelw)

talvo_add_module(_termstack
  SOURCES ${CMAKE_SOURCE_DIR}/Modules/_termstackmodule.cpp
  LIBS ${TALVO_PANELW_LIBRARIES}
  INCLUDES ${TALVO_PANELW_INCLUDE_DIRS})
target_compile_options(_termstack PRIVATE ${TALVO_PANELW_CFLAGS_OTHER})
