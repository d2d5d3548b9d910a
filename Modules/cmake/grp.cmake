# grp: the group database (system library only).
talvo_add_module(grp SOURCES ${CMAKE_SOURCE_DIR}/Modules/grpmodule.cpp)
