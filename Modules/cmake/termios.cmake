# termios: terminal attributes and window sizes (system library only).
talvo_add_module(termios SOURCES ${CMAKE_SOURCE_DIR}/Modules/termiosmodule.cpp)
