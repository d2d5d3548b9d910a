# _uuid: time-based UUIDs over libuuid.
talvo_add_module(_uuid SOURCES ${CMAKE_SOURCE_DIR}/Modules/_uuidmodule.cpp LIBS uuid)
