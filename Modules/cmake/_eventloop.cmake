# _eventloop: native futures and tasks of the eventloop package (no outside
# library). It reads the runtime's thread and interpreter states directly.
talvo_add_module(_eventloop
  SOURCES ${CMAKE_SOURCE_DIR}/Modules/_eventloop/module.cpp
  INCLUDES ${CMAKE_SOURCE_DIR}/runtime/src)
