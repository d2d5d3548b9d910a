# _struct: packed binary records by format string (no outside library).
talvo_add_module(_struct SOURCES ${CMAKE_SOURCE_DIR}/Modules/_structmodule.cpp)
