# _isomailbox: queues between the interpreters of a process (no outside library).
talvo_add_module(_isomailbox SOURCES ${CMAKE_SOURCE_DIR}/Modules/_isomailboxmodule.cpp)
