# _forkexec: the child side of spawning a process (system library only).
talvo_add_module(_forkexec SOURCES ${CMAKE_SOURCE_DIR}/Modules/_forkexecmodule.cpp)
