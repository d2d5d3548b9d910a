# _curses: terminal screens, windows and pads over the wide-character
# ncurses library (ncursesw and tinfo, flags from pkg-config). Calls that
# newer releases add are looked for here.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TALVO_NCURSESW REQUIRED ncursesw)

include(CheckSymbolExists)
include(CMakePushCheckState)
cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_LIBRARIES ${TALVO_NCURSESW_LIBRARIES})
set(CMAKE_REQUIRED_FLAGS ${TALVO_NCURSESW_CFLAGS_OTHER})
check_symbol_exists(get_tabsize ncursesw/curses.h TALVO_HAVE_GET_TABSIZE)
check_symbol_exists(TABSIZE ncursesw/curses.h TALVO_HAVE_TABSIZE)
cmake_pop_check_state()

set(TALVO_CURSES_DIR ${CMAKE_SOURCE_DIR}/Modules/_curses)
talvo_add_module(_curses
  SOURCES ${TALVO_CURSES_DIR}/module.cpp
          ${TALVO_CURSES_DIR}/window.cpp
          ${TALVO_CURSES_DIR}/window_screen.cpp
          ${TALVO_CURSES_DIR}/colours.cpp
  LIBS ${TALVO_NCURSESW_LIBRARIES}
  INCLUDES ${TALVO_NCURSESW_INCLUDE_DIRS})
target_compile_options(_curses PRIVATE ${TALVO_NCURSESW_CFLAGS_OTHER})
target_compile_definitions(_curses PRIVATE
  $<$<BOOL:${TALVO_HAVE_GET_TABSIZE}>:TALVO_HAVE_GET_TABSIZE>
  $<$<BOOL:${TALVO_HAVE_TABSIZE}>:TALVO_HAVE_TABSIZE>)
