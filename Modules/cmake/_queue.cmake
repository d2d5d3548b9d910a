# _queue: the native SimpleQueue (no outside library).
talvo_add_module(_queue SOURCES ${CMAKE_SOURCE_DIR}/Modules/_queuemodule.cpp)
