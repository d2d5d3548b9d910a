# syslog: messages to the system logger (system library only).
talvo_add_module(syslog SOURCES ${CMAKE_SOURCE_DIR}/Modules/syslogmodule.cpp)
