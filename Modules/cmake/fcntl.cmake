# fcntl: file control, ioctl and record locks (system library only).
talvo_add_module(fcntl SOURCES ${CMAKE_SOURCE_DIR}/Modules/fcntlmodule.cpp)
