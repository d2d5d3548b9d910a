# _sharedpages: POSIX shared-memory names (librt is part of the C library here).
talvo_add_module(_sharedpages SOURCES ${CMAKE_SOURCE_DIR}/Modules/_sharedpagesmodule.cpp)
